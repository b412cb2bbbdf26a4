#include "rescale/codec/scaled_decode.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvane {

namespace {

constexpr double pi = 3.14159265358979323846;

// For each output pixel of one axis, the source pixels it is made of and
// their weights: `taps` of each, the indices clamped to the image, as
// cv::resize repeats its edge pixels.
struct axis_taps {
  int taps = 1;
  std::vector<int> index;
  std::vector<float> weight;
};

// OpenCV's cubic kernel (A = -0.75) at distance `d`.
double cubic_weight(double d) {
  constexpr double a = -0.75;
  d = std::abs(d);
  if (d <= 1) return ((a + 2) * d - (a + 3)) * d * d + 1;
  if (d < 2) return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a;
  return 0;
}

double sinc(double x) { return x == 0 ? 1 : std::sin(pi * x) / (pi * x); }

// OpenCV's Lanczos kernel over 8 pixels at distance `d`.
double lanczos_weight(double d) { return std::abs(d) < 4 ? sinc(d) * sinc(d / 4) : 0; }

double linear_weight(double d) { return std::max(0.0, 1 - std::abs(d)); }

// An interpolating kernel of `radius` pixels on each side of the position,
// the weights made to sum to 1.
axis_taps interpolated(int out, int source, double step, int radius, double (*kernel)(double)) {
  axis_taps axis;
  axis.taps = 2 * radius;
  axis.index.resize(std::size_t(out) * axis.taps);
  axis.weight.resize(axis.index.size());
  for (int j = 0; j < out; ++j) {
    double x = (j + 0.5) * step - 0.5;
    int first = static_cast<int>(std::floor(x)) - radius + 1;
    double sum = 0;
    for (int t = 0; t < axis.taps; ++t) sum += kernel(x - (first + t));
    for (int t = 0; t < axis.taps; ++t) {
      std::size_t at = std::size_t(j) * axis.taps + t;
      axis.index[at] = std::clamp(first + t, 0, source - 1);
      axis.weight[at] = static_cast<float>(kernel(x - (first + t)) / sum);
    }
  }
  return axis;
}

// Output pixel j covers [j * step, (j + 1) * step) of the source, whose
// pixel k covers [k, k + 1): each source pixel weighs what it covers of it.
axis_taps averaged(int out, int source, double step) {
  axis_taps axis;
  axis.taps = static_cast<int>(std::ceil(step)) + 1;
  axis.index.resize(std::size_t(out) * axis.taps);
  axis.weight.resize(axis.index.size());
  for (int j = 0; j < out; ++j) {
    double begin = j * step;
    double end = begin + step;
    int first = static_cast<int>(std::floor(begin));
    for (int t = 0; t < axis.taps; ++t) {
      double covered = std::min(end, first + t + 1.0) - std::max(begin, double(first + t));
      std::size_t at = std::size_t(j) * axis.taps + t;
      axis.index[at] = std::clamp(first + t, 0, source - 1);
      axis.weight[at] = static_cast<float>(std::max(0.0, covered) / step);
    }
  }
  return axis;
}

axis_taps identity(int out) {
  axis_taps axis;
  for (int j = 0; j < out; ++j) {
    axis.index.push_back(j);
    axis.weight.push_back(1);
  }
  return axis;
}

// The taps of one axis: `full` pixels decoded as `source` at 1/denom, to
// `out` pixels.
axis_taps taps_for(int full, unsigned denom, int source, int out, interpolation method) {
  if (full == static_cast<int>(denom) * out) return identity(out);
  double step = static_cast<double>(full) / (double(denom) * out);
  switch (method) {
    case interpolation::area: return averaged(out, source, step);
    case interpolation::cubic: return interpolated(out, source, step, 2, cubic_weight);
    case interpolation::lanczos: return interpolated(out, source, step, 4, lanczos_weight);
    case interpolation::linear:
    case interpolation::nearest: break;
  }
  return interpolated(out, source, step, 1, linear_weight);
}

}  // namespace

unsigned shrink_denominator(image_size full, image_size output, double factor,
                            interpolation method) {
  if (method == interpolation::nearest) return 1;
  for (unsigned denom : {8u, 4u, 2u}) {
    bool keeps_pixels = std::int64_t(output.width) * denom <= full.width &&
                        std::int64_t(output.height) * denom <= full.height;
    if (keeps_pixels && factor * denom <= 1) return denom;
  }
  return 1;
}

cv::Mat resample_scaled(const cv::Mat& scaled, image_size full, unsigned denom,
                        image_size output, interpolation method, std::vector<float>& rows,
                        cv::Mat into) {
  if (full.width == int(denom) * output.width && full.height == int(denom) * output.height) {
    return scaled(cv::Rect(0, 0, output.width, output.height));
  }
  axis_taps across = taps_for(full.width, denom, scaled.cols, output.width, method);
  axis_taps down = taps_for(full.height, denom, scaled.rows, output.height, method);
  bool across_as_is = full.width == int(denom) * output.width;
  constexpr int channels = 3;
  // Down first, each output row once from the scaled rows it takes, then
  // across: the fewest multiplications where one side is kept as it is.
  std::size_t column_values = std::size_t(scaled.cols) * channels;
  if (rows.size() < column_values) rows.resize(column_values);
  float* sums = rows.data();
  into.create(output.height, output.width, CV_8UC3);
  for (int y = 0; y < output.height; ++y) {
    const int* index = &down.index[std::size_t(y) * down.taps];
    const float* weight = &down.weight[std::size_t(y) * down.taps];
    std::fill(sums, sums + column_values, 0.0f);
    for (int t = 0; t < down.taps; ++t) {
      const unsigned char* in = scaled.ptr(index[t]);
      float w = weight[t];
      for (std::size_t v = 0; v < column_values; ++v) sums[v] += w * in[v];
    }
    unsigned char* out = into.ptr(y);
    if (across_as_is) {
      for (int v = 0; v < output.width * channels; ++v) {
        out[v] = cv::saturate_cast<unsigned char>(sums[v]);
      }
      continue;
    }
    for (int x = 0; x < output.width; ++x) {
      const int* at = &across.index[std::size_t(x) * across.taps];
      const float* w = &across.weight[std::size_t(x) * across.taps];
      for (int c = 0; c < channels; ++c) {
        float sum = 0;
        for (int t = 0; t < across.taps; ++t) sum += w[t] * sums[at[t] * channels + c];
        out[x * channels + c] = cv::saturate_cast<unsigned char>(sum);
      }
    }
  }
  return into;
}

}  // namespace morvane
