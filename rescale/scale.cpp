#include "rescale/scale.h"

#include <cmath>

namespace morvane {

double truncated_product(double value, double factor) {
  return std::trunc(value * factor);
}

double rounded_product(double value, double factor) {
  return round_half_away(value * factor);
}

double round_half_away(double value) {
  // The fraction value - trunc(value) is exact for every finite double.
  double whole = std::trunc(value);
  if (std::fabs(value - whole) >= 0.5) whole += std::copysign(1.0, value);
  return whole;
}

}  // namespace morvane
