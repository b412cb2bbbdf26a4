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
// zero (round_half_away): 2.5 gives 3, -2.5 gives -3, -0.4 gives 0 (as
// -0.0). What a run does to box coordinates when asked to round them.
double rounded_product(double value, double factor);

// `value` rounded to the nearest integer, halves away from zero, exactly as
// std::round should (0.49999999999999994 gives 0, where mingw-w64's round
// gives 1); infinities and NaN stay as they are.
double round_half_away(double value);

}  // namespace morvane
