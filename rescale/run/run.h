#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rescale/image_limits.h"
#include "rescale/resize_options.h"

namespace morvane {

// Receives each progress line, without its newline, in listing order, on
// the thread that called resize_dataset. May throw to end the run.
using line_sink = std::function<void(const std::string&)>;

// Receives a sample's failure, with the sample's entry name, when the run
// is to go on without it, on the calling thread. May throw to end the run.
using failure_sink =
    std::function<void(const std::filesystem::path& name, const std::exception& failure)>;

// Called on the calling thread between two samples, and before the first;
// throws to end the run there.
using stop_check = std::function<void()>;

// Shard `index` of `count` (0 <= index < count): the part of the listing,
// by a fixed hash of each base name, that one of `count` cooperating runs
// into one output root takes.
struct shard_spec {
  unsigned index = 0;
  unsigned count = 1;
};

// What a run does beyond its three arguments. The defaults are the plain
// run: one worker, no lines, the first failure ends it, never stopped,
// each sample rescaled as resize_options' defaults say.
struct run_options {
  // Samples worked on at a time; 0 for one per CPU the process may run on.
  unsigned jobs = 1;
  line_sink print_line;
  // Given, a failing sample is passed to it and skipped instead of ending
  // the run (failures before the first sample, and of the sinks, still
  // end it).
  failure_sink skip_failed;
  stop_check check_stop;
  // Waits for another run's hold on the output root to end instead of
  // refusing to start with busy_error (rescale/error.h).
  bool wait = false;
  // Given, the run takes only the samples of this shard of the listing
  // (rescale/shard.h), numbering its lines among them, and holds the output
  // root beside the other shards of the same count.
  std::optional<shard_spec> shard;
  // Takes out of the listing, before the first sample, those whose two
  // outputs are already in place, so that a run that died is finished by
  // doing only what it left. For an output root that is not the input
  // root, and only where every run recorded in it was asked what this one
  // is (rescale/run_record.h); otherwise refused.
  bool resume = false;
  // How each sample is rescaled: a longest side instead of the factor, the
  // interpolation, rounded coordinates, the JPEG quality.
  resize_options resize;
  // An image of more pixels fails, whatever its format, refused before its
  // pixels are allocated; 0 leaves only OpenCV's own limits (2^30 pixels,
  // 2^20 a side), which also hold for the formats OpenCV decodes whatever
  // this is.
  std::uint64_t max_pixels = default_max_pixels;
};

// How many samples a run put in place and how many it skipped as failed.
struct run_counts {
  std::size_t done = 0;
  std::size_t failed = 0;
};

// Rescales the dataset at `in_dir` into `out_dir` by `resize_scale`, or
// with no factor (nullopt) each sample to `options.resize.max_side`:
// checks the options (std::invalid_argument with resize_options_problem's
// text, before anything is touched), creates the output layout, holding
// the output root for the whole run (one run at a time, or shards of one
// count side by side; another run's hold refuses it with busy_error, or
// with `options.wait` is waited out; see output_root_lock in
// rescale/journal.h), then every sample of the input annotation listing
// (or of its shard), in listing order, is read, rescaled and put in place
// whole, and its progress line printed. With several workers, samples are
// read and rescaled ahead, but put in place, printed and failed in listing
// order, so the output, the lines and where a failure stops are the same
// whatever `options.jobs` is. In place, a sample that would rescale a file
// an earlier one already replaced fails. The first failure ends the run by
// throwing; the samples before it are complete on disk and nothing of the
// failing one, or of any later one, is written. Every run with samples adds
// what it was asked to the output root's run record (never through a
// link). Options the run refuses (a shard out of range, `resume` in
// place: before anything is touched; `resume` over another run's outputs:
// before the first sample) fail with an error of kind `refused`.
run_counts resize_dataset(const std::filesystem::path& in_dir,
                          const std::filesystem::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options);

// The number of workers `jobs` stands for: itself, or for 0 the number of
// CPUs this process may run on.
unsigned worker_count(unsigned jobs);

}  // namespace morvane
