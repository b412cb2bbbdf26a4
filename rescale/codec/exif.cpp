/*
 * Finds the orientation number in EXIF data and turns a decoded image upright by it.
 * exif_orientation skips the segment's prefix and hands the rest to exif_tiff_orientation, which
 * walks the entries of the first directory through a bounds-checked tiff_reader. Finding the
 * number and applying it are separate steps: the caller carries the number to
 * apply_exif_orientation, where 0, the result for absent or unreadable data, changes nothing.
 */
#include "rescale/codec/exif.h"

#include <cstdint>
#include <optional>

#include "rescale/codec/image_buffers.h"

namespace morvane {

namespace {

constexpr std::size_t tiff_header_offset = 6;  // "Exif\0\0", never checked
constexpr std::size_t entry_size = 12;

// The TIFF data of an EXIF segment, read as OpenCV's reader does: any read
// out of bounds ends the parse.
class tiff_reader {
 public:
  // Data not starting with "II" is read as big-endian, with no check for "MM"; the 0x002A mark
  // must then read correctly in that order.
  tiff_reader(const unsigned char* data, std::size_t size)
      : data_(data), size_(size), little_endian_(size >= 2 && data[0] == 'I' && data[1] == 'I') {}

  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (at + 1 >= size_) return std::nullopt;
    if (little_endian_) return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
    return static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
  }

  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (at + 3 >= size_) return std::nullopt;
    std::uint32_t b0 = data_[at], b1 = data_[at + 1], b2 = data_[at + 2], b3 = data_[at + 3];
    if (little_endian_) return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
  }

  // A string entry's value: inline up to 4 bytes, elsewhere beyond.
  bool string_in_bounds(std::size_t entry) const {
    auto length = u32(entry + 4);
    if (!length) return false;
    std::size_t offset = 8;
    if (*length > 4) {
      auto pointer = u32(entry + 8);
      if (!pointer) return false;
      offset = *pointer;
    }
    return offset <= size_ && offset + *length <= size_;
  }

  // `count` unsigned rationals at the offset the entry holds; the offset
  // advances in 32 bits, as in OpenCV.
  bool rationals_in_bounds(std::size_t entry, int count) const {
    auto pointer = u32(entry + 8);
    if (!pointer) return false;
    std::uint32_t at = *pointer;
    for (int i = 0; i < count; ++i, at += 8) {
      // Only `at` wraps: after 0xFFFFFFF8 the next rational is read from offset 0, while the
      // widened + 4 runs past the end and fails.
      if (!u32(at) || !u32(static_cast<std::size_t>(at) + 4)) return false;
    }
    return true;
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  bool little_endian_;
};

enum : std::uint16_t {
  image_description = 0x010E, make = 0x010F, model = 0x0110,
  orientation_tag = 0x0112, x_resolution = 0x011A, y_resolution = 0x011B,
  resolution_unit = 0x0128, software = 0x0131, date_time = 0x0132,
  white_point = 0x013E, primary_chromaticities = 0x013F,
  ycbcr_coefficients = 0x0211, ycbcr_positioning = 0x0213,
  reference_black_white = 0x0214, copyright = 0x8298,
};

// Whether OpenCV's reader gets through the entry at `at` without a fault.
bool entry_readable(const tiff_reader& tiff, std::uint16_t tag, std::size_t at) {
  switch (tag) {
    case image_description: case make: case model: case software:
    case date_time: case copyright:
      return tiff.string_in_bounds(at);
    case orientation_tag: case resolution_unit: case ycbcr_positioning:
      return tiff.u16(at + 8).has_value();
    case x_resolution: case y_resolution:
      return tiff.rationals_in_bounds(at, 1);
    case white_point:
      return tiff.rationals_in_bounds(at, 2);
    case ycbcr_coefficients:
      return tiff.rationals_in_bounds(at, 3);
    case primary_chromaticities: case reference_black_white:
      return tiff.rationals_in_bounds(at, 6);
    default:
      return true;
  }
}

}  // namespace

int exif_orientation(const unsigned char* app1, std::size_t size) {
  // Also keeps the subtraction below from wrapping round to a huge size.
  if (size <= tiff_header_offset) return 0;
  return exif_tiff_orientation(app1 + tiff_header_offset, size - tiff_header_offset);
}

int exif_tiff_orientation(const unsigned char* tiff_data, std::size_t size) {
  tiff_reader tiff(tiff_data, size);
  auto mark = tiff.u16(2);
  auto first_directory = tiff.u32(4);
  // An empty optional compares unequal to 0x002A, so data too short for the mark ends here too.
  if (mark != 0x002A || !first_directory) return 0;
  auto count = tiff.u16(*first_directory);
  if (!count) return 0;
  std::size_t at = static_cast<std::size_t>(*first_directory) + 2;
  // With the directory at offset 8, the count is at 8 and the entries at 10, 22, 34 and so on.
  for (std::size_t i = 0; i < *count; ++i, at += entry_size) {
    auto tag = tiff.u16(at);
    // An unreadable entry ahead of the orientation hides it, while entries after it are never
    // looked at.
    if (!tag || !entry_readable(tiff, *tag, at)) return 0;
    // Dereferenced unchecked because entry_readable has just read the same two bytes. The value is
    // returned as stored, even outside 1 to 8.
    if (*tag == orientation_tag) return *tiff.u16(at + 8);
  }
  return 0;
}

void apply_exif_orientation(cv::Mat& image, int orientation, pixel_store* transposed) {
  // Orientations 5 to 8 swap the sides, so the transpose comes first and the flips below act on
  // the new axes.
  if (orientation >= 5 && orientation <= 8) {
    cv::Mat into = transposed ? transposed->image(image.cols, image.rows, image.type()) : cv::Mat();
    cv::transpose(image, into);
    image = into;
  }
  // For 6, a 640x480 image is now 480x640, and the left-right flip moves its first pixel to the
  // top right: a quarter turn clockwise. 5 needs the transpose alone.
  switch (orientation) {
    case 2: case 6: cv::flip(image, image, 1); break;
    case 3: case 7: cv::flip(image, image, -1); break;
    case 4: case 8: cv::flip(image, image, 0); break;
    default: break;
  }
}

}  // namespace morvane
