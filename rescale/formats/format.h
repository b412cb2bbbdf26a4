#pragma once

// A dataset layout: which files of a root make its samples, where each
// sample's files go, what is copied as it is and which files many samples
// share. The run, its recovery, the run record and the check see a root
// only through this interface; each layout is one file of this folder.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rescale/codec/annotation.h"
#include "rescale/error.h"
#include "rescale/geometry.h"
#include "rescale/run_options.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"

namespace morvane {

// A file of a root that many samples share (a manifest naming them, or
// one annotation document covering them all), by its path under the input
// root and under the output root.
struct shared_file {
  std::filesystem::path in_file;
  std::filesystem::path out_file;
  unsigned jobs = 0;  // the threads its check and rewrite may take (dataset_dirs::jobs)
};

// How one sample of a run went, for the files its samples share: put in
// place with these sizes and this geometry, or failed and skipped.
struct sample_outcome {
  std::filesystem::path name;
  bool done = false;
  image_size input;
  image_size output;
  sample_geometry geometry;
  // Its image's EXIF orientation (0 where none turns it) and its size as
  // stored: given for the outcomes a run plans (dataset_format::
  // plans_samples), which files that say the stored size need.
  int orientation = 0;
  image_size stored;
};

// What a layout finds in a file its samples share before the first sample
// is written (dataset_format::check_shared_file): the objects that the
// planned geometries take out of it, a crop's.
struct shared_file_check {
  std::size_t objects_removed = 0;
};

// A sample's annotation as rescale_annotation makes it: its output file's
// content, and the numbers (from 1, in document order) of the objects
// taken out of it (a crop's), which its instance mask loses too.
struct rescaled_annotation {
  std::string content;
  std::vector<int> removed_objects;
};

// What a check finds in one sample's annotation: its objects placed on the
// upright image (for the contact sheet), which of them are at fault, what
// is wrong, and what a run does on purpose that changes what it writes,
// one line each.
struct checked_annotation {
  std::vector<annotated_object> objects;
  std::vector<bool> faulty;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// What a check reads, once, of the files that a root's samples share (its
// annotation documents), for the check of each sample.
class shared_files_check {
 public:
  virtual ~shared_files_check() = default;

  // The root's samples as list_samples lists them, but for those that only
  // files that do not read would name.
  name_list names;

  // What is wrong with a shared file as a whole (it does not read, or
  // parse, or what it holds is refused as a whole), by the file's path
  // under the root, in the order found.
  std::vector<std::pair<std::filesystem::path, std::string>> problems;

  // The check of the sample `name` (one of `names`) on its upright image of
  // size `image` (unset where it does not decode), which its decoder
  // turned by the EXIF orientation `orientation` (0 for none), as
  // dataset_format::check_annotation gives it. Never throws for a fault of
  // the files; called by several threads at once.
  virtual checked_annotation check_sample(const std::filesystem::path& name,
                                          std::optional<image_size> image,
                                          int orientation) const = 0;
};

class dataset_format {
 public:
  virtual ~dataset_format() = default;

  // The layout's name as a run's options give it: "voc".
  virtual const char* name() const = 0;

  // Whether the root `in_dir` holds the folders or files that mark this
  // layout; false where it cannot be examined.
  virtual bool recognises(const std::filesystem::path& in_dir) const = 0;

  // The folders of a root that a run reads or writes: no output root may
  // share one with its input or lie in one, and no contact sheet is
  // written into one.
  virtual std::vector<std::string> folders() const = 0;

  // The folders of the root `in_dir` that a run reads or writes, for the
  // note on those it leaves alone: folders() by default. A layout whose
  // samples may lie in any folder names the ones this root's samples and
  // shared files are in.
  virtual std::vector<std::string> folders_of(const std::filesystem::path& in_dir) const;

  // What is to be said once of the root of `dirs` as its listing found it
  // (files left out, files that belong to no sample), one note each: none
  // by default. Called after list_samples.
  virtual std::vector<std::string> root_notes(const dataset_dirs& dirs) const;

  // Why the layout does not take `options` (an option of another layout's
  // files), worded in `options.names`' spelling; nothing where it takes
  // them. By default, run_options::oriented_boxes is refused. A run and a
  // check refuse such options before anything is touched.
  virtual std::optional<std::string> option_not_taken(const run_options& options) const;

  // Why a run of this layout with `options` cannot write over its input
  // root, worded in `options.names`' spelling; nothing, as by default,
  // where it can.
  virtual std::optional<std::string> in_place_not_taken(const run_options& options) const;

  // The folders of a root that a run copies as they are, file by file
  // (copy_tree), where the input has them and the run is not in place.
  virtual std::vector<std::string> copied_folders() const = 0;

  // The directories of a run from `in_dir` to `out_dir`: pure path
  // arithmetic, no file-system access.
  virtual dataset_dirs dirs_of(const std::filesystem::path& in_dir,
                               const std::filesystem::path& out_dir) const = 0;

  // The entry names of the root's samples, from one listing, in the order
  // the run takes them. Fails with a file error naming what cannot be
  // listed, before anything is created.
  virtual name_list list_samples(const dataset_dirs& dirs) const = 0;

  // The file of the sample of entry `name` in the image directory, a path
  // under it; empty, as by default, for "<base>.jpg" or, where that is not
  // there, the one image of that base name (sample_finder).
  virtual std::filesystem::path image_name(const std::filesystem::path& name) const;

  // The folders under the output root, beyond its image, annotation and
  // mask directories, that the samples of `names` are written into, as
  // paths under `dirs.out_dir`: none by default. A run makes them before
  // its first sample.
  virtual std::vector<std::filesystem::path> output_folders(const dataset_dirs& dirs,
                                                            const name_list& names) const;

  // Takes out of `names`, a listing, the entries that `xml_only` leaves
  // out where the layout has such entries (VOC: those not named
  // "<name>.xml" or hidden), and says what is to be said of them: nothing
  // where none was left out, as by default.
  virtual std::optional<std::string> leave_out_entries(name_list& names, bool xml_only) const;

  // The failure `failure` of the sample of entry `name`, as it is told
  // where it is to be told otherwise (naming the entry as listed, saying
  // how `names`' options would have left it out); nothing, by default, for
  // the failure as it is.
  virtual std::optional<error> failure_of_entry(const error& failure,
                                                const std::filesystem::path& name,
                                                const run_option_names& names) const;

  // Calls `found` with each file under `out_dir` that a run would take for
  // a sample's output, whatever its name, until `found` returns false (as
  // for_each_output_file in rescale/store/layout.h does for VOC).
  virtual void for_each_output_file(
      const std::filesystem::path& out_dir,
      const std::function<bool(const std::filesystem::path&)>& found) const = 0;

  // Whether a sample may have no annotation file where its layout puts one
  // (an image without labels, which has nothing to label): it then has
  // none, and none is written. False by default: a missing annotation
  // fails its sample.
  virtual bool annotations_optional() const { return false; }

  // A sample's annotation, the content of its file `paths.xml_in_file`,
  // moved as `geometry` and `rules` say: the content of its output file,
  // and the objects taken out of it. Failures name the input file (or, for
  // what cannot be written, the output file).
  virtual rescaled_annotation rescale_annotation(std::string_view content,
                                                 const sample_geometry& geometry,
                                                 const annotation_rules& rules,
                                                 const sample_paths& paths) const = 0;

  // The check of a sample's annotation, the content of its file
  // `paths.xml_in_file`, on its upright image of size `image` (unset where
  // the image does not decode). Nothing, as by default, where the check
  // reads the annotation as VOC XML itself. Never throws for a fault of
  // the content: the problems say it.
  virtual std::optional<checked_annotation> check_annotation(
      std::string_view content, std::optional<image_size> image,
      const sample_paths& paths) const;

  // For a layout whose samples' annotations are in files they share, what
  // a check reads of those files, each read once and whole before the
  // first sample, with `jobs` threads (0: one for each CPU); `shapes`
  // keeps the objects' outlines and points, for a contact sheet. Nothing,
  // as by default, where a check reads each sample's own annotation file
  // (check_annotation). Fails as list_samples does where the root cannot
  // be listed; what is wrong with a file's content is among its problems.
  virtual std::unique_ptr<shared_files_check> check_shared_files(const dataset_dirs& dirs,
                                                                 bool shapes,
                                                                 unsigned jobs) const;

  // The root's files that many samples share, none by default. A run
  // rewrites each once all its samples are done (rewrite_shared_file),
  // stages it under its own name and renames it into place after the last
  // sample, so that a run cut short leaves the old file or the new one.
  virtual std::vector<shared_file> shared_files(const dataset_dirs& dirs) const;

  // The output content of `file`, whose input content is `content`, for
  // the run's samples as `samples` says they went, in listing order, handed
  // to `sink` piece by piece as it is made (never whole in memory): by
  // default, `content` as it is. A failure leaves what reached the sink
  // incomplete: the caller drops it.
  virtual void rewrite_shared_file(const shared_file& file, std::string_view content,
                                   const std::vector<sample_outcome>& samples,
                                   const content_sink& sink) const;

  // Whether the files its samples share are rewritten with every sample's
  // geometry, planned from its image's header before the first sample is
  // written: false by default. A run of such a layout then plans the whole
  // listing (shards and resumed samples included), checks each shared file
  // against the plan (check_shared_file) before anything is written, and
  // rewrites them with the planned outcomes, each sample done where its
  // outputs are in place and it did not fail in this run; where some
  // sample is neither (another shard's, still running), it leaves them to
  // the run that finds every sample settled. In place, the plan and each
  // shared file's input are kept aside until the run completes, so that a
  // resume rewrites the input as it was, for the images as they were, and
  // a run in place that has not completed is finished by a resume alone.
  virtual bool plans_samples() const { return false; }

  // Refuses, with the error rewrite_shared_file would fail with, the
  // content `content` of `file` that cannot be rewritten for the outcomes
  // `planned`; otherwise says what the rewrite would take out. Nothing is
  // checked, as by default, for a layout that plans no samples.
  virtual shared_file_check check_shared_file(const shared_file& file, std::string_view content,
                                              const std::vector<sample_outcome>& planned) const;

  // What is to be said once the shared files are rewritten for `samples`
  // (what they leave out of failed samples), one note each: none by
  // default.
  virtual std::vector<std::string> shared_file_notes(
      const std::vector<sample_outcome>& samples) const;
};

// Pascal VOC: Annotations/ of XML files, JPEGImages/, the masks of
// SegmentationClass/ and SegmentationObject/, ImageSets/ copied.
const dataset_format& voc_format();

// COCO: the download's annotations/<kind>_<split>.json with the images of
// <split>/ or images/<split>/, and split folders holding
// _annotations.coco.json beside their images.
const dataset_format& coco_format();

// YOLO: Ultralytics roots (data.yaml; images/ mirrored by labels/) and
// darknet roots (each image with its .txt label beside it, classes.txt or
// obj.names), their label files of normalised coordinates.
const dataset_format& yolo_format();

// Every layout a run takes, VOC first.
const std::vector<const dataset_format*>& every_format();

// The layout named `name` exactly as dataset_format::name spells it;
// nothing for any other name.
const dataset_format* format_named(std::string_view name);

// The names format_named takes, for messages: "voc".
std::string format_choices();

// The layout of the root `in_dir`: VOC where VOC recognises it, else the
// one other layout that does, else VOC (whose listing then says what is
// missing). A root that two or more layouts other than VOC recognise fails
// with a refused error naming them.
const dataset_format& format_of_root(const std::filesystem::path& in_dir);

// What a run or check says of the layout `format` taken for `in_dir`:
// nothing for VOC, else one line naming the layout.
std::optional<std::string> layout_note(const dataset_format& format,
                                       const std::filesystem::path& in_dir);

}  // namespace morvane
