#include "rescale/parallel.h"

#include <unordered_map>

#include <opencv2/core/utility.hpp>

namespace morvane {

namespace fs = std::filesystem;

// Two samples with the same base name write the same files, and in place
// the later one reads what the earlier one wrote, so it must wait for that
// one's commit.
std::vector<std::size_t> same_base_predecessors(const std::vector<fs::path>& names) {
  std::vector<std::size_t> predecessors(names.size(), 0);
  std::unordered_map<fs::path::string_type, std::size_t> last_seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto [it, fresh] = last_seen.try_emplace(base_name(names[i]).native(), i + 1);
    if (!fresh) {
      predecessors[i] = it->second;
      it->second = i + 1;
    }
  }
  return predecessors;
}

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 const resize_options& resize, unsigned jobs)
    : ordered_pipeline<prepared_sample>(
          layout.names.size(),
          [&layout, resize_scale, resize](std::size_t i) {
            return prepare_sample(layout, layout.names[i], resize_scale, resize);
          },
          jobs, same_base_predecessors(layout.names)) {}

opencv_threads_off::opencv_threads_off() : saved_(cv::getNumThreads()) {
  cv::setNumThreads(0);
}

opencv_threads_off::~opencv_threads_off() { cv::setNumThreads(saved_); }

}  // namespace morvane
