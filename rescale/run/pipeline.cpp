#include "rescale/run/pipeline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace morvane {

namespace {

// A sample handed over holds no pixels, only its two temporary files or
// its encoded outputs, so the window can be wide enough that a worker that
// is slow or descheduled, or a committer that is, does not leave the others
// idle.
constexpr std::size_t samples_ahead_per_worker = 16;

}  // namespace

std::size_t most_kept_per_buffer(unsigned jobs, std::uint64_t memory_bytes) {
  std::uint64_t share = memory_bytes / 2 / std::max(1u, jobs) / image_buffers::count;
  return static_cast<std::size_t>(std::min<std::uint64_t>(most_kept_bytes, share));
}

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs,
                                 std::uint64_t memory_bytes)
    : shared_memory_budget{memory_budget(memory_bytes)},
      worker_image_buffers{
          std::vector<image_buffers>(jobs, image_buffers(most_kept_per_buffer(jobs, memory_bytes)))},
      ordered_pipeline<pipeline_sample>(
          layout.names.size(),
          [this, &layout, resize_scale, resize](std::size_t i, unsigned worker) {
            return pipeline_sample(rescale_sample(layout, layout.names[i], resize_scale, resize,
                                                  &budget, &of_worker[worker]));
          },
          jobs, samples_ahead_per_worker,
          [&layout](pipeline_sample& sample) {
            sample = stage_sample(layout, std::get<rescaled_sample>(std::move(sample)));
          }),
      layout_(layout) {}

prepared_sample sample_pipeline::take(std::size_t index) {
  pipeline_sample sample = ordered_pipeline<pipeline_sample>::take(index);
  if (auto* rescaled = std::get_if<rescaled_sample>(&sample)) {
    return stage_sample(layout_, std::move(*rescaled));
  }
  return std::get<prepared_sample>(std::move(sample));
}

}  // namespace morvane
