#pragma once

// OUT/.morvane-run: what the runs that wrote into an output root were
// asked, so that a resumed run can tell whether the outputs already there
// are the ones it would make.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rescale/run_options.h"

namespace morvane {

// The record's file in `out_dir`.
std::filesystem::path run_record_file(const std::filesystem::path& out_dir);

// One line saying what decides a run's outputs: the version and the run's
// arguments, "version=<v> scale=<factor>" (the factor in the shortest text
// that reads back as the same double; "max_side=<n>" in its place for a
// run without one), then each rescaling option that is not its default
// (" upscale=no", " interpolation=area", " round=yes", " quality=80").
// Options that do not change the outputs (workers, failures skipped, the
// pixel limit, the shard, resuming) are not in it.
std::string run_arguments(std::optional<double> resize_scale, const run_options& options);

// The distinct lines of a root's record, in the order first written; none,
// and not present, when the root has no record or an empty one. Fails with a file error naming the record.
struct run_record {
  bool present = false;
  std::vector<std::string> lines;
};
run_record read_run_record(const std::filesystem::path& out_dir);

// Adds `arguments` to the record as read in `seen` unless it holds them
// already: one small write at the record's end, so that runs adding to it
// at the same moment both get in, and a write cut short leaves a line that
// no run's arguments equal.
void add_to_run_record(const std::filesystem::path& out_dir, const run_record& seen,
                       const std::string& arguments);

}  // namespace morvane
