#pragma once

// The steps of one sample of a run (read and rescale, stage, commit) and
// the loop that commits the samples in listing order, shared by the run's
// serial and parallel forms; callers outside the run go through
// resize_dataset (rescale/run/run.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rescale/geometry.h"
#include "rescale/parallel.h"
#include "rescale/resize_options.h"
#include "rescale/run/dataset.h"
#include "rescale/run/identity_table.h"
#include "rescale/run_options.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"
#include "rescale/store/journal.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"

namespace morvane {

struct image_buffers;  // rescale/codec/image_buffers.h

// A sample's mask of folder `kind` (mask_folders) as staged, and the input
// file as read.
struct staged_mask {
  std::size_t kind;
  staged_file file;
  file_identity read;
};

// One sample read, rescaled and encoded, its outputs written in full to
// temporary files where no listing takes them for samples: in a folder of
// the run's staging folder (the image and masks of an output folder that
// cannot take files from there beside their targets). Nothing visible has
// changed yet; dropping it uncommitted removes the temporary files.
struct prepared_sample {
  std::filesystem::path name;
  sample_paths paths;
  journal_entry entry;  // what the journal holds while it is committed
  image_size input;
  image_size output;
  sample_geometry geometry;  // where its input's pixels and coordinates went
  std::optional<staged_file> annotation;  // none where the layout gives it no file
  staged_file image;
  std::vector<staged_mask> masks;
  // The input files as read (through the descriptors they were read from).
  file_identity image_read;
  file_identity annotation_read;
  std::size_t objects_removed = 0;  // by a crop
};

// What the samples a run has committed so far replaced and put in place,
// so that no later sample rescales a rescaled file: in place, an entry
// whose files are an earlier entry's (the same base name, or a link to
// that entry's image or annotation) would read that entry's output.
class replaced_files {
 public:
  // For the samples of `names` (which outlives it), taken in its order.
  explicit replaced_files(const name_list& names);

  // Fails `sample` with a file error naming its input and both entries if
  // it read a file that an earlier sample put in place, or one that an
  // earlier sample replaced and that its input path no longer leads to.
  // A file is that one only where its whole identity, its size and
  // modification time too, is the one written or replaced: an inode
  // number freed (an input removed while the run goes on) and given to a
  // file written later is another file. A hard link to a replaced file
  // still holds the input and passes.
  void check(const prepared_sample& sample) const;

  // Says which entry of the listing the next add is about.
  void begin_entry(std::size_t index) { entry_ = index; }

  // Records what committed `sample` (the entry begin_entry named) replaced
  // and put in place.
  void add(const prepared_sample& sample);

 private:
  struct replaced_state {  // the rest of its identity as it was replaced
    std::uint64_t size;
    std::int64_t modified_ns;
  };
  struct written_state {  // the rest of its identity as it was written, folded
    std::uint32_t stamp;
  };
  static std::uint32_t stamp_of(const file_identity& file);
  const name_list& names_;
  std::size_t entry_ = 0;
  identity_table<replaced_state> replaced_;  // with the entry that replaced it
  identity_table<written_state> written_;    // with the entry that wrote it
};

// A sample's mask of folder `kind`, rescaled and encoded, and the input
// file as read.
struct rescaled_mask {
  std::size_t kind;
  std::vector<unsigned char> png;
  file_identity read;
};

// One sample read, rescaled and encoded, held in memory: nothing of it is
// written yet. `staged_as` is the staging name its files will take, in
// the folder `staged_in` of the run's staging folder.
struct rescaled_sample {
  std::filesystem::path name;
  std::string staged_as;
  std::string staged_in;
  sample_paths paths;
  image_size input;
  image_size output;
  sample_geometry geometry;  // where its input's pixels and coordinates went
  std::string xml;
  std::vector<unsigned char> encoded_image;
  std::vector<rescaled_mask> masks;
  file_identity image_read;
  file_identity annotation_read;
  std::size_t objects_removed = 0;  // by a crop, from its annotation
};

// Reads `name`'s image, annotation and masks under `layout` (the image
// "<base>.jpg" or, where that is not there, as its finder finds it; the
// masks its finder lists), rescales them by `resize_scale`
// (or, where `resize.max_side` is given, by the sample's own factor) with
// `resize`'s options, the masks to the image's output size as
// rescale_mask does, and encodes the results, the image in the format its
// name says (encode_image). The image is read first, then the annotation,
// then the masks. Where `budget` is given, the sample holds what it is
// estimated to need (sample_memory_need, from the head of its image file
// and its annotation's size) from before its image is read in full until
// it is encoded, waiting for it as memory_budget says. `buffers`, where
// given, are the calling worker's, which its image is read, decoded,
// resampled and encoded in; with a budget, what they keep after the
// sample is counted in it (memory_budget::count_kept).
rescaled_sample rescale_sample(const dataset_layout& layout, const std::filesystem::path& name,
                               double resize_scale, const resize_options& resize = {},
                               memory_budget* budget = nullptr,
                               image_buffers* buffers = nullptr);

// Writes a rescaled sample's outputs to their temporary files; a failure
// leaves none behind.
prepared_sample stage_sample(const dataset_layout& layout, rescaled_sample&& sample);

// rescale_sample, then stage_sample.
prepared_sample prepare_sample(const dataset_layout& layout,
                               const std::filesystem::path& name,
                               double resize_scale, const resize_options& resize = {},
                               image_buffers* buffers = nullptr);

// Makes a prepared sample's outputs visible, unless `replaced` fails it
// (replaced_files::check), and records them there: the annotation is
// renamed over its target first, then the masks, then the image (for a
// sample without an annotation file, the image first, then the masks). The
// run's journal names the sample from before the first rename until the
// next sample's commit, so that if the process dies between the renames
// the next run on that output root finishes them before anything else.
// A sample to be undone (journal_entry::undo) goes in place the other way
// round, its annotation (or image) last, and a failure in between removes what it
// put in place; if the process dies in between, the next run removes it.
void commit_sample(const dataset_layout& layout, replaced_files& replaced,
                   prepared_sample& sample);

// How the sample of entry `name` under `layout` will go, planned from its
// image's header (its stored size and EXIF orientation; the whole image
// decoded where the header does not say its size): done, with the
// geometry geometry_of gives its upright size, `resize_scale` and
// `resize`. Fails as reading or resizing its image would, with the same
// error.
sample_outcome plan_sample(const dataset_layout& layout, const std::filesystem::path& name,
                           double resize_scale, const resize_options& resize);

// "<i+1>/<num> <name>: <w>x<h> -> <resize_w>x<resize_h>", without newline.
std::string progress_line(std::size_t i, std::size_t num,
                          const prepared_sample& sample);

// Gives sample i of a run, prepared; throws its failure.
using sample_source = std::function<prepared_sample(std::size_t)>;

// The committing half of a run: for each sample i of `layout`, calls the
// stop check, takes the sample from `stage`, commits it, adds it to the
// run record where it is a run in place's (journal_entry::recorded_as) and
// prints its line; on a failure throws, or passes it to the failure sink where given;
// then tells the progress sink.
// `settled(i)`, where given, is told once sample i is committed or skipped;
// `outcomes`, where given, gets how each went, in order.
run_counts commit_in_order(const dataset_layout& layout, const sample_source& stage,
                           const run_options& options,
                           const std::function<void(std::size_t)>& settled = nullptr,
                           std::vector<sample_outcome>* outcomes = nullptr);

}  // namespace morvane
