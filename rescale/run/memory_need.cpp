#include "rescale/run/memory_need.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>

#include "rescale/codec/format_orientation.h"
#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/orientation.h"
#include "rescale/error.h"
#include "rescale/geometry.h"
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

// The pixels a shortest side or an output size makes of the image whose
// header starts `head`, by its geometry; of a square of `pixels` where the
// header gives no sides, and at the most where the geometry fails.
double size_rule_pixels(const std::optional<jpeg_header>& jpeg,
                        const std::vector<unsigned char>& head, double pixels, int orientation,
                        const resize_options& resize) {
  image_size sides;
  if (jpeg) {
    sides = {static_cast<int>(jpeg->width), static_cast<int>(jpeg->height)};
  } else if (std::optional<declared_size> declared = header_size(head.data(), head.size());
             declared && declared->width <= INT_MAX && declared->height <= INT_MAX) {
    sides = {static_cast<int>(declared->width), static_cast<int>(declared->height)};
  } else {
    int square = static_cast<int>(std::min(std::sqrt(pixels), 1e9));
    sides = {square, square};
  }
  if (sides.width < 1 || sides.height < 1) return 0;
  try {
    sample_geometry geometry =
        geometry_of(turned_size(sides, orientation), 1, resize, std::filesystem::path());
    // Padded, the image is resampled into its place on the canvas.
    const image_size& made =
        geometry.place == placement::padded ? geometry.output : geometry.scaled;
    return static_cast<double>(made.width) * made.height;
  } catch (const error&) {
    double most = static_cast<double>(max_jpeg_side);
    return most * most;
  }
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
  int orientation = jpeg ? jpeg->orientation : decoded_orientation(head);
  double resized = resize.max_side ? static_cast<double>(*resize.max_side) * *resize.max_side
                                   : pixels * resize_scale * resize_scale;
  if (resize.min_side || resize.size) resized = size_rule_pixels(jpeg, head, pixels, orientation,
                                                                 resize);
  resized = std::min(resized, side * side);
  // OpenCV's TIFF decoder goes through libtiff's RGBA raster, four bytes a
  // pixel beside the three of the image; an image turned by its EXIF
  // orientation through a transposition has a second copy while it turns.
  double decoded = looks_like_tiff(head.data(), head.size()) ? 7 : 3;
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
