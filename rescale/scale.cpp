#include "rescale/scale.h"

#include <cmath>

namespace morvane {

double truncated_product(double value, double factor) {
  return std::trunc(value * factor);
}

double rounded_product(double value, double factor) {
  return std::round(value * factor);
}

}  // namespace morvane
