#include "rescale/run/memory_need.h"

#include <algorithm>
#include <optional>

#include "rescale/codec/format_orientation.h"
#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/image_limits.h"

namespace morvane {

namespace {

// What an annotation takes while it is rescaled, for each byte of its file:
// the bytes read, libxml2's tree (about 9 bytes a byte: a 64 MB annotation
// of 200,000 objects peaks at 765 MB in a run of one worker) and the text
// it is written out as.
constexpr std::uint64_t annotation_bytes_per_file_byte = 12;

// The pixels the header at the start of `head` declares; `jpeg` is its
// JPEG header as read_jpeg_header reads it.
std::optional<std::uint64_t> declared_pixels(const std::optional<jpeg_header>& jpeg,
                                             const std::vector<unsigned char>& head) {
  if (jpeg) return std::uint64_t{jpeg->width} * jpeg->height;
  if (std::optional<declared_size> declared = header_size(head.data(), head.size())) {
    return declared->width * declared->height;
  }
  return std::nullopt;
}

}  // namespace

bool holds_declared_size(const std::vector<unsigned char>& head, std::uint64_t file_bytes) {
  return head.size() >= file_bytes ||
         declared_pixels(read_jpeg_header(head.data(), head.size()), head).has_value();
}

std::uint64_t sample_memory_need(const std::vector<unsigned char>& head,
                                 std::uint64_t image_file_bytes,
                                 std::uint64_t annotation_file_bytes, std::uint64_t max_pixels,
                                 double resize_scale, const resize_options& resize,
                                 const std::vector<mask_file_need>& masks) {
  // The header read once, for the size and the orientation alike. Content
  // whose header is not read decodes to about what a PNG would.
  std::optional<jpeg_header> jpeg = read_jpeg_header(head.data(), head.size());
  double pixels =
      static_cast<double>(declared_pixels(jpeg, head).value_or(image_file_bytes * 4));
  if (max_pixels) pixels = std::min(pixels, static_cast<double>(max_pixels));
  double side = static_cast<double>(max_jpeg_side);
  double resized = resize.max_side ? static_cast<double>(*resize.max_side) * *resize.max_side
                                   : pixels * resize_scale * resize_scale;
  resized = std::min(resized, side * side);
  // OpenCV's TIFF decoder goes through libtiff's RGBA raster, four bytes a
  // pixel beside the three of the image; an image turned by its EXIF
  // orientation through a transposition has a second copy while it turns.
  double decoded = looks_like_tiff(head.data(), head.size()) ? 7 : 3;
  int orientation = jpeg ? jpeg->orientation : decoded_orientation(head);
  if (orientation >= 5 && orientation <= 8) decoded += 3;
  double need = static_cast<double>(image_file_bytes) + decoded * pixels + 3 * resized +
                static_cast<double>(annotation_file_bytes * annotation_bytes_per_file_byte);
  for (const mask_file_need& mask : masks) {
    need += static_cast<double>(mask.file_bytes) +
            2 * static_cast<double>(mask.bytes_per_pixel) * (pixels + resized);
  }
  return static_cast<std::uint64_t>(std::min(need, 1e18));
}

}  // namespace morvane
