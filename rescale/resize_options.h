#pragma once

// How each sample of a run is rescaled beyond its factor, and the rules
// those options keep, worded neutrally or in an entry point's spelling.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rescale/scale.h"

namespace morvane {

// How an image is resampled to its output size: OpenCV's INTER_LINEAR,
// INTER_AREA, INTER_CUBIC, INTER_LANCZOS4 and INTER_NEAREST.
enum class interpolation { linear, area, cubic, lanczos, nearest };

// How an image is brought to a fixed output size (resize_options::size):
// both sides to it (stretch), one factor keeping it within it (within),
// within it on a canvas of that size (pad), or one factor covering it and
// the rest cut off (crop).
enum class fit_mode { stretch, within, pad, crop };

// Where a padded image is put on its canvas, or where a crop keeps its
// window: centred (halves rounded down) or at the top-left corner.
enum class anchor_point { center, top_left };

// What a padded image's canvas is filled with by default: YOLO's grey.
constexpr int default_pad_value = 114;

// A number from 0 to 1 as its decimal text gives it: `digits` / 10^`places`
// exactly, so that comparisons with it hold at the value written.
struct decimal_fraction {
  std::uint64_t digits = 0;
  int places = 0;
};

// The decimal fraction a text such as "0.07", "1", ".5", "1.0" or "1e-05"
// writes (plain digits, at most one point, an exponent of at most three
// digits; at most 18 places once trailing zeros are dropped, and at most
// 9 before the point), or nothing.
std::optional<decimal_fraction> decimal_fraction_of(std::string_view text);

// Whether part / whole is less than `fraction`, exactly (whole > 0).
bool below_fraction(double part, double whole, decimal_fraction fraction);

constexpr int default_jpeg_quality = 95;  // OpenCV's
constexpr int min_jpeg_quality = 1;
constexpr int max_jpeg_quality = 100;

// How each sample of a run is rescaled beyond the plain factor. The
// defaults are the plain run: bilinear, truncated coordinates, quality 95.
struct resize_options {
  // Given, each sample gets its own factor, max_side divided by the longer
  // side of its image, and the run takes no factor of its own. The longer
  // side comes out exactly max_side (1 to max_jpeg_side).
  std::optional<int> max_side;
  // Given, each sample's shorter side comes out exactly min_side (1 to
  // max_jpeg_side) by its own factor, the longer by the truncated product;
  // with max_side too (more than min_side), the sides max_side gives where
  // that longer side would pass max_side.
  std::optional<int> min_side;
  // Given with `fit`, each sample is brought to this output size (sides 1
  // to max_jpeg_side) as `fit` says, instead of by a factor.
  std::optional<image_size> size;
  std::optional<fit_mode> fit;
  // With pad or crop: where the image or the window goes (default center).
  std::optional<anchor_point> anchor;
  // With pad: the canvas's colour, blue, green, red, each 0 to 255
  // (default default_pad_value in each).
  std::optional<std::array<int, 3>> pad_value;
  // With crop: an object keeping less than this part of its box's area
  // (0 to 1) is removed, as one keeping none is.
  std::optional<decimal_fraction> min_visibility;
  // With max_side, min_side, or size and fit within or pad: false leaves a
  // sample whose own factor would be above 1 at its size (factor 1).
  bool upscale = true;
  interpolation method = interpolation::linear;
  // Box coordinates become the product rounded to the nearest integer,
  // halves away from zero, instead of truncated toward zero.
  bool round_coordinates = false;
  // The output JPEG's quality, min_jpeg_quality to max_jpeg_quality.
  int quality = default_jpeg_quality;
  // A JPEG input whose output has at most half its pixels on each side is
  // decoded at 1/2, 1/4 or 1/8 of its size, then resampled to the output
  // size with `method` where the full image puts each output pixel
  // (rescale/codec/scaled_decode.h): faster, close to the exact output but
  // no longer OpenCV's, byte for byte. Other inputs are decoded in full.
  bool shrink_on_load = false;
};

// The method a name stands for: "linear", "area", "cubic", "lanczos" or
// "nearest", exactly so spelt; anything else gives nothing.
std::optional<interpolation> interpolation_named(std::string_view name);

// The name of `method`, as interpolation_named takes it.
const char* interpolation_name(interpolation method);

// The names interpolation_named takes, for messages: "linear, area, cubic,
// lanczos or nearest".
extern const char* const interpolation_choices;

// The options that rules hold, and the factor they go with: for messages
// that name them.
enum class rescale_option {
  resize_scale, max_side, upscale, interpolation, quality,
  min_side, size, fit, anchor, pad_value, min_visibility
};

// The mode a name stands for ("stretch", "within", "pad", "crop"), and
// back; the names for messages: "stretch, within, pad or crop".
std::optional<fit_mode> fit_named(std::string_view name);
const char* fit_name(fit_mode fit);
extern const char* const fit_choices;

// The anchor a name stands for ("center", "top-left"), and back.
std::optional<anchor_point> anchor_named(std::string_view name);
const char* anchor_name(anchor_point anchor);

// How an entry point writes the options in its messages.
struct option_spelling {
  const char* resize_scale;   // the factor: "resize_scale", "SCALE"
  const char* not_given;      // what a factor left out is: "None"
  const char* max_side;       // "max_side", "--max-side"
  const char* no_upscale;     // upscale turned off: "upscale=False", "--no-upscale"
  const char* interpolation;  // "interpolation", "--interpolation"
  const char* quality;        // "quality", "--quality"
  // Before a range, where values come as text: "a whole number ".
  const char* whole_number;
  const char* min_side;        // "min_side", "--min-side"
  const char* size;            // "size", "--size"
  const char* size_form;       // how a size is written: "(width, height)", "WxH"
  const char* fit;             // "fit", "--fit"
  // A fit mode as given, around its name: "fit=\"" and "\"", "--fit " and "".
  const char* fit_before;
  const char* fit_after;
  const char* anchor;          // "anchor", "--anchor"
  const char* pad_value;       // "pad_value", "--pad-value"
  const char* pad_form;        // how three are written: "(r, g, b)", "R,G,B"
  const char* min_visibility;  // "min_visibility", "--min-visibility"
};

// The values a whole-number option (max_side, quality) may take.
struct whole_range {
  int low;
  int high;
};
whole_range range_of(rescale_option option);

// The rule of the whole-number option `option` in `spelling`: "quality
// must be from 1 to 100", "--quality must be a whole number from 1 to 100".
std::string range_rule(rescale_option option, const option_spelling& spelling);

// The rule of the interpolation in `spelling`: "interpolation must be
// linear, area, cubic, lanczos or nearest".
std::string interpolation_rule(const option_spelling& spelling);

// A rule that options break: the option at fault (for two that do not go
// together, the one given wrongly) and the rule as one sentence.
struct option_problem {
  rescale_option option;
  std::string text;
};

// What is wrong with `options` for a run given a factor (`has_factor`) or
// not, worded in `spelling`, or nothing when the run can start: the first
// of a factor beside max_side ("<resize_scale> must be <not_given> when
// <max_side> is given"), neither ("give <resize_scale> or <max_side>"),
// max_side out of its range (range_rule), upscale off without max_side
// ("<no_upscale> needs <max_side>"), an unknown interpolation
// (interpolation_rule), and the quality out of its range (range_rule);
// for the size modes, a factor beside min_side or size, size beside
// max_side or min_side, fit without size and size without it, the sides
// out of their ranges, max_side not more than min_side, upscale off with
// stretch or crop, the anchor without pad or crop, the pad value out of
// 0 to 255 or without pad, the least visibility out of 0 to 1 or without
// crop, each in one sentence naming the options as `spelling` does.
std::optional<option_problem> find_option_problem(const resize_options& options, bool has_factor,
                                                  const option_spelling& spelling);

// find_option_problem's sentence in no entry point's spelling, for the
// library's own error: "the factor must be left out when the longest side
// is given", "give the factor or the longest side", "the longest side must
// be from 1 to 65500", "no upscaling needs the longest side", "the
// interpolation must be linear, area, cubic, lanczos or nearest", "the
// quality must be from 1 to 100".
std::optional<std::string> resize_options_problem(const resize_options& options,
                                                  bool has_factor);

}  // namespace morvane
