#pragma once

// A run's samples worked out ahead by several workers, for the committer
// that takes them in listing order.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "rescale/codec/image_buffers.h"
#include "rescale/parallel.h"
#include "rescale/resize_options.h"
#include "rescale/run/dataset.h"
#include "rescale/run/sample.h"

namespace morvane {

// A sample as a worker hands it over: staged, or only rescaled where the
// committer was waiting for it.
using pipeline_sample = std::variant<rescaled_sample, prepared_sample>;

// The budget that a pipeline's workers share, made before they start.
struct shared_memory_budget {
  memory_budget budget;
};

// What each of `jobs` workers that share a budget of `memory_bytes` keeps
// of each of its image buffers between samples: most_kept_bytes, or less,
// so that what they all keep takes at most half the budget and leaves the
// other half to the samples in flight.
std::size_t most_kept_per_buffer(unsigned jobs, std::uint64_t memory_bytes);

// Each worker's image buffers, made before the workers start.
struct worker_image_buffers {
  std::vector<image_buffers> of_worker;
};

// The samples of `layout`, read, rescaled and staged ahead of time, up to
// 16 per worker, for a committer that takes them in listing order (and
// stages those it was waiting for). A worker takes a sample only once the
// memory it is estimated to need (its files, the annotation's tree, the
// decoded and rescaled pixels) fits in `memory_bytes` beside the samples
// in flight and what the workers keep; one sample alone always goes.
// Samples not taken are dropped, which removes the temporary files of
// those staged. Each worker reads, decodes, resamples and encodes its
// images in buffers of its own, which it keeps between samples up to half
// the budget for all workers, counted in it.
class sample_pipeline : shared_memory_budget,
                        worker_image_buffers,
                        ordered_pipeline<pipeline_sample> {
 public:
  sample_pipeline(const dataset_layout& layout, double resize_scale,
                  const resize_options& resize, unsigned jobs, std::uint64_t memory_bytes);

  // Sample `index`, staged; rethrows its failure.
  prepared_sample take(std::size_t index);

  using ordered_pipeline<pipeline_sample>::mark_settled;

 private:
  const dataset_layout& layout_;
};

}  // namespace morvane
