#include "rescale/store/layout.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& dir, const fs::path& base, const char* suffix) {
  fs::path file = base;
  file += suffix;
  return dir / file;
}

constexpr const char* temp_suffix = ".tmp";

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

}  // namespace morvane
