#include "rescale/formats/format.h"

#include <string>
#include <vector>

namespace morvane {

namespace fs = std::filesystem;

fs::path dataset_format::image_name(const fs::path&) const { return {}; }

std::vector<fs::path> dataset_format::output_folders(const dataset_dirs&,
                                                     const name_list&) const {
  return {};
}

std::optional<std::string> dataset_format::leave_out_entries(name_list&, bool) const {
  return std::nullopt;
}

std::optional<error> dataset_format::failure_of_entry(const error&, const fs::path&,
                                                      const run_option_names&) const {
  return std::nullopt;
}

std::vector<shared_file> dataset_format::shared_files(const dataset_dirs&) const { return {}; }

std::string dataset_format::rewrite_shared_file(const shared_file&, std::string_view content,
                                                const std::vector<sample_outcome>&) const {
  return std::string(content);
}

const dataset_format& format_of_root(const fs::path& in_dir) {
  for (const dataset_format* format : {&voc_format()}) {
    if (format->recognises(in_dir)) return *format;
  }
  return voc_format();
}

}  // namespace morvane
