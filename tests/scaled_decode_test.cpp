#include "rescale/codec/scaled_decode.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/resize_options.h"
#include "rescale/scale.h"

namespace morvane {
namespace {

constexpr double pi = 3.14159265358979323846;

TEST(ShrinkDenominator, TheSmallestScaleThatKeepsTheOutputsPixels) {
  struct {
    image_size full;
    double factor;
    interpolation method;
    unsigned expected;
  } cases[] = {
      {{640, 480}, 1.5, interpolation::linear, 1},
      {{640, 480}, 0.75, interpolation::linear, 1},
      {{640, 480}, 0.51, interpolation::linear, 1},
      // 3 x 0.6 truncates to 1, which 1/2 of 3 pixels would still hold.
      {{3, 3}, 0.6, interpolation::linear, 1},
      {{640, 480}, 0.5, interpolation::linear, 2},
      {{501, 377}, 0.5, interpolation::linear, 2},
      {{640, 480}, 0.26, interpolation::area, 2},
      {{640, 480}, 0.25, interpolation::cubic, 4},
      {{640, 480}, 0.2, interpolation::lanczos, 4},
      {{640, 480}, 0.125, interpolation::linear, 8},
      {{640, 480}, 0.01, interpolation::linear, 8},
      {{640, 480}, 0.5, interpolation::nearest, 1},
      {{640, 480}, 0.125, interpolation::nearest, 1},
  };
  for (const auto& c : cases) {
    image_size output{static_cast<int>(truncated_product(c.full.width, c.factor)),
                      static_cast<int>(truncated_product(c.full.height, c.factor))};
    EXPECT_EQ(shrink_denominator(c.full, output, c.factor, c.method), c.expected)
        << c.full.width << "x" << c.full.height << " at " << c.factor << " "
        << interpolation_name(c.method);
  }
}

// A smooth picture, in colour so that the chroma planes carry it too, of
// waves about `period` pixels long: a geometry wrong by a fraction of a
// pixel shows as a difference of several levels.
cv::Mat waves(image_size size, double period) {
  cv::Mat image(size.height, size.width, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      double across = std::sin(2 * pi * x / period);
      double down = std::sin(2 * pi * y / (period * 1.1));
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(128 + 90 * across),
                    cv::saturate_cast<uchar>(128 + 45 * (across + down)),
                    cv::saturate_cast<uchar>(128 + 90 * down));
    }
  }
  return image;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar mean = cv::mean(cv::abs(cv::Mat_<cv::Vec3f>(a) - cv::Mat_<cv::Vec3f>(b)));
  return (mean[0] + mean[1] + mean[2]) / 3;
}

// The output from the scaled decode lands where the full image puts each
// output pixel: it is close to an area resample of the full image, closer
// than a plain resize of the scaled image (whose rounded-up size puts the
// far edge up to a pixel off).
TEST(ResampleScaled, LandsWhereTheFullImagePutsEachPixel) {
  struct {
    image_size full;
    double factor;
    unsigned denom;
  } cases[] = {
      {{640, 480}, 0.5, 2},   {{501, 377}, 0.5, 2},  {{1003, 757}, 0.25, 4},
      {{998, 1001}, 0.3, 2},  {{2005, 1515}, 0.125, 8}, {{1500, 1203}, 0.1, 8},
  };
  for (const auto& c : cases) {
    // As long, in the scaled image, whatever the scale.
    cv::Mat full = waves(c.full, 30.0 * c.denom);
    std::vector<unsigned char> jpeg = *encode_jpeg_bgr(full, 100);
    cv::Mat decoded = decode_image(jpeg, "a.jpg");
    image_size output{static_cast<int>(truncated_product(c.full.width, c.factor)),
                      static_cast<int>(truncated_product(c.full.height, c.factor))};
    ASSERT_EQ(shrink_denominator(c.full, output, c.factor, interpolation::linear), c.denom);
    cv::Mat reference;
    cv::resize(decoded, reference, cv::Size(output.width, output.height), 0, 0, cv::INTER_AREA);
    jpeg_decode_request request;
    request.scale_denom = c.denom;
    jpeg_decoding scaled = decode_jpeg(jpeg.data(), jpeg.size(), request);
    ASSERT_EQ(scaled.outcome, jpeg_outcome::decoded);
    ASSERT_EQ(scaled.image.cols, (c.full.width + int(c.denom) - 1) / int(c.denom));
    ASSERT_EQ(scaled.image.rows, (c.full.height + int(c.denom) - 1) / int(c.denom));
    cv::Mat plain;
    cv::resize(scaled.image, plain, cv::Size(output.width, output.height), 0, 0,
               cv::INTER_LINEAR);
    std::string row = std::to_string(c.full.width) + "x" + std::to_string(c.full.height) +
                      " at " + std::to_string(c.factor);
    for (interpolation method : {interpolation::linear, interpolation::area,
                                 interpolation::cubic, interpolation::lanczos}) {
      std::vector<float> rows;
      cv::Mat got = resample_scaled(scaled.image, c.full, c.denom, output, method, rows, {});
      ASSERT_EQ(got.cols, output.width) << row;
      ASSERT_EQ(got.rows, output.height) << row;
      double error = mean_difference(got, reference);
      EXPECT_LT(error, 1.0) << row << " " << interpolation_name(method);
      if (c.full.width % c.denom || c.full.height % c.denom) {
        EXPECT_GT(mean_difference(plain, reference), 1.5 * error) << row;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
