#pragma once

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
};

// The method a name stands for: "linear", "area", "cubic", "lanczos" or
// "nearest", exactly so spelt; anything else gives nothing.
std::optional<interpolation> interpolation_named(std::string_view name);

// The name of `method`, as interpolation_named takes it.
const char* interpolation_name(interpolation method);

// The names interpolation_named takes, for messages: "linear, area, cubic,
// lanczos or nearest".
extern const char* const interpolation_choices;

// What is wrong with `options` for a run given a factor (`has_factor`) or
// not, as one sentence naming the field as the Python module spells it
// ("quality must be from 1 to 100"), or nothing when the run can start.
// A run needs exactly one of a factor and max_side; upscale=false needs
// max_side.
std::optional<std::string> resize_options_problem(const resize_options& options,
                                                  bool has_factor);

}  // namespace morvane
