#pragma once

// Workers that work items out ahead of one consumer, which takes them in
// order: for a run's samples and for a check's alike.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rescale/error.h"

namespace morvane {

// The results of `work(i)` for i in [0, count), worked out ahead of time
// on `jobs` threads, at most `ahead_per_worker` per job, for one consumer
// that takes them in order: jobs - 1 workers, and the consumer's own
// thread, which works out the next item itself rather than wait for the
// one it takes, so that `jobs` threads keep as many CPUs busy and no more.
// Where a `finish` step is given, whoever works out an item also runs it
// on the result, unless the consumer is already waiting for that item:
// then the consumer, which has nothing else to do, gets the result
// unfinished.
template <typename result>
class ordered_pipeline {
 public:
  using task = std::function<result(std::size_t)>;
  // The same, told which job (0 to jobs - 1; the consumer's is the last)
  // runs it, for work that keeps state of its own for each.
  using worker_task = std::function<result(std::size_t index, unsigned worker)>;
  using finish_step = std::function<void(result&)>;

  // Starts jobs - 1 workers, or as many as the system lets it start and an
  // address-space limit leaves room for (workers_that_fit); where none
  // starts, the consumer works out every item itself.
  ordered_pipeline(std::size_t count, task work, unsigned jobs,
                   std::size_t ahead_per_worker = 4, finish_step finish = nullptr);
  ordered_pipeline(std::size_t count, worker_task work, unsigned jobs,
                   std::size_t ahead_per_worker = 4, finish_step finish = nullptr);
  // Stops the workers; results worked out but not taken are dropped.
  ~ordered_pipeline();
  ordered_pipeline(const ordered_pipeline&) = delete;
  ordered_pipeline& operator=(const ordered_pipeline&) = delete;

  // The result of item `index`, once there; rethrows its failure. With a
  // finish step, the result may come unfinished (see above): finishing it
  // is then the caller's.
  result take(std::size_t index);

  // Tells the workers that the first `count` items are dealt with, which
  // lets them claim further ones.
  void mark_settled(std::size_t count);

 private:
  struct slot {
    std::optional<result> value;
    std::exception_ptr failure;
    bool ready = false;
  };

  bool may_claim_next() const;
  bool all_claimed() const { return next_ == count_; }
  bool awaited(std::size_t index);
  // Works out item `index` on job `worker` into its slot, finished.
  void work_out(std::size_t index, unsigned worker);
  void work(unsigned worker);

  const std::size_t count_;
  const worker_task task_;
  const finish_step finish_;
  const std::size_t window_;
  const unsigned consumer_job_;  // the consumer's own job number

  // Each side is woken only when it can go on: the consumer when the item
  // it waits for is there, one waiting worker when an item may be claimed.
  // Waking every thread at every change costs more CPU time than the
  // consumer's own work.
  std::mutex mutex_;
  std::condition_variable item_ready_;
  std::condition_variable claim_open_;
  std::vector<slot> slots_;     // item i in slot i % window_
  std::size_t next_ = 0;        // the next item to claim
  std::size_t settled_ = 0;     // items dealt with so far
  std::optional<std::size_t> awaited_;  // the item the consumer waits for
  unsigned idle_workers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The number of workers `jobs` stands for: itself, or for 0 the number of
// CPUs this process may run on.
unsigned worker_count(unsigned jobs);

// `jobs`, or fewer where the address space is limited: as many workers as
// half the limit holds, each taking a thread's stack and its allocator's
// heap; at least one. Past that, the workers that started would leave no
// memory for their work.
unsigned workers_that_fit(unsigned jobs);

// A budget of bytes that work in flight on several threads shares, beside
// what the threads keep between pieces: each piece of work holds what it
// needs while it runs, and waits, in the order the pieces asked, while
// that would pass the budget. A piece alone is always let in, whatever it
// needs and whatever is kept, so that nothing waits for ever.
class memory_budget {
 public:
  explicit memory_budget(std::uint64_t bytes) : bytes_(bytes) {}
  memory_budget(const memory_budget&) = delete;
  memory_budget& operator=(const memory_budget&) = delete;

  // Counts `now` bytes in place of `counted` as what one thread keeps from
  // one piece to the next, and sets `counted` to `now`.
  void count_kept(std::uint64_t& counted, std::uint64_t now);

  // `need` bytes of the budget, held for the value's lifetime.
  class hold {
   public:
    hold(memory_budget& budget, std::uint64_t need);
    ~hold();
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

   private:
    memory_budget& budget_;
    std::uint64_t need_;
  };

 private:
  const std::uint64_t bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;  // held and kept
  std::uint64_t holds_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The memory a run's samples in flight may take by default: 1 GiB, or an
// eighth of the machine's memory where that is less.
std::uint64_t default_memory_budget();

// OpenCV's own worker threads off while any value of this type lives, in
// any thread: the run's workers already use every CPU. The count the
// process had is saved by the first and put back by the last, so runs on
// two threads never restore each other's saved counts.
class opencv_threads_off {
 public:
  opencv_threads_off();
  ~opencv_threads_off();
  opencv_threads_off(const opencv_threads_off&) = delete;
  opencv_threads_off& operator=(const opencv_threads_off&) = delete;
};

// Hands `work(i)` to `consume(i, result)` for each i in [0, count), in
// order: on the calling thread alone for one job, otherwise worked out
// ahead by `jobs` workers. A failure of `work` is thrown from here when its
// turn comes, as is any exception from `consume`, which ends the loop.
template <typename result>
void for_each_in_order(std::size_t count, unsigned jobs,
                       const std::function<result(std::size_t)>& work,
                       const std::function<void(std::size_t, result&&)>& consume) {
  if (jobs <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) consume(i, work(i));
    return;
  }
  opencv_threads_off single_threaded_opencv;
  ordered_pipeline<result> items(count, work, jobs);
  for (std::size_t i = 0; i < count; ++i) {
    consume(i, items.take(i));
    items.mark_settled(i + 1);
  }
}

// The least i in [0, count) for which `test(i)` holds, or `count` where
// none does: on the calling thread alone for one job, otherwise split into
// `jobs` runs of consecutive items, each on a thread of its own, which
// stops at its first hit (where threads cannot be started, the calling
// thread does the rest). A `test` that throws ends the search: its
// exception is thrown from here.
template <typename predicate>
std::size_t first_in_order(std::size_t count, unsigned jobs, const predicate& test) {
  auto search = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (test(i)) return i;
    }
    return count;
  };
  std::size_t parts = std::min<std::size_t>(std::max(1u, jobs), count);
  if (parts <= 1) return search(0, count);
  std::vector<std::size_t> found(parts, count);
  std::vector<std::exception_ptr> failures(parts);
  std::vector<std::thread> threads;
  auto part = [&](std::size_t k) {
    try {
      found[k] = search(count * k / parts, count * (k + 1) / parts);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::size_t k = 1;
  for (; k < parts; ++k) {
    try {
      threads.emplace_back(part, k);
    } catch (const std::system_error&) {
      break;
    }
  }
  // What no thread took, this one searches, with its own part.
  try {
    found[0] = search(0, count / parts);
    if (k < parts) found[k] = search(count * k / parts, count);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return *std::min_element(found.begin(), found.end());
}

template <typename result>
ordered_pipeline<result>::ordered_pipeline(std::size_t count, task work, unsigned jobs,
                                           std::size_t ahead_per_worker, finish_step finish)
    : ordered_pipeline(
          count, worker_task([work = std::move(work)](std::size_t index, unsigned) {
            return work(index);
          }),
          jobs, ahead_per_worker, std::move(finish)) {}

template <typename result>
ordered_pipeline<result>::ordered_pipeline(std::size_t count, worker_task work, unsigned jobs,
                                           std::size_t ahead_per_worker, finish_step finish)
    : count_(count),
      task_(std::move(work)),
      finish_(std::move(finish)),
      window_(std::size_t{std::max(1u, jobs)} * ahead_per_worker),
      consumer_job_(std::max(1u, jobs) - 1),
      slots_(window_) {
  unsigned workers = workers_that_fit(std::max(1u, jobs)) - 1;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this, i] { this->work(i); });
    } catch (const std::system_error&) {
      // Out of threads, or of memory for their stacks: go on with those
      // that started.
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

template <typename result>
ordered_pipeline<result>::~ordered_pipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  claim_open_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

template <typename result>
result ordered_pipeline<result>::take(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  slot& at = slots_[index % window_];
  while (!at.ready) {
    if (!may_claim_next()) {
      awaited_ = index;
      item_ready_.wait(lock, [&] { return at.ready; });
      awaited_.reset();
      break;
    }
    std::size_t claimed = next_++;
    if (idle_workers_ > 0 && all_claimed()) claim_open_.notify_all();
    lock.unlock();
    if (claimed == index) return task_(index, consumer_job_);  // unfinished
    work_out(claimed, consumer_job_);
    lock.lock();
  }
  slot taken = std::move(at);
  at = slot();
  lock.unlock();
  if (taken.failure) std::rethrow_exception(taken.failure);
  return std::move(*taken.value);
}

template <typename result>
void ordered_pipeline<result>::mark_settled(std::size_t count) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = count;
    wake = idle_workers_ > 0 && may_claim_next();
  }
  if (wake) claim_open_.notify_one();
}

template <typename result>
bool ordered_pipeline<result>::may_claim_next() const {
  return next_ < count_ && next_ < settled_ + window_;
}

template <typename result>
bool ordered_pipeline<result>::awaited(std::size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return awaited_ == index;
}

template <typename result>
void ordered_pipeline<result>::work(unsigned worker) {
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
    work_out(index, worker);
  }
}

template <typename result>
void ordered_pipeline<result>::work_out(std::size_t index, unsigned worker) {
  slot done;
  try {
    done.value.emplace(task_(index, worker));
    if (finish_ && !awaited(index)) finish_(*done.value);
  } catch (...) {
    done.failure = std::current_exception();
  }
  done.ready = true;
  bool awaited;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[index % window_] = std::move(done);
    awaited = awaited_ == index;
  }
  if (awaited) item_ready_.notify_one();
}

}  // namespace morvane
