// libFuzzer target: any bytes as JPEG content through the direct decoder
// (libjpeg-turbo with our error handling, EXIF orientation), then resized
// and encoded as a run would; and through the header and orientation
// readers of the other formats. Content left to OpenCV is not decoded here:
// OpenCV's own decoders are not ours to fuzz.

#include <cstddef>
#include <cstdint>

#include "rescale/codec/format_orientation.h"
#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/error.h"
#include "rescale/image_limits.h"

namespace {

// Inputs declaring more than a few million pixels are refused from the
// header: the pixel limit has tests of its own, and here such inputs would
// only measure allocation.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The header readers of the other formats see the same bytes.
  morvane::header_size(data, size);
  morvane::png_orientation(data, size);
  morvane::tiff_orientation(data, size);
  morvane::jpeg_decoding decoding = morvane::decode_jpeg(data, size, max_pixels);
  if (decoding.outcome != morvane::jpeg_outcome::decoded) return 0;
  const cv::Mat& image = decoding.image;
  try {
    morvane::image_size output =
        morvane::scaled_image_size({image.cols, image.rows}, 0.5, "fuzz.jpg");
    morvane::encode_jpeg(
        morvane::resize_image(image, output, morvane::interpolation::linear, "fuzz.jpg"),
        morvane::default_jpeg_quality, "fuzz.jpg");
  } catch (const morvane::error&) {
  }
  return 0;
}
