/*
 * Checks which holds on an output root exclude each other, and that staging names differ between
 * processes. A hold lasts as long as its output_root_lock object, so the lock tests arrange object
 * lifetimes to make two holds overlap or follow one another. refused_on makes them overlap and
 * returns the file that stopped the second, which a table of cases compares. The name tests draw
 * one name in the parent and one in each of four children, then count the distinct ones in a set.
 */
#include "rescale/store/journal.h"
#include "rescale/store/root_lock.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/run_options.h"
#include "tests/test_dirs.h"
#ifdef _WIN32
#include "tests/child_process.h"
#endif

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;

// The lock file a second hold is refused on (empty if it is granted) while
// a first one is held. Locks are per open file, so one process shows what
// two runs do.
std::string refused_on(const fs::path& out, std::optional<shard_spec> first,
                       std::optional<shard_spec> second) {
  // Held until the function returns, so the caller can try the same root again without meeting
  // this lock.
  output_root_lock held(out, first, false, nullptr);
  try {
    output_root_lock other(out, second, false, nullptr);
  } catch (const busy_error& busy) {
    EXPECT_EQ(busy.code(), EWOULDBLOCK);
    EXPECT_EQ(busy.root(), out);
    EXPECT_EQ(busy.what(), "cannot lock output root " + busy.path().string() +
                               ": another run is writing " + out.string());
    return busy.path().filename().string();
  }
  return "";
}

TEST(OutputRootLock, OneWriterPerRootOrShardsOfOneCount) {
  using shard = std::optional<shard_spec>;
  // The refusing file follows the hold taken first: with 0 of 2 held, 1 of 3 is refused on the
  // file for count 2. The count 4000000000 is above 2147483647, so a signed 32-bit number could
  // not carry it into the name.
  struct {
    const char* what;
    shard first, second;
    const char* refused_on;
  } cases[] = {
      {"a second run", std::nullopt, std::nullopt, ".morvane.lock"},
      {"two shards of one count", shard_spec{0, 2}, shard_spec{1, 2}, ""},
      {"the same shard twice", shard_spec{1, 2}, shard_spec{1, 2}, ".morvane-shard-1-of-2.lock"},
      {"shards of two counts", shard_spec{0, 2}, shard_spec{1, 3}, ".morvane-shards-of-2.lock"},
      {"shards of a count of ten digits", shard_spec{0, 4000000000u}, shard_spec{0, 2},
       ".morvane-shards-of-4000000000.lock"},
      {"a run beside a shard", shard_spec{0, 2}, std::nullopt, ".morvane.lock"},
      {"a shard beside a run", std::nullopt, shard_spec{0, 2}, ".morvane.lock"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    EXPECT_EQ(refused_on(dir.path(), c.first, c.second), c.refused_on) << c.what;
    // Every lock goes with its hold; the files stay.
    EXPECT_NO_THROW(output_root_lock(dir.path(), c.second, false, nullptr)) << c.what;
    // Expected even where both holds are shards, so a shard creates the root's file besides its
    // own.
    EXPECT_TRUE(fs::is_regular_file(dir / ".morvane.lock")) << c.what;
  }
}

TEST(OutputRootLock, LockFilesOfFinishedShardsDoNotRefuse) {
  scratch_dir dir;
  { output_root_lock finished(dir.path(), shard_spec{0, 3}, false, nullptr); }
  // Without this leftover the holds below would prove nothing: a held lock refuses, not a file
  // that exists.
  ASSERT_TRUE(fs::exists(dir / ".morvane-shards-of-3.lock"));
  EXPECT_NO_THROW(output_root_lock(dir.path(), shard_spec{0, 2}, false, nullptr));
  EXPECT_NO_THROW(output_root_lock(dir.path(), std::nullopt, false, nullptr));
}

TEST(OutputRootLock, WaitingTakesTheRootOnceItIsFreeAndCanBeStopped) {
  scratch_dir dir;
  // Optional, so that the other thread can end the hold with reset() while this scope goes on.
  std::optional<output_root_lock> first;
  first.emplace(dir.path(), std::nullopt, false, nullptr);
  int checks = 0;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    first.reset();
  });
  auto started = std::chrono::steady_clock::now();
  output_root_lock second(dir.path(), std::nullopt, true, [&] { ++checks; });
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_GE(checks, 1);

  struct stop {};
  // The hold in `second` still covers the whole root, so this shard would go on waiting; the
  // exception thrown by the check leaves the constructor and ends the wait.
  EXPECT_THROW(output_root_lock(dir.path(), shard_spec{0, 2}, true, [] { throw stop{}; }), stop);
}

#ifdef _WIN32
// A child process's staging name, into the file `argument` names.
void write_staging_name(const std::string& argument) {
  // The path reaches the child as UTF-8 text, and its parent is the scratch root all the journals
  // share.
  fs::path file = fs::u8path(argument);
  commit_journal own(file.parent_path());
  testing::write_text(file, own.next_staging_name());
}

// Processes started from one that has run before each draw names of their
// own (Windows starts processes afresh; there is no fork to copy state).
TEST(CommitJournal, NamesAreFreshInEveryProcess) {
  scratch_dir dir;
  std::set<std::string> distinct;
  {
    commit_journal parents(dir.path());
    distinct.insert(parents.next_staging_name());
  }
  for (int i = 0; i < 4; ++i) {
    fs::path file = dir / ("name-" + std::to_string(i));
    ASSERT_EQ(testing::run_in_child(write_staging_name, file.u8string()), 0);
    distinct.insert(testing::read_text(file));
  }
  EXPECT_EQ(distinct.size(), 5u);
}
#else
// Forked workers of a process that has run before each draw names of their
// own: none collides with another's journal or staged files.
TEST(CommitJournal, NamesAreFreshInEveryProcessAlsoAfterFork) {
  scratch_dir dir;
  std::string parents;
  {
    commit_journal before_fork(dir.path());
    parents = before_fork.next_staging_name();
  }
  int names[2];
  ASSERT_EQ(pipe(names), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        commit_journal own(dir.path());
        // The newline lets the parent split the names again, as all children write into one pipe.
        std::string name = own.next_staging_name() + "\n";
        if (write(names[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
          status = 2;
        }
      } catch (const std::exception&) {
        status = 1;
      }
      // Leaves without running the exit handlers copied from the parent, and keeps the child from
      // going on through the test.
      _exit(status);
    }
    children.push_back(child);
  }
  // The parent's own write end must go, or the read loop below would wait for more data instead of
  // seeing the end.
  close(names[1]);
  for (pid_t child : children) {
    int status = 0;
    // Waiting before reading works because the few short names fit in the pipe's buffer; much more
    // output would block the children.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child could not start";
  }
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(names[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(names[0]);
  std::set<std::string> distinct;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    distinct.insert(text.substr(start, end - start));
  }
  distinct.insert(parents);
  EXPECT_EQ(distinct.size(), 5u) << text;
}

#endif

}  // namespace
}  // namespace morvane
