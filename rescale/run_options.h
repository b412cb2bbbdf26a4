#pragma once

// The types that every floor of a run shares: what a run is asked beyond
// its three arguments, what it reports through, and what it counts.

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

class dataset_format;  // rescale/formats/format.h

// Receives each progress line, without its newline, in listing order, on
// the thread that called resize_dataset. May throw to end the run.
using line_sink = std::function<void(const std::string&)>;

// Receives a sample's failure, with the sample's entry name, when the run
// is to go on without it, on the calling thread. May throw to end the run.
using failure_sink =
    std::function<void(const std::filesystem::path& name, const std::exception& failure)>;

// Receives a note about the run as a whole (what it leaves as it is or
// leaves out), without its newline, on the calling thread; for standard
// error. May throw to end the run.
using note_sink = std::function<void(const std::string&)>;

// Called on the calling thread between two samples, and before the first;
// by a run also while it waits for a lock on the output root or its run
// record, and before it compares that record with its arguments (a run with
// samples only). Throws to end the run there.
using stop_check = std::function<void()>;

// Where a run (or a check) stands once a sample is settled.
struct run_progress {
  std::size_t settled = 0;  // samples settled so far, this one included
  std::size_t failed = 0;   // of them, those that failed
  std::size_t total = 0;    // the samples the run takes
};

// Told once a sample is settled, with where the run stands and the
// sample's entry name, in listing order, on the calling thread: after the
// sample's line is printed, or its failure passed on. May throw to end the
// run.
using progress_sink =
    std::function<void(const run_progress& at, const std::filesystem::path& name)>;

// Shard `index` of `count` (0 <= index < count): the part of the listing,
// by a fixed hash of each base name, that one of `count` cooperating runs
// into one output root takes.
struct shard_spec {
  unsigned index = 0;
  unsigned count = 1;
};

// The most workers a run may be asked for, by either entry point.
constexpr unsigned max_jobs = 1024;
// How a caller writes the run's own options in the messages of the
// refusals that name them: the command line's options, or the module's
// keywords.
struct run_option_names {
  const char* out_dir;    // "OUT_DIR", "out_dir"
  const char* overwrite;  // "--overwrite", "overwrite=True"
  const char* shard;      // "--shard", "shard"
  const char* resume;     // "--resume", "resume=True"
  const char* xml_only;   // "--xml-only", "xml_only=True"
  const char* round;      // "--round", "round_coordinates=True"
};
inline constexpr run_option_names command_line_names = {
    "OUT_DIR", "--overwrite", "--shard", "--resume", "--xml-only", "--round"};
inline constexpr run_option_names keyword_names = {
    "out_dir", "overwrite=True", "shard", "resume=True", "xml_only=True", "round_coordinates=True"};

// What a run does beyond its three arguments. The defaults are the plain
// run: one worker, no lines, the first failure ends it, never stopped,
// each sample rescaled as resize_options' defaults say.
struct run_options {
  // Samples worked on at a time, at most max_jobs; 0 for one per CPU the
  // process may run on.
  unsigned jobs = 1;
  line_sink print_line;
  // Given, a failing sample is passed to it and skipped instead of ending
  // the run (failures before the first sample, and of the sinks, still
  // end it).
  failure_sink skip_failed;
  note_sink note;
  stop_check check_stop;
  // Told after each sample, put in place or skipped (counted as failed),
  // with the samples of the listing the run takes (of its shard, less
  // those resuming leaves out) as the total.
  progress_sink progress;
  // Waits for another run's hold on the output root to end instead of
  // refusing to start with busy_error (rescale/error.h).
  bool wait = false;
  // Given, the run takes only the samples of this shard of the listing
  // (rescale/run/shard.h), numbering its lines among them, and holds the
  // output root beside the other shards of the same count.
  std::optional<shard_spec> shard;
  // Takes out of the listing, before the first sample, those whose two
  // outputs are already in place, so that a run that died is finished by
  // doing only what it left: only where every run recorded in the output
  // root was asked what this one is (rescale/store/run_record.h). In place,
  // those that the last run in place of the same shard recorded as put in
  // place, all of them where it completed, where it was asked the same;
  // otherwise refused.
  bool resume = false;
  // Leaves out of the listing, before the samples are numbered, the
  // entries whose names do not end in ".xml" or start with "." (hidden),
  // noted with how many.
  bool xml_only = false;
  // Lets a run write over samples that no run with its arguments made, or
  // into a root whose record lists other arguments: it removes, before its
  // first sample, the outputs already there of the samples it is about to
  // write, and starts the root's record afresh. Without it such a run is
  // refused before anything is touched. Nothing changes in place (the
  // output root is the input root), where each run rescales its input.
  bool overwrite = false;
  // How each sample is rescaled: a longest side instead of the factor, the
  // interpolation, rounded coordinates, the JPEG quality.
  resize_options resize;
  // An image of more pixels fails, whatever its format, refused before its
  // pixels are allocated; 0 leaves only OpenCV's own limits (2^30 pixels,
  // 2^20 a side), which also hold for the formats OpenCV decodes whatever
  // this is.
  std::uint64_t max_pixels = default_max_pixels;
  // The memory that samples in flight may take, estimated before each is
  // read; a worker waits before taking a sample that would pass it, and
  // one sample alone always goes. 0 for default_memory_budget()
  // (rescale/parallel.h).
  std::uint64_t memory_budget = 0;
  // How the run's refusals and notes name its options.
  run_option_names names = command_line_names;
  // The layout of the input root; none for the one that recognises it
  // (format_of_root).
  const dataset_format* format = nullptr;
};

// How many samples a run put in place and how many it skipped as failed,
// and what it took out of them.
struct run_counts {
  std::size_t done = 0;
  std::size_t failed = 0;
  // Objects that a crop took out of the annotations put in place.
  std::size_t objects_removed = 0;
};

}  // namespace morvane
