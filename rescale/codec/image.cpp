#include "rescale/codec/image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "rescale/codec/format_orientation.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/opencv_codecs.h"
#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The output size `resize_w` x `resize_h`, once checked to be one a JPEG
// can have.
image_size checked_output_size(double resize_w, double resize_h,
                               const fs::path& jpg_in_file) {
  if (!std::isfinite(resize_w) || !std::isfinite(resize_h)) {
    throw error(error_kind::overflow, "resize image", jpg_in_file,
                "the output size is not finite");
  }
  if (resize_w < 1 || resize_h < 1) {
    throw error(error_kind::image, "resize image", jpg_in_file,
                "output size " + size_text(resize_w, resize_h) +
                    " has no pixels");
  }
  if (resize_w > max_jpeg_side || resize_h > max_jpeg_side) {
    throw error(error_kind::image, "resize image", jpg_in_file,
                "output size " + size_text(resize_w, resize_h) +
                    " exceeds the JPEG limit of " +
                    std::to_string(max_jpeg_side) + " pixels a side");
  }
  return {static_cast<int>(resize_w), static_cast<int>(resize_h)};
}

int opencv_flag(interpolation method) {
  switch (method) {
    case interpolation::area: return cv::INTER_AREA;
    case interpolation::cubic: return cv::INTER_CUBIC;
    case interpolation::lanczos: return cv::INTER_LANCZOS4;
    case interpolation::nearest: return cv::INTER_NEAREST;
    case interpolation::linear: break;
  }
  return cv::INTER_LINEAR;
}


void refuse_beyond_limits(declared_size size, std::uint64_t max_pixels,
                          const fs::path& jpg_in_file) {
  if (std::optional<std::string> beyond = size_beyond_limits(size, max_pixels, true)) {
    throw error(error_kind::image, "decode image", jpg_in_file, *beyond);
  }
}

cv::Mat decode_within_limits(const std::vector<unsigned char>& bytes,
                             const fs::path& jpg_in_file, std::uint64_t max_pixels) {
  if (bytes.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file, "empty file");
  }
  if (looks_like_jpeg(bytes.data(), bytes.size())) {
    jpeg_decoding decoding = decode_jpeg(bytes.data(), bytes.size(), max_pixels);
    if (decoding.outcome == jpeg_outcome::decoded) return std::move(decoding.image);
    if (decoding.outcome == jpeg_outcome::corrupt) {
      throw error(error_kind::image, "decode image", jpg_in_file, decoding.problem);
    }
  } else if (std::optional<declared_size> declared = header_size(bytes.data(), bytes.size())) {
    refuse_beyond_limits(*declared, max_pixels, jpg_in_file);
  }
  cv::Mat im_inp = opencv_imdecode(bytes, jpg_in_file);
  if (im_inp.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file,
                "not an image in a supported format");
  }
  // The formats whose size is not read from their header are held to the
  // limit here, with OpenCV's own limits having bounded what they cost.
  refuse_beyond_limits({std::uint64_t(im_inp.cols), std::uint64_t(im_inp.rows)}, max_pixels,
                       jpg_in_file);
  return im_inp;
}

}  // namespace

cv::Mat decode_image(const std::vector<unsigned char>& bytes,
                     const fs::path& jpg_in_file, std::uint64_t max_pixels) {
  try {
    return decode_within_limits(bytes, jpg_in_file, max_pixels);
  } catch (const cv::Exception& e) {  // the image's allocation
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode image", jpg_in_file, "out of memory");
  }
}

int decoded_orientation(const std::vector<unsigned char>& bytes) {
  const unsigned char* data = bytes.data();
  if (looks_like_jpeg(data, bytes.size())) {
    std::optional<jpeg_header> header = read_jpeg_header(data, bytes.size());
    return header ? header->orientation : 0;
  }
  if (looks_like_png(data, bytes.size())) return png_orientation(data, bytes.size());
  if (looks_like_tiff(data, bytes.size())) return tiff_orientation(data, bytes.size());
  return 0;
}

image_size scaled_image_size(image_size input, double resize_scale,
                             const fs::path& jpg_in_file) {
  return checked_output_size(truncated_product(input.width, resize_scale),
                             truncated_product(input.height, resize_scale), jpg_in_file);
}

sample_scale scale_to_longest_side(image_size input, int max_side, bool upscale,
                                   const fs::path& jpg_in_file) {
  int longer = std::max(input.width, input.height);
  if (!upscale && longer <= max_side) return {1.0, input};
  double factor = static_cast<double>(max_side) / longer;
  // The longer side is max_side itself: its product can truncate to one less.
  auto side = [&](int input_side) {
    return input_side == longer ? max_side : truncated_product(input_side, factor);
  };
  return {factor, checked_output_size(side(input.width), side(input.height), jpg_in_file)};
}

cv::Mat resize_image(const cv::Mat& im_inp, image_size output, interpolation method,
                     const fs::path& jpg_in_file) {
  cv::Mat im_resize;
  try {
    cv::resize(im_inp, im_resize, cv::Size(output.width, output.height), 0, 0,
               opencv_flag(method));
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  }
  return im_resize;
}

rescaled_image load_and_rescale_image(const fs::path& jpg_in_file, double resize_scale,
                                      const resize_options& options, std::uint64_t max_pixels,
                                      file_identity* read) {
  return rescale_image_content(read_file(jpg_in_file, "image", max_image_file_bytes, read),
                               jpg_in_file, resize_scale, options, max_pixels);
}

rescaled_image rescale_image_content(const std::vector<unsigned char>& bytes,
                                     const fs::path& jpg_in_file, double resize_scale,
                                     const resize_options& options, std::uint64_t max_pixels) {
  cv::Mat im_inp = decode_image(bytes, jpg_in_file, max_pixels);
  image_size input{im_inp.cols, im_inp.rows};
  sample_scale scale =
      options.max_side
          ? scale_to_longest_side(input, *options.max_side, options.upscale, jpg_in_file)
          : sample_scale{resize_scale, scaled_image_size(input, resize_scale, jpg_in_file)};
  return {resize_image(im_inp, scale.output, options.method, jpg_in_file), input,
          scale.output, scale.factor, decoded_orientation(bytes)};
}

std::vector<unsigned char> encode_jpeg(const cv::Mat& im_resize, int quality,
                                       const fs::path& jpg_out_file) {
  std::optional<std::vector<unsigned char>> bytes;
  try {
    bytes = encode_jpeg_bgr(im_resize, quality);
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "encode image", jpg_out_file, "out of memory");
  }
  if (!bytes) {
    throw error(error_kind::image, "encode image", jpg_out_file,
                "the JPEG encoder failed");
  }
  return *std::move(bytes);
}

std::vector<unsigned char> encode_image(const cv::Mat& im_resize, int quality,
                                        const fs::path& image_out_file) {
  std::string extension;
  for (char c : image_out_file.extension().u8string()) {
    extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
    return encode_jpeg(im_resize, quality, image_out_file);
  }
  return opencv_imencode(extension, im_resize, image_out_file);
}

}  // namespace morvane
