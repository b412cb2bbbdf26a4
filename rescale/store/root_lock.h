#pragma once

// The hold a run keeps on its output root, so that two runs never write
// one root at once.

#include <filesystem>
#include <optional>
#include <vector>

#include "rescale/run_options.h"

namespace morvane {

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
