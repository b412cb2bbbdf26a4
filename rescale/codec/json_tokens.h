#pragma once

// Where each token of a JSON text begins and ends, for handlers of
// RapidJSON's SAX reader that copy the text they leave alone byte for
// byte; and the one way JSON texts are parsed and their failures told.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "rescale/error.h"

namespace morvane {

// A place in a text: its line and column, both from 1, the column in
// bytes.
struct text_place {
  int line = 1;
  int column = 1;
};

// The place of byte `offset` of `text` (its end where `offset` is past it).
text_place place_of(std::string_view text, std::size_t offset);

// An error of kind xml "cannot <action> <json_file>: <reason> (line L,
// column C)" at byte `offset` of `text`.
error json_error(std::string_view action, const std::filesystem::path& json_file,
                 std::string_view text, std::size_t offset, const std::string& reason);

// The deepest nesting of arrays and objects taken: deeper, the reader's
// recursion would risk the thread's stack, so handlers stop it there.
constexpr int json_deepest = 512;

// The reader's flags: strict JSON (NaN and Infinity refused), recursive
// (a third faster than its iterative form; handlers keep the depth to
// json_deepest).
constexpr unsigned json_parse_flags = rapidjson::kParseDefaultFlags;

// The positions of the tokens a SAX handler of the recursive reader is
// handed, in the whole text. The reader calls a handler once it has read
// past a scalar or a bracket; a handler that wants where a scalar begins
// must tell the cursor of every token before it since the last bracket
// (scalar_end, opened, closed), or only of those at the depths it reads,
// as long as it tells it of every closing bracket back to them.
class token_cursor {
 public:
  // Tokens of text[base, ...), read through `stream`, which starts there.
  token_cursor(std::string_view text, std::size_t base, const rapidjson::MemoryStream& stream)
      : text_(text), base_(base), stream_(stream), last_end_(base) {}

  // Where the scalar being handed over begins: past the white space,
  // commas and colons after the token told before it.
  std::size_t scalar_begin() const {
    std::size_t at = last_end_;
    for (;;) {
      char c = text_[at];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ':') {
        ++at;
      } else {
        return at;
      }
    }
  }
  // Where the scalar being handed over ends.
  std::size_t scalar_end() {
    last_end_ = base_ + stream_.Tell();
    return last_end_;
  }
  // Where the opening bracket being handed over is.
  std::size_t opened() {
    last_end_ = base_ + stream_.Tell();
    return last_end_ - 1;
  }
  // Where the array or object whose closing bracket is handed over ends.
  std::size_t closed() {
    last_end_ = base_ + stream_.Tell();
    return last_end_;
  }

 private:
  std::string_view text_;
  std::size_t base_;
  const rapidjson::MemoryStream& stream_;
  std::size_t last_end_;
};

// The content of a JSON string, the text between its quotes, with its
// escapes replaced by what they stand for (\uXXXX, surrogate pairs too, as
// UTF-8), as RapidJSON's reader hands it over, into `out`.
void unescape_json_string(std::string_view content, std::string& out);

// Whether `c` may be part of a JSON number: a digit, ".", "e", "E", "+", "-".
inline bool json_number_char(char c) {
  static constexpr std::uint64_t low = (std::uint64_t{0x3FF} << '0') | (std::uint64_t{1} << '.') |
                                       (std::uint64_t{1} << '+') | (std::uint64_t{1} << '-');
  static constexpr std::uint64_t high =
      (std::uint64_t{1} << ('e' - 64)) | (std::uint64_t{1} << ('E' - 64));
  auto u = static_cast<unsigned char>(c);
  return u < 64 ? (low >> u) & 1 : u < 128 && ((high >> (u - 64)) & 1);
}

// Hands the tokens of the JSON value text[begin, end) to `handler` in the
// order RapidJSON's reader would, in place, numbers as their text
// (kParseNumbersAsStringsFlag), with the place of each token's first
// character (a string's opening quote) set in `at` before its call; what
// the handler returns is not looked at. The text must be one that the
// reader has taken: nothing is checked, so that a second reading of a
// validated text costs a scan alone. `scratch` holds unescaped strings.
template <typename handler_type>
void walk_validated_json(std::string_view text, std::size_t begin, std::size_t end,
                         std::size_t& at, std::string& scratch, handler_type& handler) {
  std::size_t i = begin;
  while (i < end) {
    char c = text[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        ++i;
        continue;
      case '{':
        at = i++;
        handler.StartObject();
        continue;
      case '[':
        at = i++;
        handler.StartArray();
        continue;
      case '}':
        at = i++;
        handler.EndObject(0);
        continue;
      case ']':
        at = i++;
        handler.EndArray(0);
        continue;
      case '"': {
        at = i;
        std::size_t close = i + 1;
        bool escaped = false;
        while (text[close] != '"') {
          if (text[close] == '\\') {
            escaped = true;
            ++close;
          }
          ++close;
        }
        std::string_view content = text.substr(i + 1, close - i - 1);
        if (escaped) {
          unescape_json_string(content, scratch);
          content = scratch;
        }
        i = close + 1;
        std::size_t next = i;
        while (next < end && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                              text[next] == '\r')) {
          ++next;
        }
        auto length = static_cast<rapidjson::SizeType>(content.size());
        if (next < end && text[next] == ':') {
          handler.Key(content.data(), length, false);
        } else {
          handler.String(content.data(), length, false);
        }
        continue;
      }
      case 't':
        at = i;
        i += 4;
        handler.Bool(true);
        continue;
      case 'f':
        at = i;
        i += 5;
        handler.Bool(false);
        continue;
      case 'n':
        at = i;
        i += 4;
        handler.Null();
        continue;
      default: {
        at = i;
        std::size_t number_end = i + 1;
        while (number_end < end && json_number_char(text[number_end])) ++number_end;
        handler.RawNumber(text.data() + i, static_cast<rapidjson::SizeType>(number_end - i),
                          false);
        i = number_end;
      }
    }
  }
}

// Parses text[begin, ...) as one JSON value with `handler`, through
// `stream` (made by the caller over that text or a copy of it). A handler that
// stops the reader leaves its own error in `*stopped` (which is then
// thrown); any other failure is an error "not JSON: <what>" at its place,
// where NaN and Infinity are named as such.
template <unsigned flags = json_parse_flags, typename stream_type, typename handler_type>
void parse_json(std::string_view text, std::size_t begin, stream_type& stream,
                handler_type& handler, const error* const* stopped, std::string_view action,
                const std::filesystem::path& json_file) {
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
  if (!result) {
    if (result.Code() == rapidjson::kParseErrorTermination && *stopped) throw **stopped;
    std::size_t at = begin + result.Offset();
    std::string what = rapidjson::GetParseError_En(result.Code());
    if (!what.empty() && what.back() == '.') what.pop_back();
    if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
    std::string_view rest = text.substr(std::min(at, text.size()));
    if (rest.substr(0, 3) == "NaN" || rest.substr(0, 3) == "Inf") {
      if (at > 0 && text[at - 1] == '-') --at;
      what = "NaN and Infinity are not JSON numbers";
    }
    throw json_error(action, json_file, text, at, "not JSON: " + what);
  }
}

}  // namespace morvane
