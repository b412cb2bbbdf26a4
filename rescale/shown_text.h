#pragma once

// Text from the file system made safe to show on a terminal.

#include <string>
#include <string_view>

namespace morvane {

// `text` with each control character written as an escape, as GNU tools
// quote names: "\n", "\t", "\r" and the like by letter, any other C0
// control and DEL as "\x1b"; a UTF-8 C1 control (U+0080 to U+009F) as its
// two bytes, "\xc2\x9b". Everything else, backslashes included, is kept
// byte for byte, so that a name without control characters shows as it is.
std::string escaped_controls(std::string_view text);

// `text` in ASCII alone: its controls escaped as escaped_controls escapes
// them, and every byte from 0x80 up as "\xHH", so that bytes of no known
// encoding show as what they are.
std::string escaped_ascii(std::string_view text);

}  // namespace morvane
