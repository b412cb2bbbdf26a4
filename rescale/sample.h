#pragma once

// The steps of one run, shared by its serial and parallel forms; callers
// outside rescale/ go through resize_dataset (rescale/run.h).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rescale/file.h"
#include "rescale/image.h"
#include "rescale/run.h"

namespace morvane {

// The directories of one run and its samples: the entry names of the input
// annotation directory, in the order the listing gave them.
struct dataset_layout {
  std::filesystem::path out_dir;
  std::filesystem::path jpg_in_dir;
  std::filesystem::path xml_in_dir;
  std::filesystem::path jpg_out_dir;
  std::filesystem::path xml_out_dir;
  std::vector<std::filesystem::path> names;
  std::shared_ptr<commit_journal> journal;  // this run's, where it has samples
};

// The part of a name before its extension: before the last ".", unless
// there is none or only dots precede it ("a.b.xml" gives "a.b"; "README",
// ".hidden" and "..xml" stay whole).
std::filesystem::path base_name(const std::filesystem::path& name);

// Creates `out_dir` and its JPEGImages and Annotations directories where
// they do not exist, with missing parents (a path that exists as anything
// counts as existing), finishes what runs that died there left half done
// (a commit between its two renames, temporary files), lists `in_dir`'s
// Annotations directory once, unsorted and unfiltered, and where there are
// samples starts this run's journal. Fails with a file error naming the
// directory or the journal.
dataset_layout prepare_layout(const std::filesystem::path& in_dir,
                              const std::filesystem::path& out_dir);

// prepare_layout without starting the journal, for a run that narrows the
// listing first; start_journal then starts it where samples are left.
// Creating a directory that another process creates at the same moment is
// not a failure.
dataset_layout open_layout(const std::filesystem::path& in_dir,
                           const std::filesystem::path& out_dir);
void start_journal(dataset_layout& layout);

// One sample read, rescaled and encoded, both outputs written in full to
// temporary files where no listing takes them for samples: the annotation
// in the output root, the image in the output's JPEGImages. Nothing visible
// has changed yet; dropping it uncommitted removes the temporary files.
struct prepared_sample {
  std::filesystem::path name;
  std::string journal_entry;  // what the journal holds while it is committed
  image_size input;
  image_size output;
  staged_file annotation;
  staged_file image;
};

// Whether both of `name`'s outputs under `layout` are regular files.
bool outputs_in_place(const dataset_layout& layout, const std::filesystem::path& name);

// Reads `name`'s image and annotation under `layout`, rescales both by
// `resize_scale` and stages the results. The image is read first, then the
// annotation; any failure leaves nothing of the sample behind.
prepared_sample prepare_sample(const dataset_layout& layout,
                               const std::filesystem::path& name,
                               double resize_scale);

// Makes a prepared sample's outputs visible: the annotation is renamed over
// its target first, then the image. The run's journal names the sample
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
