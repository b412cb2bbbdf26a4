#include "rescale/resize_options.h"

#include <string>

#include "rescale/image_limits.h"

namespace morvane {

namespace {

struct named_method {
  std::string_view name;
  interpolation method;
};

constexpr named_method methods[] = {
    {"linear", interpolation::linear}, {"area", interpolation::area},
    {"cubic", interpolation::cubic},   {"lanczos", interpolation::lanczos},
    {"nearest", interpolation::nearest},
};

bool is_known(interpolation method) {
  for (const named_method& known : methods) {
    if (known.method == method) return true;
  }
  return false;
}

}  // namespace

const char* const interpolation_choices = "linear, area, cubic, lanczos or nearest";

const char* interpolation_name(interpolation method) {
  for (const named_method& known : methods) {
    if (known.method == method) return known.name.data();
  }
  return "unknown";
}

std::optional<interpolation> interpolation_named(std::string_view name) {
  for (const named_method& known : methods) {
    if (known.name == name) return known.method;
  }
  return std::nullopt;
}

std::optional<std::string> resize_options_problem(const resize_options& options,
                                                  bool has_factor) {
  if (has_factor && options.max_side) return "resize_scale must be None when max_side is given";
  if (!has_factor && !options.max_side) return "give resize_scale or max_side";
  if (options.max_side && (*options.max_side < 1 || *options.max_side > max_jpeg_side)) {
    return "max_side must be from 1 to " + std::to_string(max_jpeg_side);
  }
  if (!options.upscale && !options.max_side) return "upscale=False needs max_side";
  if (!is_known(options.method)) {
    return std::string("interpolation must be ") + interpolation_choices;
  }
  if (options.quality < min_jpeg_quality || options.quality > max_jpeg_quality) {
    return "quality must be from " + std::to_string(min_jpeg_quality) + " to " +
           std::to_string(max_jpeg_quality);
  }
  return std::nullopt;
}

}  // namespace morvane
