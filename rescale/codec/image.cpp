#include "rescale/codec/image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "rescale/codec/declared_data.h"
#include "rescale/codec/exif.h"
#include "rescale/codec/format_orientation.h"
#include "rescale/codec/image_buffers.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/opencv_codecs.h"
#include "rescale/codec/orientation.h"
#include "rescale/codec/png_decode.h"
#include "rescale/codec/scaled_decode.h"
#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/scale.h"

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
                             const fs::path& jpg_in_file, std::uint64_t max_pixels,
                             image_buffers* buffers) {
  if (bytes.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file, "empty file");
  }
  if (looks_like_jpeg(bytes.data(), bytes.size())) {
    jpeg_decode_request request;
    request.max_pixels = max_pixels;
    request.buffers = buffers;
    jpeg_decoding decoding = decode_jpeg(bytes.data(), bytes.size(), request);
    if (decoding.outcome == jpeg_outcome::decoded) return std::move(decoding.image);
    if (decoding.outcome == jpeg_outcome::corrupt) {
      throw error(error_kind::image, "decode image", jpg_in_file, decoding.problem);
    }
  } else if (std::optional<declared_size> declared = header_size(bytes.data(), bytes.size())) {
    refuse_beyond_limits(*declared, max_pixels, jpg_in_file);
  }
  if (std::optional<std::string> short_by = data_cut_short(bytes.data(), bytes.size())) {
    throw error(error_kind::image, "decode image", jpg_in_file, *short_by);
  }
  if (looks_like_png(bytes.data(), bytes.size())) {
    cv::Mat image = decode_png(bytes, jpg_in_file, buffers ? &buffers->decoded : nullptr);
    apply_exif_orientation(image, png_orientation(bytes.data(), bytes.size()),
                           buffers ? &buffers->turned : nullptr);
    return image;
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

// decode_within_limits, with the failures of allocation as image errors.
cv::Mat decode_in_full(const std::vector<unsigned char>& bytes, const fs::path& jpg_in_file,
                       std::uint64_t max_pixels, image_buffers* buffers) {
  try {
    return decode_within_limits(bytes, jpg_in_file, max_pixels, buffers);
  } catch (const cv::Exception& e) {  // the image's allocation
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode image", jpg_in_file, "out of memory");
  }
}

// The sample's factor and output size for an upright input of `input`.
sample_scale scale_of(image_size input, double resize_scale, const resize_options& options,
                      const fs::path& jpg_in_file) {
  return options.max_side
             ? scale_to_longest_side(input, *options.max_side, options.upscale, jpg_in_file)
             : sample_scale{resize_scale, scaled_image_size(input, resize_scale, jpg_in_file)};
}

// `scaled`, a `stored` image decoded at 1/denom in its stored orientation,
// resampled to the upright `output` and turned upright by `orientation`.
cv::Mat resampled_upright(const cv::Mat& scaled, image_size stored, unsigned denom,
                          image_size output, int orientation, interpolation method,
                          const fs::path& jpg_in_file, image_buffers* buffers) {
  image_size stored_output = turned_size(output, orientation);
  std::vector<float> own_rows;
  try {
    cv::Mat into = buffers ? buffers->resized.image(stored_output.height, stored_output.width,
                                                    CV_8UC3)
                           : cv::Mat();
    cv::Mat resized = resample_scaled(scaled, stored, denom, stored_output, method,
                                      buffers ? buffers->rows : own_rows, into);
    apply_exif_orientation(resized, orientation, buffers ? &buffers->turned : nullptr);
    return resized;
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "resize image", jpg_in_file, "out of memory");
  }
}

// A JPEG decoded scaled and resampled to its output size (in the stored
// orientation, then turned upright), or nothing where shrink-on-load does
// not apply: content that is no JPEG or that is left to OpenCV, a factor
// above 1/2, `nearest`; the decode in full then does the work, and where
// the header cannot be read or the output size is wrong, says why.
std::optional<rescaled_image> load_scaled(const std::vector<unsigned char>& bytes,
                                          const fs::path& jpg_in_file, double resize_scale,
                                          const resize_options& options, std::uint64_t max_pixels,
                                          image_buffers* buffers) {
  if (!looks_like_jpeg(bytes.data(), bytes.size())) return std::nullopt;
  std::optional<jpeg_header> header = read_jpeg_header(bytes.data(), bytes.size());
  if (!header || header->width == 0 || header->height == 0) return std::nullopt;
  image_size stored{static_cast<int>(header->width), static_cast<int>(header->height)};
  int orientation = orientation_turns(header->orientation) ? header->orientation : 0;
  image_size input = turned_size(stored, orientation);
  std::optional<sample_scale> scale;
  try {
    scale = scale_of(input, resize_scale, options, jpg_in_file);
  } catch (const error&) {
    return std::nullopt;
  }
  unsigned denom = shrink_denominator(input, scale->output, scale->factor, options.method);
  if (denom == 1) return std::nullopt;
  jpeg_decode_request request;
  request.max_pixels = max_pixels;
  request.scale_denom = denom;
  request.turn = false;
  request.buffers = buffers;
  jpeg_decoding decoding;
  try {
    decoding = decode_jpeg(bytes.data(), bytes.size(), request);
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode image", jpg_in_file, "out of memory");
  }
  if (decoding.outcome == jpeg_outcome::left_to_opencv) return std::nullopt;
  if (decoding.outcome == jpeg_outcome::corrupt) {
    throw error(error_kind::image, "decode image", jpg_in_file, decoding.problem);
  }
  cv::Mat resized = resampled_upright(decoding.image, stored, denom, scale->output, orientation,
                                      options.method, jpg_in_file, buffers);
  return rescaled_image{resized, input, scale->output, scale->factor, header->orientation};
}

}  // namespace

cv::Mat decode_image(const std::vector<unsigned char>& bytes,
                     const fs::path& jpg_in_file, std::uint64_t max_pixels) {
  return decode_in_full(bytes, jpg_in_file, max_pixels, nullptr);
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
                     const fs::path& jpg_in_file, cv::Mat into) {
  cv::Mat im_resize = into;
  try {
    cv::resize(im_inp, im_resize, cv::Size(output.width, output.height), 0, 0,
               opencv_flag(method));
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  }
  return im_resize;
}

rescaled_image rescale_image_content(const std::vector<unsigned char>& bytes,
                                     const fs::path& jpg_in_file, double resize_scale,
                                     const resize_options& options, std::uint64_t max_pixels,
                                     image_buffers* buffers) {
  if (options.shrink_on_load) {
    if (std::optional<rescaled_image> scaled =
            load_scaled(bytes, jpg_in_file, resize_scale, options, max_pixels, buffers)) {
      return *std::move(scaled);
    }
  }
  cv::Mat im_inp = decode_in_full(bytes, jpg_in_file, max_pixels, buffers);
  image_size input{im_inp.cols, im_inp.rows};
  sample_scale scale = scale_of(input, resize_scale, options, jpg_in_file);
  cv::Mat into = buffers ? buffers->resized.image(scale.output.height, scale.output.width,
                                                  im_inp.type())
                         : cv::Mat();
  return {resize_image(im_inp, scale.output, options.method, jpg_in_file, into), input,
          scale.output, scale.factor, decoded_orientation(bytes)};
}

std::vector<unsigned char> encode_jpeg(const cv::Mat& im_resize, int quality,
                                       const fs::path& jpg_out_file,
                                       std::vector<unsigned char>* scratch) {
  std::optional<std::vector<unsigned char>> bytes;
  try {
    bytes = encode_jpeg_bgr(im_resize, quality, scratch);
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
                                        const fs::path& image_out_file,
                                        std::vector<unsigned char>* scratch) {
  std::string extension;
  for (char c : image_out_file.extension().u8string()) {
    extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
    return encode_jpeg(im_resize, quality, image_out_file, scratch);
  }
  return opencv_imencode(extension, im_resize, image_out_file);
}

}  // namespace morvane
