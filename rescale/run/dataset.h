#pragma once

// A run's dataset opened: its directories made and held, what dead runs
// left finished, its samples listed. The workers read it; nothing changes
// it once the samples start.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "rescale/formats/format.h"
#include "rescale/image_limits.h"
#include "rescale/run_options.h"
#include "rescale/store/journal.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"
#include "rescale/store/root_lock.h"

namespace morvane {

// The names in some directories, each directory's held as a name_set.
class directory_names {
 public:
  // Adds the names of `dir`.
  void add(const std::filesystem::path& dir, const name_list& names);

  // Whether `file` (one of the directories joined with a file name) was
  // among its directory's names.
  bool holds(const std::filesystem::path& file) const;

 private:
  std::vector<std::pair<std::filesystem::path, name_set>> dirs_;
};

// The directories of one run and its samples: the entry names of the input
// annotation directory, in the order the listing gave them; and the limit
// every sample's image is held to (run_options::max_pixels).
struct dataset_layout : dataset_dirs {
  // How the root is laid out: the run sees its files only through it.
  const dataset_format* format = &voc_format();
  name_list names;
  std::shared_ptr<output_root_lock> root_lock;
  std::shared_ptr<commit_journal> journal;  // this run's, where it has samples
  // The names in the output's JPEGImages and Annotations when the run
  // started, after recovery; a target not among them is absent, since no
  // other run writes this run's samples meanwhile. None in place, where
  // every target is an input and so present: such a listing would only
  // hold every output's name for the whole run.
  std::shared_ptr<const directory_names> outputs_at_start;
  // In place, with shards: entries whose image or annotation (`file`) is
  // a link to a file of an entry of another shard (`other_entry`); each
  // fails.
  struct link_across_shards {
    std::filesystem::path file;
    std::filesystem::path other_entry;
  };
  std::map<std::filesystem::path, link_across_shards> linked_across_shards;
  std::uint64_t max_pixels = default_max_pixels;
  // In place, the token of the run in place that the root's record names
  // (in_place_run), under which each sample put in place is recorded.
  std::string in_place_token;
  // How the samples' failures name the run's options (run_options::names).
  run_option_names option_names = command_line_names;
  // run_options::oriented_boxes, for each sample's annotation rules.
  bool oriented_boxes = false;
  // Each sample's masks and image name, from one listing of the input's
  // mask folders and JPEGImages.
  sample_finder finder;
  // Where the samples' files are staged: the journal's staging folder
  // (each sample in its own folder of it, the journal's staging_slot), but
  // for the output folders that start_journal found could not take them
  // from there.
  staging_place staging;
  // Whether start_journal found that the output's JPEGImages and
  // Annotations take files made without a name and linked in
  // (staged_file's `unnamed`).
  bool unnamed_outputs = false;
  // The base names that more than one entry of the listing has, whose
  // samples write the same files; found only where unnamed_outputs.
  std::set<std::filesystem::path> shared_bases;
  // Where the layout plans its samples (dataset_format::plans_samples):
  // how each sample of the whole listing, before any shard or resume
  // narrowed it, is to go, in listing order.
  std::vector<sample_outcome> planned;
  // In place, where each shared file's input is kept aside (by its input
  // path): what its checks and rewrites read instead.
  std::map<std::filesystem::path, std::filesystem::path> shared_sources;
};

// Opens /dev/null (read-only) onto any of the descriptors 0, 1 and 2 that
// is closed, lists `in_dir`'s samples once as `format` lists them (VOC: its
// Annotations directory, unsorted and unfiltered), before anything is
// created, so that a missing input leaves no trace, creates `out_dir` where it does not exist, with missing
// parents (a path that exists as anything counts as existing), takes the
// run's hold on it (output_root_lock, as `options.shard` and
// `options.wait` say), creates its JPEGImages and Annotations directories
// likewise (and each mask folder that the input has), finishes what runs
// that died there left half done (finish_dead_runs), and lists its mask
// folders once (sample_finder, which lists JPEGImages once it is asked for
// an image not named "<base>.jpg"). Creating a directory that another process
// creates at the same moment is not a failure. Fails with a file error
// naming the directory or a lock file, or busy_error. The journal is left
// to start_journal, once the run has narrowed the listing. Unless the run
// is `in_place` (its output root is its input root), it lists the output
// folders too (outputs_at_start).
dataset_layout open_layout(const dataset_format& format, const std::filesystem::path& in_dir,
                           const std::filesystem::path& out_dir,
                           const run_options& options, bool in_place);

// Starts this run's journal where samples are left, or where `copies`
// (files the run copies stage under its names), and, where samples are
// left, its staging folder of `staging_folders` folders (at least one).
// The image and masks of an output folder that a file made there and
// dropped at once shows to be on another file system than the staging
// folder, or that takes no such file, are staged beside their targets,
// where a failure to write them stays the sample's own, before anything
// is in place. It also notes whether the output folders take unnamed
// files, and which base names the listing holds more than once. Fails with a file error naming the journal or the staging
// folder.
void start_journal(dataset_layout& layout, bool copies = false,
                   std::size_t staging_folders = 1);

// Whether `in_dir` has any of the folders its layout copies as they are.
bool has_copied_folders(const dataset_format& format, const std::filesystem::path& in_dir);

// Copies each folder of `in_dir` that its layout copies as it is (VOC's
// ImageSets), where there is one, into the output root: every file byte
// for byte, each staged under the journal's names in the output root and
// renamed into place (copy_tree). Fails with a file error.
void copy_folders(const dataset_layout& layout, const std::filesystem::path& in_dir);

// The folders of the root `in_dir` that a run neither reads nor copies
// (all but the layout's folders), sorted; none where it cannot be listed.
std::vector<std::filesystem::path> folders_left_alone(const dataset_format& format,
                                                      const std::filesystem::path& in_dir);

// In place, the file keeping the plan of the run in place `token` of the
// root `out_dir`: ".morvane-plan-<token>" in it.
std::filesystem::path plan_file(const std::filesystem::path& out_dir, const std::string& token);

// plan_file of the run in place of `layout.in_place_token`.
std::filesystem::path plan_file(const dataset_layout& layout);

// Writes `layout.planned` to plan_file, staged and renamed in: the last
// step before the run in place writes a sample, so that a root with it
// may hold samples done. Fails with a file error.
void save_plan(const dataset_layout& layout);

// Reads plan_file into `layout.planned`; false, with nothing read, where
// there is none. A plan that does not read, or not for `listed` (the
// whole listing, in order), fails with a file error naming it.
bool load_plan(dataset_layout& layout, const name_list& listed);

// In place, keeps each shared file's input aside, once for the run in
// place ("<root>/.morvane-kept-<token>-<n>", staged and renamed in; one
// already there is the one kept), and has the checks and rewrites read
// it (dataset_layout::shared_sources). Fails with a file error.
void keep_shared_inputs(dataset_layout& layout);

// Removes the plan files and the shared inputs kept aside of the root's
// runs in place (where `kept_too`), once the run in place has completed,
// and the temporary files that making them left (a killed run's). Under
// the root's hold. A failure to remove one is left alone.
void drop_in_place_files(const dataset_layout& layout, bool kept_too = true);

// drop_in_place_files for the temporary files alone: before a run in
// place keeps its plan and inputs.
void drop_kept_temporaries(const dataset_layout& layout);

// Checks each file the samples of `layout` share against its planned
// outcomes (dataset_format::check_shared_file), before any sample is
// written; the objects the rewrite will take out, all files together.
// Fails as the rewrite would, or with a file error.
std::size_t check_shared_files(const dataset_layout& layout);

// Rewrites each file the samples of `layout` share (dataset_format::
// shared_files) for the samples as `outcomes` says they went, stages it
// under the journal's names in the output root and renames it into place,
// in the order the layout gives them, after every sample. A file whose
// input is missing is left out. Where the layout plans its samples, the
// outcomes are the planned ones, each done where its outputs are in place
// and `outcomes` does not say it failed; where a sample is neither, or
// where the root's record (read under its lock) names no run or a run of
// other arguments than `arguments`, nothing is rewritten and false
// returned. Notes what
// the layout says of the files rewritten (shared_file_notes) to
// `options.note`. Fails with a file error.
bool commit_shared_files(const dataset_layout& layout,
                         const std::vector<sample_outcome>& outcomes,
                         const std::string& arguments, const run_options& options);

// Whether `name`'s annotation, image and, where its input has them, masks
// under `layout` are regular files (the annotation where the input has
// one, for a layout whose annotations are optional).
bool outputs_in_place(const dataset_layout& layout, const std::filesystem::path& name);

}  // namespace morvane
