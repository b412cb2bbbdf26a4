/*
 * Compares the arithmetic that turns annotation coordinates with what the decoder does to pixels.
 * where_decoder_puts finds the true place of a pixel by turning a marked image, and turn_point
 * must agree with it; the box test then builds on turn_point. The last test covers the decision
 * whether coordinates turn at all.
 */
#include "rescale/codec/orientation.h"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "rescale/codec/exif.h"

namespace morvane {
namespace {

// Where the decoder puts the stored pixel (x, y), 1-based: one pixel of a
// stored 7x4 image is marked, turned as the decoder turns it, and found.
voc_point where_decoder_puts(voc_point pixel, int orientation) {
  // cv::Mat takes rows first, so this is 7 wide and 4 high. at() is also row first and 0-based,
  // hence the swapped arguments and the - 1 below.
  cv::Mat image(4, 7, CV_8UC1, cv::Scalar(0));
  image.at<unsigned char>(static_cast<int>(pixel.y) - 1, static_cast<int>(pixel.x) - 1) = 255;
  apply_exif_orientation(image, orientation);
  cv::Point found;
  // The marked pixel is the only one above 0, so the place of the maximum is where it went.
  cv::minMaxLoc(image, nullptr, nullptr, nullptr, &found);
  return {found.x + 1.0, found.y + 1.0};
}

TEST(TurnPoint, MovesAPixelWhereTheDecoderMovesIt) {
  const image_size stored{7, 4};
  // The four corners and two inner pixels; the sides differ so that a missed swap of width and
  // height shows.
  const voc_point pixels[] = {{1, 1}, {7, 1}, {1, 4}, {7, 4}, {2, 3}, {5, 2}};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (voc_point pixel : pixels) {
      voc_point expected = where_decoder_puts(pixel, orientation);
      voc_point turned = turn_point(pixel, orientation, stored);
      EXPECT_EQ(turned.x, expected.x) << orientation << " at " << pixel.x << "," << pixel.y;
      EXPECT_EQ(turned.y, expected.y) << orientation << " at " << pixel.x << "," << pixel.y;
    }
    image_size upright = turned_size(stored, orientation);
    // Left unfilled, as only its size after the turn is read.
    cv::Mat image(stored.height, stored.width, CV_8UC1);
    apply_exif_orientation(image, orientation);
    EXPECT_EQ(cv::Size(upright.width, upright.height), image.size()) << orientation;
  }
}

TEST(TurnBox, TurnsBothCornersAndOrdersEachAxis) {
  const image_size stored{60, 40};
  const voc_box box{5, 10, 20, 30};
  // 0 and 9 lie outside EXIF's range of 1 to 8 and must still give an ordered box.
  for (int orientation = 0; orientation <= 9; ++orientation) {
    // A turn can make the lower corner the higher one on an axis: under orientation 6, y 10 and 30
    // become x 31 and 11.
    voc_point a = turn_point({box.xmin, box.ymin}, orientation, stored);
    voc_point b = turn_point({box.xmax, box.ymax}, orientation, stored);
    voc_box turned = turn_box(box, orientation, stored);
    EXPECT_EQ(turned.xmin, std::min(a.x, b.x)) << orientation;
    EXPECT_EQ(turned.ymin, std::min(a.y, b.y)) << orientation;
    EXPECT_EQ(turned.xmax, std::max(a.x, b.x)) << orientation;
    EXPECT_EQ(turned.ymax, std::max(a.y, b.y)) << orientation;
    EXPECT_LT(turned.xmin, turned.xmax) << orientation;
    EXPECT_LT(turned.ymin, turned.ymax) << orientation;
  }
  // Fractions and values beyond the image turn by the same formulas.
  voc_box odd = turn_box({-2.5, 0.5, 70, 40.25}, 6, stored);
  // Orientation 6 maps (x, y) to (height + 1 - y, x): 41 - 40.25 = 0.75 and 41 - 0.5 = 40.5, while
  // x passes to y unchanged, even at -2.5 or 70.
  EXPECT_EQ(odd.xmin, 0.75);
  EXPECT_EQ(odd.ymin, -2.5);
  EXPECT_EQ(odd.xmax, 40.5);
  EXPECT_EQ(odd.ymax, 70);
}

TEST(CoordinatesTurn, UnlessTheDeclaredSizeIsTheUprightOneAndDiffers) {
  // Orientations 6 and 8 make a stored 60x40 upright as 40x60. Declaring 40x60 means the
  // coordinates are upright already; 60x40, no size, or a size matching neither lets them turn.
  // Orientation 3 keeps the sides, so the declared size cannot tell and they turn.
  struct {
    int orientation;
    std::optional<image_size> declared;
    image_size stored;
    bool turns;
  } cases[] = {
      {1, image_size{60, 40}, {60, 40}, false},
      {0, image_size{60, 40}, {60, 40}, false},
      {9, image_size{60, 40}, {60, 40}, false},
      {6, image_size{60, 40}, {60, 40}, true},
      {6, image_size{40, 60}, {60, 40}, false},
      {8, image_size{40, 60}, {60, 40}, false},
      {6, std::nullopt, {60, 40}, true},
      {6, image_size{30, 20}, {60, 40}, true},
      {3, image_size{60, 40}, {60, 40}, true},
      {2, std::nullopt, {60, 40}, true},
      {6, image_size{50, 50}, {50, 50}, true},  // square: the sizes say nothing
  };
  for (const auto& c : cases) {
    std::string row = std::to_string(c.orientation) + " declared " +
                      (c.declared ? std::to_string(c.declared->width) + "x" +
                                        std::to_string(c.declared->height)
                                  : "none");
    EXPECT_EQ(coordinates_turn(c.declared, c.orientation, c.stored), c.turns) << row;
  }
}

}  // namespace
}  // namespace morvane
