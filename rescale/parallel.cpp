#include "rescale/parallel.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "rescale/system.h"

namespace morvane {

namespace {

// What one worker takes of the address space: a thread's stack (8 MiB by
// default on Linux) and the heap its allocator reserves for it (64 MiB with
// glibc on 64-bit systems).
constexpr std::uint64_t address_space_per_worker = std::uint64_t{72} << 20;

// A need past which the memory freed is handed back to the system at once.
constexpr std::uint64_t large_need = std::uint64_t{64} << 20;

}  // namespace

unsigned worker_count(unsigned jobs) { return jobs == 0 ? sys::usable_cpus() : jobs; }

memory_budget::hold::hold(memory_budget& budget, std::uint64_t need)
    : budget_(budget), need_(need) {
  std::unique_lock<std::mutex> lock(budget_.mutex_);
  std::uint64_t ticket = budget_.next_ticket_++;
  budget_.changed_.wait(lock, [&] {
    return budget_.serving_ == ticket &&
           (budget_.holds_ == 0 || need_ <= budget_.bytes_ - std::min(budget_.bytes_,
                                                                    budget_.in_use_));
  });
  ++budget_.serving_;
  ++budget_.holds_;
  budget_.in_use_ += need_;
  lock.unlock();
  budget_.changed_.notify_all();  // the next in line may fit too
}

memory_budget::hold::~hold() {
  // Without this, each worker would go on holding the peak of the largest
  // sample it had, and the budget would bound nothing.
  if (need_ >= large_need) sys::return_freed_memory();
  {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    budget_.in_use_ -= need_;
    --budget_.holds_;
  }
  budget_.changed_.notify_all();
}

void memory_budget::count_kept(std::uint64_t& counted, std::uint64_t now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ = in_use_ - counted + now;
  }
  counted = now;
  changed_.notify_all();
}

std::uint64_t default_memory_budget() {
  constexpr std::uint64_t budget = std::uint64_t{1} << 30;
  std::optional<std::uint64_t> memory = sys::physical_memory();
  return memory ? std::min(budget, *memory / 8) : budget;
}

unsigned workers_that_fit(unsigned jobs) {
  std::optional<std::uint64_t> limit = sys::address_space_limit();
  if (!limit) return jobs;
  std::uint64_t fit = std::max<std::uint64_t>(1, *limit / 2 / address_space_per_worker);
  return static_cast<unsigned>(std::min<std::uint64_t>(jobs, fit));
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
