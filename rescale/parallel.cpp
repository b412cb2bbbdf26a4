#include "rescale/parallel.h"


#include <opencv2/core/utility.hpp>

namespace morvane {

namespace fs = std::filesystem;

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs)
    : ordered_pipeline<prepared_sample>(
          layout.names.size(),
          [&layout, resize_scale, resize](std::size_t i) {
            return prepare_sample(layout, layout.names[i], resize_scale, resize);
          },
          jobs) {}

opencv_threads_off::opencv_threads_off() : saved_(cv::getNumThreads()) {
  cv::setNumThreads(0);
}

opencv_threads_off::~opencv_threads_off() { cv::setNumThreads(saved_); }

}  // namespace morvane
