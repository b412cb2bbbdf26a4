/*
 * Checks the text code from bytes to pixels: decoding UTF-8, measuring and drawing a line, cutting
 * it to a width and blending its coverage into a colour image. Expected pixels aren't stored,
 * since the glyphs depend on the fonts installed; drawings are compared with each other or with
 * the measuring functions. Only decoding and blending are held to literal values.
 */
#include "rescale/check/text.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "rescale/check/fonts.h"

namespace morvane {
namespace {

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  // Size and type go first because comparing matrices that differ in either throws. countNonZero
  // takes a single channel, so this suits coverage masks, not colour images.
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST(DecodeUtf8, WellFormedCharactersAndEachBadByteAsAReplacement) {
  struct {
    const char* name;
    // A literal is split after \x80 or \x8c where a letter a to f follows, or the hex escape would
    // swallow that letter.
    std::string text;
    std::u32string decoded;
  } cases[] = {
      {"ascii", "cat", U"cat"},
      {"two bytes", "caf\xc3\xa9", U"caf\u00e9"},
      {"three bytes", "\xe5\xb0\x8f\xe7\x8c\xab", U"\u5c0f\u732b"},
      {"four bytes", "\xf0\x9f\x98\x80", U"\U0001f600"},
      {"a lone continuation byte", "a\x80" "b", U"a\ufffdb"},
      {"cut short at the end", "a\xe7\x8c", U"a\ufffd\ufffd"},
      {"cut short by ascii", "\xe7\x8c" "a", U"\ufffd\ufffda"},
      {"overlong", "\xc0\xaf", U"\ufffd\ufffd"},
      {"overlong in three", "\xe0\x80\xaf", U"\ufffd\ufffd\ufffd"},
      {"a surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
      {"0xff", "\xff", U"\ufffd"},
      {"empty", "", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.text), c.decoded) << c.name;
}

TEST(RenderLine, IsOneLineHighAndAsWideAsItsCharacters) {
  for (int size : {8, 12, 14, 40}) {
    cv::Mat line = render_line(U"Ab \u00e9\u0436\u732b", size);
    EXPECT_EQ(line.type(), CV_8UC1) << size;
    EXPECT_EQ(line.rows, line_height(size)) << size;
    EXPECT_EQ(line.cols, line_width(U"Ab \u00e9\u0436\u732b", size)) << size;
    EXPECT_GT(line.cols, 0) << size;
    EXPECT_LT(line_baseline(size), line_height(size)) << size;
  }
  EXPECT_EQ(render_line(U"", 12).cols, 0);
}

TEST(RenderLine, ACharacterNoFaceHasIsABoxNotAQuestionMark) {
  // U+0378 is unassigned, so no font has it; a control character is never
  // drawn from a font.
  cv::Mat unassigned = render_line(U"\u0378", 14);
  EXPECT_GT(cv::countNonZero(unassigned), 0);
  EXPECT_TRUE(same_pixels(unassigned, render_line(U"\x01", 14)));
  EXPECT_TRUE(same_pixels(render_line(U"\u0378\u0378", 14), render_line(U"\x01\x7f", 14)));
  // Without fonts '?' has no glyph either, so the comparisons below would set one box against
  // another.
  if (installed_font_faces().empty()) GTEST_SKIP() << "no fonts installed";
  EXPECT_FALSE(same_pixels(unassigned, render_line(U"?", 14)));
  EXPECT_FALSE(same_pixels(render_line(U"\ufffd", 14), render_line(U"?", 14)));
}

TEST(RenderLine, GivesTheSamePixelsFromAnyThread) {
  const std::u32string text = U"cr\u00e8me \u0451\u0436\u0438\u043a \u5c0f\u732b \u0378";
  cv::Mat alone = render_line(text, 13);
  // Sized before any thread starts: each thread holds a reference to its own element, which
  // growing the vector would invalidate.
  std::vector<cv::Mat> drawn(8);
  std::vector<std::thread> threads;
  for (auto& line : drawn) {
    threads.emplace_back([&line, &text] {
      for (int i = 0; i < 20; ++i) line = render_line(text, 13);
    });
  }
  // Joining comes before the reads below, and before `text` and `drawn`, which the threads use by
  // reference, go away.
  for (auto& thread : threads) thread.join();
  for (const cv::Mat& line : drawn) EXPECT_TRUE(same_pixels(line, alone));
}

TEST(FittedLine, KeepsWhatFitsAndCutsTheRestToTheLongestStartThatDoes) {
  const std::u32string text = U"\u0421\u043e\u0431\u0430\u043a\u0430 and \u732b and more";
  int full = line_width(text, 12);
  EXPECT_EQ(fitted_line(text, 12, full), text);
  for (int width : {full - 1, full / 2, 30}) {
    std::u32string cut = fitted_line(text, 12, width);
    // Fatal, because size() - 3 would wrap round on a shorter string.
    ASSERT_GE(cut.size(), 3u) << width;
    EXPECT_EQ(cut.substr(cut.size() - 3), U"...") << width;
    std::size_t kept = cut.size() - 3;
    EXPECT_EQ(cut.substr(0, kept), text.substr(0, kept)) << width;
    EXPECT_LE(line_width(cut, 12), width) << width;
    // One more character with the dots must overflow, which proves the cut is the longest and not
    // merely short enough.
    EXPECT_GT(line_width(text.substr(0, kept + 1) + U"...", 12), width) << width;
  }
}

TEST(BlendCoverage, MixesByCoverageAndLeavesOutWhatFallsOutside) {
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat coverage = (cv::Mat_<unsigned char>(2, 2) << 255, 0, 51, 255);
  // Only the top left coverage value, 255, lands in the image, at its last pixel.
  blend_coverage(image, coverage, cv::Point(3, 3), cv::Scalar(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(3, 3), cv::Vec3b(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(2, 2), cv::Vec3b(100, 100, 100));
  // Column 1 of the coverage falls on image column 0, giving 0 and then 255 downwards.
  blend_coverage(image, coverage, cv::Point(-1, 0), cv::Scalar(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));    // coverage 0
  EXPECT_EQ(image.at<cv::Vec3b>(1, 0), cv::Vec3b(200, 0, 255));      // 255
  blend_coverage(image, coverage, cv::Point(1, 0), cv::Scalar(200, 0, 255));
  // 51 / 255 is 0.2, so 100 moves a fifth of the way to 200, 0 and 255: 120, 80 and 131.
  EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(120, 80, 131));     // 51 of 255
  // Wholly outside the image: the call just has to return without throwing.
  blend_coverage(image, coverage, cv::Point(10, -10), cv::Scalar(0, 0, 0));
}

}  // namespace
}  // namespace morvane
