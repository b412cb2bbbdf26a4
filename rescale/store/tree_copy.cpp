#include "rescale/store/tree_copy.h"

#include <cstdint>
#include <system_error>
#include <vector>

#include "rescale/error.h"
#include "rescale/store/file.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Larger than any list of sample names; a file of more fails, as an image
// of more would.
constexpr std::uint64_t max_copied_file_bytes = (std::uint64_t{1} << 31) - 1;

void make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code type_ec;
  if (ec && !fs::is_directory(dir, type_ec)) {
    throw file_error("create directory", dir, ec, file_operation::names);
  }
}

// Whether `target` is a regular file, not a link, that holds `bytes`.
bool holds_already(const fs::path& target, const std::vector<unsigned char>& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
  if (fs::file_size(target, ec) != bytes.size() || ec) return false;
  try {
    return read_file(target, "copy", bytes.size()) == bytes;
  } catch (const error&) {
    return false;  // written again, which says what is wrong with it
  }
}

}  // namespace

void copy_tree(const fs::path& from, const fs::path& to,
               const std::function<fs::path()>& temp_name) {
  make_folder(to);
  std::error_code ec;
  fs::recursive_directory_iterator entries(from, ec);
  for (; !ec && entries != fs::recursive_directory_iterator(); entries.increment(ec)) {
    const fs::path& file = entries->path();
    fs::path target = to / file.lexically_relative(from);
    std::error_code type_ec;
    if (entries->is_directory(type_ec)) {
      make_folder(target);
      continue;
    }
    std::vector<unsigned char> bytes = read_file(file, "copied file", max_copied_file_bytes);
    if (holds_already(target, bytes)) continue;
    staged_file copy(temp_name(), target, "copy of", bytes.data(), bytes.size());
    copy.commit();
  }
  if (ec) throw file_error("list", from, ec, file_operation::names);
}

}  // namespace morvane
