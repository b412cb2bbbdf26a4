/*
 * Collects the members of one COCO annotation from RapidJSON's streaming callbacks into fields_,
 * without building a tree. depth_ counts the open containers, 1 being directly inside the
 * annotation, while key1_ and key2_ hold the latest key at depths 1 and 2; together they decide
 * where a value goes. Fields must be cleared between annotations, and at_ must be the current
 * token's offset in text_ before a callback runs, since source spans are taken from it. Misplaced
 * numbers and containers inside a known member lower a readable flag and parsing goes on.
 */
#include "rescale/codec/coco_annotation.h"

#include <charconv>

#include "rescale/number_text.h"

namespace morvane {

namespace {

// Where the string whose text begins at text[begin] (its opening quote) ends.
std::size_t string_end(std::string_view text, std::size_t begin) {
  // Stepping over a backslash together with its successor keeps an escaped quote from ending the
  // string: for "a\"b" at 0, the scan visits 1, 2, 4, 5 and returns 6. There is no bounds check,
  // so the closing quote must exist.
  std::size_t at = begin + 1;
  while (text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at + 1;
}

}  // namespace

// The callbacks append to the lists and only ever lower the readable flags, so the lists must
// start empty and the flags true.
void annotation_fields::clear() {
  id.clear();
  has_category = false;
  category.clear();
  bbox_seen = false;
  bbox_readable = true;
  bbox.clear();
  area.reset();
  num_keypoints.reset();
  keypoints_readable = true;
  keypoints.clear();
  form = segmentation_form::none;
  segmentation_readable = true;
  segmentation_begin = segmentation_end = 0;
  points.clear();
  rings.clear();
  rle_size.clear();
  counts_seen = counts_listed = false;
  counts_readable = true;
  counts.clear();
  counts_text.clear();
  counts_begin = counts_end = 0;
}

bool annotation_handler::RawNumber(const char* chars, rapidjson::SizeType length, bool) {
  using form = annotation_fields::segmentation_form;
  if (depth_ == 3 && in_rle_counts()) {
    std::uint64_t count = 0;
    auto read = std::from_chars(chars, chars + length, count);
    // The whole token must be consumed: 12.5 stops at the point, and a minus sign or a value
    // beyond 64 bits fails too.
    if (read.ec == std::errc() && read.ptr == chars + length) {
      fields_.counts.push_back(count);
    } else {
      fields_.counts_readable = false;
    }
    return true;
  }
  number_at at{0, at_, at_ + length};
  // Converts on demand, so numbers of members nobody keeps cost no conversion.
  auto value = [&]() -> const number_at& {
    at.value = json_number_value({chars, length});
    return at;
  };
  if (depth_ == 1) {
    // Kept as written, so a large id loses no digits to a double.
    if (key1_ == member::id) fields_.id.assign(chars, length);
    if (key1_ == member::category_id) {
      fields_.has_category = true;
      fields_.category.assign(chars, length);
    }
    if (key1_ == member::area) fields_.area = value();
    if (key1_ == member::num_keypoints) fields_.num_keypoints = value();
  } else if (depth_ == 2) {
    if (key1_ == member::bbox) fields_.bbox.push_back(value());
    if (key1_ == member::keypoints) fields_.keypoints.push_back(value());
    // A number here sits directly in the outline list or mask object, not in a ring or a list of
    // the mask.
    if (key1_ == member::segmentation) fields_.segmentation_readable = false;
  } else if (depth_ == 3 && key1_ == member::segmentation) {
    if (fields_.form == form::polygons) fields_.points.push_back(value());
    if (fields_.form == form::rle && key2_ == mask_member::size) {
      fields_.rle_size.push_back(value());
    }
  } else {
    mark_unreadable();
  }
  return true;
}

bool annotation_handler::String(const char* chars, rapidjson::SizeType length, bool) {
  if (depth_ == 1 && (key1_ == member::id || key1_ == member::category_id)) {
    // The quotes keep the id "7" distinct from the number 7.
    std::string quoted = "\"" + std::string(chars, length) + "\"";
    if (key1_ == member::id) {
      fields_.id = std::move(quoted);
    } else {
      fields_.has_category = true;
      fields_.category = std::move(quoted);
    }
    return true;
  }
  if (depth_ == 2 && in_rle_counts()) {
    fields_.counts_seen = true;
    fields_.counts_listed = false;
    // This is the unescaped text, whereas the span below covers the raw source with its quotes, so
    // their lengths can differ.
    fields_.counts_text.assign(chars, length);
    fields_.counts_begin = at_;
    fields_.counts_end = string_end(text_, fields_.counts_begin);
    return true;
  }
  return other();
}

bool annotation_handler::Key(const char* chars, rapidjson::SizeType length, bool) {
  std::string_view key(chars, length);
  if (depth_ == 1) {
    key1_ = key == "id"              ? member::id
            : key == "category_id"   ? member::category_id
            : key == "bbox"          ? member::bbox
            : key == "area"          ? member::area
            : key == "segmentation"  ? member::segmentation
            : key == "keypoints"     ? member::keypoints
            : key == "num_keypoints" ? member::num_keypoints
                                     : member::other;
  }
  if (depth_ == 2) {
    key2_ = key == "size" ? mask_member::size
                          : key == "counts" ? mask_member::counts : mask_member::other;
  }
  return true;
}

bool annotation_handler::StartObject() {
  if (depth_ == 1 && key1_ == member::segmentation) {
    fields_.form = annotation_fields::segmentation_form::rle;
    fields_.segmentation_begin = at_;
    key2_ = mask_member::other;
  } else if (depth_ >= 1) {
    mark_unreadable();
  }
  ++depth_;
  return true;
}

bool annotation_handler::StartArray() {
  using form = annotation_fields::segmentation_form;
  if (depth_ == 1) {
    if (key1_ == member::bbox) {
      fields_.bbox_seen = true;
    } else if (key1_ == member::segmentation) {
      fields_.form = form::polygons;
      fields_.segmentation_begin = at_;
    }
  } else if (depth_ == 2 && key1_ == member::segmentation && fields_.form == form::polygons) {
    // A ring is stored as its start in the flat points list: rings of 8 and 6 numbers give 0 and
    // 8.
    fields_.rings.push_back(fields_.points.size());
  } else if (depth_ == 2 && in_rle_counts()) {
    fields_.counts_seen = true;
    fields_.counts_listed = true;
    fields_.counts_begin = at_;
  } else if (!(depth_ == 2 && key1_ == member::segmentation && key2_ == mask_member::size)) {
    mark_unreadable();
  }
  ++depth_;
  return true;
}

bool annotation_handler::close() {
  // Decrementing first restores the depth at which the container was opened, so these tests mirror
  // those made on opening. Ends are exclusive: [[1,2]] opening at 40 closes at 46 and ends at 47.
  --depth_;
  if (depth_ == 1 && key1_ == member::segmentation) {
    fields_.segmentation_end = at_ + 1;
  }
  if (depth_ == 2 && in_rle_counts()) fields_.counts_end = at_ + 1;
  return true;
}

void annotation_handler::mark_unreadable() {
  // A wrong kind of value directly in the annotation shows by its fields keeping their cleared
  // state, as bbox_seen does for a numeric bbox.
  if (depth_ < 2) return;
  if (key1_ == member::bbox) fields_.bbox_readable = false;
  if (key1_ == member::keypoints) fields_.keypoints_readable = false;
  if (key1_ == member::segmentation) {
    // Bad counts are flagged apart from the rest of the mask.
    if (in_rle_counts()) {
      fields_.counts_readable = false;
    } else {
      fields_.segmentation_readable = false;
    }
  }
}

}  // namespace morvane
