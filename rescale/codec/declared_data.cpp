/*
 * Tells from an image's own headers whether its pixel data stop too soon, without decoding the
 * pixels. The first bytes choose between TIFF and BMP. For TIFF, the directory is gathered into a
 * layout whose offsets and byte counts are held against the file size; for BMP, the header's sizes
 * give the bytes needed, or the run-length codes are walked. A string result is the complaint; an
 * empty one means only that no shortage was shown, as headers that cannot be read or judged also
 * end there.
 */
#include "rescale/codec/declared_data.h"

#include <cstdint>
#include <vector>

#include "rescale/codec/endian_reader.h"

namespace morvane {

namespace {

// Built during static initialization, so data_cut_short must not be called from another source
// file's static initializers.
const std::string ends_early = "the data ends before the image does";

// The tags of a TIFF's first directory that say where its data are.
struct tiff_layout {
  // These values hold where a tag is absent. A tag that is present but unreadable stores 0
  // instead, and a width or height of 0 ends the check without a verdict.
  std::uint64_t width = 0, height = 0, compression = 1, bits = 1, samples = 1;
  std::uint64_t rows_per_strip = UINT32_MAX;
  std::vector<std::uint64_t> offsets, counts;
  bool tiled = false;
};

// The values of one directory entry, of SHORT, LONG or LONG8 integers; at
// most `most` of them (a damaged count is the decoder's to refuse).
std::vector<std::uint64_t> entry_values(const endian_reader& in, std::uint64_t at, bool big,
                                        std::size_t most) {
  std::optional<std::uint64_t> type = in.number(at + 2, 2);
  std::optional<std::uint64_t> count = in.number(at + 4, big ? 8 : 4);
  unsigned width = !type ? 0 : *type == 3 ? 2 : *type == 4 ? 4 : *type == 16 ? 8 : 0;
  // Bounding the count by the file's size also keeps count x width from overflowing below.
  if (width == 0 || !count || *count > most) return {};
  std::uint64_t field = at + (big ? 12 : 8);
  std::uint64_t first = field;
  // Values that fit sit in the entry itself; otherwise the field holds their file offset. In a
  // classic TIFF two SHORTs take 4 bytes and stay inline, while three take 6 and are pointed to.
  if (*count * width > (big ? 8u : 4u)) {
    std::optional<std::uint64_t> pointer = in.number(field, big ? 8 : 4);
    if (!pointer) return {};
    first = *pointer;
  }
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::optional<std::uint64_t> value = in.number(first + i * width, width);
    // A partly readable list is dropped whole, so a shortened one is not taken for the real list.
    if (!value) return {};
    values.push_back(*value);
  }
  return values;
}

std::optional<tiff_layout> read_tiff_layout(const unsigned char* data, std::size_t size) {
  // Reads data[0] before any size check; data_cut_short calls this only with 8 bytes or more.
  endian_reader in(data, size, data[0] == 'I');
  std::optional<std::uint64_t> version = in.number(2, 2);
  if (!version || (*version != 42 && *version != 43)) return std::nullopt;
  bool big = *version == 43;
  std::optional<std::uint64_t> ifd = in.number(big ? 8 : 4, big ? 8 : 4);
  if (!ifd) return std::nullopt;
  std::optional<std::uint64_t> entries = in.number(*ifd, big ? 8 : 2);
  if (!entries) return std::nullopt;
  // A strip or tile needs 8 bytes of the file at least: no more of them
  // than that are read.
  std::size_t most = size / 8 + 1;
  tiff_layout layout;
  // The cap bounds the work when a damaged directory claims a huge number of entries; those past
  // 4096 are ignored.
  for (std::uint64_t i = 0; i < *entries && i < 4096; ++i) {
    // Entries follow the directory's entry count: in a classic TIFF with its directory at 8, the
    // second entry is at 8 + 2 + 12 = 22.
    std::uint64_t at = *ifd + (big ? 8 : 2) + i * (big ? 20 : 12);
    std::optional<std::uint64_t> tag = in.number(at, 2);
    if (!tag) return std::nullopt;
    std::vector<std::uint64_t> values = entry_values(in, at, big, most);
    std::uint64_t first = values.empty() ? 0 : values[0];
    switch (*tag) {
      case 256: layout.width = first; break;
      case 257: layout.height = first; break;
      // The tag lists one depth per sample; only the first is kept, and the row size below applies
      // it to all samples.
      case 258: layout.bits = first; break;
      case 259: layout.compression = first; break;
      case 277: layout.samples = first; break;
      case 278: layout.rows_per_strip = first; break;
      case 273: case 324: layout.offsets = values; layout.tiled = *tag == 324; break;
      case 279: case 325: layout.counts = values; break;
      default: break;
    }
  }
  return layout;
}

std::optional<std::string> tiff_cut_short(const unsigned char* data, std::size_t size) {
  std::optional<tiff_layout> layout = read_tiff_layout(data, size);
  // Without sizes or byte counts that can be matched with the offsets, the
  // decoder is left to say what is wrong.
  if (!layout || layout->width == 0 || layout->height == 0 || layout->counts.empty() ||
      layout->counts.size() != layout->offsets.size()) {
    return std::nullopt;
  }
  const char* piece = layout->tiled ? "tile" : "strip";
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < layout->counts.size(); ++i) {
    std::uint64_t offset = layout->offsets[i], count = layout->counts[i];
    if (count == 0) {
      return ends_early + ": " + piece + " " + std::to_string(i + 1) + " of " +
             std::to_string(layout->counts.size()) + " holds no data";
    }
    // Testing the offset first keeps size - offset from wrapping, and offset + count, which could
    // overflow, is never formed. With 100 bytes, offset 90 and count 20, only 10 are left.
    if (offset > size || size - offset < count) {
      return ends_early + ": " + piece + " " + std::to_string(i + 1) + " ends past the file";
    }
    total += count;
  }
  // Only plain strips have a size that follows from the image's sides: compressed lengths vary and
  // tiles are padded. The limits keep the bits of a row under 2^32 x 64 x 64 = 2^44.
  if (layout->compression == 1 && !layout->tiled && layout->bits <= 64 &&
      layout->samples <= 64 && layout->width < (std::uint64_t{1} << 32)) {
    // Rows round up to whole bytes: 10 one-bit pixels take (10 + 7) / 8 = 2.
    std::uint64_t row_bytes = (layout->width * layout->samples * layout->bits + 7) / 8;
    std::uint64_t need = row_bytes * layout->height;
    if (total < need) {
      return ends_early + ": its uncompressed strips hold " + std::to_string(total) +
             " bytes of the " + std::to_string(need) + " of its rows";
    }
  }
  return std::nullopt;
}

// The rows an RLE8 or RLE4 BMP's codes reach, from `at`: whether they
// reach the end of the last one.
bool rle_reaches_last_row(const unsigned char* data, std::size_t size, std::size_t at,
                          std::uint64_t width, std::uint64_t height, bool four_bits) {
  // The position the codes have reached, counted in the order rows are stored; x is not wrapped at
  // width, as only an end-of-line or delta code changes y.
  std::uint64_t x = 0, y = 0;
  while (at + 1 < size) {
    unsigned count = data[at], code = data[at + 1];
    at += 2;
    if (count > 0) {
      x += count;
    } else if (code == 0) {  // end of line
      x = 0;
      ++y;
    } else if (code == 1) {  // end of bitmap
      break;
    } else if (code == 2) {  // delta
      if (at + 1 >= size) break;
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else {  // absolute: `code` pixels, padded to a 16-bit boundary
      // Five 4-bit pixels take 3 bytes plus 1 of padding; five 8-bit ones take 5 plus 1.
      std::size_t bytes = four_bits ? (code + 1) / 2 : code;
      at += bytes + (bytes & 1);
      x += code;
    }
    // Tested after each code, so a file that lacks only its closing end-of-bitmap code still
    // passes.
    if (y >= height || (y + 1 == height && x >= width)) return true;
  }
  return y >= height || (y + 1 == height && x >= width);
}

std::optional<std::string> bmp_cut_short(const unsigned char* data, std::size_t size) {
  endian_reader in(data, size, true);
  std::optional<std::uint64_t> offset = in.number(10, 4), header = in.number(14, 4);
  // Headers under 40 bytes lay out their fields differently, so they get no verdict.
  if (!offset || !header || *header < 40) return std::nullopt;
  std::optional<std::uint64_t> width = in.number(18, 4), height = in.number(22, 4);
  std::optional<std::uint64_t> bits = in.number(28, 2), compression = in.number(30, 4);
  if (!width || !height || !bits || !compression) return std::nullopt;
  // A negative height marks rows stored top down, so only the magnitude counts: 0xFFFFFFFE is -2
  // and gives 2. Widening before the negation lets the lowest 32-bit value through without
  // overflow.
  auto side = [](std::uint64_t value) {
    auto signed_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return signed_value < 0 ? std::uint64_t(-std::int64_t{signed_value}) : value;
  };
  std::uint64_t w = side(*width), h = side(*height);
  if (w == 0 || h == 0 || *offset > size) return std::nullopt;
  if (*compression == 0 || *compression == 3) {
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, 12
    // bytes.
    std::uint64_t stride = (w * *bits + 31) / 32 * 4;
    if (stride * h > size - *offset) {
      return ends_early + ": it holds " + std::to_string(size - *offset) + " bytes of the " +
             std::to_string(stride * h) + " of its rows";
    }
  } else if ((*compression == 1 && *bits == 8) || (*compression == 2 && *bits == 4)) {
    if (!rle_reaches_last_row(data, size, static_cast<std::size_t>(*offset), w, h,
                              *compression == 2)) {
      return ends_early + ": its run-length codes end before its last row";
    }
  }
  return std::nullopt;
}

}  // namespace

// The size tests come first, so the signature bytes are read only where they exist. Data with
// neither signature get no verdict.
std::optional<std::string> data_cut_short(const unsigned char* data, std::size_t size) {
  if (size >= 8 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
    return tiff_cut_short(data, size);
  }
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return bmp_cut_short(data, size);
  return std::nullopt;
}

}  // namespace morvane
