#pragma once

// COCO annotation files: read for the images they list, and rewritten for
// a run's geometry, field by field, everything else carried over as its
// text stands. Both stream the text through RapidJSON's SAX reader: no
// tree of the document is built.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rescale/geometry.h"
#include "rescale/scale.h"

namespace morvane {

// One entry of a COCO document's images[], as given.
struct coco_image {
  std::string id;         // the id's JSON text as written ("7", "\"a\"")
  std::string file_name;  // unescaped, relative, free of ".."
  // width and height, where both are whole numbers from 1 to 65500;
  // nothing where either is absent or reads otherwise.
  std::optional<image_size> size;
  std::size_t begin = 0;  // the entry's text: bytes [begin, end)
  std::size_t end = 0;
};

// One entry of annotations[]: where its text is, and its image.
struct coco_annotation {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t image = 0;  // an index into coco_document::images
};

// What a run needs of a COCO document to list its samples and rewrite it.
struct coco_document {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<coco_image> images;            // in the document's order
  std::vector<coco_annotation> annotations;  // in the document's order
  // The offsets of the brackets of the two arrays ('[' and ']');
  // annotations_open is `none` where the document has no annotations.
  std::size_t images_open = 0;
  std::size_t images_close = 0;
  std::size_t annotations_open = none;
  std::size_t annotations_close = none;
};

// The images and annotations of the COCO document `text` (the content of
// `json_file`, named in errors). Refuses, as an error of kind xml
// "cannot parse annotations <json_file>: <reason> (line L, column C)" at
// the place of the fault: text that is not JSON (NaN and Infinity
// included); a document that is not an object, has no images array, or
// has two of images or annotations; an image without an id or without a
// file_name string; a file_name that is empty, absolute (a leading slash
// or backslash, or a drive), or holds ".." as a part; an id or file_name
// given to two images; an annotation without an image_id, or whose
// image_id no image has. With `jobs` other than 1 (0: one for each CPU),
// the entries of images and annotations are read by that many threads,
// side by side, the result and any error the same.
coco_document read_coco(std::string_view text, const std::filesystem::path& json_file,
                        unsigned jobs = 1);

// What a rewrite does to one image and its annotations.
struct coco_image_change {
  // Left out of the output, with its annotations (a failed image under
  // --keep-going).
  bool left_out = false;
  // Where its upright pixels go.
  sample_geometry geometry;
  // Its EXIF orientation and its size as stored: where the document's size
  // for it is the stored one (or absent, or unreadable) and the
  // orientation turns it, its coordinates are turned with its pixels
  // (coordinates_turn).
  int orientation = 1;
  image_size stored;
};

// What a rewrite took out.
struct coco_rewrite_counts {
  std::size_t objects_cropped_out = 0;  // annotations a crop left nothing of
  std::size_t annotations_left_out = 0;  // annotations of images left out
};

// Takes the output document's text piece by piece, in order.
using coco_sink = std::function<void(std::string_view)>;

// The COCO document `text`, as read_coco read it into `document`, rewritten
// with `changes` (one for each image, by index) into `sink`: each image's
// width and height (where they are numbers) the output size; each
// annotation's bbox, polygons, RLE masks (the form they came in), keypoints
// (where v > 0) and area moved by its image's geometry, in crop clipped
// and recounted where the canvas cuts the object, and removed where
// nothing is left of it; the annotations of images left out removed with
// them. Every number written is the shortest text that reads back as its
// double; every other byte, white space included, is the input's. The
// annotations are rewritten in chunks by `jobs` threads (0: one for each
// CPU), handed to `sink` in order as they are done. An RLE whose size
// differs from its image's or whose counts do not add up to it, or whose
// string is not one, is an error of kind xml "cannot rewrite annotations
// <json_file>: <reason> (line L, column C)"; nothing after it reaches the
// sink. With an empty `sink`, the annotations are checked and counted
// alone: none of their text is kept.
coco_rewrite_counts rewrite_coco(std::string_view text, const coco_document& document,
                                 const std::vector<coco_image_change>& changes, unsigned jobs,
                                 const coco_sink& sink, const std::filesystem::path& json_file);

}  // namespace morvane
