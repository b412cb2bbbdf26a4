#pragma once

// Looking a dataset over without writing to it: what a run would stumble on,
// and what it would carry over wrongly.

#include <cstddef>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/codec/annotation.h"
#include "rescale/codec/mask.h"
#include "rescale/image_limits.h"
#include "rescale/run_options.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"

namespace morvane {

class shared_files_check;  // rescale/formats/format.h

// Receives each problem a check finds, in listing order, on the thread that
// called check_dataset: the sample's annotation entry name and what is
// wrong, in one line. May throw to end the check.
using problem_sink =
    std::function<void(const std::filesystem::path& name, const std::string& problem)>;

// What a check finds in one sample.
struct sample_findings {
  // What a run would refuse or get wrong, and what common loaders reject,
  // one line each, in the order: image, annotation, size, objects, masks.
  std::vector<std::string> problems;
  // What a run does on purpose that changes what it writes (turning the
  // boxes with their pixels), one line each.
  std::vector<std::string> notes;
  cv::Mat image;  // as a run decodes it; empty when it does not decode
  // Their boxes placed on `image` as a run places them: turned with it
  // where a run turns them.
  std::vector<annotated_object> objects;
  // Which of `objects` have a box, or a part with a box, with a problem.
  std::vector<bool> faulty;
  // Where asked for: each mask of the sample that decodes, as decoded
  // (on the stored pixels), by mask folder; and the EXIF orientation the
  // image's decoder turned it by (0 for none), which turns the masks too.
  std::array<std::optional<mask_image>, mask_kinds> masks;
  int orientation = 0;
};

// Called for each sample on the worker that looked at it, before what it
// found is dropped: with the sample's place in the listing, its annotation
// entry name and its findings. Workers call it for different samples at
// the same time, in no set order. A throw fails the check when that
// sample's turn comes.
using sample_step = std::function<void(std::size_t index, const std::filesystem::path& name,
                                        const sample_findings& findings)>;

// What a check does beyond looking. The defaults: one worker, problems
// counted but not reported, never stopped, nothing more done with each
// sample.
struct check_options {
  // Samples looked at at a time; 0 for one per CPU, as for a run.
  unsigned jobs = 1;
  problem_sink report_problem;
  // Receives each note as report_problem does each problem: after the
  // problems of the same sample.
  problem_sink report_note;
  stop_check check_stop;
  // Told after each sample's problems are reported, the samples with
  // problems counted as failed.
  progress_sink progress;
  // An image of more pixels is reported and not decoded, as a run refuses
  // it (run_options::max_pixels).
  std::uint64_t max_pixels = default_max_pixels;
  // Given, what more is done with each sample, such as drawing it for a
  // contact sheet (rescale/check/preview.h).
  sample_step each_sample;
  // Takes as samples only the entries a run with run_options::xml_only
  // takes, and says how many it left out to `note`.
  bool xml_only = false;
  note_sink note;
  // Given, told the entry names of the samples to be looked at, in
  // listing order (each_sample's index is a place in it), before the
  // first. A throw ends the check.
  std::function<void(const name_list& names)> each_listing;
  // Whether each sample's findings keep its decoded masks (and, for a
  // layout whose samples share their annotation files, its objects'
  // outlines and points).
  bool keep_masks = false;
  // The root's layout; none for the one that recognises it
  // (format_of_root).
  const dataset_format* format = nullptr;
};

struct check_counts {
  std::size_t samples = 0;
  std::size_t problems = 0;
  std::size_t samples_with_problems = 0;
  std::size_t notes = 0;
  // The files that many samples share with problems of their own (those
  // reported under the file's name rather than a sample's).
  std::size_t files_with_problems = 0;
};

// Looks at the sample `name` of the dataset root `root` as a run would read
// it: the image read and decoded by the run's decoders (EXIF orientation
// applied), the annotation parsed by its parser. Problems: either file
// cannot be read, decoded or parsed (the run's message); the image is
// beyond `max_pixels` (see check_options); "size/width" or "size/height" is
// missing or differs from the decoded image (but for the stored size of an
// image whose coordinates a run turns); a box of an
// object or of one of its parts that does not read, has xmin >= xmax or
// ymin >= ymax, or lies outside the image as it was drawn on (the stored
// pixels where a run turns it) by more than one pixel (a coordinate below
// -1 or above the side plus 1, which lets both 0- and 1-based boxes pass);
// a mask that cannot be read or decoded as a run decodes it (not a palette
// PNG, or not the size of its image's stored pixels: decode_mask's
// message). With `keep_masks`, the masks that decode stay in the
// findings. A note where the decoder turns the image by its EXIF
// orientation and a run turns the coordinates with it (coordinates_turn in
// rescale/codec/orientation.h), saying why. The image and masks are found as a
// run finds them, by
// `finder` (where null, by one made for the call). The root is read as
// `format` lays it out (VOC where null): a layout that checks its own
// annotations (dataset_format::check_annotation) gives the objects and
// their problems instead of the XML's, and one whose annotations are
// optional has none where its file is missing. Where `shared` is given
// (what the layout's check read of the root's shared files), the sample's
// annotation is checked by it instead, and no file of its own is read.
// Never throws for a fault of the sample's files.
sample_findings check_sample(const std::filesystem::path& root,
                             const std::filesystem::path& name, std::uint64_t max_pixels,
                             const sample_finder* finder = nullptr, bool keep_masks = false,
                             const dataset_format* format = nullptr,
                             const shared_files_check* shared = nullptr);

// Checks every sample of the root's annotation listing, in listing order,
// with check_sample, reporting each problem and note and passing each sample's
// findings to `options.each_sample`; reads and writes nothing else. For a
// layout whose samples share their annotation files
// (dataset_format::check_shared_files), those are read once, before the
// first sample, and their own problems are reported first, each under
// the file's path under the root.
// Failures before the first sample (the listing), of the sinks and of the
// step end it by throwing.
check_counts check_dataset(const std::filesystem::path& root, const check_options& options);

}  // namespace morvane
