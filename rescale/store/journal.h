#pragma once

// The journal through which a run that dies between a sample's two renames
// is finished by the next run on its output root.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rescale/store/file.h"
#include "rescale/store/layout.h"
#include "rescale/run/run.h"

namespace morvane {

// A name prefix that no other run or process shares,
// ".morvane-<random token>-<n>", for the files of one run (or of one
// staged write of its own).
std::string fresh_run_prefix();

// What a run records before a sample's two renames: the sample's staging
// name and base name, and its staged annotation as the first rename puts
// it in place.
struct journal_entry {
  std::string staged_as;
  std::filesystem::path base;
  file_identity annotation;
};

// A file of its own, "<prefix>.journal" in the output root, in which a run
// records the one commit it has under way. It is locked while its owner
// lives, and visible to other processes only once locked, so that no run
// takes a living run's journal for a dead one's. A record replaces the
// last in one small write, which a killed process either made or did not.
// Failures are file errors naming the journal.
class commit_journal {
 public:
  // `prefix` is ".morvane-<token>-<n>", the token drawn afresh for each
  // journal (so also in a forked child); the run's other files start with
  // it too.
  explicit commit_journal(const std::filesystem::path& out_dir);
  ~commit_journal();  // removes it, then unlocks it
  commit_journal(const commit_journal&) = delete;
  commit_journal& operator=(const commit_journal&) = delete;

  void record(const journal_entry& entry);
  void clear();

  // "<prefix>-<n>", a new name for each call, for a sample's files.
  std::string next_staging_name();

 private:
  std::string prefix_;
  std::filesystem::path path_;
  int fd_;
  std::atomic<unsigned long long> staged_ = 0;
};

// Finishes what runs that died with `dirs.out_dir` as their output root
// left. For each journal there that no living process holds: if it names a
// sample whose annotation is in place exactly as that run renamed it, and
// whose staged image is still there, the image is renamed into place; any
// other sample stays as it is. Then that run's temporary files and its
// journal are removed. A journal that is gone by the time it is opened had
// nothing left to finish. Only a journal named as runs name them, and a
// regular file, is acted on, and only an entry naming that run's own
// files. Fails with a file error.
void finish_dead_runs(const dataset_dirs& dirs);

// A run's hold on its output root for its whole length, through lock files
// there that stay once made (removing one would race with the next run to
// lock it). Without a shard, "<out_dir>/.morvane.lock" exclusive: one
// writer per root. For shard K of N, that file shared, then
// ".morvane-shards-of-N.lock" shared and ".morvane-shard-K-of-N.lock"
// exclusive, and no start while a ".morvane-shards-of-M.lock" of another M
// is held by anyone: so shards of one N run side by side, and the same
// shard twice, shards of two counts, or a run without a shard beside
// shards, are refused (two that start at the same instant may both be).
// Refused, it throws busy_error naming the lock file held; with `wait`, it
// retries until it gets every lock, calling `check_stop` (where given)
// between tries. Other failures are file errors naming a lock file.
class output_root_lock {
 public:
  output_root_lock(const std::filesystem::path& out_dir, std::optional<shard_spec> shard,
                   bool wait, const stop_check& check_stop);
  ~output_root_lock();  // releases every lock
  output_root_lock(const output_root_lock&) = delete;
  output_root_lock& operator=(const output_root_lock&) = delete;

 private:
  // Takes every lock, or none and gives the lock file that was held.
  std::optional<std::filesystem::path> try_all();
  void release();

  std::filesystem::path out_dir_;
  std::optional<shard_spec> shard_;
  std::vector<int> held_;
};

}  // namespace morvane
