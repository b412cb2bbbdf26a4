/*
 * Checks how YOLO label text is parsed, and how it is rewritten when an image is padded or cropped
 * onto a new canvas. Geometries built by placed() go with label text and rules into
 * rewrite_yolo_label, whose new text and count of removed lines are compared with tables. Further
 * tests cover geometries that leave the text as it was, the objects parse_yolo_label returns and
 * the errors it throws. The shared geometries are constants, so the tests need no order among
 * themselves.
 */
#include "rescale/codec/yolo_label.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"

namespace morvane {
namespace {

// left and top say where the corner of the scaled image lands on the output. A crop passes them
// negative: -106 puts the first 106 scaled columns off the canvas. The input sides must not be
// zero, since the factors divide by them.
sample_geometry placed(image_size input, image_size scaled, image_size output, int left, int top,
                       placement place) {
  sample_geometry g;
  g.input = input;
  g.scaled = scaled;
  g.output = output;
  // The cast keeps the division from truncating: 640 / 500 has to give 1.28, not 1.
  g.factor_x = static_cast<double>(scaled.width) / input.width;
  g.factor_y = static_cast<double>(scaled.height) / input.height;
  g.offset_x = left;
  g.offset_y = top;
  g.place = place;
  return g;
}

// 500x375 in a 640x640 letterbox: 640x480 at top 80 (even padding).
const sample_geometry pad_even = placed({500, 375}, {640, 480}, {640, 640}, 0, 80, placement::padded);
// 100x50 to 64x35: 64x32 at top 1 (3 rows of padding, 1 above).
const sample_geometry pad_odd_rows = placed({100, 50}, {64, 32}, {64, 35}, 0, 1, placement::padded);
// 50x100 to 35x64: 32x64 at left 1.
const sample_geometry pad_odd_columns = placed({50, 100}, {32, 64}, {35, 64}, 1, 0, placement::padded);
// 500x375 cropped to 640x640: 853x640, left 106 (213 columns cut, odd).
const sample_geometry crop_odd = placed({500, 375}, {853, 640}, {640, 640}, -106, 0, placement::cropped);
// 400x300 cropped to 600x600: 800x600, left 100 (even).
const sample_geometry crop_even = placed({400, 300}, {800, 600}, {600, 600}, -100, 0, placement::cropped);

// Both values fix the length of a line: 2 points of 3 numbers need 4 + 2 * 3 = 10 numbers after
// the class id, 2 points of 2 need 8.
yolo_label_rules pose_rules(int k, int dims) {
  yolo_label_rules rules;
  rules.keypoints = k;
  rules.keypoint_dims = dims;
  return rules;
}

// Four corners look the same as a polygon of four points, so the oriented form has to be declared.
// The difference shows in a crop: a polygon is clipped, an oriented box with a corner outside is
// dropped whole.
yolo_label_rules obb_rules() {
  yolo_label_rules rules;
  rules.oriented = true;
  return rules;
}

// A position is taken to scaled pixels, shifted by the offset and divided by the output side: with
// pad_even, y 0.25 becomes (0.25 * 480 + 80) / 640 = 0.3125. A width or height takes no offset:
// 0.4 * 480 / 640 = 0.3.
TEST(YoloLabel, PadAndCropMoveEveryShapeOntoTheCanvas) {
  struct row {
    const char* name;
    const sample_geometry& geometry;
    yolo_label_rules rules;
    std::string input;
    std::string output;
    // Counts dropped lines, not characters; the padding rows expect 0, since padding cuts nothing
    // away.
    std::size_t removed;
  };
  // With crop_odd, a box of centre 0.125 and width 0.25 spans 0 to 213.25 scaled columns, so -106
  // to 107.25 on the canvas. Clipped at 0, its width is 107.25 / 640 = 0.167578 and its centre
  // half of that, 0.083789. A box wholly in the cut loses its line, but one of zero width is held
  // at the edge. Moved numbers get six decimals, while the class id keeps its own text.
  const row rows[] = {
      {"pad: box, even padding", pad_even, {}, "0 0.5 0.5 0.2 0.4\n1 0.1 0.25 0.1 0.5\n",
       "0 0.500000 0.500000 0.200000 0.300000\n1 0.100000 0.312500 0.100000 0.375000\n", 0},
      {"pad: box, odd padding above and below", pad_odd_rows, {}, "0 0.5 0.5 1 1\n",
       "0 0.500000 0.485714 1.000000 0.914286\n", 0},
      {"pad: polygon, odd padding left and right", pad_odd_columns, {}, "2 0 0 1 0 1 1\n",
       "2 0.028571 0.000000 0.942857 0.000000 0.942857 1.000000\n", 0},
      {"pad: a 9-number line is a polygon unless declared", pad_even, {},
       "3 0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n",
       "3 0.100000 0.200000 0.900000 0.200000 0.900000 0.800000 0.100000 0.800000\n", 0},
      {"pad: oriented box", pad_even, obb_rules(), "3 0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9\n",
       "3 0.100000 0.200000 0.900000 0.200000 0.900000 0.800000 0.100000 0.800000\n", 0},
      {"pad: pose of 3 numbers, visibility 0 kept as written", pad_even, pose_rules(2, 3),
       "0 0.5 0.5 0.2 0.4 0.5 0.25 2 0.3 0.3 0\n",
       "0 0.500000 0.500000 0.200000 0.300000 0.500000 0.312500 2 0.3 0.3 0\n", 0},
      {"pad: pose of 2 numbers, 0 0 kept as written", pad_even, pose_rules(2, 2),
       "0 0.5 0.5 0.2 0.4 0 0 0.5 1\n",
       "0 0.500000 0.500000 0.200000 0.300000 0 0 0.500000 0.875000\n", 0},
      {"pad: coordinates outside 0..1 moved, not held", pad_even, {}, "0 1.5 -0.5 0.2 0.4\n",
       "0 1.500000 -0.250000 0.200000 0.300000\n", 0},
      {"pad: line ends, blank lines and the class id's text kept", pad_even, {},
       "0 0.5 0.5 0.2 0.4\r\n\r\n  \n1.0\t0.1  0.25 0.1 0.5",
       "0 0.500000 0.500000 0.200000 0.300000\r\n\r\n  \n1.0 0.100000 0.312500 0.100000 0.375000",
       0},
      {"crop: box inside, odd cut", crop_odd, {}, "0 0.5 0.5 0.25 0.5\n",
       "0 0.500781 0.500000 0.333203 0.500000\n", 0},
      {"crop: box inside, even cut", crop_even, {}, "0 0.5 0.5 0.5 0.5\n",
       "0 0.500000 0.500000 0.666667 0.500000\n", 0},
      {"crop: box clipped at the left edge", crop_odd, {}, "0 0.125 0.5 0.25 0.25\n",
       "0 0.083789 0.500000 0.167578 0.250000\n", 0},
      {"crop: box cut away, its line removed", crop_odd, {},
       "0 0.5 0.5 0.25 0.5\n0 0.05 0.5 0.1 0.2\n", "0 0.500781 0.500000 0.333203 0.500000\n", 1},
      {"crop: a box of no area stays, held", crop_odd, {}, "0 0.05 0.5 0 0.2\n",
       "0 0.000000 0.500000 0.000000 0.200000\n", 0},
      {"crop: polygon clipped", crop_odd, {}, "1 0 0.25 0.5 0.25 0.5 0.75 0 0.75\n",
       "1 0.000000 0.250000 0.500781 0.250000 0.500781 0.750000 0.000000 0.750000\n", 0},
      {"crop: polygon cut away", crop_odd, {}, "1 0 0 0.1 0 0.1 0.1\n2 0 0 0.1 0 0.1 0.1", "", 2},
      {"crop: pose points cut out become 0 0 0, the edges inside", crop_odd, pose_rules(4, 3),
       "0 0.5 0.5 0.25 0.5 0.5 0.5 2 0.05 0.5 1 0.1 0.1 0 0.5 1 1\n",
       "0 0.500781 0.500000 0.333203 0.500000 0.500781 0.500000 2 0 0 0 0.1 0.1 0 "
       "0.500781 1.000000 1\n",
       0},
      {"crop: pose points of 2 numbers cut out become 0 0", crop_odd, pose_rules(2, 2),
       "0 0.5 0.5 0.25 0.5 0.05 0.5 0 0\n",
       "0 0.500781 0.500000 0.333203 0.500000 0 0 0 0\n", 0},
      {"crop: a pose object cut away goes with its points", crop_odd, pose_rules(1, 3),
       "0 0.05 0.5 0.1 0.2 0.05 0.5 2\n", "", 1},
      {"crop: oriented box inside", crop_odd, obb_rules(),
       "2 0.25 0.25 0.5 0.25 0.5 0.75 0.25 0.75\n",
       "2 0.167578 0.250000 0.500781 0.250000 0.500781 0.750000 0.167578 0.750000\n", 0},
      {"crop: oriented box with a corner outside removed", crop_odd, obb_rules(),
       "2 0.05 0.1 0.5 0.1 0.5 0.5 0.05 0.5\n", "", 1},
  };
  for (const row& r : rows) {
    yolo_rewrite rewrite = rewrite_yolo_label(r.input, r.rules, r.geometry, "a.txt");
    // The comparison is of exact text, so separators, line ends and the number of decimals matter
    // as much as the values.
    EXPECT_EQ(rewrite.bytes, r.output) << r.name;
    EXPECT_EQ(rewrite.removed, r.removed) << r.name;
  }
}

// Where the scaled image fills the output, (x * w + 0) / w gives x back whatever the factors are,
// even when they differ per axis as in the stretch from 500x375 to 640x640.
TEST(YoloLabel, EveryOtherGeometryCopiesTheBytes) {
  const sample_geometry factor = placed({500, 375}, {250, 187}, {250, 187}, 0, 0, placement::scaled);
  const sample_geometry stretch = placed({500, 375}, {640, 640}, {640, 640}, 0, 0, placement::scaled);
  // Marked as padded but with no padding to add, so the placement alone cannot decide whether
  // labels move.
  const sample_geometry full_pad = placed({640, 480}, {640, 480}, {640, 480}, 0, 0, placement::padded);
  // Double spaces, a tab, mixed line ends and eight decimals would change if the text were parsed
  // and written again, so equality shows a plain copy.
  const std::string bytes = "0  0.5\t0.5 0.2 0.4 \r\n\n1 0.12345678 0.5 0.1 0.1";
  // Pointers, because a braced list cannot hold references and would otherwise copy the
  // geometries.
  for (const sample_geometry* g : {&factor, &stretch, &full_pad}) {
    EXPECT_FALSE(moves_normalised_labels(*g));
    yolo_rewrite rewrite = rewrite_yolo_label(bytes, {}, *g, "a.txt");
    EXPECT_EQ(rewrite.bytes, bytes);
    EXPECT_EQ(rewrite.removed, 0u);
  }
  EXPECT_TRUE(moves_normalised_labels(pad_even));
  EXPECT_TRUE(moves_normalised_labels(crop_odd));
}

TEST(YoloLabel, ReadsShapesAndReportsCoordinatesOutsideTheImage) {
  yolo_label_rules rules;
  rules.class_count = 4;
  yolo_label label = parse_yolo_label(
      "0 0.5 0.5 0.2 0.4\n\n3.0 1.2 0.5 0.1 0.1\n1 0 0 1 0 1 1 0 1\n2 0 0 1 0 -0.1 1\n", rules,
      "a.txt");
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(label.objects.size(), 4u);
  EXPECT_EQ(label.objects[0].shape, yolo_shape::box);
  EXPECT_EQ(label.objects[1].line, 3);
  // The text 3.0 passes as a whole number, and 3 is the highest id that a class_count of 4 allows.
  EXPECT_EQ(label.objects[1].class_id, 3u);
  EXPECT_EQ(label.objects[2].shape, yolo_shape::polygon);
  EXPECT_EQ(label.objects[2].values.size(), 8u);
  EXPECT_EQ(label.lines_outside, (std::vector<int>{3, 5}));

  yolo_label pose = parse_yolo_label("0 0.5 0.5 0.2 0.4 0.5 0.5 2\n", pose_rules(1, 3), "a.txt");
  EXPECT_EQ(pose.objects.at(0).shape, yolo_shape::pose);
  EXPECT_TRUE(pose.lines_outside.empty()) << "a visibility of 2 is no coordinate";
  EXPECT_TRUE(parse_yolo_label("", {}, "a.txt").objects.empty());
}

TEST(YoloLabel, RefusesALineThatDoesNotParseNamingFileAndLine) {
  struct row {
    const char* input;
    yolo_label_rules rules;
    int line;
    std::string message;
  };
  // Allows the ids 0 to 2, so an id of 3 is the first one refused.
  yolo_label_rules three_classes;
  three_classes.class_count = 3;
  // A std::string rather than a literal, so that the rows can join it to their own beginnings with
  // +.
  const std::string shape =
      " numbers after the class id, where a line holds a box (4) or the points of a polygon "
      "(an even count from 6)";
  const row rows[] = {
      {"0 0.5 0.5 0.2\n", {}, 1, "line 1: 3" + shape},
      {"0 0.5 0.5 0.2 0.4\n0 0.1 0.1 0.2 0.2 0.3 0.3 0.4\n", {}, 2, "line 2: 7" + shape},
      {"0\n", {}, 1, "line 1: 0" + shape},
      {"0 0.5 x 0.2 0.4\n", {}, 1, "line 1: \"x\" is not a number"},
      {"0 nan 0.5 0.2 0.4\n", {}, 1, "line 1: \"nan\" is not a number"},
      {"car 0.5 0.5 0.2 0.4\n", {}, 1, "line 1: \"car\" is not a number"},
      {"-1 0.5 0.5 0.2 0.4\n", {}, 1, "line 1: the class id \"-1\" is not a whole number from 0"},
      {"1.5 0.5 0.5 0.2 0.4\n", {}, 1, "line 1: the class id \"1.5\" is not a whole number from 0"},
      {"\n3 0.5 0.5 0.2 0.4\n", three_classes, 2,
       "line 2: the class id 3 is not one of the 3 classes of the names"},
      {"0 0.5 0.5 0.2 0.4\n", pose_rules(2, 3), 1,
       "line 1: 4 numbers after the class id, where a pose line of 2 points of 3 holds 10"},
  };
  for (const row& r : rows) {
    try {
      parse_yolo_label(r.input, r.rules, "a.txt");
      // Reached only if nothing was thrown; without it, input that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << r.input << " was taken";
    } catch (const error& e) {
      EXPECT_EQ(e.what(), "cannot parse label a.txt: " + r.message) << r.input;
      EXPECT_EQ(e.kind(), error_kind::value) << r.input;
      // The line is also carried as a number, apart from the message, and counts from 1 with blank
      // lines included.
      EXPECT_EQ(e.line(), r.line) << r.input;
    }
  }
}

}  // namespace
}  // namespace morvane
