#pragma once

// Where each pixel and coordinate of one sample's upright input goes in its
// output: one value per sample, computed in one place from its size rule,
// applied alike by every codec (image, masks, every layout's annotation).

#include <filesystem>

#include "rescale/resize_options.h"
#include "rescale/scale.h"

namespace morvane {

// How a size rule puts the resampled image into the written one: as it is
// (a factor, a longest or shortest side, stretch, fit within), on a larger
// canvas (pad), or cut out of it (crop).
enum class placement { scaled, padded, cropped };

// One sample's geometry. A coordinate x of the upright input goes to
// x * factor_x (by the box rule where coordinates are whole numbers, as it
// is where they are real) plus offset_x, and y likewise; pixels go the same
// way: the image is resampled to `scaled`, then its top-left corner put at
// (offset_x, offset_y) of the `output` image. Padded, the offsets are at
// least 0 and the rest of the canvas is filled; cropped, they are at most 0
// and what falls outside the output is cut, coordinates held to 0..width
// and 0..height of the output. Scaled, the offsets are 0 and `output` is
// `scaled`.
struct sample_geometry {
  image_size input;   // upright, as decoded
  image_size scaled;  // the image resampled, before it is placed
  image_size output;  // the image written: the canvas for pad and crop
  double factor_x = 1;
  double factor_y = 1;
  int offset_x = 0;
  int offset_y = 0;
  placement place = placement::scaled;

  // Whether coordinates are held to the output's edges (crop).
  bool holds() const { return place == placement::cropped; }
  // The realised ratios, the resampled side over the input side: what real
  // coordinates are scaled by where an edge must stay an edge.
  double ratio_x() const { return static_cast<double>(scaled.width) / input.width; }
  double ratio_y() const { return static_cast<double>(scaled.height) / input.height; }
};

// The geometry of a sample whose upright input is `input`, by the run's
// size rule: `resize_scale` (each side its truncated product), or where
// `options` give one, max_side, min_side (with max_side too), or size with
// its fit and anchor, each side as resize_options says, a side that the
// rule brings to its bound exactly that bound; upscale off keeps the input
// size where the sample's factor would be above 1. A side that is not
// finite fails with an overflow error, one that is less than 1 or more
// than max_jpeg_side (crop's resampled image too, before its cut) with an
// image error, both "cannot resize image <jpg_in_file>: ...".
sample_geometry geometry_of(image_size input, double resize_scale,
                            const resize_options& options,
                            const std::filesystem::path& jpg_in_file);

}  // namespace morvane
