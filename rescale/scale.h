#pragma once

// An image's size, and the one rule that scales sizes and coordinates.

namespace morvane {

// An image's width and height in pixels.
struct image_size {
  int width = 0;
  int height = 0;
};

// The one scaling rule for image sides and box coordinates alike: the
// product value × factor in one double-precision multiplication, truncated
// toward zero. Never rounds: 187.5 gives 187 and -0.5 gives 0 (as -0.0).
// A product that is not finite stays NaN or infinite; callers reject it.
double truncated_product(double value, double factor);

// The same product rounded to the nearest integer instead, halves away from
// zero (std::round): 2.5 gives 3, -2.5 gives -3, -0.4 gives 0 (as -0.0).
// What a run does to box coordinates when asked to round them.
double rounded_product(double value, double factor);

}  // namespace morvane
