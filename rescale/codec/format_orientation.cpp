#include "rescale/codec/format_orientation.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "rescale/codec/endian_reader.h"
#include "rescale/codec/exif.h"

namespace morvane {

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t big_endian_32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An eXIf chunk that libpng keeps: long enough, in a byte order it knows,
// and its CRC (over type and data) right; a rejected one leaves the place
// to the next.
bool libpng_keeps_exif(const unsigned char* type, std::uint32_t length) {
  const unsigned char* body = type + 4;
  if (length < 2 || (body[0] != 'I' && body[0] != 'M') || body[1] != body[0]) return false;
  uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(length + 4));
  return crc == big_endian_32(body + length);
}

// The size of one value of a TIFF field type that libtiff reads as a
// 16-bit integer, and whether it is signed; 0 for the types it refuses.
struct field_type {
  int bytes;
  bool is_signed;
};

field_type integer_type(std::uint64_t type) {
  switch (type) {
    case 1: return {1, false};   // BYTE
    case 6: return {1, true};    // SBYTE
    case 3: return {2, false};   // SHORT
    case 8: return {2, true};    // SSHORT
    case 4: return {4, false};   // LONG
    case 9: return {4, true};    // SLONG
    case 16: return {8, false};  // LONG8
    case 17: return {8, true};   // SLONG8
    default: return {0, false};
  }
}

// The directory layout of classic TIFF and of BigTIFF.
struct tiff_layout {
  int offset_bytes;  // of the first directory's offset, a count, a value field
  int count_bytes;   // of a directory's entry count
  int entry_bytes;
};

// The orientation one Orientation entry at `entry` holds, as libtiff
// takes it: one integer of a type it reads as 16 bits, within range, and
// from 1 to 8.
int entry_orientation(const endian_reader& tiff, std::uint64_t entry, const tiff_layout& layout) {
  std::optional<std::uint64_t> type = tiff.number(entry + 2, 2);
  std::optional<std::uint64_t> count = tiff.number(entry + 4, layout.offset_bytes);
  if (!type || !count || *count != 1) return 0;
  field_type field = integer_type(*type);
  if (field.bytes == 0) return 0;
  std::uint64_t value_at = entry + 4 + layout.offset_bytes;
  if (field.bytes > layout.offset_bytes) {  // kept elsewhere, at the offset the field holds
    std::optional<std::uint64_t> offset = tiff.number(value_at, layout.offset_bytes);
    if (!offset) return 0;
    value_at = *offset;
  }
  std::optional<std::uint64_t> value = tiff.number(value_at, field.bytes);
  if (!value) return 0;
  bool negative = field.is_signed && (*value >> (8 * field.bytes - 1)) != 0;
  if (negative || *value < 1 || *value > 8) return 0;
  return static_cast<int>(*value);
}

}  // namespace

bool looks_like_png(const unsigned char* data, std::size_t size) {
  return size >= sizeof png_signature && std::memcmp(data, png_signature, sizeof png_signature) == 0;
}

int png_orientation(const unsigned char* data, std::size_t size) {
  if (!looks_like_png(data, size)) return 0;
  const unsigned char* before = nullptr;  // the first eXIf kept before the image data
  const unsigned char* after = nullptr;   // and after it
  std::uint32_t before_length = 0;
  std::uint32_t after_length = 0;
  bool image_data_seen = false;
  for (std::size_t at = sizeof png_signature; size - at >= 12;) {
    std::uint32_t length = big_endian_32(data + at);
    if (length > 0x7FFFFFFF || length > size - at - 12) break;
    const unsigned char* type = data + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      image_data_seen = true;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    } else if (std::memcmp(type, "eXIf", 4) == 0 && libpng_keeps_exif(type, length)) {
      const unsigned char*& kept = image_data_seen ? after : before;
      if (!kept) {
        kept = type + 4;
        (image_data_seen ? after_length : before_length) = length;
      }
    }
    at += 12 + std::size_t{length};
  }
  if (before) return exif_tiff_orientation(before, before_length);
  if (after) return exif_tiff_orientation(after, after_length);
  return 0;
}

bool looks_like_tiff(const unsigned char* data, std::size_t size) {
  if (size < 4) return false;
  static const char* const signatures[] = {"II\x2a\x00", "MM\x00\x2a", "II\x2b\x00", "MM\x00\x2b"};
  for (const char* signature : signatures) {
    if (std::memcmp(data, signature, 4) == 0) return true;
  }
  return false;
}

int tiff_orientation(const unsigned char* data, std::size_t size) {
  constexpr std::uint64_t orientation_tag = 274;
  if (!looks_like_tiff(data, size)) return 0;
  // Its integers in its byte order, any read out of bounds giving nothing.
  endian_reader tiff(data, size, size >= 2 && data[0] == 'I');
  bool big = data[2] == 0x2b || data[3] == 0x2b;
  tiff_layout layout = big ? tiff_layout{8, 8, 20} : tiff_layout{4, 2, 12};
  if (big && (tiff.number(4, 2) != 8u || tiff.number(6, 2) != 0u)) return 0;
  std::optional<std::uint64_t> directory = tiff.number(big ? 8 : 4, layout.offset_bytes);
  if (!directory) return 0;
  std::optional<std::uint64_t> count = tiff.number(*directory, layout.count_bytes);
  if (!count) return 0;
  std::uint64_t first_entry = *directory + layout.count_bytes;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::uint64_t entry = first_entry + i * layout.entry_bytes;
    std::optional<std::uint64_t> tag = tiff.number(entry, 2);
    if (!tag) return 0;
    // libtiff ignores every later entry of a tag.
    if (*tag == orientation_tag) return entry_orientation(tiff, entry, layout);
  }
  return 0;
}

}  // namespace morvane
