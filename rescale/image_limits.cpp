/*
 * Works out the pixel size an image declares in its header, without decoding any pixels, and
 * checks a size against pixel and side limits. header_size wraps the caller's bytes in a
 * header_reader, chooses one parser by the leading bytes, and that parser picks the width and
 * height out of the format's own layout. Parsers reach the content through the reader's
 * bounds-checked calls, so a header that ends early gives an empty result and not a read past the
 * buffer. size_beyond_limits is separate and keeps no state: it turns a size into an error text,
 * or nothing when the size fits.
 */
#include "rescale/image_limits.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rescale/number_text.h"

namespace morvane {

namespace {

// Reads fixed-width integers at offsets, each false when out of range.
class header_reader {
 public:
  header_reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  bool starts_with(std::string_view text) const {
    return size_ >= text.size() && std::memcmp(data_, text.data(), text.size()) == 0;
  }
  bool has(std::size_t at, std::string_view text) const {
    return at <= size_ && size_ - at >= text.size() &&
           std::memcmp(data_ + at, text.data(), text.size()) == 0;
  }
  // Assembles the value byte by byte, so neither alignment nor the host's byte order matters:
  // bytes 01 02 give 0x0102 big-endian and 0x0201 little-endian. `bytes` must be at most 8, or the
  // shift would exceed 64 bits. On failure `value` keeps what it held.
  bool read(std::size_t at, unsigned bytes, bool big_endian, std::uint64_t& value) const {
    // Compared by subtraction because `at` can come from the file: at + bytes could wrap round and
    // pass the test.
    if (at > size_ || size_ - at < bytes) return false;
    value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      unsigned shift = 8 * (big_endian ? bytes - 1 - i : i);
      value |= std::uint64_t{data_[at + i]} << shift;
    }
    return true;
  }
  std::optional<std::uint64_t> number(std::size_t at, unsigned bytes, bool big_endian) const {
    std::uint64_t value = 0;
    if (!read(at, bytes, big_endian, value)) return std::nullopt;
    return value;
  }
  // A view into the buffer, cut to what is there; empty when `from` is at or past the end.
  std::string_view text(std::size_t from, std::size_t most) const {
    if (from >= size_) return {};
    return {reinterpret_cast<const char*>(data_ + from), std::min(most, size_ - from)};
  }

 private:
  // Borrowed, not copied: the buffer must outlive the reader and the views text() returns.
  const unsigned char* data_;
  std::size_t size_;
};

std::optional<declared_size> both(std::optional<std::uint64_t> width,
                                  std::optional<std::uint64_t> height) {
  if (!width || !height) return std::nullopt;
  return declared_size{*width, *height};
}

std::optional<declared_size> png_size(const header_reader& in) {
  if (!in.has(12, "IHDR")) return std::nullopt;
  return both(in.number(16, 4, true), in.number(20, 4, true));
}

std::optional<declared_size> bmp_size(const header_reader& in) {
  std::uint64_t header = 0, width = 0, height = 0;
  if (!in.read(14, 4, false, header)) return std::nullopt;
  if (header == 12) {  // the OS/2 header: 16-bit sides
    return both(in.number(18, 2, false), in.number(20, 2, false));
  }
  if (!in.read(18, 4, false, width) || !in.read(22, 4, false, height)) return std::nullopt;
  // The height is signed (negative for rows top down); so is the width,
  // which OpenCV refuses when negative.
  auto side = [](std::uint64_t value) {
    // Widened to 64 bits before negation, since the lowest 32-bit value has no positive 32-bit
    // counterpart. A stored 0xfffffffe is -2 and gives 2.
    auto signed_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return signed_value < 0 ? std::uint64_t(-std::int64_t{signed_value}) : value;
  };
  return declared_size{side(width), side(height)};
}

// The decimal numbers of a Netpbm header after its magic: white space and
// "#" comments between them.
class netpbm_tokens {
 public:
  explicit netpbm_tokens(std::string_view text) : text_(text) {}

  std::optional<std::uint64_t> number() {
    std::string_view token = word();
    // Twelve digits always fit in 64 bits, so stoull cannot throw. That still admits values above
    // 2^32, which header_size turns away at the end.
    if (token.empty() || token.size() > 12 ||
        token.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoull(std::string(token));
  }
  std::string_view word() {
    // Goes round again after a comment, as more white space or another comment may follow it. The
    // token then starts at a character that is neither, so an empty result means the text has run
    // out.
    for (;;) {
      while (at_ < text_.size() && is_space(text_[at_])) ++at_;
      if (at_ < text_.size() && text_[at_] == '#') {
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
        continue;
      }
      break;
    }
    std::size_t start = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '#') ++at_;
    return text_.substr(start, at_ - start);
  }

 private:
  static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  std::string_view text_;
  std::size_t at_ = 0;
};

// Bounds the text searched for a size, however large the file is.
constexpr std::size_t header_text_bytes = 4096;

std::optional<declared_size> netpbm_size(const header_reader& in) {
  netpbm_tokens tokens(in.text(2, header_text_bytes));
  std::optional<std::uint64_t> width = tokens.number();
  std::optional<std::uint64_t> height = width ? tokens.number() : std::nullopt;
  return both(width, height);
}

std::optional<declared_size> pam_size(const header_reader& in) {
  netpbm_tokens tokens(in.text(2, header_text_bytes));
  std::optional<std::uint64_t> width, height;
  // Unknown keys need no table: in "DEPTH 3" both words are taken as keys and match nothing. The
  // loop also ends when the text runs out, so ENDHDR need not be present.
  for (std::string_view key = tokens.word(); !key.empty() && key != "ENDHDR"; key = tokens.word()) {
    if (key == "WIDTH") {
      width = tokens.number();
    } else if (key == "HEIGHT") {
      height = tokens.number();
    }
  }
  return both(width, height);
}

std::optional<declared_size> sun_raster_size(const header_reader& in) {
  return both(in.number(4, 4, true), in.number(8, 4, true));
}

// The first image of a TIFF or BigTIFF file: its ImageWidth and
// ImageLength tags.
std::optional<declared_size> tiff_size(const header_reader& in, bool big_endian) {
  std::uint64_t version, ifd;
  if (!in.read(2, 2, big_endian, version) || (version != 42 && version != 43)) {
    return std::nullopt;
  }
  bool big = version == 43;
  unsigned offset_bytes = big ? 8 : 4;
  if (!in.read(big ? 8 : 4, offset_bytes, big_endian, ifd)) return std::nullopt;
  std::uint64_t entries;
  if (!in.read(ifd, big ? 8 : 2, big_endian, entries)) return std::nullopt;
  std::size_t entry_bytes = big ? 20 : 12;
  // Entries follow the count directly. In a classic file with its directory at 8, the first entry
  // is at 10 and the second at 22.
  std::uint64_t first = ifd + (big ? 8 : 2);
  std::optional<std::uint64_t> width, height;
  // The count comes from the file, so the walk is capped at 4096 entries; it stops early once both
  // sides are known.
  for (std::uint64_t i = 0; i < entries && i < 4096 && !(width && height); ++i) {
    std::uint64_t at = first + i * entry_bytes, tag, type, value;
    if (!in.read(at, 2, big_endian, tag) || !in.read(at + 2, 2, big_endian, type)) break;
    // A value shorter than its field sits at the field's start, so only its own bytes may be read.
    // A big-endian 16-bit 640 is stored as 02 80 00 00, which read as four bytes would give
    // 41943040.
    unsigned value_bytes = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
    if (value_bytes == 0 || !in.read(at + (big ? 12 : 8), value_bytes, big_endian, value)) continue;
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return both(width, height);
}

std::optional<declared_size> webp_size(const header_reader& in) {
  if (in.has(12, "VP8X")) {  // the canvas, less one
    std::optional<std::uint64_t> width = in.number(24, 3, false);
    std::optional<std::uint64_t> height = in.number(27, 3, false);
    if (!width || !height) return std::nullopt;
    return declared_size{*width + 1, *height + 1};
  }
  if (in.has(12, "VP8L")) {  // 14 bits each, less one
    std::uint64_t bits;
    if (!in.read(21, 4, false, bits)) return std::nullopt;
    // Width is in the low 14 bits and height in the next 14: a 640x480 image stores 639 and 479.
    return declared_size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (in.has(12, "VP8 ")) {
    std::optional<std::uint64_t> width = in.number(26, 2, false);
    std::optional<std::uint64_t> height = in.number(28, 2, false);
    if (!width || !height) return std::nullopt;
    // The two top bits of each 16-bit field are not part of the size, so they are masked off.
    return declared_size{*width & 0x3fff, *height & 0x3fff};
  }
  return std::nullopt;
}

// Radiance: header lines up to an empty one, then "-Y <height> +X <width>".
std::optional<declared_size> radiance_size(const header_reader& in) {
  std::string_view text = in.text(0, header_text_bytes);
  // Tokens are read only after the empty line, so the "#" lines and settings above it cannot be
  // mistaken for the size.
  std::size_t end = text.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  netpbm_tokens tokens(text.substr(end + 2));
  if (tokens.word() != "-Y") return std::nullopt;
  std::optional<std::uint64_t> height = tokens.number();
  if (!height || tokens.word() != "+X") return std::nullopt;
  std::optional<std::uint64_t> width = tokens.number();
  return both(width, height);
}

// OpenEXR: attributes (name, type, size, value) up to an empty name; the
// size is the data window's.
std::optional<declared_size> openexr_size(const header_reader& in) {
  std::size_t at = 8;
  // Offsets found in `rest` are relative to `at`, so the two must move together, as they do at the
  // end of each turn.
  std::string_view rest = in.text(at, header_text_bytes * 16);
  for (int attribute = 0; attribute < 1024; ++attribute) {
    std::size_t name_end = rest.find('\0');
    if (name_end == 0 || name_end == std::string_view::npos) return std::nullopt;
    std::size_t type_end = rest.find('\0', name_end + 1);
    if (type_end == std::string_view::npos) return std::nullopt;
    std::uint64_t bytes;
    if (!in.read(at + type_end + 1, 4, false, bytes)) return std::nullopt;
    // Skips the type's NUL and the 4-byte size. For "dataWindow" of type "box2i" at offset 8,
    // type_end is 16, the size is at 25 and the value at 29.
    std::size_t value = at + type_end + 5;
    if (rest.substr(0, name_end) == "dataWindow" && bytes == 16) {
      std::uint64_t box[4];
      for (int i = 0; i < 4; ++i) {
        if (!in.read(value + 4 * i, 4, false, box[i])) return std::nullopt;
      }
      // Both corners are inclusive and signed: 0 to 1919 gives 1920. A reversed window goes
      // negative and wraps to a huge unsigned side, which header_size discards.
      auto side = [](std::uint64_t low, std::uint64_t high) {
        return std::uint64_t(std::int64_t{static_cast<std::int32_t>(high)} -
                             static_cast<std::int32_t>(low) + 1);
      };
      return declared_size{side(box[0], box[2]), side(box[1], box[3])};
    }
    if (bytes > rest.size()) return std::nullopt;
    at = value + bytes;
    rest = in.text(at, header_text_bytes * 16);
  }
  return std::nullopt;
}

// A JPEG 2000 codestream: its SIZ segment, right after the start marker,
// gives the reference grid and the image's offset on it.
std::optional<declared_size> j2k_size(const header_reader& in, std::size_t at) {
  if (!in.has(at, "\xff\x4f\xff\x51")) return std::nullopt;
  std::optional<std::uint64_t> right = in.number(at + 8, 4, true);
  std::optional<std::uint64_t> bottom = in.number(at + 12, 4, true);
  std::optional<std::uint64_t> left = in.number(at + 16, 4, true);
  std::optional<std::uint64_t> top = in.number(at + 20, 4, true);
  // An offset at or beyond the grid's edge is refused first, since the unsigned subtraction below
  // would give zero or wrap.
  if (!right || !bottom || !left || !top || *left >= *right || *top >= *bottom) {
    return std::nullopt;
  }
  return declared_size{*right - *left, *bottom - *top};
}

// A JP2 file: the codestream of its first "jp2c" box, the one decoded.
std::optional<declared_size> jp2_size(const header_reader& in, std::size_t size) {
  std::size_t at = 0;
  for (int box = 0; box < 1024 && at < size; ++box) {
    std::optional<std::uint64_t> length = in.number(at, 4, true);
    if (!length) return std::nullopt;
    std::size_t header = 8;
    if (*length == 1) {  // a 64-bit length follows the type
      length = in.number(at + 8, 8, true);
      header = 16;
      if (!length) return std::nullopt;
    }
    // Tested before the length is checked, so a codestream box whose length is 0 or runs past the
    // end of the data still gives its size.
    if (in.has(at + 4, "jp2c")) return j2k_size(in, at + header);
    // A length of at least the header's makes each step move forward, and one within the remaining
    // bytes keeps `at` from passing `size`.
    if (*length < header || *length > size - at) return std::nullopt;
    at += static_cast<std::size_t>(*length);
  }
  return std::nullopt;
}

bool netpbm_magic(const header_reader& in, std::string_view digits) {
  std::string_view head = in.text(0, 3);
  return head.size() == 3 && head[0] == 'P' && digits.find(head[1]) != std::string_view::npos &&
         (head[2] == ' ' || (head[2] >= '\t' && head[2] <= '\r'));
}

}  // namespace

std::optional<std::string> size_beyond_limits(declared_size size, std::uint64_t max_pixels,
                                              bool opencv_limits) {
  // Neither side exceeds 2^32, so the product cannot overflow.
  std::uint64_t pixels = size.width * size.height;
  // Exactly the limit passes: 16384x16384 is 2^28 pixels and fits a limit of 2^28. This check
  // comes first, so a size over both limits is reported against `max_pixels`.
  if (max_pixels != 0 && pixels > max_pixels) {
    return "the size " + size_text(double(size.width), double(size.height)) +
           " exceeds the limit of " +
           std::to_string(max_pixels) + " pixels";
  }
  // The sides and the product are tested separately: 2^20 by 2^20 passes on each side but has 2^40
  // pixels.
  if (opencv_limits && (size.width > opencv_max_side || size.height > opencv_max_side ||
                        pixels > opencv_max_pixels)) {
    return "the size " + size_text(double(size.width), double(size.height)) +
           " exceeds OpenCV's limit of 2^20 pixels a side and 2^30 in all";
  }
  return std::nullopt;
}

// Nothing means the size is unknown, not that the content is bad. JPEG content matches no branch
// and ends up here too. A side of zero is returned as declared.
std::optional<declared_size> header_size(const unsigned char* data, std::size_t size) {
  header_reader in(data, size);
  std::optional<declared_size> found;
  if (in.starts_with("\x89PNG\r\n\x1a\n")) {
    found = png_size(in);
  } else if (in.starts_with("BM")) {
    found = bmp_size(in);
  } else if (in.starts_with("II")) {
    found = tiff_size(in, false);
  } else if (in.starts_with("MM")) {
    found = tiff_size(in, true);
  } else if (in.starts_with("RIFF") && in.has(8, "WEBP")) {
    found = webp_size(in);
  } else if (netpbm_magic(in, "123456") || netpbm_magic(in, "Ff")) {
    found = netpbm_size(in);
  } else if (netpbm_magic(in, "7")) {
    found = pam_size(in);
  } else if (in.starts_with("\x59\xa6\x6a\x95")) {
    found = sun_raster_size(in);
  } else if (in.starts_with("#?RADIANCE\n") || in.starts_with("#?RGBE\n")) {
    found = radiance_size(in);
  } else if (in.starts_with("\x76\x2f\x31\x01")) {
    found = openexr_size(in);
  } else if (in.starts_with("\xff\x4f\xff\x51")) {
    found = j2k_size(in, 0);
  } else if (in.starts_with(std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) {
    // The signature above is given with its length because it starts with NUL bytes: taken as a
    // plain C string it would be empty and match any content.
    found = jp2_size(in, size);
  }
  // Sides of 2^32 or more are no header's; leave such content to its decoder.
  if (found && (found->width >> 32 || found->height >> 32)) return std::nullopt;
  return found;
}

}  // namespace morvane
