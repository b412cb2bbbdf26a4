#include "rescale/run/run.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/error.h"
#include "rescale/parallel.h"
#include "rescale/resize_options.h"
#include "rescale/run/dataset.h"
#include "rescale/run/pipeline.h"
#include "rescale/run/sample.h"
#include "rescale/run/shard.h"
#include "rescale/store/layout.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

bool writes_over_its_input(const fs::path& in_dir, const fs::path& out_dir) {
  return same_directory(in_dir, out_dir) ||
         same_directory(in_dir / "Annotations", out_dir / "Annotations") ||
         same_directory(in_dir / "JPEGImages", out_dir / "JPEGImages");
}

// The options a run refuses before it touches anything.
void refuse_bad_options(const fs::path& in_dir, const fs::path& out_dir,
                        const run_options& options) {
  const std::optional<shard_spec>& shard = options.shard;
  if (shard && (shard->count == 0 || shard->index >= shard->count)) {
    throw error(error_kind::refused,
                "take shard " + std::to_string(shard->index) + " of " +
                    std::to_string(shard->count),
                {}, "there is no such shard");
  }
  if (options.resume && writes_over_its_input(in_dir, out_dir)) {
    throw error(error_kind::refused, "resume in", out_dir,
                "it is the input; a sample done before would be rescaled again");
  }
}

// The entry of another shard whose image or annotation `file`, a link,
// leads to, if any (`shard_by_base`: each base name's shard and first
// entry).
using shards_by_base = std::map<fs::path, std::pair<unsigned, fs::path>>;

std::optional<fs::path> linked_entry(const fs::path& file, const shards_by_base& shard_by_base,
                                     unsigned own_shard) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  fs::path target = fs::canonical(file, ec);
  if (ec || !fs::equivalent(target.parent_path(), file.parent_path(), ec)) return std::nullopt;
  auto found = shard_by_base.find(base_name(target.filename()));
  if (found == shard_by_base.end() || found->second.first == own_shard) return std::nullopt;
  return found->second.second;
}

// In place, marks the entries of this shard whose inputs are links to the
// files of another shard's entries (see dataset_layout).
void mark_links_across_shards(dataset_layout& layout, const shard_spec& shard) {
  shards_by_base shard_by_base;
  for (const fs::path& name : layout.names) {
    fs::path base = base_name(name);
    shard_by_base.emplace(base, std::make_pair(shard_of(base, shard.count), name));
  }
  for (const fs::path& name : layout.names) {
    fs::path base = base_name(name);
    if (shard_of(base, shard.count) != shard.index) continue;
    sample_paths paths = paths_of(layout, base, "");
    for (const fs::path& input : {paths.jpg_in_file, paths.xml_in_file}) {
      if (std::optional<fs::path> other = linked_entry(input, shard_by_base, shard.index)) {
        layout.linked_across_shards.emplace(name, dataset_layout::link_across_shards{input, *other});
        break;
      }
    }
  }
}

void keep_shard(std::vector<fs::path>& names, const shard_spec& shard) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const fs::path& name) {
                               return shard_of(base_name(name), shard.count) != shard.index;
                             }),
              names.end());
}

// Takes out of the listing the samples whose outputs are in place; how many.
std::size_t drop_finished(dataset_layout& layout) {
  auto finished = [&](const fs::path& name) { return outputs_in_place(layout, name); };
  auto kept_end = std::remove_if(layout.names.begin(), layout.names.end(), finished);
  std::size_t dropped = static_cast<std::size_t>(layout.names.end() - kept_end);
  layout.names.erase(kept_end, layout.names.end());
  return dropped;
}

// Resuming keeps outputs already in place: only where every run recorded
// in the root was asked the same, and only outputs some run recorded.
void resume_from_record(dataset_layout& layout, const run_record& record,
                        const std::string& arguments) {
  fs::path file = run_record_file(layout.out_dir);
  for (const std::string& line : record.lines) {
    if (line != arguments) {
      throw error(error_kind::refused, "resume in", layout.out_dir,
                  display(file) + " records a run with other arguments (" + line +
                      ", not " + arguments + "); rescale into a fresh root, or without resuming");
    }
  }
  std::size_t dropped = drop_finished(layout);
  if (dropped > 0 && !record.present) {
    throw error(error_kind::refused, "resume in", layout.out_dir,
                "it holds outputs but no " + display(file) +
                    " saying what made them; rescale into a fresh root, or without resuming");
  }
}

// Takes out of the listing the entries not named as annotations; how many.
std::size_t keep_xml_names(std::vector<fs::path>& names) {
  auto other = [](const fs::path& name) {
    const std::string text = name.u8string();
    return text.size() < 4 || text.compare(text.size() - 4, 4, ".xml") != 0;
  };
  auto kept_end = std::remove_if(names.begin(), names.end(), other);
  std::size_t dropped = static_cast<std::size_t>(names.end() - kept_end);
  names.erase(kept_end, names.end());
  return dropped;
}

// What the run says once about the root as a whole.
void note_root(const fs::path& in_dir, bool in_place, std::size_t not_xml,
               const run_options& options) {
  if (!options.note) return;
  if (not_xml > 0) {
    options.note("left out " + std::to_string(not_xml) +
                 (not_xml == 1 ? " entry" : " entries") + " of Annotations/ not named .xml");
  }
  if (in_place) return;
  std::vector<fs::path> left = folders_left_alone(in_dir);
  if (left.empty()) return;
  std::string text = "left as they are:";
  for (const fs::path& folder : left) text += " " + display(folder) + "/";
  options.note(text);
}

// The factor is unused where the options give each sample its own.
run_counts run_samples(const dataset_layout& layout, double resize_scale,
                       const run_options& options) {
  const resize_options& resize = options.resize;
  unsigned jobs = std::min<std::size_t>(worker_count(options.jobs), layout.names.size());
  if (jobs <= 1) {
    auto stage = [&](std::size_t i) {
      return prepare_sample(layout, layout.names[i], resize_scale, resize);
    };
    return commit_in_order(layout, stage, options);
  }
  opencv_threads_off single_threaded_opencv;
  sample_pipeline samples(layout, resize_scale, resize, jobs);
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, options,
      [&](std::size_t i) { samples.mark_settled(i + 1); });
}

}  // namespace

run_counts resize_dataset(const fs::path& in_dir, const fs::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options) {
  if (std::optional<std::string> problem =
          resize_options_problem(options.resize, resize_scale.has_value())) {
    throw std::invalid_argument(*problem);
  }
  refuse_bad_options(in_dir, out_dir, options);
  dataset_layout layout = open_layout(in_dir, out_dir, options);
  bool in_place = writes_over_its_input(in_dir, out_dir);
  std::size_t not_xml = options.xml_only ? keep_xml_names(layout.names) : 0;
  note_root(in_dir, in_place, not_xml, options);
  if (options.shard) {
    if (writes_over_its_input(in_dir, out_dir)) mark_links_across_shards(layout, *options.shard);
    keep_shard(layout.names, *options.shard);
  }
  std::string arguments = run_arguments(resize_scale, options);
  run_record record = read_run_record(out_dir);
  if (options.resume) resume_from_record(layout, record, arguments);
  // A run with no sample writes nothing for the record to vouch for; and a
  // factor the caller could not give yet (the module's, converted at the
  // first sample) fails here, before the record names it.
  if (!layout.names.empty()) {
    if (options.check_stop) options.check_stop();
    add_to_run_record(out_dir, record, arguments);
  }
  std::error_code ec;
  bool copies = !in_place && fs::is_directory(in_dir / image_sets_folder, ec);
  start_journal(layout, copies);
  if (copies) copy_image_sets(layout, in_dir);
  return run_samples(layout, resize_scale.value_or(1), options);
}

}  // namespace morvane
