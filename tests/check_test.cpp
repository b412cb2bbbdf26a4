/*
 * Runs the dataset check and the contact sheet writer on small datasets and compares their
 * findings, counts, callbacks and output files with fixed expectations. Tests that touch the disk
 * build a dataset in a scratch directory of their own, so they share no state. The check is
 * watched through the callbacks in check_options, which record into locals of the test; the sheets
 * are judged by reading the written file back.
 */
#include "rescale/check/check.h"
#include "rescale/check/preview.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "rescale/error.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;
using testing::write_test_dataset;

TEST(CheckSample, AnImageBeyondThePixelLimitIsReportedNotDecoded) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"big"}, 40, 30);
  struct {
    std::uint64_t max_pixels;
    bool refused;
  } cases[] = {{0, false}, {1200, false}, {1199, true}};
  for (const auto& c : cases) {
    // The image has 40 x 30 = 1200 pixels: a limit of 1200 still admits it and 1199 does not. A
    // limit of 0 admits it too, so 0 does not mean "no pixels allowed".
    sample_findings findings = check_sample(dir.path(), "big.xml", c.max_pixels);
    if (!c.refused) {
      EXPECT_TRUE(findings.problems.empty()) << c.max_pixels;
      EXPECT_EQ(findings.image.size(), cv::Size(40, 30)) << c.max_pixels;
      continue;
    }
    // An assertion that ends the test, because the next line indexes problems[0].
    ASSERT_EQ(findings.problems.size(), 1u) << c.max_pixels;
    EXPECT_EQ(findings.problems[0],
              "cannot decode image " + (dir / "JPEGImages" / "big.jpg").string() +
                  ": the size 40x30 exceeds the limit of 1199 pixels");
    EXPECT_TRUE(findings.image.empty());
    EXPECT_EQ(findings.objects.size(), 1u) << "the annotation is still read";
  }
}

TEST(CheckDataset, CountsAndReportsInListingOrderAndWritesNothing) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a", "b", "c"});
  fs::remove(dir / "JPEGImages" / "b.jpg");
  std::vector<std::string> reported;
  check_options options;
  options.jobs = 2;
  options.report_problem = [&](const fs::path& name, const std::string& problem) {
    reported.push_back(name.string() + ": " + problem);
  };
  // Only b lost its image, so three samples give one problem, in one sample.
  check_counts counts = check_dataset(dir.path(), options);
  EXPECT_EQ(counts.samples, 3u);
  EXPECT_EQ(counts.problems, 1u);
  EXPECT_EQ(counts.samples_with_problems, 1u);
  EXPECT_EQ(reported, std::vector<std::string>{
                          "b.xml: cannot read image " + (dir / "JPEGImages" / "b.jpg").string() +
                          ": No such file or directory"});
  // Counts the entries directly under the root; a report or sheet written there would raise the
  // number.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CheckDataset, AStopCheckThatThrowsEndsIt) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a", "b", "c"});
  std::size_t seen = 0;
  check_options options;
  options.check_stop = [&] {
    // The third call throws. A count still at 3 afterwards shows that the check did not ask again
    // once it had been stopped.
    if (++seen == 3) throw std::runtime_error("stop");
  };
  EXPECT_THROW(check_dataset(dir.path(), options), std::runtime_error);
  EXPECT_EQ(seen, 3u);
}

TEST(WriteContactSheet, WritesTheSheetOfARoot) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a", "b", "c", "d", "e"});
  struct {
    unsigned samples;
    cv::Size size;
  } cases[] = {
      {16, cv::Size(4 * cell_width, 2 * cell_height)},
      {3, cv::Size(3 * cell_width, cell_height)},
      {1, cv::Size(cell_width, cell_height)},
  };
  // Five samples fill four columns and start a second row when 16 are allowed. Limits of 3 and 1
  // cut the samples shown, and the sheet is then only as wide as its single row.
  for (const auto& c : cases) {
    fs::path sheet = dir / ("sheet-" + std::to_string(c.samples) + ".jpg");
    write_contact_sheet(dir.path(), sheet, c.samples, 3);
    // imread gives an empty image for a file it cannot read, so a missing sheet fails the size
    // comparison as well.
    EXPECT_EQ(cv::imread(sheet.string()).size(), c.size) << c.samples;
  }
}

TEST(SheetFormat, FollowsTheSuffixInAnyCase) {
  struct {
    const char* name;
    std::optional<sheet_format> format;
  } cases[] = {
      {"a.png", sheet_format::png},   {"a.PNG", sheet_format::png},
      {"a.jpg", sheet_format::jpeg},  {"dir.png/a.JpEg", sheet_format::jpeg},
      {"a.gif", std::nullopt},        {"a.jpe", std::nullopt},
      {"a", std::nullopt},            {".png", std::nullopt},
      {"a.png.tmp", std::nullopt},
  };
  // Only the last suffix of the last path component counts: dir.png/a.JpEg is a JPEG, a.png.tmp is
  // nothing, and .png is a bare name without a suffix.
  for (const auto& c : cases) EXPECT_EQ(sheet_format_of(c.name), c.format) << c.name;
}

TEST(WriteContactSheet, ANameOfNoFormatIsRefusedBeforeTheCheck) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a"});
  int checked = 0;
  check_options options;
  // Counts the samples visited; it has to stay 0, as the name must be refused before the work
  // starts.
  options.each_sample = [&](std::size_t, const fs::path&, const sample_findings&) { ++checked; };
  try {
    check_with_contact_sheet(dir.path(), options, dir / "sheet.gif");
    FAIL() << "not refused";
  } catch (const error& e) {
    EXPECT_EQ(e.kind(), error_kind::refused);
    EXPECT_EQ(e.path(), dir / "sheet.gif");
    EXPECT_EQ(e.reason(), "its name must end in .png, .jpg or .jpeg");
  }
  EXPECT_EQ(checked, 0);
  EXPECT_FALSE(fs::exists(dir / "sheet.gif"));
}

}  // namespace
}  // namespace morvane
