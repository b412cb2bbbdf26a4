#include "rescale/parallel.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include <opencv2/core/utility.hpp>

#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A sample handed over holds no pixels, only its two temporary files or
// its encoded outputs, so the window can be wide enough that a worker that
// is slow or descheduled, or a committer that is, does not leave the others
// idle.
constexpr std::size_t samples_ahead_per_worker = 16;

// What one worker takes of the address space: a thread's stack (8 MiB by
// default on Linux) and the heap its allocator reserves for it (64 MiB with
// glibc on 64-bit systems).
constexpr std::uint64_t address_space_per_worker = std::uint64_t{72} << 20;

}  // namespace

unsigned workers_that_fit(unsigned jobs) {
  std::optional<std::uint64_t> limit = sys::address_space_limit();
  if (!limit) return jobs;
  std::uint64_t fit = std::max<std::uint64_t>(1, *limit / 2 / address_space_per_worker);
  return static_cast<unsigned>(std::min<std::uint64_t>(jobs, fit));
}

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs)
    : ordered_pipeline<pipeline_sample>(
          layout.names.size(),
          [&layout, resize_scale, resize](std::size_t i) {
            return pipeline_sample(rescale_sample(layout, layout.names[i], resize_scale, resize));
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

namespace {

std::mutex opencv_threads_mutex;
unsigned opencv_threads_holders = 0;
int opencv_threads_saved = 0;

}  // namespace

opencv_threads_off::opencv_threads_off() {
  std::lock_guard<std::mutex> lock(opencv_threads_mutex);
  if (opencv_threads_holders++ == 0) {
    opencv_threads_saved = cv::getNumThreads();
    cv::setNumThreads(0);
  }
}

opencv_threads_off::~opencv_threads_off() {
  std::lock_guard<std::mutex> lock(opencv_threads_mutex);
  if (--opencv_threads_holders == 0) cv::setNumThreads(opencv_threads_saved);
}

}  // namespace morvane
