#include "rescale/codec/json_tokens.h"

#include <algorithm>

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

error json_error(std::string_view action, const std::filesystem::path& json_file,
                 std::string_view text, std::size_t offset, const std::string& reason) {
  text_place place = place_of(text, offset);
  return error(error_kind::xml, action, json_file,
               reason + " (line " + std::to_string(place.line) + ", column " +
                   std::to_string(place.column) + ")",
               0, place.line, place.column);
}

}  // namespace morvane
