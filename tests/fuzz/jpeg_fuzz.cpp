// libFuzzer target: any bytes as JPEG content through the direct decoder
// (libjpeg-turbo with our error handling, EXIF orientation), then resized
// and encoded as a run would. Content left to OpenCV is not decoded here:
// OpenCV's own decoders are not ours to fuzz.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rescale/error.h"
#include "rescale/image.h"
#include "rescale/jpeg.h"

namespace {

bool is_frame_marker(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
         marker != 0xCC;
}

// The size the frame header declares, found by walking the markers as
// libjpeg does (skipping stray bytes between them), if there is one before
// the first scan. Inputs declaring more than a few million pixels are
// skipped: the decoder's size checks have tests of their own, and here such
// inputs would only measure allocation.
std::optional<std::size_t> declared_pixels(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 2;
  while (i + 1 < size) {
    if (data[i] != 0xFF || data[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    std::uint8_t marker = data[i + 1];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9 || i + 3 >= size) return std::nullopt;
    if (is_frame_marker(marker)) {
      if (i + 8 >= size) return std::nullopt;
      std::size_t height = data[i + 5] << 8 | data[i + 6];
      std::size_t width = data[i + 7] << 8 | data[i + 8];
      return width * height;
    }
    i += 2 + (data[i + 2] << 8 | data[i + 3]);
  }
  return std::nullopt;
}

constexpr std::size_t max_pixels = std::size_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::size_t> pixels = declared_pixels(data, size);
  if (pixels && *pixels > max_pixels) return 0;
  morvane::jpeg_decoding decoding = morvane::decode_jpeg(data, size);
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
