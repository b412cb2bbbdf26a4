#include "rescale/sample.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "rescale/annotation.h"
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

// Another shard may have replaced, or not yet, the file such an entry's
// link leads to: what it would read depends on how the runs go.
void refuse_link_across_shards(const dataset_layout& layout, const fs::path& name,
                               const sample_paths& paths) {
  auto linked = layout.linked_across_shards.find(name);
  if (linked == layout.linked_across_shards.end()) return;
  const fs::path& file = linked->second.file;
  throw error(error_kind::file,
              file == paths.jpg_in_file ? "read image" : "read annotation", file,
              "it is a link to a file of entry " + display(linked->second.other_entry) +
                  ", of another shard; rescale in place without --shard, or into a fresh root",
              EINVAL);
}

// The entry names of `dir`, as the listing gives them.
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

std::vector<fs::path> list_sample_names(const fs::path& xml_in_dir) {
  return list_names(xml_in_dir, "list annotations in");
}

sample_files files_of_sample(const fs::path& root, const fs::path& name) {
  sample_paths paths = paths_of(dirs_of(root, root), base_name(name), "");
  return {paths.jpg_in_file, paths.xml_in_file};
}

dataset_layout prepare_layout(const fs::path& in_dir, const fs::path& out_dir,
                              const run_options& options) {
  dataset_layout layout = open_layout(in_dir, out_dir, options);
  start_journal(layout);
  return layout;
}

dataset_layout open_layout(const fs::path& in_dir, const fs::path& out_dir,
                           const run_options& options) {
  sys::fill_closed_standard_descriptors();
  ensure_directory(out_dir);
  dataset_layout layout;
  static_cast<dataset_dirs&>(layout) = dirs_of(in_dir, out_dir);
  layout.root_lock = std::make_shared<output_root_lock>(out_dir, options.shard, options.wait,
                                                        options.check_stop);
  layout.max_pixels = options.max_pixels;
  ensure_directory(layout.jpg_out_dir);
  ensure_directory(layout.xml_out_dir);
  finish_dead_runs(layout);
  layout.outputs_at_start = outputs_present(layout);
  layout.names = list_sample_names(layout.xml_in_dir);
  return layout;
}

void start_journal(dataset_layout& layout) {
  if (!layout.names.empty()) layout.journal = std::make_shared<commit_journal>(layout.out_dir);
  layout.replaced = std::make_shared<replaced_files>();
}

bool outputs_in_place(const dataset_layout& layout, const fs::path& name) {
  auto is_regular = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
  };
  sample_paths paths = paths_of(layout, base_name(name), "");
  return is_regular(paths.xml_out_file) && is_regular(paths.jpg_out_file);
}

rescaled_sample rescale_sample(const dataset_layout& layout, const fs::path& name,
                               double resize_scale, const resize_options& resize) {
  rescaled_sample sample;
  sample.name = name;
  sample.staged_as = layout.journal->next_staging_name();
  sample.paths = paths_of(layout, base_name(name), sample.staged_as);
  const sample_paths& paths = sample.paths;
  refuse_link_across_shards(layout, name, paths);
  rescaled_image image = load_and_rescale_image(paths.jpg_in_file, resize_scale, resize,
                                                layout.max_pixels, &sample.image_read);
  annotation_tree tree = load_annotation(paths.xml_in_file, &sample.annotation_read);
  coordinate_rule rule =
      resize.round_coordinates ? coordinate_rule::round : coordinate_rule::truncate;
  rescale_annotation(*tree, {image.factor, image.input, image.output, rule, image.orientation},
                     paths.xml_in_file);
  sample.xml = serialize_annotation(*tree, paths.xml_out_file);
  sample.jpeg = encode_jpeg(image.im_resize, resize.quality, paths.jpg_out_file);
  sample.input = image.input;
  sample.output = image.output;
  return sample;
}

prepared_sample stage_sample(const dataset_layout& layout, rescaled_sample&& sample) {
  const sample_paths& paths = sample.paths;
  auto absent = [&](const fs::path& target) {
    return layout.outputs_at_start && layout.outputs_at_start->count(target) == 0;
  };
  staged_file annotation(paths.xml_temp_file, paths.xml_out_file, "annotation", sample.xml.data(),
                         sample.xml.size(), absent(paths.xml_out_file));
  // Staged beside its target, so that a directory that cannot take it fails
  // the sample here rather than between the renames.
  staged_file staged_image(paths.jpg_temp_file, paths.jpg_out_file, "image", sample.jpeg.data(),
                           sample.jpeg.size(), absent(paths.jpg_out_file));
  journal_entry entry{sample.staged_as, base_name(sample.name), annotation.identity()};
  return {sample.name,
          std::move(sample.paths),
          std::move(entry),
          sample.input,
          sample.output,
          std::move(annotation),
          std::move(staged_image),
          sample.image_read,
          sample.annotation_read};
}

prepared_sample prepare_sample(const dataset_layout& layout,
                               const fs::path& name, double resize_scale,
                               const resize_options& resize) {
  return stage_sample(layout, rescale_sample(layout, name, resize_scale, resize));
}

void commit_sample(const dataset_layout& layout, prepared_sample& sample) {
  layout.replaced->check(sample);
  // The image's rename, the second, is the one that must not fail: a target
  // that cannot take it fails the sample before anything is in place.
  sample.image.check_target();
  layout.journal->record(sample.entry);
  try {
    sample.annotation.commit();
    sample.image.commit();
  } catch (...) {
    // The temporary files go with the sample: nothing is left to finish.
    try {
      layout.journal->clear();
    } catch (const error&) {
    }
    throw;
  }
  layout.replaced->add(sample);
  // The sample is done whether or not the journal can say so: an entry left
  // naming it finishes nothing, its image being no longer staged.
  try {
    layout.journal->clear();
  } catch (const error&) {
  }
}

void replaced_files::check(const prepared_sample& sample) const {
  const sample_paths& paths = sample.paths;
  struct input {
    const file_identity& read;
    const fs::path& file;
    const char* what;
  } inputs[] = {{sample.image_read, paths.jpg_in_file, "read image"},
                {sample.annotation_read, paths.xml_in_file, "read annotation"}};
  for (const input& in : inputs) {
    file_key key{in.read.device, in.read.inode};
    auto written = written_.find(key);
    auto replaced = replaced_.find(key);
    // The inode of a replaced file, once freed, may be given to a file
    // written after it: a file read as it was replaced is that one.
    bool read_as_replaced = replaced != replaced_.end() && replaced->second.identity == in.read;
    const fs::path* earlier = nullptr;
    if (written != written_.end() && !read_as_replaced) {
      earlier = &written->second;
    } else if (replaced != replaced_.end()) {
      std::optional<file_identity> now = identity_of(in.file, true);
      if (!now || now->device != key.first || now->inode != key.second) {
        earlier = &replaced->second.entry;
      }
    }
    if (earlier) {
      throw error(error_kind::file, in.what, in.file,
                  "entry " + display(sample.name) + " would rescale it again: it is a file of " +
                      "entry " + display(*earlier) + ", replaced earlier in this run",
                  EINVAL);
    }
  }
}

void replaced_files::add(const prepared_sample& sample) {
  for (const staged_file* file : {&sample.annotation, &sample.image}) {
    written_[{file->identity().device, file->identity().inode}] = sample.name;
    if (const std::optional<file_identity>& replaced = file->replaced()) {
      replaced_[{replaced->device, replaced->inode}] = {*replaced, sample.name};
    }
  }
}

std::string progress_line(std::size_t i, std::size_t num,
                          const prepared_sample& sample) {
  return std::to_string(i + 1) + "/" + std::to_string(num) + " " +
         display(sample.name) + ": " + std::to_string(sample.input.width) +
         "x" + std::to_string(sample.input.height) + " -> " +
         std::to_string(sample.output.width) + "x" +
         std::to_string(sample.output.height);
}

}  // namespace morvane
