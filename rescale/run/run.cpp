#include "rescale/run/run.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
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
void note_root(const dataset_layout& layout, const fs::path& in_dir, bool in_place,
               const std::optional<std::string>& left_out, const run_options& options) {
  if (!options.note) return;
  const dataset_format& format = *layout.format;
  if (left_out) options.note(*left_out);
  for (const std::string& note : format.root_notes(layout)) options.note(note);
  if (in_place) return;
  std::vector<fs::path> left = folders_left_alone(format, in_dir);
  if (left.empty()) return;
  std::string text = "left as they are:";
  for (const fs::path& folder : left) text += " " + display(folder) + "/";
  options.note(text);
}

// The factor is unused where the options give each sample its own.
run_counts run_samples(const dataset_layout& layout, double resize_scale,
                       const run_options& options, std::vector<sample_outcome>* outcomes) {
  const resize_options& resize = options.resize;
  unsigned jobs = std::min<std::size_t>(worker_count(options.jobs), layout.names.size());
  if (jobs <= 1) {
    image_buffers buffers;
    auto stage = [&](std::size_t i) {
      return prepare_sample(layout, layout.names[i], resize_scale, resize, &buffers);
    };
    return commit_in_order(layout, stage, options, nullptr, outcomes);
  }
  opencv_threads_off single_threaded_opencv;
  sample_pipeline samples(layout, resize_scale, resize, jobs,
                          options.memory_budget ? options.memory_budget : default_memory_budget());
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, options,
      [&](std::size_t i) { samples.mark_settled(i + 1); }, outcomes);
}

// Plans every sample of the listing from its image's header, on the run's
// workers (dataset_layout::planned). A sample that cannot be planned fails
// the run, or, where failures are skipped, is planned as failed (its run
// fails it again and says why).
void plan_samples(dataset_layout& layout, double resize_scale, const run_options& options) {
  std::size_t count = layout.names.size();
  layout.planned.assign(count, {});
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  auto work = [&](const stop_check& check_stop) {
    for (std::size_t i = next++; i < count; i = next++) {
      if (check_stop) check_stop();
      try {
        layout.planned[i] = plan_sample(layout, layout.names[i], resize_scale, options.resize);
      } catch (...) {
        failures[i] = std::current_exception();
        layout.planned[i].name = layout.names[i];
      }
    }
  };
  unsigned threads = std::min<std::size_t>(worker_count(options.jobs), count);
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work, nullptr);
  // A stop on the calling thread ends the others' work too.
  try {
    work(options.check_stop);
  } catch (...) {
    next = count;
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  for (std::thread& worker : workers) worker.join();
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i] && !options.skip_failed) std::rethrow_exception(failures[i]);
  }
}

}  // namespace

run_counts resize_dataset(const fs::path& in_dir, const fs::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options) {
  opencv_messages_caught opencv_messages;
  if (std::optional<std::string> problem =
          resize_options_problem(options.resize, resize_scale.has_value())) {
    throw error(error_kind::refused, "rescale", in_dir, *problem);
  }
  const dataset_format& format = options.format ? *options.format : format_of_root(in_dir);
  if (std::optional<std::string> refused = format.option_not_taken(options)) {
    throw error(error_kind::refused, "rescale", in_dir, *refused);
  }
  if (std::optional<std::string> note = layout_note(format, in_dir); note && options.note) {
    options.note(*note);
  }
  refuse_bad_options(format, in_dir, out_dir, options);
  bool in_place = writes_over_its_input(in_dir, out_dir);
  if (std::optional<std::string> refused = format.in_place_not_taken(options);
      refused && in_place) {
    throw error(error_kind::refused, "rescale in place", in_dir, *refused);
  }
  std::string arguments = run_arguments(resize_scale, options);
  // The layout decides what the samples are; a VOC run's line names none.
  if (&format != &voc_format()) arguments += std::string(" format=") + format.name();
  if (!in_place) refuse_foreign_outputs_early(format, in_dir, out_dir, arguments, options);
  dataset_layout layout = open_layout(format, in_dir, out_dir, options, in_place);
  std::optional<std::string> left_out = format.leave_out_entries(layout.names, options.xml_only);
  note_root(layout, in_dir, in_place, left_out, options);
  // A file the samples share is checked against every sample's geometry
  // before any sample is written.
  std::size_t shared_objects_removed = 0;
  bool plans = format.plans_samples();
  if (plans && !in_place) {
    plan_samples(layout, resize_scale.value_or(1), options);
    shared_objects_removed = check_shared_files(layout);
  }
  name_list listed;  // in place, the whole listing, before a resume narrows it
  if (plans && in_place) listed = layout.names;
  if (in_place) refuse_links_between_samples(layout);
  if (options.shard) {
    if (in_place) mark_links_across_shards(layout, *options.shard);
    keep_shard(layout.names, *options.shard);
  }
  enter_in_run_record(layout, arguments, options, in_place);
  // In place, the plan is kept for a resume, which finds the images it
  // took replaced; as are the shared files' inputs.
  if (plans && in_place && !layout.in_place_token.empty()) {
    drop_kept_temporaries(layout);
    if (load_plan(layout, listed)) {
      keep_shared_inputs(layout);
      shared_objects_removed = check_shared_files(layout);
    } else {
      // Nothing is kept of a run whose check fails: the next one starts over.
      std::swap(layout.names, listed);
      plan_samples(layout, resize_scale.value_or(1), options);
      std::swap(layout.names, listed);
      shared_objects_removed = check_shared_files(layout);
      keep_shared_inputs(layout);
      save_plan(layout);
    }
  }
  bool copies = !in_place && has_copied_folders(format, in_dir);
  // A staging folder for each worker, so that the workers writing at once
  // write into different directories.
  bool shares = !format.shared_files(layout).empty();
  start_journal(layout, copies || (shares && plans && !layout.planned.empty()),
                std::min<std::size_t>(worker_count(options.jobs), layout.names.size()));
  if (copies) copy_folders(layout, in_dir);
  std::vector<sample_outcome> outcomes;
  run_counts counts =
      run_samples(layout, resize_scale.value_or(1), options, shares ? &outcomes : nullptr);
  if (shares) {
    if (commit_shared_files(layout, outcomes, arguments, options)) {
      counts.objects_removed += shared_objects_removed;
    } else if (options.note) {
      options.note("the files the samples share are left to the shard that finds every "
                   "sample done");
    }
  }
  if (!layout.in_place_token.empty() && counts.failed == 0) {
    add_in_place_line(out_dir, in_place_completed_line(layout.in_place_token));
    if (plans) drop_in_place_files(layout);
  }
  return counts;
}

}  // namespace morvane
