#include "rescale/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t samples_ahead_per_worker = 4;

// For each sample, one past the index of the last earlier sample with the
// same base name (0 if none): it writes the same files, and in place it
// reads what that one wrote, so it must wait for that one's commit.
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

struct staged_result {
  std::optional<prepared_sample> sample;
  std::exception_ptr failure;
  bool ready = false;
};

class pipeline {
 public:
  pipeline(const dataset_layout& layout, double resize_scale, unsigned jobs)
      : layout_(layout),
        resize_scale_(resize_scale),
        window_(jobs * samples_ahead_per_worker),
        predecessors_(same_base_predecessors(layout.names)),
        slots_(window_) {
    for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
  }

  // Stops the workers; samples staged but not committed are dropped, which
  // removes their temporary files.
  ~pipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // The sample at `index`, once staged; rethrows its failure.
  prepared_sample take(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    staged_result& slot = slots_[index % window_];
    changed_.wait(lock, [&] { return slot.ready; });
    staged_result result = std::move(slot);
    slot = staged_result();
    lock.unlock();
    if (result.failure) std::rethrow_exception(result.failure);
    return std::move(*result.sample);
  }

  void mark_committed(std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      committed_ = count;
    }
    changed_.notify_all();
  }

 private:
  bool may_claim_next() const {
    return next_ < layout_.names.size() && next_ < committed_ + window_ &&
           committed_ >= predecessors_[next_];
  }

  void work() {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || next_ == layout_.names.size() || may_claim_next();
        });
        if (stopping_ || next_ == layout_.names.size()) return;
        index = next_++;
      }
      staged_result result;
      try {
        result.sample.emplace(prepare_sample(layout_, layout_.names[index], resize_scale_));
      } catch (...) {
        result.failure = std::current_exception();
      }
      result.ready = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[index % window_] = std::move(result);
      }
      changed_.notify_all();
    }
  }

  const dataset_layout& layout_;
  const double resize_scale_;
  const std::size_t window_;
  const std::vector<std::size_t> predecessors_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<staged_result> slots_;  // sample i in slot i % window_
  std::size_t next_ = 0;              // the next sample to claim
  std::size_t committed_ = 0;         // samples committed so far
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class opencv_threads_off {
 public:
  opencv_threads_off() : saved_(cv::getNumThreads()) { cv::setNumThreads(0); }
  ~opencv_threads_off() { cv::setNumThreads(saved_); }

 private:
  int saved_;
};

}  // namespace

run_counts resize_dataset_in_parallel(const fs::path& in_dir, const fs::path& out_dir,
                                      double resize_scale, unsigned jobs,
                                      const line_sink& print_line,
                                      const failure_sink& skip_failed) {
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  if (jobs == 1) return resize_dataset(in_dir, out_dir, resize_scale, print_line, skip_failed);

  dataset_layout layout = prepare_layout(in_dir, out_dir);
  std::size_t num = layout.names.size();
  if (num == 0) return {};
  opencv_threads_off single_threaded_opencv;
  pipeline samples(layout, resize_scale, jobs);
  return commit_in_order(
      layout, [&](std::size_t i) { return samples.take(i); }, print_line, skip_failed,
      [&](std::size_t i) { samples.mark_committed(i + 1); });
}

}  // namespace morvane
