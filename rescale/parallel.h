#pragma once

#include <filesystem>

#include "rescale/run.h"

namespace morvane {

// resize_dataset with `jobs` worker threads (0: one per core). Workers read,
// rescale and stage samples ahead of time, a few per worker at most; the
// calling thread commits them in listing order and prints their lines. The
// output, the progress lines and what a failure leaves on disk are the same
// as resize_dataset's: at a failing sample the run stops, every sample
// before it is complete, and nothing of it or of any later one is written.
// Two samples that share a base name are never in flight together. OpenCV's
// own threads are turned off for the duration. `skip_failed` as for
// resize_dataset.
run_counts resize_dataset_in_parallel(const std::filesystem::path& in_dir,
                                      const std::filesystem::path& out_dir,
                                      double resize_scale, unsigned jobs,
                                      const line_sink& print_line,
                                      const failure_sink& skip_failed = nullptr);

}  // namespace morvane
