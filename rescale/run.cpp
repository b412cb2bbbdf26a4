/*
 * Takes a dataset from its options to committed output: the options are checked, the layout is
 * prepared, then samples are staged and committed in listing order. With one worker each sample is
 * staged just before its commit; with more, a sample_pipeline supplies them. Both ways share one
 * commit loop, which runs on the calling thread.
 */
#include "rescale/run.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rescale/parallel.h"
#include "rescale/sample.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The CPUs this process may run on: its affinity mask where the system has
// one (a Slurm task or a container may be given fewer than the machine's).
unsigned usable_cpus() {
#ifdef __linux__
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return std::max(1, CPU_COUNT(&cpus));
  }
#endif
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned worker_count(unsigned jobs) { return jobs == 0 ? usable_cpus() : jobs; }

run_counts commit_in_order(const dataset_layout& layout, const sample_source& stage,
                           const run_options& options,
                           const std::function<void(std::size_t)>& settled) {
  run_counts counts;
  std::size_t num = layout.names.size();
  for (std::size_t i = 0; i < num; ++i) {
    // Outside the try, so an exception thrown to stop the run is not taken for a failed sample.
    if (options.check_stop) options.check_stop();
    std::optional<prepared_sample> sample;
    try {
      sample.emplace(stage(i));
      commit_sample(layout, *sample);
    } catch (const std::exception& failure) {
      if (!options.skip_failed) throw;
      options.skip_failed(layout.names[i], failure);
      ++counts.failed;
      // A skipped sample is settled too, so the callback sees no gap in the indexes.
      if (settled) settled(i);
      continue;
    }
    ++counts.done;
    if (options.print_line) options.print_line(progress_line(i, num, *sample));
    if (settled) settled(i);
  }
  return counts;
}

run_counts resize_dataset(const fs::path& in_dir, const fs::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options) {
  if (std::optional<std::string> problem =
          resize_options_problem(options.resize, resize_scale.has_value())) {
    throw std::invalid_argument(*problem);
  }
  const resize_options& resize = options.resize;
  double factor = resize_scale.value_or(1);  // unused with max_side
  dataset_layout layout = prepare_layout(in_dir, out_dir, options);
  layout.max_pixels = options.max_pixels;
  // Three samples with eight jobs asked for get three workers; an empty listing gives 0 and takes
  // the serial path, whose loop then does nothing.
  unsigned jobs = std::min<std::size_t>(worker_count(options.jobs), layout.names.size());
  if (jobs <= 1) {
    auto stage = [&](std::size_t i) {
      return prepare_sample(layout, layout.names[i], factor, resize);
    };
    return commit_in_order(layout, stage, options);
  }
  // Declared before the pipeline, so it is destroyed after it.
  opencv_threads_off single_threaded_opencv;
  sample_pipeline samples(layout, factor, resize, jobs);
  // The loop reports an index, while mark_settled is passed a count: index 0 becomes 1.
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, options,
      [&](std::size_t i) { samples.mark_settled(i + 1); });
}

}  // namespace morvane
