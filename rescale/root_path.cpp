/*
 * Matches and moves path text without asking the file system: below_root cuts the root off the
 * front, and moved_root_path puts what is left behind another root.
 */
#include "rescale/root_path.h"

#include <filesystem>

namespace morvane {

namespace {

bool is_separator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

// `text` without the separators that end it.
std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> below_root(std::string_view text, std::string_view root) {
  if (text.empty() || root.empty()) return std::nullopt;
  std::string_view prefix = without_trailing_separators(root);
  if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  // For the root "/data/in/", "/data/in/a.jpg" leaves "/a.jpg", while "/data/in2" leaves "2",
  // which the separator check below turns away.
  std::string_view rest = text.substr(prefix.size());
  // The root "/" (or "C:\"): every path that starts there names it.
  if (prefix.empty() && !is_separator(text.front())) return std::nullopt;
  if (!rest.empty() && !is_separator(rest.front())) return std::nullopt;
  return rest;
}

std::optional<std::string> moved_root_path(std::string_view text, std::string_view from,
                                           std::string_view to) {
  std::optional<std::string_view> rest = below_root(text, from);
  if (!rest) return std::nullopt;
  std::string moved(without_trailing_separators(to));
  // Moving the root itself to "/" would give "", since stripping leaves nothing, so `to` is
  // returned as written.
  if (moved.empty() && rest->empty()) return std::string(to);
  moved += *rest;
  return moved;
}

}  // namespace morvane
