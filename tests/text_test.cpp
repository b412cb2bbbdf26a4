/*
 * Tests of the text drawing, from bytes to pixels: UTF-8 is decoded to characters, these are laid
 * out as glyphs, cut to a width, rendered as a coverage image and blended into a picture.
 * Measuring and drawing are checked against each other, since a caller reserves room by one and
 * fills it by the other. For right-to-left text, FreeType and HarfBuzz are called directly on the
 * same font file to give the expected glyphs. What the installed fonts must supply is skipped
 * where they lack it.
 */
#include "rescale/check/text.h"

#include <cstdint>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <hb-ft.h>
#include <hb.h>
#include <opencv2/core.hpp>

#include "rescale/check/fonts.h"

namespace morvane {
namespace {

// Size and type are compared first because a != b throws on images of different sizes.
// countNonZero takes a single channel, so this suits coverage images, not colour ones.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// After a bad byte, decoding resumes at the very next one: e7 8c followed by "a" gives two
// replacements and still keeps the "a". Overlong forms are refused too, so c0 af does not turn
// into "/".
TEST(DecodeUtf8, WellFormedCharactersAndEachBadByteAsAReplacement) {
  struct {
    const char* name;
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
    // The width measured without drawing must equal the width drawn, spaces and characters from
    // different scripts included.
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
  // Two in a row must match as well, so the boxes also advance by the same amount.
  EXPECT_TRUE(same_pixels(render_line(U"\u0378\u0378", 14), render_line(U"\x01\x7f", 14)));
  // The checks above need no fonts, so they come before the skip.
  if (installed_font_faces().empty()) GTEST_SKIP() << "no fonts installed";
  EXPECT_FALSE(same_pixels(unassigned, render_line(U"?", 14)));
  // U+FFFD is what decode_utf8 puts for a bad byte; it must stay distinct from a real question
  // mark.
  EXPECT_FALSE(same_pixels(render_line(U"\ufffd", 14), render_line(U"?", 14)));
}

TEST(RenderLine, GivesTheSamePixelsFromAnyThread) {
  const std::u32string text = U"cr\u00e8me \u0451\u0436\u0438\u043a \u5c0f\u732b \u0378";
  cv::Mat alone = render_line(text, 13);
  std::vector<cv::Mat> drawn(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector already has its full size, so the
  // references stay valid. The text is shared but just read.
  for (auto& line : drawn) {
    threads.emplace_back([&line, &text] {
      // Repeated so that the threads overlap in their drawing; the last image of each is the one
      // compared.
      for (int i = 0; i < 20; ++i) line = render_line(text, 13);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const cv::Mat& line : drawn) EXPECT_TRUE(same_pixels(line, alone));
}

TEST(FittedLine, KeepsWhatFitsAndCutsTheRestToTheLongestStartThatDoes) {
  const std::u32string text = U"\u0421\u043e\u0431\u0430\u043a\u0430 and \u732b and more";
  int full = line_width(text, 12);
  EXPECT_EQ(fitted_line(text, 12, full), text);
  // One pixel short of the full width is already enough to force a cut.
  for (int width : {full - 1, full / 2, 30}) {
    std::u32string cut = fitted_line(text, 12, width);
    // With fewer than three characters, size() - 3 would wrap round and substr would throw.
    ASSERT_GE(cut.size(), 3u) << width;
    EXPECT_EQ(cut.substr(cut.size() - 3), U"...") << width;
    std::size_t kept = cut.size() - 3;
    EXPECT_EQ(cut.substr(0, kept), text.substr(0, kept)) << width;
    EXPECT_LE(line_width(cut, 12), width) << width;
    // One more character before the dots would be too wide, which proves the kept start is the
    // longest.
    EXPECT_GT(line_width(text.substr(0, kept + 1) + U"...", 12), width) << width;
  }
}

// The word HarfBuzz's own shaping gives in `file`'s face `index` at
// `pixel_size`, right to left, as the sheet loads faces: glyph and pen
// position of each, left to right.
std::vector<std::pair<unsigned, long>> shaped_directly(const std::string& file, int index,
                                                       const std::u32string& word,
                                                       int pixel_size) {
  // Stays empty if the library or the face fails to load; the caller's check for three glyphs then
  // stops the test.
  std::vector<std::pair<unsigned, long>> glyphs;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0) return glyphs;
  if (FT_New_Face(library, file.c_str(), index, &face) == 0 &&
      FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) == 0) {
    // The font holds its own reference to the face, so it is destroyed before FreeType is shut
    // down.
    hb_font_t* font = hb_ft_font_create_referenced(face);
    // Hinting can change advances, so the flags must match the tested layout's for the positions
    // to agree.
    hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(word.data()),
                        static_cast<int>(word.size()), 0, static_cast<int>(word.size()));
    hb_buffer_set_direction(buffer, HB_DIRECTION_RTL);
    hb_buffer_set_script(buffer, HB_SCRIPT_ARABIC);
    // Fills in just what is still unset, such as the language; the direction and script set above
    // stay.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    // Positions are in 64ths of a pixel. HarfBuzz returns right-to-left glyphs in visual order, so
    // adding up advances moves the pen from left to right.
    long pen = 0;
    for (unsigned k = 0; k < count; ++k) {
      // After shaping, `codepoint` holds a glyph index and no longer a character.
      glyphs.emplace_back(infos[k].codepoint, pen + positions[k].x_offset);
      pen += positions[k].x_advance;
    }
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
  }
  // Releases the face too, also when setting its size failed.
  FT_Done_FreeType(library);
  return glyphs;
}

// The glyph `file`'s face `index` maps `c` to.
unsigned glyph_of(const std::string& file, int index, char32_t c) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // 0 is FreeType's index for a missing glyph, and also the result when the face cannot be loaded.
  unsigned glyph = 0;
  if (FT_Init_FreeType(&library) != 0) return 0;
  if (FT_New_Face(library, file.c_str(), index, &face) == 0) glyph = FT_Get_Char_Index(face, c);
  FT_Done_FreeType(library);
  return glyph;
}

TEST(LayOutLine, AnArabicWordIsDrawnJoinedAndRightToLeft) {
  // Kaf, teh, beh: joined, an initial kaf, a medial teh and a final beh
  // (their presentation forms U+FEDB, U+FE98, U+FE90), the first letter
  // rightmost.
  const std::u32string word = U"\u0643\u062a\u0628";
  std::vector<laid_glyph> laid = lay_out_line(word, 24);
  ASSERT_EQ(laid.size(), 3u);
  const std::string& file = laid[0].font_file;
  // An empty file name marks a glyph that came from no installed font.
  if (file.empty()) GTEST_SKIP() << "no installed font has Arabic";
  int index = laid[0].face_index;
  std::vector<std::pair<unsigned, long>> expected = shaped_directly(file, index, word, 24);
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(laid[k].font_file, file) << k;
    EXPECT_EQ(laid[k].glyph, expected[k].first) << k;
    EXPECT_EQ(laid[k].x, expected[k].second) << k;
  }
  // The presentation forms are looked up in the font's character map, so the joining is checked
  // without relying on HarfBuzz.
  EXPECT_EQ(laid[0].glyph, glyph_of(file, index, 0xFE90));  // final beh, leftmost
  EXPECT_EQ(laid[1].glyph, glyph_of(file, index, 0xFE98));  // medial teh
  EXPECT_EQ(laid[2].glyph, glyph_of(file, index, 0xFEDB));  // initial kaf, rightmost
  EXPECT_LT(laid[0].x, laid[1].x);
  EXPECT_LT(laid[1].x, laid[2].x);
  EXPECT_NE(laid[2].glyph, glyph_of(file, index, 0x0643));  // not the isolated letter
}

TEST(LayOutLine, MixedDirectionsKeepEachRunInItsOwnOrder) {
  // Latin then Hebrew: the Latin word on the left, the Hebrew one (shin,
  // lamed, vav, mem) on its right with its first letter rightmost.
  std::vector<laid_glyph> laid = lay_out_line(U"ab \u05e9\u05dc\u05d5\u05dd", 20);
  // Entries are in visual order: 0 and 1 are the Latin letters, 2 the space, 3 to 6 the Hebrew
  // word.
  ASSERT_EQ(laid.size(), 7u);
  if (laid[3].font_file.empty()) GTEST_SKIP() << "no installed font has Hebrew";
  // A copy, not a reference, because `laid` is assigned again below while this name is still
  // needed.
  const std::string file = laid[3].font_file;
  int index = laid[3].face_index;
  EXPECT_EQ(laid[0].glyph, glyph_of(laid[0].font_file, laid[0].face_index, U'a'));
  EXPECT_EQ(laid[3].glyph, glyph_of(file, index, 0x05dd));  // mem, the last letter
  EXPECT_EQ(laid[6].glyph, glyph_of(file, index, 0x05e9));  // shin, the first
  for (std::size_t k = 1; k < laid.size(); ++k) EXPECT_LE(laid[k - 1].x, laid[k].x) << k;

  // A right-to-left paragraph (its first strong letter Hebrew) with Latin
  // letters in it: those on the left, still left to right, the Hebrew
  // word on their right.
  laid = lay_out_line(U"\u05e9\u05dc\u05d5\u05dd ab", 20);
  ASSERT_EQ(laid.size(), 7u);
  EXPECT_EQ(laid[0].glyph, glyph_of(laid[0].font_file, laid[0].face_index, U'a'));
  EXPECT_EQ(laid[1].glyph, glyph_of(laid[1].font_file, laid[1].face_index, U'b'));
  EXPECT_EQ(laid[3].glyph, glyph_of(file, index, 0x05dd));
  EXPECT_EQ(laid[6].glyph, glyph_of(file, index, 0x05e9));
}

TEST(FittedLine, LaysOutNoMoreThanItsWidthCanShowWhateverTheTextsLength) {
  // A million characters cost what the line's own few do: only the first
  // characters_for_width are ever looked at.
  std::u32string huge(1000000, U'\u0645');
  for (int width : {20, 160, 320}) {
    std::u32string cut = fitted_line(huge, 12, width);
    // The 3 is for the dots: a width of 160 allows 80 characters, so at most 83 come back.
    EXPECT_LE(cut.size(), characters_for_width(width) + 3) << width;
    // The short text has one character past the limit, so it is also longer than what is looked at
    // and must be cut at the same place.
    EXPECT_EQ(cut, fitted_line(huge.substr(0, characters_for_width(width)) + U"\u0645", 12, width))
        << width;
  }
  EXPECT_EQ(characters_for_width(160), 80u);
}

TEST(BlendCoverage, MixesByCoverageAndLeavesOutWhatFallsOutside) {
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat coverage = (cv::Mat_<unsigned char>(2, 2) << 255, 0, 51, 255);
  // The point is where the coverage's top left corner goes, x first. At (3, 3) just that corner,
  // 255, lands in the image; the other three values fall outside.
  blend_coverage(image, coverage, cv::Point(3, 3), cv::Scalar(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(3, 3), cv::Vec3b(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(2, 2), cv::Vec3b(100, 100, 100));
  // One column off the left edge, so the coverage's right column, 0 over 255, falls on the image's
  // first column.
  blend_coverage(image, coverage, cv::Point(-1, 0), cv::Scalar(200, 0, 255));
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));    // coverage 0
  EXPECT_EQ(image.at<cv::Vec3b>(1, 0), cv::Vec3b(200, 0, 255));      // 255
  blend_coverage(image, coverage, cv::Point(1, 0), cv::Scalar(200, 0, 255));
  // 51 / 255 is 0.2, so each channel moves a fifth of the way: 100 to 120 towards 200, to 80
  // towards 0, to 131 towards 255.
  EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(120, 80, 131));     // 51 of 255
  // Wholly outside the image: the call just has to return without throwing.
  blend_coverage(image, coverage, cv::Point(10, -10), cv::Scalar(0, 0, 0));
}

}  // namespace
}  // namespace morvane
