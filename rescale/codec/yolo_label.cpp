/*
 * Turns the text of a label file into checked objects, and writes that text again with its
 * coordinates moved onto another canvas. Both public paths start the same way: the bytes are cut
 * into lines and fields, then each line that holds fields becomes an object or the whole file is
 * refused with an error. The rewrite walks the same lines a second time beside the parsed objects,
 * taking numbers from the objects and unmoved text from the fields. The fields are views into the
 * caller's bytes, so those bytes must outlive the lines.
 */
#include "rescale/codec/yolo_label.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "rescale/codec/polygon.h"
#include "rescale/error.h"
#include "rescale/number_text.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A carriage return counts as a space between fields, so a stray one inside a line, or at the end
// of a last line without "\n", never becomes part of a number.
constexpr std::string_view field_spaces = " \t\r\f\v";

// One line of a label file: its text without the line end, the line end
// ("\n", "\r\n" or nothing on the last line), and its fields.
struct label_line {
  std::string_view text;
  std::string_view end;
  std::vector<std::string_view> fields;
};

// Text and end of the lines, joined in order, give back `bytes` exactly, which the rewrite relies
// on for blank lines. "0 1\r\n" gives the text "0 1", the end "\r\n" and the fields "0" and "1".
// Empty input gives no lines, and a final "\n" does not open another one.
std::vector<label_line> lines_of(std::string_view bytes) {
  std::vector<label_line> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t newline = bytes.find('\n', at);
    std::size_t stop = newline == std::string_view::npos ? bytes.size() : newline + 1;
    label_line line;
    std::size_t text_end = newline == std::string_view::npos ? bytes.size() : newline;
    if (newline != std::string_view::npos && text_end > at && bytes[text_end - 1] == '\r') {
      --text_end;
    }
    line.text = bytes.substr(at, text_end - at);
    line.end = bytes.substr(text_end, stop - text_end);
    std::size_t field = line.text.find_first_not_of(field_spaces);
    while (field != std::string_view::npos) {
      std::size_t field_end = line.text.find_first_of(field_spaces, field);
      if (field_end == std::string_view::npos) field_end = line.text.size();
      line.fields.push_back(line.text.substr(field, field_end - field));
      field = line.text.find_first_not_of(field_spaces, field_end);
    }
    lines.push_back(std::move(line));
    at = stop;
  }
  return lines;
}

// Being [[noreturn]], it lets callers read an optional right after the check that refuses an empty
// one.
[[noreturn]] void refuse(const fs::path& file, int line, const std::string& what) {
  throw error(error_kind::value, "parse label", file,
              "line " + std::to_string(line) + ": " + what, 0, line);
}

std::string quoted(std::string_view field) {
  return "\"" + std::string(field) + "\"";
}

// The object of a line that holds fields, as the rules read it.
yolo_object object_of(const label_line& line, int number, const yolo_label_rules& rules,
                      const fs::path& file) {
  yolo_object object;
  object.line = number;
  // Reads field 0 without a check, so the line must hold at least one field; parse_lines skips the
  // blank ones.
  std::optional<double> id = parse_decimal(line.fields[0]);
  if (!id || !std::isfinite(*id)) refuse(file, number, quoted(line.fields[0]) + " is not a number");
  // The upper bound keeps the cast to std::size_t below within its range, and the comparison with
  // trunc lets "3.0" through as 3 while "3.5" is refused.
  if (*id < 0 || *id != std::trunc(*id) || *id >= 1e18) {
    refuse(file, number, "the class id " + quoted(line.fields[0]) + " is not a whole number from 0");
  }
  object.class_id = static_cast<std::size_t>(*id);
  if (rules.class_count && object.class_id >= *rules.class_count) {
    refuse(file, number,
           "the class id " + std::string(line.fields[0]) + " is not one of the " +
               std::to_string(*rules.class_count) + " classes of the names");
  }
  for (std::size_t i = 1; i < line.fields.size(); ++i) {
    std::optional<double> value = parse_decimal(line.fields[i]);
    if (!value || !std::isfinite(*value)) {
      refuse(file, number, quoted(line.fields[i]) + " is not a number");
    }
    object.values.push_back(*value);
  }
  const std::size_t count = object.values.size();
  if (rules.keypoints > 0) {
    // For example, 17 points of 3 numbers want 4 + 17 × 3 = 55 numbers after the class id.
    const std::size_t wanted =
        4 + static_cast<std::size_t>(rules.keypoints) * static_cast<std::size_t>(rules.keypoint_dims);
    if (count != wanted) {
      refuse(file, number,
             std::to_string(count) + " numbers after the class id, where a pose line of " +
                 std::to_string(rules.keypoints) + " points of " +
                 std::to_string(rules.keypoint_dims) + " holds " + std::to_string(wanted));
    }
    // Declared keypoints decide before any count is looked at, so with them a line of 4 numbers is
    // refused rather than read as a box.
    object.shape = yolo_shape::pose;
  } else if (count == 4) {
    object.shape = yolo_shape::box;
  } else if (count == 8 && rules.oriented) {
    // Must be tested before the polygon case: 8 is also an even count of at least 6, and without
    // rules.oriented the same line is a polygon of four points.
    object.shape = yolo_shape::oriented;
  } else if (count >= 6 && count % 2 == 0) {
    object.shape = yolo_shape::polygon;
  } else {
    refuse(file, number,
           std::to_string(count) +
               " numbers after the class id, where a line holds a box (4) or the points "
               "of a polygon (an even count from 6)");
  }
  return object;
}

// Whether `value` at index `index` of an object's numbers is a coordinate
// (not a pose point's visibility).
bool is_coordinate(const yolo_object& object, std::size_t index, const yolo_label_rules& rules) {
  if (object.shape != yolo_shape::pose || index < 4 || rules.keypoint_dims != 3) return true;
  // With 3 numbers a point, the points start at index 4, so indexes 6, 9, 12 and so on are
  // visibilities: (6 - 4) % 3 is 2.
  return (index - 4) % 3 != 2;
}

yolo_label parse_lines(const std::vector<label_line>& lines, const yolo_label_rules& rules,
                       const fs::path& file) {
  yolo_label label;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].fields.empty()) continue;
    // Blank lines are counted too, so the number is the one an editor shows for the line.
    const int number = static_cast<int>(i + 1);
    yolo_object object = object_of(lines[i], number, rules, file);
    for (std::size_t v = 0; v < object.values.size(); ++v) {
      if (is_coordinate(object, v, rules) && !(object.values[v] >= 0 && object.values[v] <= 1)) {
        label.lines_outside.push_back(number);
        // One value outside is enough; stopping here lists a line once however many of its values
        // are outside.
        break;
      }
    }
    label.objects.push_back(std::move(object));
  }
  return label;
}

// A normalised value with six decimals, never "-0.000000".
std::string six_decimals(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  // Fixed notation writes out every digit before the point, so a huge finite value such as 1e300
  // does not fit the 64 characters. It falls back to the shortest text instead of failing.
  if (ec != std::errc()) return shortest_text(value);
  std::string written(text, end);
  // A tiny negative such as -0.0000001 rounds to zero but keeps its sign in to_chars.
  if (written == "-0.000000") written.erase(0, 1);
  return written;
}

// Where one sample's normalised coordinates go, in pixels of the canvas
// and back.
struct canvas_mapping {
  double scaled_width, scaled_height, offset_x, offset_y, width, height;

  explicit canvas_mapping(const sample_geometry& g)
      : scaled_width(g.scaled.width),
        scaled_height(g.scaled.height),
        offset_x(g.offset_x),
        offset_y(g.offset_y),
        width(g.output.width),
        height(g.output.height) {}

  double x_pixels(double x) const { return x * scaled_width + offset_x; }
  double y_pixels(double y) const { return y * scaled_height + offset_y; }
  // For an image scaled to 640 × 480 and set 80 pixels down on a 640 × 640 canvas, y 0.25 becomes
  // 0.25 × 480 + 80 = 200 pixels, then 200 / 640 = 0.3125.
  double x_of(double x) const { return x_pixels(x) / width; }
  double y_of(double y) const { return y_pixels(y) / height; }
  // A length has no position, so the offset is left out: on that canvas a height of 0.5 is 240
  // pixels, or 0.375.
  double width_of(double w) const { return w * scaled_width / width; }
  double height_of(double h) const { return h * scaled_height / height; }
  bool inside(double px, double py) const {
    return px >= 0 && px <= width && py >= 0 && py <= height;
  }
};

// The fields of one object's line on the canvas; false where the crop
// took the object away.
bool moved_fields(const yolo_object& object, const label_line& line,
                  const yolo_label_rules& rules, const canvas_mapping& map, bool crop,
                  std::vector<std::string>& fields) {
  const std::vector<double>& v = object.values;
  // Also clears what the previous object left, since the caller hands in the same vector for each
  // line.
  fields.assign(1, std::string(line.fields[0]));
  if (object.shape == yolo_shape::box || object.shape == yolo_shape::pose) {
    if (!crop) {
      fields.push_back(six_decimals(map.x_of(v[0])));
      fields.push_back(six_decimals(map.y_of(v[1])));
      fields.push_back(six_decimals(map.width_of(v[2])));
      fields.push_back(six_decimals(map.height_of(v[3])));
    } else {
      // Centre and size are turned into corners because only corners can be clipped. With
      // scaled_width 200, offset_x -50 and a canvas 100 wide, centre 0.25 and width 0.2 give -20
      // to 20, clipped to 0 to 20, written as centre 0.1 and width 0.2.
      double x1 = map.x_pixels(v[0] - v[2] / 2), x2 = map.x_pixels(v[0] + v[2] / 2);
      double y1 = map.y_pixels(v[1] - v[3] / 2), y2 = map.y_pixels(v[1] + v[3] / 2);
      // Taken before the clamping, so that a box without area from the start is kept, while one
      // that loses its area to the crop is removed.
      const bool had_area = x2 > x1 && y2 > y1;
      x1 = std::clamp(x1, 0.0, map.width);
      x2 = std::clamp(x2, 0.0, map.width);
      y1 = std::clamp(y1, 0.0, map.height);
      y2 = std::clamp(y2, 0.0, map.height);
      if (had_area && !(x2 > x1 && y2 > y1)) return false;
      fields.push_back(six_decimals((x1 + x2) / 2 / map.width));
      fields.push_back(six_decimals((y1 + y2) / 2 / map.height));
      fields.push_back(six_decimals((x2 - x1) / map.width));
      fields.push_back(six_decimals((y2 - y1) / map.height));
    }
    const std::size_t dims = static_cast<std::size_t>(rules.keypoint_dims);
    // The shape is tested first: a box may come with a keypoint_dims of 0, which would never
    // advance `at`. The loop starts behind the four box numbers.
    for (std::size_t at = 4; object.shape == yolo_shape::pose && at + dims <= v.size();
         at += dims) {
      const bool unmoved = dims == 3 ? v[at + 2] == 0 : v[at] == 0 && v[at + 1] == 0;
      // Tested on the point alone, so a pose object that keeps part of its box stays, with the
      // points outside it zeroed.
      const bool cut = crop && !unmoved && !map.inside(map.x_pixels(v[at]), map.y_pixels(v[at + 1]));
      for (std::size_t d = 0; d < dims; ++d) {
        if (unmoved) {
          // The 1 skips the class id: number `at + d` of the object was read from field 1 + at +
          // d. Copying the text avoids rounding it.
          fields.emplace_back(line.fields[1 + at + d]);
        } else if (cut) {
          fields.emplace_back("0");
        } else if (d == 2) {
          fields.emplace_back(line.fields[1 + at + d]);
        } else {
          fields.push_back(six_decimals(d == 0 ? map.x_of(v[at]) : map.y_of(v[at + 1])));
        }
      }
    }
    return true;
  }
  polygon_ring ring;
  for (std::size_t at = 0; at + 1 < v.size(); at += 2) {
    ring.push_back({map.x_pixels(v[at]), map.y_pixels(v[at + 1])});
  }
  // Removed whole rather than clipped, since clipping could leave a count of corners other than
  // the four its format needs.
  if (crop && object.shape == yolo_shape::oriented) {
    for (const ring_point& p : ring) {
      if (!map.inside(p.x, p.y)) return false;
    }
  } else if (crop) {
    ring = clip_ring(ring, map.width, map.height);
    // Fewer than three points would make a line that object_of refuses.
    if (ring.size() < 3) return false;
  }
  for (const ring_point& p : ring) {
    fields.push_back(six_decimals(p.x / map.width));
    fields.push_back(six_decimals(p.y / map.height));
  }
  return true;
}

}  // namespace

yolo_label parse_yolo_label(std::string_view bytes, const yolo_label_rules& rules,
                            const fs::path& file) {
  return parse_lines(lines_of(bytes), rules, file);
}

bool moves_normalised_labels(const sample_geometry& geometry) {
  switch (geometry.place) {
    case placement::scaled:
      return false;
    case placement::padded:
      return geometry.output.width != geometry.scaled.width ||
             geometry.output.height != geometry.scaled.height;
    case placement::cropped:
      return true;
  }
  // Reached only by a value that is none of the enumerators; it counts as moving.
  return true;
}

yolo_rewrite rewrite_yolo_label(std::string_view bytes, const yolo_label_rules& rules,
                                const sample_geometry& geometry, const fs::path& file) {
  const std::vector<label_line> lines = lines_of(bytes);
  // Parsed before asking whether anything moves, so that a malformed file fails even where its
  // bytes would be returned unchanged.
  const yolo_label label = parse_lines(lines, rules, file);
  yolo_rewrite rewrite;
  if (!moves_normalised_labels(geometry)) {
    rewrite.bytes.assign(bytes);
    return rewrite;
  }
  const canvas_mapping map(geometry);
  const bool crop = geometry.holds();
  rewrite.bytes.reserve(bytes.size() + bytes.size() / 4);
  std::vector<std::string> fields;
  // Advances once for each line that holds fields. parse_lines made exactly one object from each
  // of those, in the same order, so the two stay paired.
  auto object = label.objects.begin();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const label_line& line = lines[i];
    if (line.fields.empty()) {
      rewrite.bytes += line.text;
      rewrite.bytes += line.end;
      continue;
    }
    if (!moved_fields(*object++, line, rules, map, crop, fields)) {
      ++rewrite.removed;
      // `object` has already moved past the removed one, so the distance from the beginning is its
      // number counted from 1.
      rewrite.removed_objects.push_back(static_cast<int>(object - label.objects.begin()));
      // The line end goes with the line, so no blank line is left in its place.
      continue;
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) rewrite.bytes += ' ';
      rewrite.bytes += fields[f];
    }
    rewrite.bytes += line.end;
  }
  return rewrite;
}

}  // namespace morvane
