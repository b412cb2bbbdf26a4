#pragma once

// The journal through which a run that dies between a sample's renames
// is finished by the next run on its output root.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "rescale/store/file.h"
#include "rescale/store/layout.h"

namespace morvane {

// What a run records before a sample's renames: the sample's staging name
// and base name, its staged annotation as the first rename puts it in
// place (its image, for a sample without an annotation file), its image's
// file name in JPEGImages ("<base>.jpg" where empty) and the folder of the
// run's staging folder it was staged in (empty for a sample staged as runs
// before staging folders did). Its image and masks follow the first
// rename.
//
// A sample whose files were all absent when the run started, and which no
// other sample of the run writes (`undo`), goes in place the other way
// round: its image, then its masks, then its annotation, which makes it a
// sample. One cut short is undone rather than finished (its files may have
// had no name yet, and so be gone): the files in place as `image` and
// `masks` (by mask folder) say are removed.
//
// `recorded_as`, where not empty, is the line (with its newline) that the
// run adds to its root's run record once the sample is in place
// (in_place_done_line): recovery adds it for a sample it finds begun.
struct journal_entry {
  std::string staged_as;
  std::filesystem::path base;
  file_identity annotation;
  std::filesystem::path image_name;
  std::string staged_in;
  bool undo = false;
  file_identity image = {};
  std::vector<std::pair<std::size_t, file_identity>> masks = {};
  std::string recorded_as = {};
};

// A sample's staging name, and the folder of the staging folder it goes to.
struct staging_slot {
  std::string name;
  std::string folder;
};

// A file of its own, "<prefix>.journal" in the output root, in which a run
// records the one commit it has under way. It is locked while its owner
// lives, and visible to other processes only once locked, so that no run
// takes a living run's journal for a dead one's. A record replaces the
// last in one small write, which a killed process either made or did not.
// Failures are file errors naming the journal.
class commit_journal {
 public:
  // Its name is fresh_run_prefix()'s, drawn afresh for each journal (so
  // also in a forked child), with ".journal"; the run's other files start
  // with the same prefix. Where `staging_folders` is not 0, it also makes
  // the run's staging folder, "<prefix>.staging" beside it, holding that
  // many folders, one for the samples of each worker in turn, so that the
  // workers that write at once write into different directories.
  explicit commit_journal(const std::filesystem::path& out_dir,
                          std::size_t staging_folders = 0);
  // Removes the staging folder with all it holds, then the journal, then
  // unlocks it.
  ~commit_journal();
  commit_journal(const commit_journal&) = delete;
  commit_journal& operator=(const commit_journal&) = delete;

  // Records `entry` in place of the last one, in one write.
  void record(const journal_entry& entry);
  // Leaves the journal naming no sample.
  void clear();

  // "<prefix>-<n>", a new name for each call, for a sample's files.
  std::string next_staging_name();

  // next_staging_name(), and the folder of the staging folder that the
  // n-th name goes to: its number, n modulo the number of folders ("" where
  // there are none).
  staging_slot next_staging();

  // The run's staging folder; empty where it has none.
  const std::filesystem::path& staging_folder() const { return staging_; }

 private:
  void make_staging_folder(std::size_t folders);
  void remove_files() noexcept;

  std::string prefix_;
  std::filesystem::path path_;
  std::filesystem::path staging_;
  std::size_t staging_folders_ = 0;
  int fd_;
  std::atomic<unsigned long long> staged_ = 0;
};

// Finishes what runs that died with `dirs.out_dir` as their output root
// left. For each journal there that no living process holds: if it names a
// sample whose annotation is in place exactly as that run renamed it, each
// of its staged image and masks that is still there is renamed into place;
// any other sample stays as it is, and a sample thus finished (or found
// whole) has its `recorded_as` line added to the run record. A sample to be undone (journal_entry)
// whose annotation is not in place as that run put it loses each of its
// image and masks that is in place as that run put it. Then that run's temporary files, its
// staging folder and its journal are removed. A journal that is gone by the time it is opened had
// nothing left to finish. Only a journal named as runs name them, and a
// regular file, is acted on, and only an entry naming that run's own
// files. Fails with a file error.
void finish_dead_runs(const dataset_dirs& dirs);

}  // namespace morvane
