#pragma once

// The run: the one sequence by which every caller rescales a dataset.

#include <filesystem>
#include <optional>

#include "rescale/run_options.h"

namespace morvane {

// Rescales the dataset at `in_dir` into `out_dir` by `resize_scale`, or with
// no factor (nullopt) each sample to `options.resize.max_side`: checks the
// options (an error of kind `refused`, "cannot rescale <in_dir>: <rule>"
// with resize_options_problem's rule, before anything is touched), creates
// the output layout, holding the output root for the whole run (one run at
// a time, or shards of one count side by side; another run's hold refuses it
// with busy_error, or with `options.wait` is waited out; see output_root_lock
// in rescale/store/root_lock.h), then every sample of the input annotation
// listing (or of its shard), in listing order, is read, rescaled and put in
// place whole, and its progress line printed. With several workers, samples
// are read and rescaled ahead, but put in place, printed and failed in
// listing order, so the output, the lines and where a failure stops are the
// same whatever `options.jobs` is.
// Before the first sample, the input's ImageSets folder is copied as it is
// (not in place), and `options.note` is told once of the folders of the
// input root left as they are and of entries `options.xml_only` left out.
// In place, a sample that would rescale a file an earlier one already
// replaced fails. The first failure ends the run by throwing; the samples
// before it are complete on disk and nothing of the failing one, or of any
// later one, is written. Every run with samples adds what it was asked to
// the output root's run record (never through a link); in place, also
// each sample it puts in place and its completion, which a later `resume`
// finishes from, and `options.note` is told once where the record shows
// the root rescaled already by a run in place of the same arguments.
// Options the run refuses (a shard out of range, `resume` in place where
// the record names no run in place to finish: before anything is touched;
// `resume` over another run's outputs, outputs no run with these arguments
// made: before the first sample) fail with an error of kind `refused`.
run_counts resize_dataset(const std::filesystem::path& in_dir,
                          const std::filesystem::path& out_dir,
                          std::optional<double> resize_scale, const run_options& options);

}  // namespace morvane
