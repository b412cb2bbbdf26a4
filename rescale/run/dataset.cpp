#include "rescale/run/dataset.h"

#include <initializer_list>
#include <system_error>

#include "rescale/error.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

void ensure_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  if (ec && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    throw file_error("create directory", dir, ec);
  }
  // Another run into the same root may make it, or a parent, meanwhile: what
  // it made is taken as made, and a parent it made under us is tried again.
  for (int attempt = 0;; ++attempt) {
    fs::create_directories(dir, ec);
    std::error_code type_ec;
    if (!ec || fs::is_directory(dir, type_ec)) return;
    if (ec != std::errc::file_exists || attempt == 2) throw file_error("create directory", dir, ec);
  }
}

// What is in the output directories, or nothing where one cannot be listed
// (a file where a directory should be: the first sample's commit says so).
std::shared_ptr<const std::set<fs::path>> outputs_present(const dataset_layout& layout) {
  auto outputs = std::make_shared<std::set<fs::path>>();
  for (const fs::path& dir : {layout.jpg_out_dir, layout.xml_out_dir}) {
    try {
      for (const fs::path& name : list_names(dir, "list")) outputs->insert(dir / name);
    } catch (const error&) {
      return nullptr;
    }
  }
  return outputs;
}

}  // namespace

dataset_layout open_layout(const fs::path& in_dir, const fs::path& out_dir,
                           const run_options& options) {
  sys::fill_closed_standard_descriptors();
  dataset_layout layout;
  static_cast<dataset_dirs&>(layout) = dirs_of(in_dir, out_dir);
  // Listed first, so that a missing or unreadable input creates nothing.
  layout.names = list_sample_names(layout.xml_in_dir);
  ensure_directory(out_dir);
  layout.root_lock = std::make_shared<output_root_lock>(out_dir, options.shard, options.wait,
                                                        options.check_stop);
  layout.max_pixels = options.max_pixels;
  ensure_directory(layout.jpg_out_dir);
  ensure_directory(layout.xml_out_dir);
  finish_dead_runs(layout);
  layout.outputs_at_start = outputs_present(layout);
  return layout;
}

void start_journal(dataset_layout& layout) {
  if (!layout.names.empty()) layout.journal = std::make_shared<commit_journal>(layout.out_dir);
}

bool outputs_in_place(const dataset_layout& layout, const fs::path& name) {
  auto is_regular = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
  };
  sample_paths paths = paths_of(layout, base_name(name), "");
  return is_regular(paths.xml_out_file) && is_regular(paths.jpg_out_file);
}

}  // namespace morvane
