#pragma once

// One COCO annotation entry read for its members: where each number that
// a rewrite may move stands in the text, its value, and whether each
// member has the shape COCO gives it; for the rewrite and the check alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/reader.h>

namespace morvane {

// A number of the text, its value and where it is: text[begin, end).
struct number_at {
  double value = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The members of one annotation entry, as read.
struct annotation_fields {
  enum class segmentation_form { none, polygons, rle };

  // `id` and `category_id` as they are matched: a number's text, a
  // string's content quoted.
  std::string id;
  bool has_category = false;
  std::string category;
  bool bbox_seen = false;
  bool bbox_readable = true;
  std::vector<number_at> bbox;
  std::optional<number_at> area;
  std::optional<number_at> num_keypoints;
  bool keypoints_readable = true;
  std::vector<number_at> keypoints;
  segmentation_form form = segmentation_form::none;
  bool segmentation_readable = true;
  std::size_t segmentation_begin = 0;
  std::size_t segmentation_end = 0;
  std::vector<number_at> points;   // the polygons' x, y values, ring after ring
  std::vector<std::size_t> rings;  // ring i: points[rings[i], rings[i + 1])
  std::vector<number_at> rle_size;
  bool counts_seen = false;
  bool counts_listed = false;
  bool counts_readable = true;
  std::vector<std::uint64_t> counts;
  std::string counts_text;
  std::size_t counts_begin = 0;
  std::size_t counts_end = 0;

  // Empty again, keeping the vectors' memory for the next entry.
  void clear();
};

// Reads one annotation object into its fields, for walk_validated_json
// (rescale/codec/json_tokens.h) over text the document's read validated:
// depth 1 is its members. A member of the wrong shape is marked
// unreadable, and left as it stands.
class annotation_handler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, annotation_handler> {
 public:
  // `at` is where the token handed over begins in `text`.
  annotation_handler(std::string_view text, const std::size_t& at, annotation_fields& fields)
      : text_(text), at_(at), fields_(fields) {}

  bool Null() { return other(); }
  bool Bool(bool) { return other(); }
  bool RawNumber(const char* chars, rapidjson::SizeType length, bool);
  bool String(const char* chars, rapidjson::SizeType length, bool);
  bool Key(const char* chars, rapidjson::SizeType length, bool);
  bool StartObject();
  bool StartArray();
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class member { other, id, category_id, bbox, area, segmentation, keypoints, num_keypoints };
  enum class mask_member { other, size, counts };

  bool close();
  void mark_unreadable();
  bool other() {
    mark_unreadable();
    return true;
  }
  bool in_rle_counts() const {
    return key1_ == member::segmentation &&
           fields_.form == annotation_fields::segmentation_form::rle &&
           key2_ == mask_member::counts;
  }

  std::string_view text_;
  const std::size_t& at_;
  annotation_fields& fields_;
  int depth_ = 0;
  member key1_ = member::other;
  mask_member key2_ = mask_member::other;
};

}  // namespace morvane
