/*
 * Reads a COCO document's annotations into flat records with their faults, then holds the records
 * of one image against the size that image decodes to. read_coco_objects parses the categories
 * from a shortened copy of the text, has workers turn chunks of annotations into summaries, and
 * merges these in document order, where line numbers, repeated ids and categories are settled.
 * check_coco_image relies on what that merge leaves: object_problems sorted by object index, and a
 * shape pool found from that index. It copies the problems found earlier, adds those that need the
 * image's size, and returns the shapes placed on the upright image.
 */
#include "rescale/codec/coco_objects.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "rescale/codec/coco_annotation.h"
#include "rescale/codec/coco_rle.h"
#include "rescale/codec/json_tokens.h"
#include "rescale/codec/orientation.h"
#include "rescale/number_text.h"
#include "rescale/parallel.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view read_action = "parse annotations";

// The reader's flags here: numbers handed over as their text, so that ids
// keep it.
constexpr unsigned object_parse_flags = json_parse_flags | rapidjson::kParseNumbersAsStringsFlag;

// An id as it is matched: a number's text, a string's content quoted.
std::string quoted(const char* chars, rapidjson::SizeType length) {
  // The quotes keep a number and a string apart: the id 7 is matched as 7, the id "7" with its
  // quotes, so the two count as different categories.
  return "\"" + std::string(chars, length) + "\"";
}

// categories[]'s entries: depth 1 is the document's members, 3 an
// entry's.
class category_handler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, category_handler> {
 public:
  struct entry {
    std::string id;
    std::string name;
  };
  std::vector<entry> entries;

  bool Null() { return true; }
  bool Bool(bool) { return true; }
  bool RawNumber(const char* chars, rapidjson::SizeType length, bool) {
    if (in_entry() && key_ == "id") entries.back().id.assign(chars, length);
    return true;
  }
  bool String(const char* chars, rapidjson::SizeType length, bool) {
    if (in_entry() && key_ == "id") entries.back().id = quoted(chars, length);
    if (in_entry() && key_ == "name") entries.back().name.assign(chars, length);
    return true;
  }
  bool Key(const char* chars, rapidjson::SizeType length, bool) {
    if (depth_ == 1) categories_ = std::string_view(chars, length) == "categories";
    if (depth_ == 3) key_.assign(chars, length);
    return true;
  }
  bool StartObject() {
    if (depth_ >= json_deepest) return false;
    // In {"categories":[{"id":1}]} the depth is 1 at the key, 2 inside the array and 3 inside the
    // entry, so an object opened at depth 2 is a new entry.
    if (depth_ == 2 && categories_) entries.emplace_back();
    key_.clear();
    ++depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ >= json_deepest) return false;
    // An array directly inside categories also reaches depth 3 but adds no entry. With the key
    // cleared, a number in it matches neither id nor name, so entries.back() is not called on an
    // empty list and the entry before keeps its id.
    key_.clear();
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool in_entry() const { return depth_ == 3 && categories_; }
  bool close() {
    --depth_;
    if (depth_ == 1) categories_ = false;
    return true;
  }

  int depth_ = 0;
  bool categories_ = false;
  std::string key_;
};

// The document without the entries of its images and annotations arrays:
// what holds its categories.
std::string top_level(std::string_view text, const coco_document& document) {
  std::vector<std::pair<std::size_t, std::size_t>> arrays{
      {document.images_open, document.images_close}};
  if (document.annotations_open != coco_document::none) {
    arrays.emplace_back(document.annotations_open, document.annotations_close);
  }
  std::sort(arrays.begin(), arrays.end());
  std::string top;
  std::size_t at = 0;
  for (auto [open, close] : arrays) {
    // Copies through the '[' and resumes at the ']', which leaves valid JSON with an empty array.
    // The spans are sorted above because the document may have the two arrays in either order.
    top.append(text.substr(at, open + 1 - at));
    at = close;
  }
  top.append(text.substr(at));
  return top;
}

// What is wrong with an RLE mask in the document alone.
enum class rle_fault { none, incomplete, not_a_string, wrong_sum };

rle_fault rle_fault_of(const annotation_fields& fields) {
  // The checks go from the shape of the data to its values, since the later ones use what the
  // earlier ones proved: two size values and readable counts, then a counts string that decodes,
  // then the sum.
  if (fields.form != annotation_fields::segmentation_form::rle) return rle_fault::none;
  if (fields.rle_size.size() != 2 || !fields.counts_seen || !fields.counts_readable) {
    return rle_fault::incomplete;
  }
  std::optional<rle_counts> counts;
  if (fields.counts_listed) {
    counts = fields.counts;
  } else {
    counts = rle_from_string(fields.counts_text);
    if (!counts) return rle_fault::not_a_string;
  }
  double h = fields.rle_size[0].value, w = fields.rle_size[1].value;
  // NaN fails the comparisons and infinity the last one, so the cast below gets a whole number
  // that fits 64 bits. A size that is not whole ends as wrong_sum whatever its counts are.
  bool whole = h >= 0 && w >= 0 && h == std::floor(h) && w == std::floor(w) && h * w < 1e18;
  std::uint64_t pixels = whole ? static_cast<std::uint64_t>(h * w) : 0;
  std::uint64_t sum = 0;
  for (std::uint64_t count : *counts) {
    // Each count is capped at one more than the pixels, and the loop stops once the sum is past
    // them, so the sum cannot wrap. For 2 x 3 pixels, counts of 2^64 - 1 and 7 would wrap to 6 and
    // pass; capped, the first alone gives 7 and fails.
    sum += std::min(count, pixels + 1);
    if (sum > pixels) break;
  }
  return whole && sum == pixels ? rle_fault::none : rle_fault::wrong_sum;
}

// One entry as the worker that read it leaves it: the object but for its
// line and category, and what the document's order is needed for.
struct entry_summary {
  coco_object object;
  bool has_category = false;
  std::string category;
  bool bbox_unreadable = false;
  rle_fault fault = rle_fault::none;
};

// A chunk of entries and, where shapes are asked for, its pool.
struct entry_read {
  std::vector<entry_summary> entries;
  coco_shape_pool pool;
};

// Has to equal a pool's share of the objects: a chunk fills one pool, and check_coco_image finds
// it by index / shape_chunk.
constexpr std::size_t chunk_entries = coco_objects::shape_chunk;

// `fields` as a summary, its shapes added to `pool` where asked for.
entry_summary summary_of(annotation_fields& fields, bool shapes, coco_shape_pool& pool) {
  // Takes the strings of `fields` by move, so the caller has to clear them before the next entry.
  // It runs on a worker and leaves out what depends on other entries: the line, the category's
  // index and repeated ids.
  entry_summary entry;
  coco_object& object = entry.object;
  object.id = std::move(fields.id);
  entry.has_category = fields.has_category;
  entry.category = std::move(fields.category);
  entry.bbox_unreadable = fields.bbox_seen && (!fields.bbox_readable || fields.bbox.size() != 4);
  entry.fault = rle_fault_of(fields);
  object.has_bbox = fields.bbox_seen && !entry.bbox_unreadable;
  if (object.has_bbox) {
    for (std::size_t k = 0; k < 4; ++k) object.bbox[k] = fields.bbox[k].value;
  }
  object.rle = fields.form == annotation_fields::segmentation_form::rle;
  object.has_rle_size = object.rle && fields.rle_size.size() == 2;
  if (object.has_rle_size) object.rle_size = {fields.rle_size[0].value, fields.rle_size[1].value};
  if (!shapes) return entry;
  // An index of runs, not an offset into the values: the object's first run ends at
  // ends[first_shape].
  object.first_shape = static_cast<std::uint32_t>(pool.ends.size());
  // Adds the points of the x, y values [from, to) as the object's next run.
  auto add = [&](const std::vector<number_at>& values, std::size_t from, std::size_t to) {
    // The run count has 16 bits; a shape past 65535 is dropped instead of wrapping the count to 0.
    if (object.shapes == UINT16_MAX) return false;
    for (std::size_t v = from; v + 1 < to; v += 2) {
      pool.values.push_back(static_cast<float>(values[v].value));
      pool.values.push_back(static_cast<float>(values[v + 1].value));
    }
    pool.ends.push_back(static_cast<std::uint32_t>(pool.values.size()));
    ++object.shapes;
    return true;
  };
  if (fields.form == annotation_fields::segmentation_form::polygons) {
    for (std::size_t r = 0; r < fields.rings.size(); ++r) {
      // `rings` holds where each ring starts in the flat list of values, and the last one ends
      // with the list: starts of 0 and 6 with 14 values give runs of 3 and 4 points.
      std::size_t end = r + 1 < fields.rings.size() ? fields.rings[r + 1] : fields.points.size();
      add(fields.points, fields.rings[r], end);
    }
  }
  // Keypoints are x, y, v triples; a list of another length is passed over. From
  // 10,20,2,0,0,0,30,40,1 the run 10,20,30,40 is kept, since the middle point's v is 0.
  if (fields.keypoints.size() % 3 == 0 && !fields.keypoints.empty()) {
    std::vector<number_at> seen;
    for (std::size_t p = 0; p < fields.keypoints.size(); p += 3) {
      if (fields.keypoints[p + 2].value > 0) {
        seen.insert(seen.end(), {fields.keypoints[p], fields.keypoints[p + 1]});
      }
    }
    // Added after the polygons because has_keypoints marks the object's last run. It stays false
    // where no point has v > 0 or the run count is used up.
    object.has_keypoints = !seen.empty() && add(seen, 0, seen.size());
  }
  return entry;
}

// The name of an object in a problem: "annotation 10", or where it has no
// id "the annotation at line 40".
std::string object_name(const coco_object& object) {
  return object.id.empty() ? "the annotation at line " + std::to_string(object.line)
                           : "annotation " + object.id;
}

// The problems that the entry of `object` shows alone, but for its id and
// category.
void entry_problems(const entry_summary& entry, const coco_object& object,
                    std::vector<std::string>& problems) {
  // `object` comes apart from `entry` because the caller has by then moved it out of the summary
  // and given it its line, which object_name needs where there is no id.
  if (entry.bbox_unreadable) {
    problems.push_back("the bbox of " + object_name(object) + " is not an array of 4 numbers");
  }
  switch (entry.fault) {
    case rle_fault::none:
      break;
    case rle_fault::incomplete:
      problems.push_back(object_name(object) + " has an RLE mask without a size [h, w] and counts");
      break;
    case rle_fault::not_a_string:
      problems.push_back("the RLE counts string of " + object_name(object) + " is not one");
      break;
    case rle_fault::wrong_sum:
      problems.push_back("the RLE counts of " + object_name(object) + " do not add up to " +
                         shortest_text(object.rle_size[0]) + " x " +
                         shortest_text(object.rle_size[1]));
      break;
  }
}

}  // namespace

coco_objects read_coco_objects(std::string_view text, const fs::path& json_file, bool shapes,
                               unsigned jobs) {
  coco_objects read;
  read.document = read_coco(text, json_file, jobs);
  const coco_document& document = read.document;

  std::string top = top_level(text, document);
  category_handler categories;
  rapidjson::MemoryStream top_stream(top.data(), top.size());
  const error* none = nullptr;
  parse_json<object_parse_flags>(top, 0, top_stream, categories, &none, read_action, json_file);
  std::unordered_map<std::string, std::uint32_t> category_of;
  for (const category_handler::entry& entry : categories.entries) {
    // The index is taken before the name is added, so it points to this entry. For an id given
    // twice the first entry stays the one found, while the second still gets its place in the
    // list.
    if (!category_of.emplace(entry.id, static_cast<std::uint32_t>(read.categories.size())).second) {
      read.problems.push_back("category id " + entry.id + " is given twice");
    }
    read.categories.push_back(entry.name);
  }

  const std::size_t count = document.annotations.size();
  read.objects.resize(count);
  if (shapes) read.shape_pools.resize((count + chunk_entries - 1) / chunk_entries);
  std::unordered_map<std::string, std::uint32_t> first_line;
  first_line.reserve(count);
  std::size_t line = 1;
  std::size_t counted_to = 0;
  // Runs on several threads at once, so it reads the shared text and document but writes to its
  // own locals; changes to `read` are left to `take`.
  std::function<entry_read(std::size_t)> work = [&](std::size_t chunk) {
    entry_read part;
    std::size_t first = chunk * chunk_entries;
    std::size_t last = std::min(count, first + chunk_entries);
    part.entries.reserve(last - first);
    annotation_fields fields;
    std::size_t at = 0;
    std::string scratch;
    for (std::size_t i = first; i < last; ++i) {
      const coco_annotation& annotation = document.annotations[i];
      fields.clear();
      annotation_handler handler(text, at, fields);
      walk_validated_json(text, annotation.begin, annotation.end, at, scratch, handler);
      part.entries.push_back(summary_of(fields, shapes, part.pool));
    }
    part.pool.values.shrink_to_fit();
    part.pool.ends.shrink_to_fit();
    return part;
  };
  // Needs the chunks in ascending order, one at a time: the line count runs on from the entry
  // before, the first of two equal ids is the one seen first, and object_problems must come out
  // sorted by index.
  std::function<void(std::size_t, entry_read&&)> take = [&](std::size_t chunk, entry_read&& part) {
    std::size_t first = chunk * chunk_entries;
    if (shapes) read.shape_pools[chunk] = std::move(part.pool);
    for (std::size_t k = 0; k < part.entries.size(); ++k) {
      std::size_t i = first + k;
      entry_summary& entry = part.entries[k];
      std::size_t begin = document.annotations[i].begin;
      line += static_cast<std::size_t>(
          std::count(text.data() + counted_to, text.data() + begin, '\n'));
      counted_to = begin;
      coco_object& object = read.objects[i];
      object = std::move(entry.object);
      object.line = static_cast<std::uint32_t>(std::min<std::size_t>(line, UINT32_MAX));
      std::vector<std::string> problems;
      if (!object.id.empty()) {
        auto [at, fresh] = first_line.emplace(object.id, object.line);
        if (!fresh) {
          problems.push_back("annotation id " + object.id + " is given twice (first at line " +
                             std::to_string(at->second) + ")");
        }
      }
      if (entry.has_category) {
        auto found = category_of.find(entry.category);
        if (found == category_of.end()) {
          problems.push_back("the category_id " + entry.category + " of " +
                             object_name(object) + " is not in categories");
        } else {
          object.category = found->second;
        }
      }
      entry_problems(entry, object, problems);
      for (std::string& problem : problems) {
        read.object_problems.emplace_back(i, std::move(problem));
      }
    }
  };
  for_each_in_order((count + chunk_entries - 1) / chunk_entries, worker_count(jobs), work, take);
  return read;
}

namespace {

// A coordinate in a problem: a whole number in plain digits, anything
// else in the shortest text that reads back the same.
std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e18) {
    return integer_text(value);
  }
  return shortest_text(value);
}

bool outside(double low, double high, int side) {
  // The comparisons are negated so that NaN counts as outside. For a side of 640, a span from -1
  // to 641 still passes and one to 641.5 does not.
  constexpr double slack = 1;
  return !(low >= -slack) || !(high <= side + slack);
}

std::string turning_text(std::optional<image_size> declared, image_size stored,
                         int orientation, const std::string& json_name) {
  std::string why;
  if (!declared) {
    why = json_name + " gives no size";
  } else if (declared->width == stored.width && declared->height == stored.height) {
    why = json_name + " says " + size_text(stored.width, stored.height) + ", the stored size";
  } else {
    why = json_name + " says " + size_text(declared->width, declared->height) + ", neither size";
  }
  return turning_note(stored, orientation, why, "coordinates");
}

}  // namespace

coco_image_findings check_coco_image(const coco_objects& read, std::size_t image,
                                     const std::vector<std::size_t>& objects,
                                     std::optional<image_size> upright, int orientation,
                                     const std::string& json_name) {
  coco_image_findings findings;
  const coco_image& entry = read.document.images[image];
  if (!entry.size) {
    findings.problems.push_back("the entry of image " + entry.id + " in " + json_name +
                                " has no width and height of whole pixels");
  }
  bool turn = false;
  std::optional<image_size> frame;
  image_size stored;
  if (upright) {
    stored = turned_size(*upright, orientation);
    turn = coordinates_turn(entry.size, orientation, stored);
    // The frame of the document's own coordinates: the stored pixels where they are still to be
    // turned, else the upright ones. The checks below therefore come before a box is turned.
    // Without a decoded size there is no frame, and they are skipped.
    frame = turn ? stored : *upright;
    const std::optional<image_size>& size = entry.size;
    bool fits = size && ((size->width == upright->width && size->height == upright->height) ||
                         (turn && size->width == stored.width && size->height == stored.height));
    if (size && !fits) {
      findings.problems.push_back(json_name + " says image " + entry.id + " is " +
                                  size_text(size->width, size->height) + " but it is " +
                                  size_text(upright->width, upright->height));
    }
    if (turn) findings.notes.push_back(turning_text(entry.size, stored, orientation, json_name));
  }
  // Real coordinates on the stored pixels turn as VOC's 1-based ones on an
  // image a pixel smaller.
  image_size turn_frame{stored.width - 1, stored.height - 1};
  // A 1-based mirror of 640 pixels takes x to 641 - x. With the width less one it is 640 - x,
  // which puts the edges 0 and 640 on each other, as real coordinates need.
  auto place = [&](voc_point p) { return turn ? turn_point(p, orientation, turn_frame) : p; };
  const std::string no_name;
  int number = 0;
  for (std::size_t index : objects) {
    const coco_object& object = read.objects[index];
    std::size_t before = findings.problems.size();
    // The comparison looks at the index alone, so the string in the key plays no part. It needs
    // the list sorted by index, as read_coco_objects leaves it.
    auto [from, to] = std::equal_range(
        read.object_problems.begin(), read.object_problems.end(),
        std::pair<std::size_t, std::string>(index, ""),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = from; it != to; ++it) findings.problems.push_back(it->second);
    const std::string& category =
        object.category == coco_object::no_category ? no_name : read.categories[object.category];
    auto named = [&] {
      return object_name(object) + (category.empty() ? "" : " (" + category + ")");
    };
    std::optional<annotated_box> box;
    if (object.has_bbox) {
      const double x = object.bbox[0], y = object.bbox[1];
      const double w = object.bbox[2], h = object.bbox[3];
      auto shown = [&] {
        return "[" + number_text(x) + "," + number_text(y) + "," + number_text(w) + "," +
               number_text(h) + "]";
      };
      if (!(w > 0) || !(h > 0)) {
        findings.problems.push_back("the bbox " + shown() + " of " + named() + " has no area");
      }
      if (frame && (outside(x, x + w, frame->width) || outside(y, y + h, frame->height))) {
        findings.problems.push_back("the bbox " + shown() + " of " + named() +
                                    " lies outside the " +
                                    size_text(frame->width, frame->height) +
                                    " image by more than one pixel");
      }
      box = annotated_box{x, y, x + w, y + h};
      if (turn) box = turn_box(*box, orientation, turn_frame);
    }
    if (frame && object.has_rle_size &&
        (object.rle_size[0] != frame->height || object.rle_size[1] != frame->width)) {
      findings.problems.push_back("the RLE mask of " + named() + " is " +
                                  shortest_text(object.rle_size[0]) + "x" +
                                  shortest_text(object.rle_size[1]) +
                                  " (h x w) but its image is " + std::to_string(frame->height) +
                                  "x" + std::to_string(frame->width));
    }
    annotated_object drawn;
    // Objects without a box are counted too, so the number is the object's place in `objects`: if
    // the first of three is a caption, the other two are drawn as 2 and 3.
    drawn.number = ++number;
    drawn.name = category;
    // Without a bbox, the outlines' bounds stand for it.
    bool bounded = box.has_value();
    for (std::uint16_t r = 0; r < object.shapes; ++r) {
      const coco_shape_pool& pool = read.shape_pools[index / coco_objects::shape_chunk];
      std::uint32_t run = object.first_shape + r;
      std::size_t from = run == 0 ? 0 : pool.ends[run - 1];
      bool keypoints = object.has_keypoints && r + 1 == object.shapes;
      std::vector<voc_point>& placed = keypoints ? drawn.points : drawn.outlines.emplace_back();
      for (std::size_t v = from; v < pool.ends[run]; v += 2) {
        voc_point p = place({pool.values[v], pool.values[v + 1]});
        placed.push_back(p);
        // Keypoints do not stand for a box, so an object that has nothing else is skipped below.
        // Outline points (2,3), (8,1) and (5,9) give a box from 2,1 to 8,9.
        if (bounded || keypoints) continue;
        if (!box) box = annotated_box{p.x, p.y, p.x, p.y};
        box->xmin = std::min(box->xmin, p.x);
        box->ymin = std::min(box->ymin, p.y);
        box->xmax = std::max(box->xmax, p.x);
        box->ymax = std::max(box->ymax, p.y);
      }
    }
    // Its problems stay reported; skipping both lists keeps `objects` and `faulty` in step.
    if (!box) continue;  // a caption, or nothing to draw
    drawn.box = box;
    findings.objects.push_back(std::move(drawn));
    findings.faulty.push_back(findings.problems.size() > before);
  }
  return findings;
}

}  // namespace morvane
