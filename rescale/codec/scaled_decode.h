#pragma once

// Shrink-on-load: a JPEG decoded at 1/2, 1/4 or 1/8 of its size by
// libjpeg's scaled inverse DCT, then resampled to the output size where the
// full image would have put each output pixel.

#include <vector>

#include <opencv2/core.hpp>

#include "rescale/resize_options.h"
#include "rescale/scale.h"

namespace morvane {

// The denominator (2, 4 or 8) to decode an image of `full` pixels at, for
// an output of `output` at `factor`, or 1 for a decode in full: the
// largest whose scaled image keeps at least the output's pixels on both
// sides, which the factor bounds too (it is at most 1 / denominator), so
// that the resample after it never enlarges. Always 1 for `nearest`, whose
// output pixels are input pixels that a scaled decode no longer has. The
// sizes are both upright, or both as stored.
unsigned shrink_denominator(image_size full, image_size output, double factor,
                            interpolation method);

// `scaled`, a `full`-pixel image decoded at 1/`denom` (each side rounded
// up; 8-bit, three channels), resampled with `method` to `output`: output
// pixel j lies at (j + 0.5) * full / output - 0.5 of the full image, which
// is ((that) + 0.5) / denom - 0.5 of `scaled`. Linear, cubic and lanczos
// interpolate between the scaled pixels around it, as cv::resize does
// between an image's pixels, and area averages the scaled pixels that
// output pixel covers. Where the two sizes agree the scaled image is
// returned as it is. `rows` holds a row of the pass in between; the result
// is made in `into`'s memory where that is of the output's size.
cv::Mat resample_scaled(const cv::Mat& scaled, image_size full, unsigned denom,
                        image_size output, interpolation method, std::vector<float>& rows,
                        cv::Mat into);

}  // namespace morvane
