#pragma once

// The steps of one run, shared by its serial and parallel forms; callers
// outside rescale/ go through resize_dataset (rescale/run.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rescale/store/file.h"
#include "rescale/codec/image.h"
#include "rescale/store/journal.h"
#include "rescale/store/layout.h"
#include "rescale/run/run.h"

namespace morvane {

class replaced_files;

// The directories of one run and its samples: the entry names of the input
// annotation directory, in the order the listing gave them; and the limit
// every sample's image is held to (run_options::max_pixels).
struct dataset_layout : dataset_dirs {
  std::vector<std::filesystem::path> names;
  std::shared_ptr<output_root_lock> root_lock;
  std::shared_ptr<commit_journal> journal;  // this run's, where it has samples
  std::shared_ptr<replaced_files> replaced;
  // The names in the output's JPEGImages and Annotations when the run
  // started, after recovery; a target not among them is absent, since no
  // other run writes this run's samples meanwhile.
  std::shared_ptr<const std::set<std::filesystem::path>> outputs_at_start;
  // In place, with shards: entries whose image or annotation (`file`) is
  // a link to a file of an entry of another shard (`other_entry`); each
  // fails.
  struct link_across_shards {
    std::filesystem::path file;
    std::filesystem::path other_entry;
  };
  std::map<std::filesystem::path, link_across_shards> linked_across_shards;
  std::uint64_t max_pixels = default_max_pixels;
};

// The entry names of the annotation directory `xml_in_dir`, in the order
// the listing gives them, unsorted and unfiltered. Fails with a file error
// naming the directory.
std::vector<std::filesystem::path> list_sample_names(const std::filesystem::path& xml_in_dir);

// A sample's two files under a dataset root.
struct sample_files {
  std::filesystem::path jpg_file;  // <root>/JPEGImages/<base>.jpg
  std::filesystem::path xml_file;  // <root>/Annotations/<base>.xml
};

// The files of the sample whose annotation entry is `name` in `root`.
sample_files files_of_sample(const std::filesystem::path& root,
                             const std::filesystem::path& name);

// Opens /dev/null (read-only) onto any of the descriptors 0, 1 and 2 that
// is closed, creates `out_dir` where it does not exist, with missing parents (a path
// that exists as anything counts as existing), takes the run's hold on it
// (output_root_lock, as `options.shard` and `options.wait` say), creates
// its JPEGImages and Annotations directories likewise, finishes what runs
// that died there left half done (finish_dead_runs), lists `in_dir`'s
// Annotations directory once, unsorted and unfiltered, and where there are
// samples starts this run's journal. Fails with a file error naming the
// directory, a lock file or the journal, or busy_error.
dataset_layout prepare_layout(const std::filesystem::path& in_dir,
                              const std::filesystem::path& out_dir,
                              const run_options& options = {});

// prepare_layout without starting the journal, for a run that narrows the
// listing first; start_journal then starts it where samples are left.
// Creating a directory that another process creates at the same moment is
// not a failure.
dataset_layout open_layout(const std::filesystem::path& in_dir,
                           const std::filesystem::path& out_dir,
                           const run_options& options = {});
void start_journal(dataset_layout& layout);

// One sample read, rescaled and encoded, both outputs written in full to
// temporary files where no listing takes them for samples: the annotation
// in the output root, the image in the output's JPEGImages. Nothing visible
// has changed yet; dropping it uncommitted removes the temporary files.
struct prepared_sample {
  std::filesystem::path name;
  sample_paths paths;
  journal_entry entry;  // what the journal holds while it is committed
  image_size input;
  image_size output;
  staged_file annotation;
  staged_file image;
  // The input files as read (through the descriptors they were read from).
  file_identity image_read;
  file_identity annotation_read;
};

// What the samples a run has committed so far replaced and put in place,
// so that no later sample rescales a rescaled file: in place, an entry
// whose files are an earlier entry's (the same base name, or a link to
// that entry's image or annotation) would read that entry's output.
class replaced_files {
 public:
  // Fails `sample` with a file error naming its input and both entries if
  // it read a file that an earlier sample put in place, or one that an
  // earlier sample replaced and that its input path no longer leads to.
  // A hard link to a replaced file still holds the input and passes.
  void check(const prepared_sample& sample) const;

  // Records what committed `sample` replaced and put in place.
  void add(const prepared_sample& sample);

 private:
  using file_key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct replaced_file {
    file_identity identity;        // as it was when replaced
    std::filesystem::path entry;   // the entry that replaced it
  };
  std::map<file_key, replaced_file> replaced_;
  std::map<file_key, std::filesystem::path> written_;  // by the entry that wrote it
};

// Whether both of `name`'s outputs under `layout` are regular files.
bool outputs_in_place(const dataset_layout& layout, const std::filesystem::path& name);

// One sample read, rescaled and encoded, held in memory: nothing of it is
// written yet. `staged_as` is the staging name its files will take.
struct rescaled_sample {
  std::filesystem::path name;
  std::string staged_as;
  sample_paths paths;
  image_size input;
  image_size output;
  std::string xml;
  std::vector<unsigned char> jpeg;
  file_identity image_read;
  file_identity annotation_read;
};

// Reads `name`'s image and annotation under `layout`, rescales both by
// `resize_scale` (or, where `resize.max_side` is given, by the sample's own
// factor) with `resize`'s options, and encodes the results. The image is
// read first, then the annotation.
rescaled_sample rescale_sample(const dataset_layout& layout, const std::filesystem::path& name,
                               double resize_scale, const resize_options& resize = {});

// Writes a rescaled sample's two outputs to their temporary files; a
// failure leaves neither behind.
prepared_sample stage_sample(const dataset_layout& layout, rescaled_sample&& sample);

// rescale_sample, then stage_sample.
prepared_sample prepare_sample(const dataset_layout& layout,
                               const std::filesystem::path& name,
                               double resize_scale, const resize_options& resize = {});

// Makes a prepared sample's outputs visible, unless replaced_files::check
// fails it: the annotation is renamed over its target first, then the
// image. The run's journal names the sample
// meanwhile, so that if the process dies between the two renames the next
// run on that output root finishes them before anything else.
void commit_sample(const dataset_layout& layout, prepared_sample& sample);

// "<i+1>/<num> <name>: <w>x<h> -> <resize_w>x<resize_h>", without newline.
std::string progress_line(std::size_t i, std::size_t num,
                          const prepared_sample& sample);

// Gives sample i of a run, prepared; throws its failure.
using sample_source = std::function<prepared_sample(std::size_t)>;

// The committing half of a run: for each sample i of `layout`, calls the
// stop check, takes the sample from `stage`, commits it and prints its
// line; on a failure throws, or passes it to the failure sink where given.
// `settled(i)`, where given, is told once sample i is committed or skipped.
run_counts commit_in_order(const dataset_layout& layout, const sample_source& stage,
                           const run_options& options,
                           const std::function<void(std::size_t)>& settled = nullptr);

}  // namespace morvane
