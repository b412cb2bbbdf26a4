/*
 * Holds an output root by locking files in it from the broadest to the narrowest: the root's own,
 * then for a shard the one for its count and the one for its index. The constructor repeats
 * try_all until it gets them all, or gives up at the first refusal when not told to wait.
 * Descriptors gathered in held_ carry the locks until release closes them, and every refusal or
 * failure goes through release first, so no attempt leaves a partial hold.
 */
#include "rescale/store/root_lock.h"

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "rescale/error.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

const char* const root_lock_name = ".morvane.lock";

std::string shards_of_name(unsigned count) {
  return ".morvane-shards-of-" + std::to_string(count) + ".lock";
}

// The M of a ".morvane-shards-of-M.lock" name, if it is one.
std::optional<unsigned long long> shards_of_count(const std::string& name) {
  const std::string head = ".morvane-shards-of-", tail = ".lock";
  // The "<=" also turns away a name with nothing between head and tail, so the digits below are
  // never empty.
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Any count another run may hold, up to what no count reaches.
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Cannot overflow: 19 digits reach at most 10^19 - 1, below the 2^64 of an unsigned long long.
  return std::stoull(digits);
}

// Whether anyone holds the lock file `file`: tried with an exclusive lock,
// released at once.
bool is_held(const fs::path& file) {
  sys::descriptor fd(sys::open_lock_file(file, false));
  // A file that cannot be opened counts as not held; a lock refused for whatever reason counts as
  // held.
  return fd.get() >= 0 && !sys::lock_now(fd.get(), false);
}

// How long a waiting run sleeps between two tries: a little varied, so
// that two runs that keep refusing each other drift apart.
std::chrono::milliseconds retry_pause() {
  static thread_local std::minstd_rand jitter{std::random_device{}()};
  // 50 to 149 ms.
  return std::chrono::milliseconds(50 + jitter() % 100);
}

}  // namespace

output_root_lock::output_root_lock(const fs::path& out_dir, std::optional<shard_spec> shard,
                                   bool wait, const stop_check& check_stop)
    : out_dir_(out_dir), shard_(shard) {
  for (;;) {
    std::optional<fs::path> busy = try_all();
    if (!busy) return;
    if (!wait) throw busy_error(out_dir_, *busy);
    // Nothing is held here, so a check_stop that throws leaves no lock behind.
    if (check_stop) check_stop();
    std::this_thread::sleep_for(retry_pause());
  }
}

output_root_lock::~output_root_lock() { release(); }

void output_root_lock::release() {
  for (int fd : held_) sys::close_descriptor(fd);
  held_.clear();
}

std::optional<fs::path> output_root_lock::try_all() {
  auto take = [&](const fs::path& file, bool shared) {
    sys::descriptor fd(sys::open_lock_file(file, true));
    if (fd.get() < 0) {
      // Kept before release, whose closing of descriptors may change errno.
      int failure = errno;
      release();
      throw file_error("lock output root", file, failure);
    }
    if (!sys::lock_now(fd.get(), shared)) {
      int failure = errno;
      if (failure == EWOULDBLOCK || failure == EAGAIN) return false;
      release();
      throw file_error("lock output root", file, failure);
    }
    held_.push_back(fd.release());
    return true;
  };
  fs::path root_lock = out_dir_ / root_lock_name;
  if (!take(root_lock, shard_.has_value())) {
    release();
    return root_lock;
  }
  if (!shard_) return std::nullopt;
  fs::path shards_of = out_dir_ / shards_of_name(shard_->count);
  // Taken before the listing below: of two runs with counts 2 and 4, whichever lists later finds
  // the other's file already held.
  if (!take(shards_of, true)) {
    release();
    return shards_of;
  }
  std::error_code ec;
  fs::directory_iterator entries(out_dir_, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    std::optional<unsigned long long> count =
        shards_of_count(entries->path().filename().string());
    // The run's own count is skipped, as its file is held by this very run and by its sibling
    // shards.
    if (count && *count != shard_->count && is_held(entries->path())) {
      release();
      return entries->path();
    }
  }
  if (ec) {
    release();
    throw file_error("list", out_dir_, ec, file_operation::names);
  }
  fs::path own = out_dir_ / (".morvane-shard-" + std::to_string(shard_->index) + "-of-" +
                             std::to_string(shard_->count) + ".lock");
  if (!take(own, false)) {
    release();
    return own;
  }
  return std::nullopt;
}

}  // namespace morvane
