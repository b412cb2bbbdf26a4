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

// A staged sample holds no pixels, only its two temporary files, so the
// window can be wide enough that a worker that is slow or descheduled, or
// a committer that is, does not leave the others idle.
constexpr std::size_t samples_ahead_per_worker = 16;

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

}  // namespace

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 unsigned jobs)
    : layout_(layout),
      resize_scale_(resize_scale),
      window_(jobs * samples_ahead_per_worker),
      predecessors_(same_base_predecessors(layout.names)),
      slots_(window_) {
  for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
}

sample_pipeline::~sample_pipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  claim_open_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

prepared_sample sample_pipeline::take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  staged_result& slot = slots_[index % window_];
  awaited_ = index;
  sample_staged_.wait(lock, [&] { return slot.ready; });
  awaited_.reset();
  staged_result result = std::move(slot);
  slot = staged_result();
  lock.unlock();
  if (result.failure) std::rethrow_exception(result.failure);
  return std::move(*result.sample);
}

void sample_pipeline::mark_settled(std::size_t count) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = count;
    wake = idle_workers_ > 0 && may_claim_next();
  }
  if (wake) claim_open_.notify_one();
}

bool sample_pipeline::may_claim_next() const {
  return next_ < layout_.names.size() && next_ < settled_ + window_ &&
         settled_ >= predecessors_[next_];
}

bool sample_pipeline::all_claimed() const { return next_ == layout_.names.size(); }

void sample_pipeline::work() {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!(stopping_ || all_claimed() || may_claim_next())) {
        ++idle_workers_;
        claim_open_.wait(lock, [&] { return stopping_ || all_claimed() || may_claim_next(); });
        --idle_workers_;
      }
      if (stopping_ || all_claimed()) return;
      index = next_++;
      // Passes the wake-up on: to the next claim, or to every idle worker
      // to end once nothing is left to claim.
      if (idle_workers_ > 0 && all_claimed()) {
        claim_open_.notify_all();
      } else if (idle_workers_ > 0 && may_claim_next()) {
        claim_open_.notify_one();
      }
    }
    staged_result result;
    try {
      result.sample.emplace(prepare_sample(layout_, layout_.names[index], resize_scale_));
    } catch (...) {
      result.failure = std::current_exception();
    }
    result.ready = true;
    bool awaited;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[index % window_] = std::move(result);
      awaited = awaited_ == index;
    }
    if (awaited) sample_staged_.notify_one();
  }
}

opencv_threads_off::opencv_threads_off() : saved_(cv::getNumThreads()) {
  cv::setNumThreads(0);
}

opencv_threads_off::~opencv_threads_off() { cv::setNumThreads(saved_); }

}  // namespace morvane
