/*
 * Rewrites text so that control characters show as backslash escapes. Both public functions walk
 * the bytes once, append to a string reserved at the input's size and share one helper for plain
 * bytes and controls; they part on bytes from 0x80 up. Nothing checks that the text is valid
 * UTF-8.
 */
#include "rescale/shown_text.h"

#include <cstddef>
#include <cstdio>

namespace morvane {

namespace {

void append_hex(std::string& out, unsigned char byte) {
  // Room for four characters and the terminating null, as 0x1b gives \x1b.
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  out += escape;
}

// The letter of a C escape for `byte`, or 0.
char escape_letter(unsigned char byte) {
  switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// `byte` as it is where it shows, else as its escape: by letter, or in hex.
void append_escaped_control(std::string& out, unsigned char byte) {
  if (byte >= 0x20 && byte != 0x7f) {
    out += static_cast<char>(byte);
  } else if (char letter = escape_letter(byte)) {
    out += '\\';
    out += letter;
  } else {
    append_hex(out, byte);
  }
}

}  // namespace

std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // 0xc2 alone decides nothing: 0xc2 0x9b is escaped as a pair, while 0xc2 0xa9, or 0xc2 as the
    // last byte, is kept.
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        append_hex(out, byte);
        append_hex(out, next);
        ++i;
        continue;
      }
    }
    append_escaped_control(out, byte);
  }
  return out;
}

std::string escaped_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      append_hex(out, byte);
    } else {
      append_escaped_control(out, byte);
    }
  }
  return out;
}

}  // namespace morvane
