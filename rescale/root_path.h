#pragma once

// Absolute paths as a dataset's own files write them (data.yaml, list
// files), told apart by the root they name.

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// What `text`, a path as written, holds below the root `root` (an
// absolute path as text): "" where it names the root itself, the rest
// from its first separator on ("/images/a.jpg") where it names something
// under it; nothing where it does not name the root. The root is a path
// prefix, not a string prefix: "/data/in2" does not name "/data/in".
// Separators are "/" and the system's own ("\\" on Windows), either
// trailing the root or not; letters are compared as they are.
std::optional<std::string_view> below_root(std::string_view text, std::string_view root);

// `text` moved from the root `from` to the root `to` where it names
// `from` (as below_root tells): `to` without its trailing separators,
// then the rest as written. Nothing where `text` does not name `from`.
std::optional<std::string> moved_root_path(std::string_view text, std::string_view from,
                                           std::string_view to);

}  // namespace morvane
