#include "rescale/parallel.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvane {
namespace {

struct item {
  std::size_t index = 0;
  int finished = 0;  // how many times the finish step ran on it
};

void finish(item& it) {
  if (it.index == 37) throw std::runtime_error("finish 37");
  ++it.finished;
}

// Every item reaches the consumer in order and finished exactly once, by
// its worker or, handed over unfinished, by the consumer; a failing finish
// step surfaces at its own item whoever ran it. A slow task keeps the
// consumer waiting (items mostly handed over), a slow consumer keeps the
// workers ahead (items mostly finished by them).
TEST(OrderedPipeline, FinishesEachItemOnceWhoeverFinishesIt) {
  struct {
    unsigned jobs;
    std::chrono::microseconds task_time, consumer_time;
  } cases[] = {
      {1, std::chrono::microseconds(300), std::chrono::microseconds(0)},
      {3, std::chrono::microseconds(0), std::chrono::microseconds(300)},
      {4, std::chrono::microseconds(100), std::chrono::microseconds(30)},
  };
  for (const auto& c : cases) {
    std::size_t count = 60;
    ordered_pipeline<item> items(
        count,
        [&](std::size_t i) {
          std::this_thread::sleep_for(c.task_time);
          return item{i, 0};
        },
        c.jobs, 4, finish);
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_for(c.consumer_time);
      std::string failure;
      try {
        item it = items.take(i);
        if (it.finished == 0) finish(it);
        EXPECT_EQ(it.index, i) << c.jobs;
        EXPECT_EQ(it.finished, 1) << c.jobs << ", item " << i;
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, i == 37 ? "finish 37" : "") << c.jobs << ", item " << i;
      items.mark_settled(i + 1);
    }
  }
}

// Each job number stands for one thread, the consumer's the last, so that
// state kept per job is never shared: the consumer works out items itself
// rather than wait, and the items still come in order.
TEST(OrderedPipeline, TheConsumerIsTheLastJobAndWorksOutItemsItself) {
  for (unsigned jobs : {1u, 2u, 4u}) {
    std::size_t count = 40;
    std::mutex mutex;
    std::vector<std::thread::id> thread_of(jobs);
    std::vector<std::size_t> worked_by(count);
    ordered_pipeline<item> items(
        count,
        [&](std::size_t i, unsigned job) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_LT(job, jobs);
          if (thread_of[job] == std::thread::id()) thread_of[job] = std::this_thread::get_id();
          EXPECT_EQ(thread_of[job], std::this_thread::get_id()) << "job " << job;
          worked_by[i] = job;
          return item{i, 0};
        },
        jobs, 4);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(items.take(i).index, i);
      items.mark_settled(i + 1);
    }
    EXPECT_EQ(thread_of[jobs - 1], std::this_thread::get_id()) << jobs << " jobs";
    std::size_t by_consumer = std::count(worked_by.begin(), worked_by.end(), jobs - 1);
    EXPECT_GT(by_consumer, 0u) << jobs << " jobs";
    if (jobs == 1) EXPECT_EQ(by_consumer, count);
  }
}

// Windows sets no limit on a process's address space (ulimit -v): the
// workers that fit are always all of them there.
#ifndef _WIN32
// workers_that_fit(jobs) in a child whose address space is limited to
// `limit` bytes (0: not limited).
unsigned workers_that_fit_under(rlim_t limit, unsigned jobs) {
  pid_t child = fork();
  if (child == 0) {
    rlimit as{limit ? limit : RLIM_INFINITY, limit ? limit : RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(255);
    _exit(static_cast<int>(workers_that_fit(jobs)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) : 255;
}

// The first hit in order, wherever the parts split the items (every item
// before it tested once), and a failure of the test thrown from the search.
TEST(FirstInOrder, FindsTheFirstHitWhateverThePartsAndRethrows) {
  struct {
    std::size_t count;
    unsigned jobs;
    std::vector<std::size_t> hits;
    std::size_t first;
  } cases[] = {
      {0, 4, {}, 0},          {10, 1, {7, 3}, 3},    {10, 4, {}, 10},
      {10, 4, {9, 2, 8}, 2},  {10, 16, {9}, 9},      {1000, 15, {999, 998}, 998},
      {1000, 15, {0, 500}, 0}, {3, 15, {1, 2}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> tested(c.count);
    std::size_t first = first_in_order(c.count, c.jobs, [&](std::size_t i) {
      ++tested[i];
      return std::find(c.hits.begin(), c.hits.end(), i) != c.hits.end();
    });
    EXPECT_EQ(first, c.first) << c.count << " items, " << c.jobs << " jobs";
    for (std::size_t i = 0; i < c.first; ++i) {
      EXPECT_EQ(tested[i], 1) << "item " << i << " of " << c.count;
    }
  }
  EXPECT_THROW(first_in_order(100, 4,
                              [](std::size_t i) -> bool {
                                if (i == 60) throw std::runtime_error("failed");
                                return false;
                              }),
               std::runtime_error);
}

// What threads keep between pieces counts against the budget: a piece
// that fits beside the pieces in flight but not beside what is kept waits
// until the keeping thread gives some back; a piece alone goes whatever is
// kept.
TEST(MemoryBudget, CountsWhatThreadsKeepBesideThePiecesInFlight) {
  using namespace std::chrono_literals;
  memory_budget budget(100);
  std::uint64_t kept = 0;
  budget.count_kept(kept, 150);
  EXPECT_EQ(kept, 150u);
  {
    memory_budget::hold alone(budget, 10);  // nothing else in flight
    std::atomic<bool> let_in{false};
    std::thread second([&] {
      memory_budget::hold beside(budget, 30);
      let_in = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(let_in) << "let in while 150 bytes are kept beside 10 in flight";
    budget.count_kept(kept, 50);
    second.join();
    EXPECT_TRUE(let_in);
    EXPECT_EQ(kept, 50u);
  }
}

// Each worker is counted at 72 MiB of address space, within half the limit.
TEST(WorkersThatFit, AsManyAsHalfTheAddressSpaceLimitHolds) {
  struct {
    rlim_t limit;
    unsigned jobs, fit;
  } cases[] = {
      {0, 200, 200},           {rlim_t{800} << 20, 200, 5}, {rlim_t{800} << 20, 3, 3},
      {rlim_t{100} << 20, 8, 1}, {rlim_t{16} << 30, 200, 113},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workers_that_fit_under(c.limit, c.jobs), c.fit) << c.limit << ", " << c.jobs;
  }
}

#endif

}  // namespace
}  // namespace morvane
