#pragma once

// The objects of a COCO document as a check looks at them: what each
// annotation gives (its box, its category, its outlines and keypoints,
// its RLE mask's size), what is wrong with it in the document alone, and,
// against an image as it decodes, what is wrong with the image's entry
// and its annotations there. Plain functions on the document's text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rescale/codec/annotation.h"
#include "rescale/codec/coco_json.h"
#include "rescale/scale.h"

namespace morvane {

// One annotation of a COCO document, as read for a check.
struct coco_object {
  static constexpr std::uint32_t no_category = static_cast<std::uint32_t>(-1);
  std::string id;          // its id's JSON text; empty where it has none
  std::uint32_t line = 0;  // the line its entry begins on, from 1
  std::uint32_t category = no_category;  // an index into coco_objects::categories
  // Its bbox [x, y, w, h], where it is an array of 4 numbers.
  bool has_bbox = false;
  std::array<double, 4> bbox{};
  // Whether its segmentation is an RLE mask, and its size [h, w] where
  // that reads.
  bool rle = false;
  bool has_rle_size = false;
  std::array<double, 2> rle_size{};
  // Where shapes were asked for: its polygons, then its keypoints of
  // v > 0 where it has any, as `shapes` runs of its chunk's pool
  // (coco_objects::shape_pools), from run `first_shape` on.
  std::uint32_t first_shape = 0;
  std::uint16_t shapes = 0;
  bool has_keypoints = false;  // whether its last run is its keypoints
};

// The shapes of a chunk of annotations, points as x, y pairs of floats:
// run r is values[r == 0 ? 0 : ends[r - 1], ends[r]).
struct coco_shape_pool {
  std::vector<float> values;
  std::vector<std::uint32_t> ends;
};

// What a check reads of one COCO document.
struct coco_objects {
  coco_document document;  // as read_coco reads it
  // Each annotation, in the document's order (document.annotations[i]
  // is objects[i]).
  std::vector<coco_object> objects;
  // What is wrong with annotations in the document alone, by their index
  // in `objects`, in that order.
  std::vector<std::pair<std::size_t, std::string>> object_problems;
  // categories[]'s names by index, the name being empty where an entry
  // has no name string.
  std::vector<std::string> categories;
  // What is wrong with the document as a whole, one line each.
  std::vector<std::string> problems;
  // Where shapes were asked for, those of annotations
  // [k * shape_chunk, (k + 1) * shape_chunk) in pool k.
  static constexpr std::size_t shape_chunk = 4096;
  std::vector<coco_shape_pool> shape_pools;
};

// The document `text` (the content of `json_file`) read as read_coco reads
// it (which it throws as read_coco does), and each of its annotations read
// for a check; `shapes` keeps their polygons and keypoints. The problems
// found in the document alone: an annotation id given twice ("first at
// line L"), a category_id that no category has, a bbox that is not an
// array of 4 numbers, an RLE mask without a size [h, w] and counts, a
// counts string that is not one, counts that do not add up to h x w; a
// category id given twice. With `jobs` other than 1 (0: one for each CPU)
// the annotations are read by that many threads, the result the same.
coco_objects read_coco_objects(std::string_view text, const std::filesystem::path& json_file,
                               bool shapes, unsigned jobs = 1);

// What a check finds in one image of a COCO document and its annotations.
struct coco_image_findings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  // Its annotations that have a box (or polygons, whose bounds then stand
  // for one), placed on the upright image: box, outlines and keypoints
  // turned where a run turns its coordinates.
  std::vector<annotated_object> objects;
  std::vector<bool> faulty;
};

// The image `image` of `read` (an index into its document's images) and
// the annotations `objects` (indices into read.objects, in order) against
// the image as it decodes: upright, of size `upright` (unset where it does
// not decode) and turned by the EXIF orientation `orientation`. Problems,
// in order: the entry gives no width and height of whole pixels; its size
// is neither the upright one nor, where the pixels are turned, the stored
// one; then each annotation's problems from the document, and its box of
// no area or lying outside the image (as its coordinates are drawn: the
// stored pixels where a run turns them) by more than one pixel, and its
// RLE mask whose size is not that image's. A note where a run turns the
// coordinates with the pixels, saying why. `json_name` names the
// document in them.
coco_image_findings check_coco_image(const coco_objects& read, std::size_t image,
                                     const std::vector<std::size_t>& objects,
                                     std::optional<image_size> upright, int orientation,
                                     const std::string& json_name);

}  // namespace morvane
