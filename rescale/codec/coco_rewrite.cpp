/*
 * Copies a COCO document to a sink with its coordinates and sizes moved to the output geometry of
 * each image, leaving the text around them as it was. rewrite_coco copies what surrounds the two
 * arrays and has write_images and write_annotations produce their content, in whichever order the
 * document has them. An annotation goes through an annotation_rewriter, which reads its fields,
 * works out the new values and records them in an edit_list that splices them into the entry's
 * text. Workers rewrite chunks of annotations; array_writer joins the chunks and mends the
 * separators where entries were dropped.
 */
#include "rescale/codec/coco_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

#include "rescale/codec/coco_annotation.h"
#include "rescale/codec/coco_rle.h"
#include "rescale/codec/exif.h"
#include "rescale/codec/json_tokens.h"
#include "rescale/codec/orientation.h"
#include "rescale/codec/polygon.h"
#include "rescale/number_text.h"
#include "rescale/parallel.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view rewrite_action = "rewrite annotations";
// Annotations a thread rewrites at a time.
constexpr std::size_t chunk_annotations = 2048;

void append_number(std::string& out, double value) {
  char digits[shortest_chars_max];
  out.append(digits, shortest_chars(digits, value));
}

// The edits of one entry of the text: numbers replaced by others (most of
// them, kept small), and spans replaced by text.
class edit_list {
 public:
  // The entry being edited begins at text[base].
  void clear(std::size_t base) {
    // Sets the origin of the number offsets, so it has to come before the entry's first edit.
    // numbers_ keeps its size for reuse, and number_count_ says how many of its elements hold.
    base_ = base;
    number_count_ = 0;
    texts_.clear();
    text_.clear();
  }
  void number(const number_at& at, double value) {
    // Kept at its largest size from entry to entry: no call to grow it.
    if (number_count_ == numbers_.size()) numbers_.resize(2 * number_count_ + 64);
    // Offsets from the entry's start fit 32 bits while the entry is shorter than 4 GiB, which
    // annotation_rewriter::rewrite checks before it adds edits.
    numbers_[number_count_++] = {static_cast<std::uint32_t>(at.begin - base_),
                                 static_cast<std::uint32_t>(at.end - base_), value};
  }
  void text(std::size_t begin, std::size_t end, std::string_view replacement) {
    // Records a place in text_ rather than a view of it, as text_ may move when it grows. The
    // replacement is copied because callers build it in local strings.
    texts_.push_back({begin, end, text_.size(), replacement.size()});
    text_.append(replacement);
  }
  // text[base, end) with the edits made, appended to `out`.
  void apply(std::string_view text, std::size_t end, std::string& out) {
    // Walks the entry once with numbers and spans merged by position. For [1,22,3] with 22
    // replaced by 5, it copies "[1,", writes "5", sets `at` behind the 22 and ends by copying
    // ",3]".
    auto by_place = [](const auto& a, const auto& b) { return a.begin < b.begin; };
    auto numbers_end = numbers_.begin() + static_cast<std::ptrdiff_t>(number_count_);
    // Edits arrive in the order move_fields works, the area before the bbox for one, which need
    // not be their order in the text. Where it is, this check saves the sort.
    if (!std::is_sorted(numbers_.begin(), numbers_end, by_place)) {
      std::sort(numbers_.begin(), numbers_end, by_place);
    }
    std::sort(texts_.begin(), texts_.end(), by_place);
    // Written into room for the longest text of each number, kept from
    // entry to entry (a string's room would be cleared each time).
    std::size_t room = (end - base_) + number_count_ * shortest_chars_max + text_.size();
    // Enough for the worst case: the entry's text copied in full, the longest form of each number,
    // and the replacements. The writes below rely on this bound, so a new kind of edit has to be
    // added to it.
    if (room_.size() < room) room_.resize(room);
    char* to = room_.data();
    std::size_t at = base_;
    auto copy_to = [&](std::size_t until) {
      std::memcpy(to, text.data() + at, until - at);
      to += until - at;
    };
    auto next_text = texts_.begin();
    auto write_texts_before = [&](std::size_t place) {
      for (; next_text != texts_.end() && next_text->begin < place; ++next_text) {
        copy_to(next_text->begin);
        std::memcpy(to, text_.data() + next_text->text_begin, next_text->text_length);
        to += next_text->text_length;
        at = next_text->end;
      }
    };
    for (auto edit = numbers_.begin(); edit != numbers_end; ++edit) {
      const number_edit& e = *edit;
      std::size_t begin = base_ + e.begin;
      write_texts_before(begin);
      if (begin < at) continue;  // inside a span replaced by text
      copy_to(begin);
      to = shortest_chars(to, e.value);
      at = base_ + e.end;
    }
    write_texts_before(end);
    copy_to(end);
    out.append(room_.data(), static_cast<std::size_t>(to - room_.data()));
  }

 private:
  struct number_edit {
    std::uint32_t begin;  // from base
    std::uint32_t end;
    double value;
  };
  struct text_edit {
    std::size_t begin;
    std::size_t end;
    std::size_t text_begin;
    std::size_t text_length;
  };
  std::size_t base_ = 0;
  std::vector<number_edit> numbers_;
  std::size_t number_count_ = 0;
  std::vector<text_edit> texts_;
  std::string text_;
  std::vector<char> room_;
};

// Where an image's coordinates go.
struct point_mapping {
  // Points into the change the mapping was made from, which has to outlive it.
  const sample_geometry* geometry;
  bool turn;
  int orientation;
  image_size turn_frame;  // the stored size less one: VOC's turn of 1-based pixels
                          // is the turn of real coordinates on it
  double ratio_x;
  double ratio_y;

  ring_point operator()(double x, double y) const {
    // The turn comes first because it works on the stored pixels, while the ratios and offsets
    // apply to the upright ones. With a ratio of 0.5 and an offset of -20, an upright x of 100
    // goes to 30.
    if (turn) {
      voc_point turned = turn_point({x, y}, orientation, turn_frame);
      x = turned.x;
      y = turned.y;
    }
    return {x * ratio_x + geometry->offset_x, y * ratio_y + geometry->offset_y};
  }
};

point_mapping mapping_of(const coco_image& image, const coco_image_change& change) {
  point_mapping mapping;
  mapping.geometry = &change.geometry;
  mapping.orientation = change.orientation;
  mapping.turn = coordinates_turn(image.size, change.orientation, change.stored);
  mapping.turn_frame = {change.stored.width - 1, change.stored.height - 1};
  mapping.ratio_x = change.geometry.ratio_x();
  mapping.ratio_y = change.geometry.ratio_y();
  return mapping;
}

void append_escaped(std::string& out, std::string_view text) {
  // Quotes and backslashes are the characters escaped, so the text must hold no control
  // characters. COCO's counts strings can contain a backslash, which would break the JSON if
  // copied as it is.
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// The work of one thread on its annotations.
class annotation_rewriter {
 public:
  annotation_rewriter(std::string_view text, const coco_document& document,
                      const std::vector<coco_image_change>& changes, const fs::path& json_file)
      : text_(text), document_(document), changes_(changes), json_file_(json_file) {}

  // Annotation `index` rewritten onto `out`; false where a crop left
  // nothing of it (and nothing is appended).
  bool rewrite(std::size_t index, std::string& out) {
    const coco_annotation& annotation = document_.annotations[index];
    const coco_image& image = document_.images[annotation.image];
    const coco_image_change& change = changes_[annotation.image];
    if (annotation.end - annotation.begin > UINT32_MAX) {
      throw fail(annotation.begin, "an annotation of 4 GiB or more");
    }
    // One rewriter goes through many entries, so what the last one left is cleared first. Nothing
    // reaches `out` until move_fields has accepted the entry, so a false return or an exception
    // leaves it unchanged.
    fields_.clear();
    edits_.clear(annotation.begin);
    annotation_handler handler(text_, at_, fields_);
    walk_validated_json(text_, annotation.begin, annotation.end, at_, scratch_, handler);
    if (!move_fields(image, change)) return false;
    edits_.apply(text_, annotation.end, out);
    return true;
  }

 private:
  error fail(std::size_t at, const std::string& reason) const {
    return json_error(rewrite_action, json_file_, text_, at, reason);
  }

  // Moves the fields read into edits; false where a crop left nothing of
  // the object.
  bool move_fields(const coco_image& image, const coco_image_change& change) {
    using form = annotation_fields::segmentation_form;
    const sample_geometry& geometry = change.geometry;
    point_mapping map = mapping_of(image, change);
    const double width = geometry.output.width;
    const double height = geometry.output.height;
    const bool crop = geometry.holds();
    // Points on the border count as inside: for a width of 640, x = 640 is kept and 640.5 is out.
    auto outside = [&](ring_point p) { return p.x < 0 || p.x > width || p.y < 0 || p.y > height; };
    // Becomes true when the box, a ring or the mask reaches past the output. One such part sends
    // the whole object down the clipping branch, so that its parts are clipped together. Keypoints
    // have no say in it.
    bool cut = false;

    bool has_box = fields_.bbox_seen && fields_.bbox_readable && fields_.bbox.size() == 4;
    double box[4] = {0, 0, 0, 0};
    double box_area_before = 0;
    if (has_box) {
      double x = fields_.bbox[0].value, y = fields_.bbox[1].value;
      double w = fields_.bbox[2].value, h = fields_.bbox[3].value;
      // Taken before the crop so that a box which had no area to begin with is not dropped as
      // cropped away. Negative sides count as 0, since two of them would give a positive product.
      box_area_before = std::max(0.0, w) * std::max(0.0, h);
      // A quarter turn swaps the sides, so width and height are taken anew from the turned
      // corners.
      if (map.turn) {
        voc_box turned = turn_box({x, y, x + w, y + h}, map.orientation, map.turn_frame);
        x = turned.xmin;
        y = turned.ymin;
        w = turned.xmax - turned.xmin;
        h = turned.ymax - turned.ymin;
      }
      // The corner takes ratio and offset, the sides the ratio alone. With ratios of 0.5 and
      // offsets of -8 and 0, [10,20,30,40] becomes [-3,10,15,20], which a crop at the left edge
      // then cuts to [0,10,12,20].
      box[0] = x * map.ratio_x + geometry.offset_x;
      box[1] = y * map.ratio_y + geometry.offset_y;
      box[2] = w * map.ratio_x;
      box[3] = h * map.ratio_y;
      cut = cut || box[0] < 0 || box[1] < 0 || box[0] + box[2] > width || box[1] + box[3] > height;
    }

    bool polygons = fields_.form == form::polygons && fields_.segmentation_readable &&
                    !fields_.rings.empty();
    // Ring r of the polygons: mapped[ring_starts[r], ring_starts[r + 1]).
    std::vector<ring_point>& mapped = mapped_;
    std::vector<std::size_t>& ring_starts = ring_starts_;
    mapped.clear();
    ring_starts.clear();
    bool had_ring = false;
    if (polygons) {
      for (std::size_t r = 0; r < fields_.rings.size(); ++r) {
        std::size_t from = fields_.rings[r];
        std::size_t to = r + 1 < fields_.rings.size() ? fields_.rings[r + 1] : fields_.points.size();
        // These starts count points, while fields_.rings counts values: a second ring that starts
        // at value 6 starts at mapped[3].
        ring_starts.push_back(mapped.size());
        for (std::size_t i = from; i + 1 < to; i += 2) {
          ring_point p = map(fields_.points[i].value, fields_.points[i + 1].value);
          cut = cut || outside(p);
          mapped.push_back(p);
        }
        // Fewer than 3 points enclose nothing, so an object with just such rings must not be taken
        // below for one that the crop emptied.
        had_ring = had_ring || mapped.size() - ring_starts.back() >= 3;
      }
      ring_starts.push_back(mapped.size());
    }

    bool rle = fields_.form == form::rle;
    rle_counts counts;
    std::uint64_t rle_before = 0;
    std::uint64_t rle_after = 0;
    if (rle) {
      counts = placed_counts(change, map.turn, rle_before);
      rle_after = rle_area(counts);
      // rle_before is counted after scaling, so a difference means pixels lost at the edge. The
      // count from the document would not do, as scaling alone changes it.
      cut = cut || rle_after != rle_before;
    }

    // Where holds() is false, parts past the edge are moved but not clipped, and the object is
    // kept.
    if (crop && cut) {
      double x0 = std::clamp(box[0], 0.0, width), x1 = std::clamp(box[0] + box[2], 0.0, width);
      double y0 = std::clamp(box[1], 0.0, height), y1 = std::clamp(box[1] + box[3], 0.0, height);
      if (has_box) {
        box[0] = x0;
        box[1] = y0;
        box[2] = x1 - x0;
        box[3] = y1 - y0;
      }
      double area = 0;
      bool left = false;
      if (polygons) {
        std::string segmentation = "[";
        bool first_ring = true;
        for (std::size_t r = 0; r + 1 < ring_starts.size(); ++r) {
          polygon_ring ring(mapped.begin() + static_cast<std::ptrdiff_t>(ring_starts[r]),
                            mapped.begin() + static_cast<std::ptrdiff_t>(ring_starts[r + 1]));
          polygon_ring clipped = clip_ring(ring, width, height);
          if (clipped.size() < 3) continue;
          left = true;
          area += ring_area(clipped);
          if (!first_ring) segmentation += ',';
          first_ring = false;
          segmentation += '[';
          for (std::size_t i = 0; i < clipped.size(); ++i) {
            if (i > 0) segmentation += ',';
            append_number(segmentation, clipped[i].x);
            segmentation += ',';
            append_number(segmentation, clipped[i].y);
          }
          segmentation += ']';
        }
        segmentation += ']';
        // The object had a ring of 3 or more points and has none now, so it is gone. One that had
        // no such ring stays, with an empty segmentation.
        if (had_ring && !left) return false;
        // Clipping can change the number of points, so the whole value is replaced rather than its
        // numbers.
        edits_.text(fields_.segmentation_begin, fields_.segmentation_end, segmentation);
      } else if (rle) {
        // A mask already empty once scaled is kept; one that lost its last pixel to the crop drops
        // the object, even if some of its box is left.
        if (rle_before > 0 && rle_after == 0) return false;
        area = static_cast<double>(rle_after);
      } else if (has_box) {
        area = box[2] * box[3];
        if (box_area_before > 0 && area <= 0) return false;
      }
      // The area is that of what is left, measured from the polygons, else the mask, else the box.
      // With none of these the document's number stays.
      if (fields_.area && (polygons || rle || has_box)) edits_.number(*fields_.area, area);
    } else {
      if (polygons) {
        for (std::size_t r = 0; r < fields_.rings.size(); ++r) {
          std::size_t from = fields_.rings[r];
          std::size_t to = r + 1 < fields_.rings.size() ? fields_.rings[r + 1] : fields_.points.size();
          std::size_t k = ring_starts[r];
          // No point was added or lost, so numbers are replaced one for one and the layout of the
          // text stays. `i` steps by values and `k` by points, and both skip an odd last value.
          for (std::size_t i = from; i + 1 < to; i += 2, ++k) {
            edits_.number(fields_.points[i], mapped[k].x);
            edits_.number(fields_.points[i + 1], mapped[k].y);
          }
        }
      }
      if (fields_.area) {
        // An area scales with both axes: 100 with ratios of 0.5 and 0.5 becomes 25. This starts
        // from the document's own value, whatever that was measured from.
        edits_.number(*fields_.area, fields_.area->value * (map.ratio_x * map.ratio_y));
      }
    }
    if (has_box) {
      for (int i = 0; i < 4; ++i) edits_.number(fields_.bbox[i], box[i]);
    }
    if (rle) write_rle(counts, geometry);
    move_keypoints(map, crop, outside);
    return true;
  }

  // The annotation's RLE mask moved with its image, as counts; `before`
  // the pixels it has once scaled, before any cut.
  rle_counts placed_counts(const coco_image_change& change, bool turn,
                           std::uint64_t& before) {
    const std::size_t at = fields_.segmentation_begin;
    // The checks in read_coco_objects list such a fault as a problem and go on; here it throws,
    // since no moved mask can be made from it.
    if (fields_.rle_size.size() != 2 || !fields_.counts_seen || !fields_.counts_readable) {
      throw fail(at, "an RLE mask without a size [h, w] and counts");
    }
    double h = fields_.rle_size[0].value, w = fields_.rle_size[1].value;
    // The mask lies on the same pixels as the coordinates: the stored ones if these turn, else the
    // geometry's input.
    image_size frame = turn ? change.stored : change.geometry.input;
    if (h != frame.height || w != frame.width) {
      throw fail(at, "the RLE mask's size is " + shortest_text(h) + "x" + shortest_text(w) +
                         " (h x w) but its image's is " + std::to_string(frame.height) + "x" +
                         std::to_string(frame.width));
    }
    std::optional<rle_counts> counts;
    if (fields_.counts_listed) {
      counts = fields_.counts;
    } else {
      counts = rle_from_string(fields_.counts_text);
      if (!counts) throw fail(fields_.counts_begin, "the RLE counts string is not one");
    }
    std::uint64_t sum = 0;
    const std::uint64_t pixels = static_cast<std::uint64_t>(frame.height) * static_cast<std::uint64_t>(frame.width);
    for (std::uint64_t count : *counts) {
      // The cap keeps the sum from wrapping. In a 2 x 3 mask a count of 50 adds 7, which is past 6
      // and ends the loop.
      sum += std::min(count, pixels + 1);
      if (sum > pixels) break;
    }
    if (sum != pixels) {
      throw fail(fields_.counts_begin, "the RLE counts do not add up to " +
                                           std::to_string(frame.height) + " x " +
                                           std::to_string(frame.width));
    }
    // COCO's runs go down the columns, so a quarter turn cannot be made on the counts. The mask is
    // decoded to pixels, turned as the image is and encoded again, before it is scaled and cut
    // with the geometry.
    if (turn) {
      std::optional<cv::Mat> mask = rle_decode(*counts, frame.height, frame.width);
      apply_exif_orientation(*mask, change.orientation);
      counts = rle_encode(*mask);
    }
    return rle_resampled(*counts, change.geometry, before);
  }

  void write_rle(const rle_counts& counts, const sample_geometry& geometry) {
    // The order is [h, w]. The output's size is written even where nothing was cut, because the
    // new counts cover the output.
    edits_.number(fields_.rle_size[0], geometry.output.height);
    edits_.number(fields_.rle_size[1], geometry.output.width);
    std::string text;
    // The form is kept, so a list of counts stays a list and a string stays a string.
    if (fields_.counts_listed) {
      text = "[";
      for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(counts[i]);
      }
      text += ']';
    } else {
      append_escaped(text, rle_to_string(counts));
    }
    edits_.text(fields_.counts_begin, fields_.counts_end, text);
  }

  template <typename outside_test>
  void move_keypoints(const point_mapping& map, bool crop, const outside_test& outside) {
    // A list that is not made of x, y, v triples is left as it is, num_keypoints with it.
    if (!fields_.keypoints_readable || fields_.keypoints.size() % 3 != 0) return;
    std::size_t visible = 0;
    for (std::size_t i = 0; i < fields_.keypoints.size(); i += 3) {
      // In COCO a v of 0 means a point that is not labelled. Its numbers stay untouched, as moving
      // them would give a place to a point that has none.
      if (!(fields_.keypoints[i + 2].value > 0)) continue;
      ring_point p = map(fields_.keypoints[i].value, fields_.keypoints[i + 1].value);
      if (crop && outside(p)) {
        // Clearing v as well turns the point into one that is not labelled, and the list keeps its
        // length. With an output 640 wide and coordinates otherwise unmoved, 10,20,2,700,5,2
        // becomes 10,20,2,0,0,0 and num_keypoints 1.
        for (std::size_t k = 0; k < 3; ++k) edits_.number(fields_.keypoints[i + k], 0);
        continue;
      }
      ++visible;
      edits_.number(fields_.keypoints[i], p.x);
      edits_.number(fields_.keypoints[i + 1], p.y);
    }
    if (crop && fields_.num_keypoints) {
      edits_.number(*fields_.num_keypoints, static_cast<double>(visible));
    }
  }

  std::string_view text_;
  const coco_document& document_;
  const std::vector<coco_image_change>& changes_;
  const fs::path& json_file_;
  // From here on working storage, reused from entry to entry, so a rewriter must not be shared
  // between threads. write_annotations makes one for each chunk.
  std::size_t at_ = 0;
  std::string scratch_;
  annotation_fields fields_;
  edit_list edits_;
  std::vector<ring_point> mapped_;
  std::vector<std::size_t> ring_starts_;
};

// Reads an image entry's width and height: depth 1 is its members.
class image_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, image_handler> {
 public:
  // `at` is where the token handed over begins (walk_validated_json).
  explicit image_handler(const std::size_t& at) : at_(at) {}

  std::optional<number_at> width;
  std::optional<number_at> height;

  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    // Read while the token is handed over, as the walk changes it for the next one. The position
    // is all that the edit needs, so the value is left at 0.
    std::size_t begin = at_;
    if (depth_ == 1 && key_ == "width") width = number_at{0, begin, begin + length};
    if (depth_ == 1 && key_ == "height") height = number_at{0, begin, begin + length};
    return true;
  }
  bool Key(const char* chars, rapidjson::SizeType length, bool) {
    if (depth_ == 1) key_.assign(chars, length);
    return true;
  }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::size_t& at_;
  int depth_ = 0;
  std::string key_;
};

// Where each array's entries and the text between them are.
struct entry_spans {
  std::size_t open;   // '['
  std::size_t close;  // ']'
  std::size_t count;
  std::function<std::size_t(std::size_t)> begin;
  std::function<std::size_t(std::size_t)> end;

  // The text before entry i: white space for the first, else the comma
  // and white space after the entry before it.
  std::string_view before(std::string_view text, std::size_t i) const {
    // For [ {a}, {b} ] the text before entry 0 is one space, before entry 1 a comma and a space,
    // and after the last entry one space.
    std::size_t from = i == 0 ? open + 1 : end(i - 1);
    return text.substr(from, begin(i) - from);
  }
  // The text after the last entry, or inside the brackets of none.
  std::string_view after(std::string_view text) const {
    std::size_t from = count == 0 ? open + 1 : end(count - 1);
    return text.substr(from, close - from);
  }
};

// One chunk of an array rewritten: its kept entries, each after the text
// before it; `first_gap` the length of the first one's.
struct chunk_text {
  std::string text;
  // Lets array_writer cut off a separator with its comma when this entry turns out to be the first
  // one written.
  std::size_t first_gap = 0;
  bool any = false;
  std::size_t cropped_out = 0;
  std::size_t left_out = 0;
};

// Hands the chunks to `sink` as the array's content, the first kept entry
// after the text before the array's first entry.
class array_writer {
 public:
  array_writer(std::string_view text, const entry_spans& spans, const coco_sink& sink)
      : text_(text), spans_(spans), sink_(sink) {}
  void write(const chunk_text& chunk) {
    if (!chunk.any) return;
    if (!written_) {
      // If [{a}, {b}] loses {a}, the chunk holds ", {b}" with a first_gap of 2. The array's own
      // first gap, here empty, takes the place of those 2 characters, which gives [{b}] without a
      // leading comma.
      sink_(spans_.before(text_, 0));
      sink_(std::string_view(chunk.text).substr(chunk.first_gap));
      written_ = true;
    } else {
      sink_(chunk.text);
    }
  }
  // Comes after the last chunk, and is needed even where no entry was kept, so that the white
  // space before the ']' stays.
  void finish() { sink_(spans_.after(text_)); }

 private:
  std::string_view text_;
  const entry_spans& spans_;
  const coco_sink& sink_;
  bool written_ = false;
};

void write_images(std::string_view text, const coco_document& document,
                  const std::vector<coco_image_change>& changes, const coco_sink& sink) {
  entry_spans spans{document.images_open, document.images_close, document.images.size(),
                    [&](std::size_t i) { return document.images[i].begin; },
                    [&](std::size_t i) { return document.images[i].end; }};
  array_writer writer(text, spans, sink);
  chunk_text chunk;
  edit_list edits;
  std::size_t at = 0;
  std::string scratch;
  for (std::size_t i = 0; i < document.images.size(); ++i) {
    const coco_image& image = document.images[i];
    if (changes[i].left_out) continue;
    chunk.text.clear();
    std::string_view gap = spans.before(text, i);
    chunk.text.append(gap);
    chunk.first_gap = gap.size();
    chunk.any = true;
    image_handler handler(at);
    walk_validated_json(text, image.begin, image.end, at, scratch, handler);
    edits.clear(image.begin);
    // Replaces numbers that are there; a width or height that the entry lacks is not added.
    if (handler.width) edits.number(*handler.width, changes[i].geometry.output.width);
    if (handler.height) edits.number(*handler.height, changes[i].geometry.output.height);
    edits.apply(text, image.end, chunk.text);
    writer.write(chunk);
  }
  writer.finish();
}

coco_rewrite_counts write_annotations(std::string_view text, const coco_document& document,
                                      const std::vector<coco_image_change>& changes,
                                      unsigned jobs, const coco_sink& sink, bool text_unused,
                                      const fs::path& json_file) {
  entry_spans spans{document.annotations_open, document.annotations_close,
                    document.annotations.size(),
                    [&](std::size_t i) { return document.annotations[i].begin; },
                    [&](std::size_t i) { return document.annotations[i].end; }};
  array_writer writer(text, spans, sink);
  const std::size_t count = document.annotations.size();
  const std::size_t chunks = (count + chunk_annotations - 1) / chunk_annotations;
  std::function<chunk_text(std::size_t)> work = [&](std::size_t c) {
    annotation_rewriter rewriter(text, document, changes, json_file);
    chunk_text chunk;
    std::size_t last = std::min(count, (c + 1) * chunk_annotations);
    for (std::size_t i = c * chunk_annotations; i < last; ++i) {
      if (changes[document.annotations[i].image].left_out) {
        ++chunk.left_out;
        continue;
      }
      std::string_view gap = spans.before(text, i);
      // The separator goes in before it is known whether the entry stays, so that rewrite can
      // append right behind it. Cutting back to the mark removes it again.
      std::size_t mark = chunk.text.size();
      chunk.text.append(gap);
      if (!rewriter.rewrite(i, chunk.text)) {
        chunk.text.resize(mark);
        ++chunk.cropped_out;
        continue;
      }
      // Without a sink the entries are still rewritten, for the counts and for the errors that a
      // mask can throw, but their text is not gathered.
      if (text_unused) chunk.text.clear();
      if (!chunk.any) chunk.first_gap = gap.size();
      chunk.any = true;
    }
    return chunk;
  };
  coco_rewrite_counts counts;
  // The sink and the shared counts are used here and not in `work`, which runs on several threads.
  // The chunks have to come in ascending order for the output to keep the document's order.
  std::function<void(std::size_t, chunk_text&&)> consume = [&](std::size_t, chunk_text&& chunk) {
    if (!text_unused) writer.write(chunk);
    counts.objects_cropped_out += chunk.cropped_out;
    counts.annotations_left_out += chunk.left_out;
  };
  for_each_in_order(chunks, worker_count(jobs), work, consume);
  writer.finish();
  return counts;
}

}  // namespace

coco_rewrite_counts rewrite_coco(std::string_view text, const coco_document& document,
                                 const std::vector<coco_image_change>& changes, unsigned jobs,
                                 const coco_sink& given_sink, const fs::path& json_file) {
  static const coco_sink nothing = [](std::string_view) {};
  const coco_sink& sink = given_sink ? given_sink : nothing;
  // `changes` is indexed by image, so a list of another length is refused before any text is sent.
  if (changes.size() != document.images.size()) {
    throw error(error_kind::refused, "rewrite annotations", json_file,
                "a change for each of its " + std::to_string(document.images.size()) +
                    " images is needed, not " + std::to_string(changes.size()));
  }
  bool images_first = document.annotations_open == coco_document::none ||
                      document.images_open < document.annotations_open;
  coco_rewrite_counts counts;
  std::size_t at = 0;
  auto copy_to = [&](std::size_t offset) {
    // Sends what lies between the last place handled and `offset`. The arrays have to be taken in
    // the order of the text, or `at` would have to move back.
    sink(text.substr(at, offset - at));
    at = offset;
  };
  auto images = [&] {
    // Copies through the '['. After the content is written, `at` rests on the ']', with which the
    // next copy begins.
    copy_to(document.images_open + 1);
    write_images(text, document, changes, sink);
    at = document.images_close;
  };
  auto annotations = [&] {
    if (document.annotations_open == coco_document::none) return;
    copy_to(document.annotations_open + 1);
    // The text before the array has gone to the sink by the time an annotation can fail, so an
    // exception leaves the sink with part of the document.
    counts = write_annotations(text, document, changes, jobs, sink, !given_sink, json_file);
    at = document.annotations_close;
  };
  if (images_first) {
    images();
    annotations();
  } else {
    annotations();
    images();
  }
  copy_to(text.size());
  return counts;
}

}  // namespace morvane
