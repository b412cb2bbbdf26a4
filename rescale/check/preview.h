#pragma once

// The contact sheet: a dataset's samples as thumbnails with their boxes
// drawn, in one JPEG.

#include <cstddef>
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "rescale/check/check.h"

namespace morvane {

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

// One sample's cell, cell_width x cell_height: its image with each object's
// box and name drawn (faulty boxes in the problem colour), the entry name
// under it, and a frame of the problem colour around the cell when the
// sample has problems. An image that did not decode leaves the square
// empty, without boxes, but for a word saying so.
cv::Mat draw_cell(const std::filesystem::path& name, const sample_findings& findings);

// The cells, in order, sheet_columns to a row (fewer when there are fewer
// cells; one empty cell saying so when there are none), as a JPEG at
// `sheet_file`, written whole or not at all. Failures are errors naming
// the file.
void write_sheet(const std::vector<cv::Mat>& cells, const std::filesystem::path& sheet_file);

// The width and height of the sheet of `cells` cells.
cv::Size sheet_size(std::size_t cells);

// Writes the contact sheet of the dataset root `root` (say a run's output)
// to `sheet_file`: up to `samples` of them, those a check finds a problem
// in first, then the others, each group in listing order. Reads the root
// as check_dataset does, with `jobs` workers, calling `check_stop`, where
// given, between samples; throws what it throws.
void write_contact_sheet(const std::filesystem::path& root,
                         const std::filesystem::path& sheet_file, unsigned samples = default_preview_samples,
                         unsigned jobs = 1, const stop_check& check_stop = nullptr);

}  // namespace morvane
