#pragma once

// The contact sheet: a dataset's samples as thumbnails with their boxes
// drawn, in one PNG or JPEG.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/check/check.h"
#include "rescale/codec/mask.h"
#include "rescale/run_options.h"

namespace morvane {

// How many samples a contact sheet shows unless told.
constexpr unsigned default_preview_samples = 16;

// The geometry of a sheet, in pixels. Each cell holds one sample: its image
// fitted (up or down, keeping its shape) into a square of thumbnail_side,
// centred, `cell_margin` from the cell's edges, with the entry name in a
// caption of `caption_height` under it. Cells go `sheet_columns` to a row.
constexpr int thumbnail_side = 320;
constexpr int cell_margin = 8;
constexpr int caption_height = 24;
constexpr int cell_width = thumbnail_side + 2 * cell_margin;
constexpr int cell_height = thumbnail_side + 2 * cell_margin + caption_height;
constexpr int sheet_columns = 4;

// The colours (OpenCV's blue, green, red order): boxes and their names;
// the frame of a sample with a problem, and its faulty boxes.
const cv::Scalar box_colour(0, 255, 0);
const cv::Scalar problem_colour(0, 0, 255);
// Parts' boxes and action points.
const cv::Scalar part_colour(255, 200, 0);
const cv::Scalar point_colour(255, 0, 255);

// The most names draw_cell lays out in one cell: more than its square can
// hold side by side.
constexpr std::size_t max_labels_laid_out = 96;

// Where the names of `boxes` (in cell coordinates, in the order they are
// drawn) go in a cell: each on a patch within the cell above its caption
// that covers no patch placed before it, tried just above the box's top
// left corner, inside it there, above its top right corner, below it,
// inside its bottom, below its right, then stacked further above and
// below. `size_of(i)` lays out name i and gives the size of its patch; it
// is called for at most max_labels_laid_out names, and for none whose box
// has no place left for even a patch of `smallest`, so that names the
// cell cannot show cost nothing. Gives each name's patch, empty for one
// left out.
std::vector<cv::Rect> place_labels(const std::vector<cv::Rect>& boxes, cv::Size smallest,
                                   const std::function<cv::Size(std::size_t)>& size_of);

// The colour a label of a mask without colours of its own is shown in, as
// blue, green, red and opacity: VOC's palette's colour for the index
// `label` (its bits dealt out to red, green and blue from the top bit
// down), opaque.
cv::Vec4b voc_colour(std::uint32_t label);

// The colours a mask is shown in over its image, as blue, green, red and
// opacity (CV_8UC4, the mask's size): a palette mask's indices in their
// palette's colours, index 0 (the background) and indices past the
// palette clear; a grey mask's values through VOC's palette (voc_colour),
// 0 clear; an RGB mask in its own colours (16 bits cut to 8), black
// clear; with alpha, a sample of alpha 0 clear too.
cv::Mat mask_colours(const mask_image& mask);

// One sample's cell, cell_width x cell_height: its image with its masks
// over it (mask_colours, translucent), each object's box, its parts' boxes
// and its action points drawn (faulty boxes in the problem colour), the
// names of objects and then of parts beside their boxes where they cover
// no name placed before them (a name that finds no place is left out),
// the entry name under it, and a frame of the problem colour around the
// cell when the sample has problems. Its cost is bounded whatever the
// lengths of the names or the number of objects: each name is cut to what
// its line shows before it is laid out (fitted_line), and at most a fixed
// number of names are laid out. An image that did not decode leaves the
// square empty, without boxes, but for a word saying so.
cv::Mat draw_cell(const std::filesystem::path& name, const sample_findings& findings);

// The formats a sheet is written in.
enum class sheet_format { png, jpeg };

// The format of a sheet named `sheet_file`, by its suffix in any letter
// case: PNG for ".png", JPEG for ".jpg" or ".jpeg"; none for any other.
std::optional<sheet_format> sheet_format_of(const std::filesystem::path& sheet_file);

// Refuses, with a refused error naming `sheet_file`, a contact sheet that
// would take the place of a dataset's own file: one that is, or lies
// inside, a folder of one of `roots` that a run reads or writes (its
// layout's folders as that root holds them, dataset_format::folders_of:
// VOC's JPEGImages, Annotations, ImageSets and mask folders; each folder
// of a YOLO root that holds samples), or that sits in
// a root under a name of a run's own files (starting ".morvane"). A folder
// is matched both by its path as written (made absolute) and, where it
// exists, as the same directory by another path (a link, another letter
// case). Touches nothing.
void refuse_sheet_in_dataset(const std::filesystem::path& sheet_file,
                             const std::vector<std::filesystem::path>& roots);

// The cells, in order, sheet_columns to a row (fewer when there are fewer
// cells; one empty cell saying so when there are none), at `sheet_file`
// in the format its name gives (sheet_format_of; JPEG at the default
// quality), written whole or not at all. A name of no format fails as a
// refused error before anything is written; other failures are errors
// naming the file.
void write_sheet(const std::vector<cv::Mat>& cells, const std::filesystem::path& sheet_file);

// The width and height of the sheet of `cells` cells.
cv::Size sheet_size(std::size_t cells);

// Checks the dataset root `root` as check_dataset does with `options`, and
// then writes its contact sheet to `sheet_file`: up to `samples` samples,
// those with a problem first, then the others, each group in the order of
// their entry names, bytewise on their text (UTF-8 on Windows). Each cell
// is drawn by the worker that looked at its sample, and only where the
// sheet may keep it. A sheet name of no format, or one in the root's
// folders (refuse_sheet_in_dataset), is refused before the check starts;
// otherwise throws what check_dataset throws, and the sheet's failures.
check_counts check_with_contact_sheet(const std::filesystem::path& root,
                                      const check_options& options,
                                      const std::filesystem::path& sheet_file,
                                      unsigned samples = default_preview_samples);

// The contact sheet of `root` (say a run's output) alone:
// check_with_contact_sheet with `jobs` workers and `check_stop`, problems
// counted but not reported, the root read as `format` lays it out (where
// null, as the layout that recognises it).
void write_contact_sheet(const std::filesystem::path& root,
                         const std::filesystem::path& sheet_file, unsigned samples = default_preview_samples,
                         unsigned jobs = 1, const stop_check& check_stop = nullptr,
                         const dataset_format* format = nullptr);

}  // namespace morvane
