/*
 * Byte offsets in a JSON text become lines and columns for error messages, and escaped string
 * contents become UTF-8. Unescaping reports no errors, so it relies on text the JSON reader has
 * already accepted. The place in an error is counted from the start of the text on each call, a
 * cost paid only on failure.
 */
#include "rescale/codec/json_tokens.h"

#include <algorithm>
#include <cstdint>

namespace morvane {

text_place place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  text_place place;
  place.line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  place.column = 1 + static_cast<int>(offset - line_start);
  return place;
}

namespace {

void append_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads at most four digits; a character that is not a hex digit counts as 0.
std::uint32_t hex4(std::string_view digits) {
  std::uint32_t code = 0;
  for (char c : digits.substr(0, 4)) {
    code <<= 4;
    if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return code;
}

}  // namespace

void unescape_json_string(std::string_view content, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    // A backslash that ends the content has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 >= content.size()) {
      out += c;
      continue;
    }
    char e = content[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t code = hex4(content.substr(i + 1));
        // Leaves i on the last digit, so the loop's own step moves past the escape.
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && i + 6 < content.size() &&
            content[i + 1] == '\\' && content[i + 2] == 'u') {
          std::uint32_t low = hex4(content.substr(i + 3));
          // Each half gives 10 bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(code, out);
        break;
      }
      default: out += e;  // " \ /
    }
  }
}

error json_error(std::string_view action, const std::filesystem::path& json_file,
                 std::string_view text, std::size_t offset, const std::string& reason) {
  text_place place = place_of(text, offset);
  // The place goes in twice, as words in the reason and as numbers in the error's fields.
  return error(error_kind::xml, action, json_file,
               reason + " (line " + std::to_string(place.line) + ", column " +
                   std::to_string(place.column) + ")",
               0, place.line, place.column);
}

}  // namespace morvane
