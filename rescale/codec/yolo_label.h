#pragma once

// YOLO label files: one object a line, its class id then coordinates
// normalised to 0..1 of the image; read, and moved where pad or crop puts
// the image on a canvas of another shape.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rescale/geometry.h"

namespace morvane {

// What a root declares about its label lines (data.yaml's names or nc,
// kpt_shape and task; a darknet root's names file).
struct yolo_label_rules {
  // How many classes the names hold: ids from it up are refused. Unset,
  // any id is taken.
  std::optional<std::size_t> class_count;
  // kpt_shape [K, D]: every line is a pose line of 5 + K × D numbers after
  // the class id (D 2 or 3). 0 without kpt_shape.
  int keypoints = 0;
  int keypoint_dims = 0;
  // task: obb: a line of 9 numbers is an oriented box, not a polygon.
  bool oriented = false;
};

// What one line holds.
enum class yolo_shape {
  box,       // cx cy w h
  polygon,   // x1 y1 x2 y2 ... (3 or more points)
  pose,      // cx cy w h, then K points of keypoint_dims numbers
  oriented,  // x1 y1 x2 y2 x3 y3 x4 y4
};

// One object of a label file: its line (counting from 1), class id and
// the numbers after the id, as read.
struct yolo_object {
  int line = 0;
  yolo_shape shape = yolo_shape::box;
  std::size_t class_id = 0;
  std::vector<double> values;
};

// A label file read: its objects in the order of their lines (blank lines
// hold none), and the lines that hold a coordinate outside 0..1 (a pose
// point's visibility is no coordinate), which a run carries over and the
// check reports.
struct yolo_label {
  std::vector<yolo_object> objects;
  std::vector<int> lines_outside;
};

// The objects of the label file `file` whose bytes are `bytes`. A line is
// split at spaces, tabs and carriage returns; each of its fields must be a
// finite decimal number, the first a whole number at least 0 (the class
// id, "3" or "3.0"). With rules.keypoints, every line is a pose line; else
// 5 numbers are a box, 9 an oriented box where rules.oriented says so, and
// any other line a polygon: an even count of 6 or more coordinates. Fails
// with an error of kind value, "cannot parse label <file>: line N: ..."
// (line() is N), on the first line that is none of these or whose class id
// is not below rules.class_count.
yolo_label parse_yolo_label(std::string_view bytes, const yolo_label_rules& rules,
                            const std::filesystem::path& file);

// Whether `geometry` changes normalised coordinates at all: only pad and
// crop do, pad only where the canvas is larger than the image. Every other
// label file is copied byte for byte.
bool moves_normalised_labels(const sample_geometry& geometry);

// A label file rewritten for the canvas of `geometry`, and how many of its
// objects the crop took away, and which (their numbers from 1, in the
// order of their lines).
struct yolo_rewrite {
  std::string bytes;
  std::size_t removed = 0;
  std::vector<int> removed_objects;
};

// `bytes`, the label file `file` (parsed as parse_yolo_label parses it,
// failing as it fails), with each coordinate moved to the output canvas:
// x goes to (x × scaled.width + offset_x) / output.width, y likewise, a
// width or height to w × scaled.width / output.width; each written with
// six decimals. A pose point of visibility 0, and with 2 numbers a point
// at 0 0, is kept as it is. Cropped, what the canvas cuts: a box clipped
// to it (through its corners), a polygon clipped by clip_ring, a pose
// point outside the canvas (its edges are inside) set to "0 0 0" ("0 0"
// with 2 numbers); an object is removed, and counted, where its box had
// an area and keeps none, where fewer than 3 points of its polygon are
// left, or where any corner of its oriented box is outside. A rewritten
// line is its fields joined by single spaces, the class id and each field
// not moved kept as written; blank lines and line ends are kept. Where
// moves_normalised_labels is false, `bytes` come back as they are.
yolo_rewrite rewrite_yolo_label(std::string_view bytes, const yolo_label_rules& rules,
                                const sample_geometry& geometry,
                                const std::filesystem::path& file);

}  // namespace morvane
