#include "rescale/run/run.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "rescale/codec/image_buffers.h"
#include "rescale/codec/opencv_messages.h"
#include "rescale/error.h"
#include "rescale/parallel.h"
#include "rescale/resize_options.h"
#include "rescale/run/dataset.h"
#include "rescale/run/pipeline.h"
#include "rescale/run/record_rules.h"
#include "rescale/run/refusals.h"
#include "rescale/run/sample.h"
#include "rescale/run/shard.h"
#include "rescale/store/layout.h"
#include "rescale/store/run_record.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// What the run says once about the root as a whole.
void note_root(const fs::path& in_dir, bool in_place, std::size_t not_xml,
               const run_options& options) {
  if (!options.note) return;
  if (not_xml > 0) options.note(left_out_note(not_xml));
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
    image_buffers buffers;
    auto stage = [&](std::size_t i) {
      return prepare_sample(layout, layout.names[i], resize_scale, resize, &buffers);
    };
    return commit_in_order(layout, stage, options);
  }
  opencv_threads_off single_threaded_opencv;
  sample_pipeline samples(layout, resize_scale, resize, jobs,
                          options.memory_budget ? options.memory_budget : default_memory_budget());
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, options,
      [&](std::size_t i) { samples.mark_settled(i + 1); });
}

}  // namespace

run_counts resize_dataset(const fs::path& in_dir, const fs::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options) {
  opencv_messages_caught opencv_messages;
  if (std::optional<std::string> problem =
          resize_options_problem(options.resize, resize_scale.has_value())) {
    throw error(error_kind::refused, "rescale", in_dir, *problem);
  }
  refuse_bad_options(in_dir, out_dir, options);
  bool in_place = writes_over_its_input(in_dir, out_dir);
  std::string arguments = run_arguments(resize_scale, options);
  if (!in_place) refuse_foreign_outputs_early(in_dir, out_dir, arguments, options);
  dataset_layout layout = open_layout(in_dir, out_dir, options, in_place);
  std::size_t not_xml = options.xml_only ? keep_annotation_names(layout.names) : 0;
  note_root(in_dir, in_place, not_xml, options);
  if (in_place) refuse_links_between_samples(layout);
  if (options.shard) {
    if (in_place) mark_links_across_shards(layout, *options.shard);
    keep_shard(layout.names, *options.shard);
  }
  enter_in_run_record(layout, arguments, options, in_place);
  std::error_code ec;
  bool copies = !in_place && fs::is_directory(in_dir / image_sets_folder, ec);
  // A staging folder for each worker, so that the workers writing at once
  // write into different directories.
  start_journal(layout, copies,
                std::min<std::size_t>(worker_count(options.jobs), layout.names.size()));
  if (copies) copy_image_sets(layout, in_dir);
  run_counts counts = run_samples(layout, resize_scale.value_or(1), options);
  if (!layout.in_place_token.empty() && counts.failed == 0) {
    add_in_place_line(out_dir, in_place_completed_line(layout.in_place_token));
  }
  return counts;
}

}  // namespace morvane
