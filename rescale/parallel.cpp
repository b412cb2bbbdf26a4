#include "rescale/parallel.h"


#include <opencv2/core/utility.hpp>

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A staged sample holds no pixels, only its two temporary files, so the
// window can be wide enough that a worker that is slow or descheduled, or
// a committer that is, does not leave the others idle.
constexpr std::size_t samples_ahead_per_worker = 16;

}  // namespace

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs)
    : ordered_pipeline<prepared_sample>(
          layout.names.size(),
          [&layout, resize_scale, resize](std::size_t i) {
            return prepare_sample(layout, layout.names[i], resize_scale, resize);
          },
          jobs, samples_ahead_per_worker) {}

opencv_threads_off::opencv_threads_off() : saved_(cv::getNumThreads()) {
  cv::setNumThreads(0);
}

opencv_threads_off::~opencv_threads_off() { cv::setNumThreads(saved_); }

}  // namespace morvane
