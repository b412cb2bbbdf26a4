#pragma once

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/scale.h"

namespace morvane {

// The largest side a JPEG file can hold.
constexpr int max_jpeg_side = 65500;

// An input image decoded and resized, with both sizes for the progress line.
struct rescaled_image {
  cv::Mat im_resize;
  image_size input;   // w, h
  image_size output;  // resize_w, resize_h
};

// Decodes image file content by its content, not its name, as OpenCV's
// default colour mode does: three 8-bit channels in OpenCV's order, EXIF
// orientation applied. Content that is empty or that no decoder accepts
// fails with an image error naming `jpg_in_file`.
cv::Mat decode_image(const std::vector<unsigned char>& bytes,
                     const std::filesystem::path& jpg_in_file);

// The output size: each side by the truncated product with the factor. A
// side that is not finite, not positive or larger than a JPEG can hold
// fails with an error naming `jpg_in_file`, before any pixel is touched.
image_size scaled_image_size(image_size input, double resize_scale,
                             const std::filesystem::path& jpg_in_file);

// `im_inp` resized to exactly `output` with bilinear interpolation.
cv::Mat resize_image(const cv::Mat& im_inp, image_size output,
                     const std::filesystem::path& jpg_in_file);

// Reads, decodes and resizes the image at `jpg_in_file`.
rescaled_image load_and_rescale_image(const std::filesystem::path& jpg_in_file,
                                      double resize_scale);

// `im_resize` (three 8-bit channels) as a JPEG file's content, the same
// bytes as OpenCV's encoder with its default settings gives. An encoder
// failure is an image error naming `jpg_out_file`.
std::vector<unsigned char> encode_jpeg(
    const cv::Mat& im_resize, const std::filesystem::path& jpg_out_file);

}  // namespace morvane
