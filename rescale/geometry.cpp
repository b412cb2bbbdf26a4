#include "rescale/geometry.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "rescale/error.h"
#include "rescale/image_limits.h"
#include "rescale/number_text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The resampled size `width` x `height`, once checked to be one a JPEG can
// have; of an image then placed on a canvas or cut down to the output
// (`place`), it is called the scaled size, not the output size.
image_size checked_size(double width, double height, placement place,
                        const fs::path& jpg_in_file) {
  bool before_cut = place == placement::cropped;
  if (!std::isfinite(width) || !std::isfinite(height)) {
    throw error(error_kind::overflow, "resize image", jpg_in_file,
                "the output size is not finite");
  }
  const char* what = place == placement::scaled ? "output size " : "scaled size ";
  if (width < 1 || height < 1) {
    throw error(error_kind::image, "resize image", jpg_in_file,
                what + size_text(width, height) + " has no pixels");
  }
  if (width > max_jpeg_side || height > max_jpeg_side) {
    throw error(error_kind::image, "resize image", jpg_in_file,
                what + size_text(width, height) + (before_cut ? ", before the crop," : "") +
                    " exceeds the JPEG limit of " + std::to_string(max_jpeg_side) +
                    " pixels a side");
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

// One factor for both sides, each side the truncated product but for those
// the rule brings to their bound (`exact_x`, `exact_y`), which are exactly it.
struct uniform_scale {
  double factor = 1;
  double width = 0;
  double height = 0;
};

uniform_scale kept(image_size input) { return {1, double(input.width), double(input.height)}; }

uniform_scale by_factor(image_size input, double factor, bool exact_x, int bound_x, bool exact_y,
                        int bound_y) {
  return {factor, exact_x ? bound_x : truncated_product(input.width, factor),
          exact_y ? bound_y : truncated_product(input.height, factor)};
}

uniform_scale to_longest(image_size input, int max_side) {
  int longer = std::max(input.width, input.height);
  double factor = static_cast<double>(max_side) / longer;
  return by_factor(input, factor, input.width == longer, max_side, input.height == longer,
                   max_side);
}

uniform_scale to_shortest(image_size input, int min_side) {
  int shorter = std::min(input.width, input.height);
  double factor = static_cast<double>(min_side) / shorter;
  return by_factor(input, factor, input.width == shorter, min_side, input.height == shorter,
                   min_side);
}

// The sides of a sample by max_side and min_side.
uniform_scale by_sides(image_size input, const resize_options& options) {
  uniform_scale scale;
  if (options.min_side) {
    scale = to_shortest(input, *options.min_side);
    if (options.max_side && std::max(scale.width, scale.height) > *options.max_side) {
      scale = to_longest(input, *options.max_side);
    }
  } else {
    scale = to_longest(input, *options.max_side);
  }
  return scale;
}

// Within or covering `size`: the least or the greatest of the two ratios.
uniform_scale to_bounds(image_size input, image_size size, bool covering) {
  double ratio_x = static_cast<double>(size.width) / input.width;
  double ratio_y = static_cast<double>(size.height) / input.height;
  double factor = covering ? std::max(ratio_x, ratio_y) : std::min(ratio_x, ratio_y);
  uniform_scale scale =
      by_factor(input, factor, ratio_x == factor, size.width, ratio_y == factor, size.height);
  if (covering) {  // a product a hair short of its bound still covers it
    scale.width = std::max(scale.width, static_cast<double>(size.width));
    scale.height = std::max(scale.height, static_cast<double>(size.height));
  }
  return scale;
}

int placed_offset(int room, anchor_point anchor) {
  // Halves toward zero: the image's or the window's left side floor(room / 2).
  return anchor == anchor_point::top_left ? 0 : room / 2;
}

}  // namespace

sample_geometry geometry_of(image_size input, double resize_scale, const resize_options& options,
                            const fs::path& jpg_in_file) {
  sample_geometry geometry;
  geometry.input = input;
  if (!options.size) {
    uniform_scale scale;
    if (options.max_side || options.min_side) {
      scale = by_sides(input, options);
      if (!options.upscale && scale.factor > 1) scale = kept(input);
    } else {
      scale = {resize_scale, truncated_product(input.width, resize_scale),
               truncated_product(input.height, resize_scale)};
    }
    geometry.factor_x = geometry.factor_y = scale.factor;
    geometry.scaled = checked_size(scale.width, scale.height, placement::scaled, jpg_in_file);
    geometry.output = geometry.scaled;
    return geometry;
  }
  image_size size = *options.size;
  fit_mode fit = options.fit.value_or(fit_mode::stretch);
  anchor_point anchor = options.anchor.value_or(anchor_point::center);
  if (fit == fit_mode::stretch) {
    geometry.factor_x = static_cast<double>(size.width) / input.width;
    geometry.factor_y = static_cast<double>(size.height) / input.height;
    geometry.scaled = checked_size(size.width, size.height, placement::scaled, jpg_in_file);
    geometry.output = geometry.scaled;
    return geometry;
  }
  bool covering = fit == fit_mode::crop;
  uniform_scale scale = to_bounds(input, size, covering);
  if (!covering && !options.upscale && scale.factor > 1) scale = kept(input);
  geometry.factor_x = geometry.factor_y = scale.factor;
  geometry.place = fit == fit_mode::within ? placement::scaled
                   : covering              ? placement::cropped
                                           : placement::padded;
  geometry.scaled = checked_size(scale.width, scale.height, geometry.place, jpg_in_file);
  if (fit == fit_mode::within) {
    geometry.output = geometry.scaled;
    return geometry;
  }
  geometry.output = size;
  geometry.offset_x = placed_offset(size.width - geometry.scaled.width, anchor);
  geometry.offset_y = placed_offset(size.height - geometry.scaled.height, anchor);
  return geometry;
}

}  // namespace morvane
