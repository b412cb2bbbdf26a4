#include "rescale/store/layout.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <random>
#include <system_error>

#include "rescale/error.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& dir, const fs::path& base, const char* suffix) {
  fs::path file = base;
  file += suffix;
  return dir / file;
}

constexpr const char* temp_suffix = ".tmp";

constexpr std::size_t token_digits = 16;
const std::string run_head = ".morvane-";

}  // namespace

dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) {
  return {out_dir, in_dir / "JPEGImages", in_dir / "Annotations", out_dir / "JPEGImages",
          out_dir / "Annotations"};
}

fs::path base_name(const fs::path& name) {
  const fs::path::string_type& text = name.native();
  auto dot = text.rfind(fs::path::value_type('.'));
  if (dot == fs::path::string_type::npos ||
      text.find_first_not_of(fs::path::value_type('.')) >= dot) {
    return name;
  }
  return fs::path(text.substr(0, dot));
}

sample_paths paths_of(const dataset_dirs& dirs, const fs::path& base,
                      const std::string& staged_as) {
  fs::path staged = fs::u8path(staged_as);
  return {with_suffix(dirs.jpg_in_dir, base, ".jpg"),
          with_suffix(dirs.xml_in_dir, base, ".xml"),
          with_suffix(dirs.jpg_out_dir, base, ".jpg"),
          with_suffix(dirs.xml_out_dir, base, ".xml"),
          with_suffix(dirs.out_dir, staged, ".xml.tmp"),
          with_suffix(dirs.jpg_out_dir, staged, ".jpg.tmp")};
}

bool is_temp_file_of(const fs::path& name, const fs::path& prefix) {
  const fs::path::string_type& text = name.native();
  const fs::path::string_type& head = prefix.native();
  const fs::path::string_type tail = fs::path(temp_suffix).native();
  return text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

sample_files files_of_sample(const fs::path& root, const fs::path& name) {
  sample_paths paths = paths_of(dirs_of(root, root), base_name(name), "");
  return {paths.jpg_in_file, paths.xml_in_file};
}

std::string fresh_run_prefix() {
  // Drawn for each call, so that runs of one process, a forked child and
  // leftovers of a killed run never share a name.
  std::random_device device;
  unsigned long long token = (static_cast<unsigned long long>(device()) << 32) ^ device();
  static std::atomic<unsigned long long> counter{0};
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, ".morvane-%016llx-%llu", token, counter.fetch_add(1));
  return prefix;
}

bool is_run_prefix(const std::string& name) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  if (name.size() < run_head.size() + token_digits + 2 || name.rfind(run_head, 0) != 0 ||
      name[run_head.size() + token_digits] != '-') {
    return false;
  }
  auto token = name.begin() + run_head.size();
  return std::all_of(token, token + token_digits, is_hex) &&
         std::all_of(token + token_digits + 1, name.end(), is_digit);
}

std::vector<fs::path> list_names(const fs::path& dir, const char* action) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    names.push_back(entries->path().filename());
  }
  if (ec) throw file_error(action, dir, ec);
  return names;
}

std::vector<fs::path> list_sample_names(const fs::path& xml_in_dir) {
  return list_names(xml_in_dir, "list annotations in");
}

}  // namespace morvane
