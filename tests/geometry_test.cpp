/*
 * Checks geometry_of(), which turns an input size, a factor and resize options into the scaled
 * size, output size, offsets and placement of a sample, and the exact decimal comparison of
 * below_fraction(). Tables of cases drive the tests, with two helpers building the options. Sides
 * are truncated and compared as integers, while the stretch factors are compared as exact doubles.
 */
#include "rescale/geometry.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/resize_options.h"

namespace morvane {
namespace {

// An empty optional leaves that side out of the rule, so sides({}, 640) bounds the longer side
// alone.
resize_options sides(std::optional<int> min_side, std::optional<int> max_side,
                     bool upscale = true) {
  resize_options options;
  options.min_side = min_side;
  options.max_side = max_side;
  options.upscale = upscale;
  return options;
}

resize_options fitting(image_size size, fit_mode fit, bool upscale = true,
                       anchor_point anchor = anchor_point::center) {
  resize_options options;
  options.size = size;
  options.fit = fit;
  options.upscale = upscale;
  options.anchor = anchor;
  return options;
}

TEST(Geometry, EachSizeRuleGivesItsSidesOffsetsAndPlacement) {
  struct row {
    const char* name;
    image_size input;
    double factor;
    resize_options options;
    image_size scaled;
    image_size output;
    int offset_x, offset_y;
    placement place;
  };
  const fit_mode pad = fit_mode::pad, crop = fit_mode::crop, within = fit_mode::within;
  // Where min and max side conflict, max wins: 101x220 at 800 would be 1742 high, so 1333/220
  // applies and 101 becomes 611. An offset is half the room left, truncated toward zero. Padding
  // 480 to 640 gives 80, and 13 spare rows give 6. Cropping 853 to 640 leaves -213, so the offset
  // is -106. Without upscaling a size can still shrink, as 700x2000 does to 466x1333.
  const row rows[] = {
      {"factor", {375, 500}, 0.5, {}, {187, 250}, {187, 250}, 0, 0, placement::scaled},
      {"max side", {1000, 3}, 1, sides({}, 640), {640, 1}, {640, 1}, 0, 0, placement::scaled},
      {"min side", {500, 375}, 1, sides(800, {}), {1066, 800}, {1066, 800}, 0, 0,
       placement::scaled},
      {"min side under max side", {101, 220}, 1, sides(800, 1333), {611, 1333}, {611, 1333}, 0,
       0, placement::scaled},
      {"min side, max side, no upscale", {700, 2000}, 1, sides(800, 1333, false), {466, 1333},
       {466, 1333}, 0, 0, placement::scaled},
      {"min side kept", {500, 375}, 1, sides(800, {}, false), {500, 375}, {500, 375}, 0, 0,
       placement::scaled},
      {"stretch", {500, 375}, 1, fitting({640, 320}, fit_mode::stretch), {640, 320}, {640, 320},
       0, 0, placement::scaled},
      {"within, equal ratios", {1162, 581}, 1, fitting({1280, 640}, within), {1280, 640},
       {1280, 640}, 0, 0, placement::scaled},
      {"pad", {500, 375}, 1, fitting({640, 640}, pad), {640, 480}, {640, 640}, 0, 80,
       placement::padded},
      {"pad, odd room", {57, 44}, 1, fitting({61, 60}, pad), {61, 47}, {61, 60}, 0, 6,
       placement::padded},
      {"pad top-left", {500, 375}, 1, fitting({640, 640}, pad, true, anchor_point::top_left),
       {640, 480}, {640, 640}, 0, 0, placement::padded},
      {"pad kept", {40, 30}, 1, fitting({101, 100}, pad, false), {40, 30}, {101, 100}, 30, 35,
       placement::padded},
      {"crop", {500, 375}, 1, fitting({640, 640}, crop), {853, 640}, {640, 640}, -106, 0,
       placement::cropped},
      {"crop top-left", {500, 375}, 1, fitting({640, 640}, crop, true, anchor_point::top_left),
       {853, 640}, {640, 640}, 0, 0, placement::cropped},
  };
  for (const row& r : rows) {
    sample_geometry g = geometry_of(r.input, r.factor, r.options, "a.jpg");
    EXPECT_EQ(g.scaled.width, r.scaled.width) << r.name;
    EXPECT_EQ(g.scaled.height, r.scaled.height) << r.name;
    EXPECT_EQ(g.output.width, r.output.width) << r.name;
    EXPECT_EQ(g.output.height, r.output.height) << r.name;
    EXPECT_EQ(g.offset_x, r.offset_x) << r.name;
    EXPECT_EQ(g.offset_y, r.offset_y) << r.name;
    EXPECT_EQ(g.place, r.place) << r.name;
    // Of the rows here, holds() is true for the cropped ones and false for those scaled or padded.
    EXPECT_EQ(g.holds(), r.place == placement::cropped) << r.name;
  }
  sample_geometry stretched =
      geometry_of({500, 375}, 1, fitting({640, 320}, fit_mode::stretch), "a.jpg");
  // Stretching gives each axis a factor of its own, here 1.28 and about 0.853. The expected values
  // are written as the same divisions because the comparison allows no rounding difference.
  EXPECT_EQ(stretched.factor_x, 640.0 / 500);
  EXPECT_EQ(stretched.factor_y, 320.0 / 375);
}

TEST(Geometry, SidesOutOfRangeFailTheSampleSayingWhy) {
  struct row {
    const char* name;
    image_size input;
    resize_options options;
    const char* reason;
  };
  // A 641x1 image makes both extremes easy to reach. Fitted inside 640 its height is 640/641,
  // which truncates to 0; to cover 640 in height it needs a factor of 640, and 641 x 640 is
  // 410240. In the last row the factor 400 takes 200 to 80000.
  const row rows[] = {
      {"within to 0", {641, 1}, fitting({640, 640}, fit_mode::within),
       "output size 640x0 has no pixels"},
      {"pad to 0", {641, 1}, fitting({640, 640}, fit_mode::pad),
       "scaled size 640x0 has no pixels"},
      {"crop past the limit", {641, 1}, fitting({640, 640}, fit_mode::crop),
       "scaled size 410240x640, before the crop, exceeds the JPEG limit of 65500 pixels a side"},
      {"min side past the limit", {1, 200}, sides(400, {}),
       "output size 400x80000 exceeds the JPEG limit of 65500 pixels a side"},
  };
  for (const row& r : rows) {
    try {
      geometry_of(r.input, 1, r.options, "a.jpg");
      ADD_FAILURE() << r.name;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::image) << r.name;
      EXPECT_EQ(e.what(), std::string("cannot resize image a.jpg: ") + r.reason) << r.name;
    }
  }
}

// A value is held as digits and decimal places, so 0.07 is 7 with 2 places. Trailing zeros are
// dropped, which gives "0.0700" the same pair. Text that is empty, negative, malformed or too long
// for the digits gives no value.
TEST(DecimalFraction, IsTheDecimalWrittenAndComparesExactly) {
  struct row {
    const char* text;
    bool reads;
    unsigned long long digits;
    int places;
  };
  const row rows[] = {{"0.07", true, 7, 2},   {"0.0700", true, 7, 2}, {"1", true, 1, 0},
                      {".5", true, 5, 1},     {"1e-05", true, 1, 5},  {"7E-2", true, 7, 2},
                      {"0", true, 0, 0},      {"", false, 0, 0},      {"-0.1", false, 0, 0},
                      {"10", false, 0, 0},    {"0.5.1", false, 0, 0}, {"nan", false, 0, 0},
                      {"0.1234567890123456789", false, 0, 0}};
  for (const row& r : rows) {
    std::optional<decimal_fraction> read = decimal_fraction_of(r.text);
    ASSERT_EQ(read.has_value(), r.reads) << r.text;
    // Rows that must not read have placeholder digits and places, so the checks below do not apply
    // to them.
    if (!read) continue;
    EXPECT_EQ(read->digits, r.digits) << r.text;
    EXPECT_EQ(read->places, r.places) << r.text;
  }
  decimal_fraction hundredths{7, 2};
  // Exactly 7 of 100 is not below 0.07. In doubles 0.07 * 100 comes out slightly above 7, so
  // comparing products would wrongly answer true.
  EXPECT_FALSE(below_fraction(7, 100, hundredths));
  EXPECT_TRUE(below_fraction(6, 99, hundredths));
  EXPECT_TRUE(below_fraction(699999999, 10000000000.0, hundredths));
  EXPECT_FALSE(below_fraction(7e17, 1e19, hundredths));  // past 2^53: still 7 of 100
}

}  // namespace
}  // namespace morvane
