#include "rescale/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "rescale/error.h"

namespace morvane {

namespace {

constexpr std::size_t samples_ahead_per_worker = 4;

}  // namespace

sample_pipeline::sample_pipeline(const dataset_layout& layout, double resize_scale,
                                 unsigned jobs)
    : layout_(layout),
      resize_scale_(resize_scale),
      window_(jobs * samples_ahead_per_worker),
      slots_(window_) {
  workers_.reserve(jobs);
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& failure) {
      // Out of threads or memory for their stacks: go on with those that
      // started.
      if (workers_.empty()) throw file_error("start worker threads", {}, failure.code());
      break;
    }
  }
}

sample_pipeline::~sample_pipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

prepared_sample sample_pipeline::take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  staged_result& slot = slots_[index % window_];
  changed_.wait(lock, [&] { return slot.ready; });
  staged_result result = std::move(slot);
  slot = staged_result();
  lock.unlock();
  if (result.failure) std::rethrow_exception(result.failure);
  return std::move(*result.sample);
}

void sample_pipeline::mark_settled(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = count;
  }
  changed_.notify_all();
}

bool sample_pipeline::may_claim_next() const {
  return next_ < layout_.names.size() && next_ < settled_ + window_;
}

void sample_pipeline::work() {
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

opencv_threads_off::opencv_threads_off() : saved_(cv::getNumThreads()) {
  cv::setNumThreads(0);
}

opencv_threads_off::~opencv_threads_off() { cv::setNumThreads(saved_); }

}  // namespace morvane
