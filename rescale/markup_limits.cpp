#include "rescale/markup_limits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rescale/error.h"

namespace morvane {

namespace {

// The document as a sequence of code units, of the width and byte order
// that its first bytes show.
class code_units {
 public:
  explicit code_units(std::string_view bytes) : bytes_(bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    // The four-byte patterns are tried first because FF FE 00 00 also starts with the two-byte
    // mark FF FE. The sv suffix keeps the embedded zero bytes in the length.
    if (starts("\x00\x00\xfe\xff"sv) || starts("\x00\x00\x00\x3c"sv)) {
      width_ = 4;
    } else if (starts("\xff\xfe\x00\x00"sv) || starts("\x3c\x00\x00\x00"sv)) {
      width_ = 4;
      little_endian_ = true;
    } else if (starts("\xfe\xff"sv) || starts("\x00\x3c\x00\x3f"sv)) {
      width_ = 2;
    } else if (starts("\xff\xfe"sv) || starts("\x3c\x00\x3f\x00"sv)) {
      width_ = 2;
      little_endian_ = true;
    }
  }

  // An incomplete unit at the end is left out: 7 bytes of width 2 make 3 units.
  std::size_t size() const { return bytes_.size() / width_; }

  // Bytes a unit takes: 1, 2 or 4.
  std::size_t width() const { return width_; }

  // Puts the most significant byte first. Little-endian 3C 00 is read as byte 1, then byte 0,
  // giving 0x3C, '<'.
  std::uint32_t operator[](std::size_t i) const {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < width_; ++k) {
      std::size_t byte = little_endian_ ? width_ - 1 - k : k;
      unit = unit << 8 | static_cast<unsigned char>(bytes_[i * width_ + byte]);
    }
    return unit;
  }

  // Whether the units from `i` on spell the ASCII text `text`.
  bool spell(std::size_t i, std::string_view text) const {
    if (i + text.size() > size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if ((*this)[i + k] != static_cast<unsigned char>(text[k])) return false;
    }
    return true;
  }

  // The first unit at or after `i` where `text` starts, or size().
  std::size_t find(std::size_t i, std::string_view text) const {
    while (i < size() && !spell(i, text)) ++i;
    return i;
  }

 private:
  std::string_view bytes_;
  std::size_t width_ = 1;
  bool little_endian_ = false;
};

// Bytes as code units, for every ASCII-based encoding: the common case,
// searched with the C library's own scans.
class byte_units {
 public:
  explicit byte_units(std::string_view bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  std::uint32_t operator[](std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
  bool spell(std::size_t i, std::string_view text) const {
    return bytes_.compare(i, text.size(), text) == 0;
  }
  std::size_t find(std::size_t i, std::string_view text) const {
    return std::min(bytes_.find(text, i), bytes_.size());
  }

 private:
  std::string_view bytes_;
};

// The line of the unit at `at`: one more than the line ends before it.
template <typename units_type>
int line_of(const units_type& units, std::size_t at) {
  int line = 1;
  for (std::size_t i = 0; i < at; ++i) line += units[i] == '\n';
  return line;
}

template <typename units_type>
void refuse_costly_tags(const units_type& units, const std::filesystem::path& xml_in_file) {
  const std::size_t end = units.size();
  for (std::size_t i = 0; i < end;) {
    std::size_t open = units.find(i, "<");
    if (open == end) break;
    // Markup in which '=' is no attribute's: passed over whole.
    const char* closing = units.spell(open, "<!--")          ? "-->"
                          : units.spell(open, "<![CDATA[")   ? "]]>"
                          : units.spell(open, "<?")          ? "?>"
                          : nullptr;
    if (closing) {
      i = units.find(open + 1, closing);
      continue;
    }
    const bool start_tag = !units.spell(open, "</") && !units.spell(open, "<!");
    unsigned attributes = 0;
    std::uint32_t quote = 0;
    std::size_t at = open + 1;
    for (; at < end; ++at) {
      std::uint32_t unit = units[at];
      if (quote) {
        if (unit == quote) quote = 0;
      } else if (unit == '"' || unit == '\'') {
        quote = unit;
      } else if (unit == '>' || unit == '<') {
        break;
      } else if (unit == '=' && start_tag && ++attributes > max_attributes_per_element) {
        int tag_line = line_of(units, open);
        throw error(error_kind::xml, "parse annotation", xml_in_file,
                    "an element has more than " + std::to_string(max_attributes_per_element) +
                        " attributes (line " + std::to_string(tag_line) + ")",
                    0, tag_line, 0);
      }
    }
    i = at < end && units[at] == '>' ? at + 1 : at;
  }
}

}  // namespace

void refuse_costly_markup(std::string_view bytes, const std::filesystem::path& xml_in_file) {
  code_units units(bytes);
  if (units.width() == 1) {
    refuse_costly_tags(byte_units(bytes), xml_in_file);
  } else {
    refuse_costly_tags(units, xml_in_file);
  }
}

}  // namespace morvane
