#pragma once

// How each sample of a run is rescaled beyond its factor, and the rules
// those options keep, worded neutrally or in an entry point's spelling.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// How an image is resampled to its output size: OpenCV's INTER_LINEAR,
// INTER_AREA, INTER_CUBIC, INTER_LANCZOS4 and INTER_NEAREST.
enum class interpolation { linear, area, cubic, lanczos, nearest };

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
  // With max_side: false leaves a sample whose longer side is already at
  // most max_side at its size (factor 1) instead of enlarging it.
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
enum class rescale_option { resize_scale, max_side, upscale, interpolation, quality };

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
// (interpolation_rule), and the quality out of its range (range_rule).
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
