#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "rescale/codec/orientation.h"
#include "rescale/geometry.h"
#include "rescale/resize_options.h"
#include "rescale/scale.h"

namespace morvane {

struct xml_document_deleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// One annotation file's element tree.
using annotation_tree = std::unique_ptr<xmlDoc, xml_document_deleter>;

// Parses annotation file content in whatever encoding it declares. Never
// reads a DTD or an external entity and never substitutes entities, so a
// hostile file can neither pull in another file nor expand without bound.
// Content that is not well-formed fails with an xml error naming
// `xml_in_file`, with the line and column where the parser stopped.
annotation_tree parse_annotation(std::string_view bytes,
                                 const std::filesystem::path& xml_in_file);

// How a scaled box coordinate becomes an integer.
enum class coordinate_rule { truncate, round };

// How one sample's coordinates go from its input image to its output.
struct coordinate_scaling {
  double factor = 1;
  image_size input;   // the input image as decoded, turned upright
  image_size output;  // the rescaled image
  coordinate_rule rule = coordinate_rule::truncate;
  // The EXIF orientation the decoder turned the input by (orientation_turns
  // in rescale/codec/orientation.h); 0 where it has none.
  int orientation = 0;
};

// Rescales the coordinates of `tree` in place. In every direct child
// "object" of the root they are those of its first child "bndbox", of the
// first "bndbox" of each of its "part" children, and of each of its
// "point" children: the texts of a box's first "xmin", "ymin", "xmax" and
// "ymax" children, of a point's first "x" and "y". Where coordinates_turn
// (rescale/codec/orientation.h) says so for the declared size and the
// orientation, each box and point is first turned with the image
// (turn_box, turn_point, on the stored size). Each value then becomes its
// product with the factor, truncated or rounded by the rule; rounded, one
// that rounds to a pixel inside the input image (0 to its side) is held at
// the output side. Objects and parts without "bndbox" stay as they are. Where the root
// has a child "size", the texts of its first "width" and "height" children
// become the output's sides and that of its first "depth" child 3, the
// channels of every image a run writes, so that the file keeps describing
// its image. Nothing else changes. A missing coordinate, or one whose text
// is not a number, is a value error; an infinite product an overflow
// error; both name `xml_in_file`.
void rescale_annotation(xmlDoc& tree, const coordinate_scaling& scaling,
                        const std::filesystem::path& xml_in_file);

// How one sample's coordinates are written, beyond where its geometry
// puts them.
struct annotation_rules {
  coordinate_rule rule = coordinate_rule::truncate;
  int orientation = 0;  // as coordinate_scaling's
  // Where the geometry holds coordinates (crop): an object keeping less
  // than this part of its box's area is removed.
  std::optional<decimal_fraction> min_visibility;
  // Label lines of 9 numbers are oriented boxes (run_options::
  // oriented_boxes), for layouts whose lines can be either.
  bool oriented_boxes = false;
};

// What rescale_annotation took out: the numbers (from 1, among the root's
// "object" children before any was removed) of the objects it removed, in
// order.
struct annotation_changes {
  std::vector<int> removed_objects;
};

// rescale_annotation by `geometry` (rescale/geometry.h): each x becomes
// its product with factor_x, each y with factor_y, truncated or rounded by
// the rule (rounded, a value of a pixel inside the input held at the
// resampled image's side), plus offset_x or offset_y, added in double
// precision; the size becomes `geometry.output`. Where the geometry holds
// coordinates (crop), each box coordinate is then held to 0..width and
// 0..height of the output. A box's area is (xmax - xmin) x (ymax - ymin),
// 0 where a difference is not positive, taken before and after the hold:
// an object whose box had area and keeps none, or keeps less than
// `rules.min_visibility` of it, is removed with its parts; one whose box
// the hold changed gets a "truncated" child of text 1 (its first one, or
// one added last); a part whose box had area and keeps none is removed; a
// point outside the output (its edges inside) is removed. Objects and
// parts without a box stay. The errors are rescale_annotation's.
annotation_changes rescale_annotation(xmlDoc& tree, const sample_geometry& geometry,
                                      const annotation_rules& rules,
                                      const std::filesystem::path& xml_in_file);

// A box as its annotation gives it, unscaled.
using annotated_box = voc_box;

// One "part" of an object.
struct annotated_part {
  int number = 0;    // from 1, among its object's "part" children
  std::string name;  // the text of its first "name" child; empty if none
  // Its first "bndbox", when it has one whose four coordinates all read.
  std::optional<annotated_box> box;
  // Why its "bndbox" does not read, in the words a run would use; empty
  // when it reads or there is none.
  std::string problem;
};

// One "object" of an annotation.
struct annotated_object {
  int number = 0;    // from 1, among the root's "object" children
  std::string name;  // the text of its first "name" child; empty if none
  // Its first "bndbox", when it has one whose four coordinates all read.
  std::optional<annotated_box> box;
  // Why its "bndbox" does not read, in the words a run would use; empty
  // when it reads or there is none.
  std::string problem;
  std::vector<annotated_part> parts;  // each of its "part" children
  // Each of its "point" children whose "x" and "y" both read (action
  // points), unscaled.
  std::vector<voc_point> points;
  // Its outlines where it is drawn as polygons (a layout's segmentation
  // outline or oriented box), each point in order, the last joined to the
  // first; `box` then bounds them. None in VOC.
  std::vector<std::vector<voc_point>> outlines;
};

// The objects of `tree` that rescale_annotation would touch, in document
// order, their coordinates read by the same rules (an infinite coordinate
// reads as such) and as written, not turned. Never throws for a bad
// coordinate: the object or part says why.
std::vector<annotated_object> read_objects(xmlDoc& tree,
                                           const std::filesystem::path& xml_in_file);

// The sides of the root's first "size" child (its first "width" and
// "height"), where both are whole numbers of pixels; nothing otherwise.
std::optional<image_size> annotation_size(xmlDoc& tree);

// The text of the root's first "size" child's first `side` child ("width"
// or "height"), empty if it has none; nothing when there is no such child.
std::optional<std::string> declared_size_text(xmlDoc& tree, const char* side);

// The whole tree serialised in UTF-8, with an XML declaration saying so.
std::string serialize_annotation(xmlDoc& tree,
                                 const std::filesystem::path& xml_out_file);

}  // namespace morvane
