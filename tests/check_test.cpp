/*
 * Runs the dataset check and the drawings built on it over small datasets in scratch directories.
 * The check's tests look at what reaches the caller: findings, counts, and the calls to
 * report_problem, check_stop and each_sample. The drawing tests mostly pass in hand-built
 * rectangles, masks and findings, so label places and pixel colours can be worked out on paper.
 * The contact sheet tests join the two, from a root on disk to a sheet file or a refusal.
 */
#include "rescale/check/check.h"
#include "rescale/check/preview.h"

#include <cstddef>
#include <cstdlib>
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
  // The image has 40 * 30 = 1200 pixels. A limit of 0 means no limit, 1200 is met exactly and
  // passes, and 1199 is one too few. The expected message spells out 1199, so another refused case
  // would need its own text.
  struct {
    std::uint64_t max_pixels;
    bool refused;
  } cases[] = {{0, false}, {1200, false}, {1199, true}};
  for (const auto& c : cases) {
    sample_findings findings = check_sample(dir.path(), "big.xml", c.max_pixels);
    if (!c.refused) {
      EXPECT_TRUE(findings.problems.empty()) << c.max_pixels;
      EXPECT_EQ(findings.image.size(), cv::Size(40, 30)) << c.max_pixels;
      continue;
    }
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
  // The annotation stays behind, so b is still listed and counted among the three samples; its
  // missing image is one problem in one sample.
  fs::remove(dir / "JPEGImages" / "b.jpg");
  std::vector<std::string> reported;
  check_options options;
  options.jobs = 2;
  // Appends without a lock although jobs is 2, so it relies on the reports not arriving from two
  // threads at once.
  options.report_problem = [&](const fs::path& name, const std::string& problem) {
    reported.push_back(name.string() + ": " + problem);
  };
  check_counts counts = check_dataset(dir.path(), options);
  EXPECT_EQ(counts.samples, 3u);
  EXPECT_EQ(counts.problems, 1u);
  EXPECT_EQ(counts.samples_with_problems, 1u);
  EXPECT_EQ(reported, std::vector<std::string>{
                          "b.xml: cannot read image " + (dir / "JPEGImages" / "b.jpg").string() +
                          ": No such file or directory"});
  // The iterator does not descend, so this counts the root's direct entries; a file left beside
  // the two directories would make it 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CheckDataset, AStopCheckThatThrowsEndsIt) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a", "b", "c"});
  std::size_t seen = 0;
  check_options options;
  options.check_stop = [&] {
    // The count goes up before the test, so the third call is the one that throws; seen stays at 3
    // only if nothing asks again after that.
    if (++seen == 3) throw std::runtime_error("stop");
  };
  EXPECT_THROW(check_dataset(dir.path(), options), std::runtime_error);
  EXPECT_EQ(seen, 3u);
}

TEST(WriteContactSheet, WritesTheSheetOfARoot) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a", "b", "c", "d", "e"});
  // The root has five samples. Asking for 16 gives a sheet four cells wide and two high, which has
  // room for all five; asking for 3 or 1 gives a single row just as wide as the number asked for.
  struct {
    unsigned samples;
    cv::Size size;
  } cases[] = {
      {16, cv::Size(4 * cell_width, 2 * cell_height)},
      {3, cv::Size(3 * cell_width, cell_height)},
      {1, cv::Size(cell_width, cell_height)},
  };
  for (const auto& c : cases) {
    fs::path sheet = dir / ("sheet-" + std::to_string(c.samples) + ".jpg");
    write_contact_sheet(dir.path(), sheet, c.samples, 3);
    // imread returns an empty matrix when it cannot read a file, so a missing or broken sheet
    // fails here as a wrong size.
    EXPECT_EQ(cv::imread(sheet.string()).size(), c.size) << c.samples;
  }
}

TEST(SheetFormat, FollowsTheSuffixInAnyCase) {
  // Only the last path component counts, so a directory called dir.png decides nothing. A name
  // such as .png is all stem and no extension to std::filesystem, hence no format.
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
  for (const auto& c : cases) EXPECT_EQ(sheet_format_of(c.name), c.format) << c.name;
}

TEST(WriteContactSheet, ANameOfNoFormatIsRefusedBeforeTheCheck) {
  scratch_dir dir;
  write_test_dataset(dir.path(), {"a"});
  // Stays 0 only if the sheet's name is judged before the first sample is handed over.
  int checked = 0;
  check_options options;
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

TEST(PlaceLabels, NamesOfCloseBoxesCoverNoneAndWhatTheCellCannotShowIsNotLaidOut) {
  // 20,000 boxes on one spot: a handful of names find a place, and no more
  // than max_labels_laid_out are ever laid out.
  std::vector<cv::Rect> boxes(20000, cv::Rect(40, 60, 80, 60));
  std::size_t laid_out = 0;
  // The callback gives the size of one name and runs only for names that are laid out, so counting
  // its calls measures the work done.
  std::vector<cv::Rect> patches = place_labels(boxes, cv::Size(16, 16), [&](std::size_t) {
    ++laid_out;
    return cv::Size(60, 16);
  });
  EXPECT_LE(laid_out, max_labels_laid_out);
  std::vector<cv::Rect> placed;
  for (const cv::Rect& patch : patches) {
    // An empty rectangle marks a name that found no place.
    if (!patch.empty()) placed.push_back(patch);
  }
  EXPECT_GE(placed.size(), 6u);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    cv::Rect above_caption(0, 0, cell_width, cell_margin + thumbnail_side);
    // An intersection equal to the patch itself means that the patch lies wholly inside the area
    // above the caption.
    EXPECT_EQ(placed[i] & above_caption, placed[i]) << i;
    for (std::size_t j = i + 1; j < placed.size(); ++j) {
      EXPECT_EQ((placed[i] & placed[j]).area(), 0) << i << " " << j;
    }
  }
  // Two close boxes: the first name above the first box, the second where
  // it covers it not (inside its own box's corner).
  patches = place_labels({cv::Rect(40, 60, 80, 60), cv::Rect(42, 62, 80, 60)}, cv::Size(16, 16),
                         [](std::size_t) { return cv::Size(50, 16); });
  // The first name is 16 high and sits on the box's top edge: 60 - 16 = 44. Above its own box the
  // second would span rows 46 to 62 from column 42 and cover the first, so it starts at its box's
  // corner, (42, 62).
  EXPECT_EQ(patches[0], cv::Rect(40, 44, 50, 16));
  EXPECT_EQ(patches[1], cv::Rect(42, 62, 50, 16));
}

TEST(MaskColours, APaletteMaskShowsInItsOwnColoursItsBackgroundClear) {
  mask_image mask;
  mask.pixels = (cv::Mat_<std::uint8_t>(1, 4) << 0, 1, 2, 3);
  // Three bytes for each index, red first, while the result is blue first: index 2 takes bytes 6
  // to 8, 10 20 30, and comes out as 30, 20, 10. Index 3 would need bytes 9 to 11, past the end,
  // and is left clear.
  mask.palette = {0, 0, 0, 255, 0, 0, 10, 20, 30};  // index 3 has no colour
  cv::Mat colours = mask_colours(mask);
  ASSERT_EQ(colours.type(), CV_8UC4);
  EXPECT_EQ(colours.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(colours.at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(colours.at<cv::Vec4b>(0, 2), cv::Vec4b(30, 20, 10, 255));
  EXPECT_EQ(colours.at<cv::Vec4b>(0, 3), cv::Vec4b(0, 0, 0, 0));
}

TEST(MaskColours, GreyMasksShowThroughVocsPaletteColourMasksInTheirOwn) {
  struct {
    const char* what;
    cv::Mat pixels;
    // VOC's palette deals a label's bits out to red, green and blue in turn, from each channel's
    // top bit down. 15 is binary 1111: bits 0, 1 and 2 give 128 to each channel and bit 3 adds 64
    // to red, so 128, 128, 192. 256 has only bit 8, the third one for blue: 32.
    std::vector<cv::Vec4b> expected;  // blue, green, red, opacity
  } cases[] = {
      {"8-bit grey: 0 clear, 1 VOC's dark red, 15 its person pink, 255 its void",
       (cv::Mat_<std::uint8_t>(1, 4) << 0, 1, 15, 255),
       {{0, 0, 0, 0}, {0, 0, 128, 255}, {128, 128, 192, 255}, {192, 224, 224, 255}}},
      {"16-bit grey, past VOC's 256", (cv::Mat_<std::uint16_t>(1, 2) << 0, 256),
       {{0, 0, 0, 0}, {32, 0, 0, 255}}},
      {"grey with alpha: alpha 0 clear", (cv::Mat_<cv::Vec2b>(1, 2) << cv::Vec2b(1, 0),
                                          cv::Vec2b(1, 255)),
       {{0, 0, 0, 0}, {0, 0, 128, 255}}},
      {"RGB: black clear, colours their own",
       (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(0, 0, 0), cv::Vec3b(10, 20, 30)),
       {{0, 0, 0, 0}, {30, 20, 10, 255}}},
      {"16-bit RGBA: cut to 8 bits, alpha 0 clear",
       (cv::Mat_<cv::Vec4w>(1, 2) << cv::Vec4w(0x1000, 0x2000, 0x3000, 0),
        cv::Vec4w(0x1000, 0x2000, 0x3000, 65535)),
       {{0, 0, 0, 0}, {0x30, 0x20, 0x10, 255}}},
  };
  for (const auto& c : cases) {
    mask_image mask;
    mask.pixels = c.pixels;
    // The palette is left empty, which is what sets these masks apart from the indexed one above.
    mask.bit_depth = c.pixels.depth() == CV_16U ? 16 : 8;
    cv::Mat colours = mask_colours(mask);
    for (std::size_t x = 0; x < c.expected.size(); ++x) {
      EXPECT_EQ(colours.at<cv::Vec4b>(0, static_cast<int>(x)), c.expected[x]) << c.what << " " << x;
    }
  }
}

// The channels are promoted to int before the subtraction, so the difference may be negative. The
// tolerance is inclusive, and 0 asks for an exact match.
bool near(const cv::Vec3b& a, const cv::Vec3b& b, int tolerance = 8) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(a[c] - b[c]) > tolerance) return false;
  }
  return true;
}

cv::Vec3b bgr(const cv::Scalar& colour) {
  return cv::Vec3b(static_cast<std::uint8_t>(colour[0]), static_cast<std::uint8_t>(colour[1]),
                   static_cast<std::uint8_t>(colour[2]));
}

TEST(DrawCell, DrawsPartsPointsAndMasksOverTheImage) {
  // A grey 160x120 image fills the square's width at factor 2, from (8, 48).
  sample_findings findings;
  findings.image = cv::Mat(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
  annotated_object object;
  object.number = 1;
  object.box = annotated_box{20, 30, 100, 90};
  annotated_part part;
  part.number = 1;
  part.box = annotated_box{30, 40, 60, 70};
  object.parts.push_back(part);
  object.points.push_back({120, 100});
  findings.objects.push_back(object);
  // One flag for each object, in the same order; the two lists are filled and cleared together.
  findings.faulty.push_back(false);
  mask_image mask;
  mask.pixels = cv::Mat(120, 160, CV_8UC1, cv::Scalar(0));
  // The sub-matrix shares its pixels with the mask, so this writes into the mask. Doubled, the
  // patch covers columns 220 to 300 and rows 20 to 40 of the drawn image: the probe at row 30 is
  // inside it, the one at row 60 below it.
  mask.pixels(cv::Rect(110, 10, 40, 10)) = 1;
  mask.palette = {0, 0, 0, 255, 0, 0};
  findings.masks[0] = mask;
  cv::Mat cell = draw_cell("a.xml", findings);
  // at() takes the row first. The part's left edge, x 30, is drawn at column 60, and row 110 is
  // midway between its top at 80 and its bottom at 140.
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 110, 8 + 60), bgr(part_colour)));  // the part's edge
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 200, 8 + 240), bgr(point_colour)));
  // The mask's red at 45 in 100 over the grey; the grey alone past it.
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 30, 8 + 260), cv::Vec3b(71, 71, 185)));
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 60, 8 + 260), cv::Vec3b(128, 128, 128), 0));

  // Turned by EXIF orientation 6 (a quarter turn clockwise), the stored
  // mask's top rows cover the image's right columns.
  mask.pixels = cv::Mat(160, 120, CV_8UC1, cv::Scalar(0));
  // Stored rows 0 to 9 become image columns 150 to 159, drawn at 300 to 319: column 315 is tinted
  // and column 5 is plain grey. The image itself is already upright and only the mask is turned.
  mask.pixels(cv::Rect(0, 0, 120, 10)) = 1;
  findings.masks[0] = mask;
  findings.orientation = 6;
  findings.objects.clear();
  findings.faulty.clear();
  cell = draw_cell("a.xml", findings);
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 100, 8 + 315), cv::Vec3b(71, 71, 185)));
  EXPECT_TRUE(near(cell.at<cv::Vec3b>(48 + 100, 8 + 5), cv::Vec3b(128, 128, 128), 0));
}

TEST(CheckDataset, AYoloRootsObjectsAreItsLabelsOnTheImageNamedByItsClasses) {
  scratch_dir dir;
  fs::path root = dir / "yolo";
  fs::create_directories(root / "images" / "train");
  fs::create_directories(root / "labels" / "train");
  testing::write_test_jpeg(root / "images" / "train" / "a.jpg", 40, 20);
  // It gets no label file, which makes it a sample without objects and not a problem.
  testing::write_test_jpeg(root / "images" / "train" / "empty.jpg", 40, 20);
  testing::write_text(root / "data.yaml", "train: images/train\nnames: [cat, dog]\n");
  // Five fields are a class and a box by centre and size: on 40x20 pixels xmin is (0.5 - 0.25) *
  // 40 = 10 and ymax (0.5 + 0.25) * 20 = 15. The second line is a class and three outline points;
  // its last y, 1.5, lies at 30, below the image, so the object is kept but marked faulty.
  testing::write_text(root / "labels" / "train" / "a.txt",
                      "1 0.5 0.5 0.5 0.5\n0 0.1 0.1 0.9 0.1 0.5 1.5\n");
  std::vector<std::string> problems;
  std::vector<sample_findings> found(2);
  std::vector<fs::path> names(2);
  check_options options;
  options.report_problem = [&](const fs::path&, const std::string& p) { problems.push_back(p); };
  options.each_sample = [&](std::size_t i, const fs::path& name, const sample_findings& f) {
    found[i] = f;
    names[i] = name;
  };
  check_counts counts = check_dataset(root, options);
  EXPECT_EQ(counts.samples, 2u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("line 2 has a coordinate outside 0..1"), std::string::npos)
      << problems[0];
  // Finds the labelled image by name, so the test does not depend on the listing order; 1 - a is
  // then the other sample.
  std::size_t a = names[0] == fs::path("images/train/a.jpg") ? 0 : 1;
  const std::vector<annotated_object>& objects = found[a].objects;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].name, "dog");
  ASSERT_TRUE(objects[0].box);
  EXPECT_DOUBLE_EQ(objects[0].box->xmin, 10);
  EXPECT_DOUBLE_EQ(objects[0].box->ymax, 15);
  EXPECT_TRUE(objects[0].outlines.empty());
  EXPECT_EQ(objects[1].name, "cat");
  ASSERT_EQ(objects[1].outlines.size(), 1u);
  EXPECT_EQ(objects[1].outlines[0].size(), 3u);
  EXPECT_DOUBLE_EQ(objects[1].box->ymax, 30);
  EXPECT_EQ(found[a].faulty, (std::vector<bool>{false, true}));
  EXPECT_TRUE(found[1 - a].objects.empty());  // a background image
  EXPECT_TRUE(found[1 - a].problems.empty());
}

}  // namespace
}  // namespace morvane
