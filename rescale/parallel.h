#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rescale/sample.h"

namespace morvane {

// The samples of `layout`, read, rescaled and staged ahead of time by
// worker threads, up to 16 per worker, for a committer that takes
// them in listing order. Two samples that share a base name are never in
// flight together: the later one waits until the earlier one is settled.
class sample_pipeline {
 public:
  sample_pipeline(const dataset_layout& layout, double resize_scale, unsigned jobs);
  // Stops the workers; samples staged but not taken are dropped, which
  // removes their temporary files.
  ~sample_pipeline();
  sample_pipeline(const sample_pipeline&) = delete;
  sample_pipeline& operator=(const sample_pipeline&) = delete;

  // The sample at `index`, once staged; rethrows its failure.
  prepared_sample take(std::size_t index);

  // Tells the workers that the first `count` samples are committed or
  // skipped, which lets them claim further ones.
  void mark_settled(std::size_t count);

 private:
  struct staged_result {
    std::optional<prepared_sample> sample;
    std::exception_ptr failure;
    bool ready = false;
  };

  bool may_claim_next() const;
  bool all_claimed() const;
  void work();

  const dataset_layout& layout_;
  const double resize_scale_;
  const std::size_t window_;
  const std::vector<std::size_t> predecessors_;

  // Each side is woken only when it can go on: the committer when the
  // sample it waits for is staged, one waiting worker when a sample may be
  // claimed. Waking every thread at every change costs more CPU time than
  // the committer's own work.
  std::mutex mutex_;
  std::condition_variable sample_staged_;
  std::condition_variable claim_open_;
  std::vector<staged_result> slots_;  // sample i in slot i % window_
  std::size_t next_ = 0;              // the next sample to claim
  std::size_t settled_ = 0;           // samples committed or skipped so far
  std::optional<std::size_t> awaited_;  // the sample the committer waits for
  unsigned idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// OpenCV's own worker threads off for its lifetime: the run's workers
// already use every CPU.
class opencv_threads_off {
 public:
  opencv_threads_off();
  ~opencv_threads_off();
  opencv_threads_off(const opencv_threads_off&) = delete;
  opencv_threads_off& operator=(const opencv_threads_off&) = delete;

 private:
  int saved_;
};

}  // namespace morvane
