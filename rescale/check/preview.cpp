#include "rescale/check/preview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "rescale/check/text.h"
#include "rescale/codec/annotation.h"
#include "rescale/codec/exif.h"
#include "rescale/codec/image.h"
#include "rescale/codec/opencv_messages.h"
#include "rescale/error.h"
#include "rescale/formats/format.h"
#include "rescale/resize_options.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

const cv::Scalar sheet_background(40, 40, 40);
const cv::Scalar square_background(70, 70, 70);
const cv::Scalar caption_colour(255, 255, 255);
const cv::Scalar label_text_colour(0, 0, 0);
// The text's em, in pixels.
constexpr int label_pixels = 12;
constexpr int caption_pixels = 14;
constexpr int box_thickness = 2;
constexpr int part_thickness = 1;
constexpr int point_radius = 3;
constexpr int frame_thickness = 4;
constexpr int mask_opacity_percent = 45;

// Where an image's pixels land in a cell: (x, y) at origin + factor (x, y).
struct cell_placement {
  double factor = 1;
  cv::Point2d origin;
};

// `text` as a line at most `width` pixels wide (cut short with "...").
// Only the bytes of the characters the line can take, and of one more,
// are decoded: no character takes more than four.
cv::Mat fitted_coverage(const std::string& text, int pixel_size, int width) {
  std::string_view start = std::string_view(text).substr(0, 4 * characters_for_width(width) + 4);
  return render_line(fitted_line(decode_utf8(start), pixel_size, width), pixel_size);
}

// A cell coordinate from an image one, kept within what OpenCV draws safely.
int cell_coordinate(double image_coordinate, double factor, double origin) {
  double at = origin + image_coordinate * factor;
  if (!(at > -4 * cell_width)) return -4 * cell_width;
  if (!(at < 4 * cell_width)) return 4 * cell_width;
  return static_cast<int>(round_half_away(at));
}

// Puts the image, fitted into the square, at the square's centre; where
// it went in `where_placed`.
cell_placement place_image(cv::Mat& cell, const cv::Mat& image, cv::Rect* where_placed) {
  cell_placement where;
  where.factor = std::min(double(thumbnail_side) / image.cols, double(thumbnail_side) / image.rows);
  int width = std::clamp(int(round_half_away(image.cols * where.factor)), 1, thumbnail_side);
  int height = std::clamp(int(round_half_away(image.rows * where.factor)), 1, thumbnail_side);
  cv::Mat thumbnail;
  cv::resize(image, thumbnail, cv::Size(width, height), 0, 0,
             where.factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  int left = cell_margin + (thumbnail_side - width) / 2;
  int top = cell_margin + (thumbnail_side - height) / 2;
  *where_placed = cv::Rect(left, top, width, height);
  thumbnail.copyTo(cell(*where_placed));
  where.origin = cv::Point2d(left, top);
  return where;
}

// A box's corners in the cell, the smaller first.
cv::Rect cell_box(const annotated_box& box, const cell_placement& where) {
  cv::Point a(cell_coordinate(box.xmin, where.factor, where.origin.x),
              cell_coordinate(box.ymin, where.factor, where.origin.y));
  cv::Point b(cell_coordinate(box.xmax, where.factor, where.origin.x),
              cell_coordinate(box.ymax, where.factor, where.origin.y));
  return cv::Rect(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                  cv::Point(std::max(a.x, b.x), std::max(a.y, b.y)));
}

// The first place for a patch of `size` beside `box`, within `area`,
// that covers none of `taken`, if any.
std::optional<cv::Rect> free_place(const cv::Rect& box, cv::Size size, const cv::Rect& area,
                                   const std::vector<cv::Rect>& taken) {
  const int w = size.width, h = size.height;
  const int left = box.x, top = box.y, right = box.x + box.width, bottom = box.y + box.height;
  std::vector<cv::Point> candidates = {{left, top - h},  {left, top},        {right - w, top - h},
                                       {left, bottom},   {left, bottom - h}, {right - w, bottom}};
  for (int k = 2; k <= 4; ++k) {
    candidates.push_back({left, top - k * h});
    candidates.push_back({left, bottom + (k - 1) * h});
  }
  for (cv::Point at : candidates) {
    at.x = std::clamp(at.x, area.x, std::max(area.x, area.x + area.width - w));
    at.y = std::clamp(at.y, area.y, std::max(area.y, area.y + area.height - h));
    cv::Rect patch(at, size);
    if (std::none_of(taken.begin(), taken.end(),
                     [&](const cv::Rect& other) { return (other & patch).area() > 0; })) {
      return patch;
    }
  }
  return std::nullopt;
}

// A name to be set beside its box, on a patch of its box's colour.
struct label_request {
  const std::string* text;
  cv::Rect box;
  cv::Scalar colour;
};

void draw_labels(cv::Mat& cell, const std::vector<label_request>& requests) {
  std::vector<cv::Rect> boxes;
  for (const label_request& request : requests) boxes.push_back(request.box);
  std::vector<cv::Mat> lines(requests.size());
  const int patch_height = line_height(label_pixels) + 2;
  std::vector<cv::Rect> patches = place_labels(
      boxes, cv::Size(line_width(U"...", label_pixels) + 4, patch_height), [&](std::size_t i) {
        lines[i] = fitted_coverage(*requests[i].text, label_pixels, thumbnail_side / 2);
        return cv::Size(lines[i].cols + 4, patch_height);
      });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (patches[i].empty()) continue;
    cv::rectangle(cell, patches[i], requests[i].colour, cv::FILLED);
    blend_coverage(cell, lines[i], cv::Point(patches[i].x + 2, patches[i].y + 1),
                   label_text_colour);
  }
}

// The sample's masks over its thumbnail, in their own colours
// (mask_colours), each at mask_opacity_percent.
void draw_masks(cv::Mat& cell, const sample_findings& findings, const cv::Rect& thumbnail) {
  bool transposes = findings.orientation >= 5 && findings.orientation <= 8;
  cv::Size stored_size = transposes ? cv::Size(thumbnail.height, thumbnail.width)
                                    : thumbnail.size();
  for (const std::optional<mask_image>& mask : findings.masks) {
    if (!mask || mask->pixels.empty()) continue;
    // Made small before anything else is done with it.
    mask_image small;
    small.bit_depth = mask->bit_depth;
    small.palette = mask->palette;
    small.transparency = mask->transparency;
    small.transparent_value = mask->transparent_value;
    cv::resize(mask->pixels, small.pixels, stored_size, 0, 0, cv::INTER_NEAREST);
    apply_exif_orientation(small.pixels, findings.orientation);
    cv::Mat colours = mask_colours(small);
    cv::Mat target = cell(thumbnail);
    for (int y = 0; y < target.rows; ++y) {
      const cv::Vec4b* colour = colours.ptr<cv::Vec4b>(y);
      cv::Vec3b* pixel = target.ptr<cv::Vec3b>(y);
      for (int x = 0; x < target.cols; ++x) {
        int a = colour[x][3] * mask_opacity_percent / 100;
        for (int c = 0; c < 3; ++c) {
          pixel[x][c] =
              static_cast<std::uint8_t>((pixel[x][c] * (255 - a) + colour[x][c] * a + 127) / 255);
        }
      }
    }
  }
}

// Objects' boxes (or outlines), their parts' boxes and their points, then the names of
// objects and of parts beside their boxes (draw_labels).
void draw_objects(cv::Mat& cell, const sample_findings& findings, const cell_placement& where) {
  std::vector<label_request> object_labels, part_labels;
  for (std::size_t i = 0; i < findings.objects.size(); ++i) {
    const annotated_object& object = findings.objects[i];
    bool faulty = i < findings.faulty.size() && findings.faulty[i];
    if (object.box) {
      const cv::Scalar& colour = faulty ? problem_colour : box_colour;
      cv::Rect box = cell_box(*object.box, where);
      if (object.outlines.empty()) cv::rectangle(cell, box.tl(), box.br(), colour, box_thickness);
      for (const std::vector<voc_point>& outline : object.outlines) {
        std::vector<cv::Point> corners;
        for (const voc_point& point : outline) {
          corners.emplace_back(cell_coordinate(point.x, where.factor, where.origin.x),
                               cell_coordinate(point.y, where.factor, where.origin.y));
        }
        cv::polylines(cell, corners, true, colour, box_thickness);
      }
      if (!object.name.empty()) object_labels.push_back({&object.name, box, colour});
    }
    for (const annotated_part& part : object.parts) {
      if (!part.box) continue;
      const cv::Scalar& colour = faulty ? problem_colour : part_colour;
      cv::Rect box = cell_box(*part.box, where);
      cv::rectangle(cell, box.tl(), box.br(), colour, part_thickness);
      if (!part.name.empty()) part_labels.push_back({&part.name, box, colour});
    }
    for (const voc_point& point : object.points) {
      cv::Point at(cell_coordinate(point.x, where.factor, where.origin.x),
                   cell_coordinate(point.y, where.factor, where.origin.y));
      cv::circle(cell, at, point_radius + 1, cv::Scalar(0, 0, 0), cv::FILLED);
      cv::circle(cell, at, point_radius, point_colour, cv::FILLED);
    }
  }
  object_labels.insert(object_labels.end(), part_labels.begin(), part_labels.end());
  draw_labels(cell, object_labels);
}

void draw_centred(cv::Mat& cell, const std::string& text) {
  cv::Mat line = fitted_coverage(text, caption_pixels, thumbnail_side);
  blend_coverage(cell, line,
                 cv::Point((cell_width - line.cols) / 2, cell_margin + (thumbnail_side - line.rows) / 2),
                 caption_colour);
}

// The cells of a sheet of up to `shown` samples, drawn by the check's
// workers, each only where the sheet may keep it: a sample without
// problems among the first `shown` names of the listing; one with
// problems unless `shown` whose names come before it are already known to
// have them. Names are ordered bytewise on their text (UTF-8 on Windows),
// so that a root gives the same sheet on every platform. Which samples
// have problems is known only once they are looked at, so a few cells, at
// most those of the samples looked at meanwhile, are drawn in vain and
// left out.
class sheet_cells {
 public:
  explicit sheet_cells(std::size_t shown) : shown_(shown) {}

  // Called once, with the listing, before the first draw: keeps its first
  // `shown` names.
  void listed(const name_list& names) {
    for (const fs::path& name : names) {
      first_names_.insert(display(name));
      if (first_names_.size() > shown_) first_names_.erase(std::prev(first_names_.end()));
    }
  }

  // Called from any worker.
  void draw(const fs::path& name, const sample_findings& findings) {
    bool has_problems = !findings.problems.empty();
    std::string key = display(name);
    if (!may_keep(key, has_problems)) return;
    cv::Mat cell = draw_cell(name, findings);
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_problems && !first_problems_.count(key)) return;  // dropped meanwhile
    (has_problems ? problem_cells_ : clean_cells_).emplace(std::move(key), std::move(cell));
  }

  // Once every sample is drawn or not: the cells of the samples with
  // problems first, then the others, each in name order, up to `shown`.
  std::vector<cv::Mat> kept() {
    std::vector<cv::Mat> cells;
    for (auto* drawn : {&problem_cells_, &clean_cells_}) {
      for (auto& [name, cell] : *drawn) {
        if (cells.size() == shown_) return cells;
        cells.push_back(std::move(cell));
      }
    }
    return cells;
  }

 private:
  bool may_keep(const std::string& key, bool has_problems) {
    if (!has_problems) return first_names_.count(key) != 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_problems_.size() == shown_ &&
        (shown_ == 0 || *first_problems_.rbegin() < key)) {
      return false;
    }
    first_problems_.insert(key);
    if (first_problems_.size() > shown_) {
      auto last = std::prev(first_problems_.end());
      problem_cells_.erase(*last);  // drawn in vain, if drawn yet
      first_problems_.erase(last);
    }
    return true;
  }

  const std::size_t shown_;
  // The first `shown` names of the listing; set before the first draw.
  std::set<std::string> first_names_;
  std::mutex mutex_;
  // The first `shown` names known to be of samples with problems.
  std::set<std::string> first_problems_;
  std::map<std::string, cv::Mat> problem_cells_;
  std::map<std::string, cv::Mat> clean_cells_;
};

}  // namespace

std::vector<cv::Rect> place_labels(const std::vector<cv::Rect>& boxes, cv::Size smallest,
                                   const std::function<cv::Size(std::size_t)>& size_of) {
  const cv::Rect area(0, 0, cell_width, cell_margin + thumbnail_side);
  std::vector<cv::Rect> patches(boxes.size());
  std::vector<cv::Rect> taken;
  std::size_t laid_out = 0;
  for (std::size_t i = 0; i < boxes.size() && laid_out < max_labels_laid_out; ++i) {
    if (!free_place(boxes[i], smallest, area, taken)) continue;
    ++laid_out;
    if (std::optional<cv::Rect> patch = free_place(boxes[i], size_of(i), area, taken)) {
      patches[i] = *patch;
      taken.push_back(*patch);
    }
  }
  return patches;
}

cv::Vec4b voc_colour(std::uint32_t label) {
  std::uint8_t rgb[3] = {0, 0, 0};
  for (int bit = 7; bit >= 0 && label; --bit, label >>= 3) {
    for (int c = 0; c < 3; ++c) rgb[c] |= static_cast<std::uint8_t>(((label >> c) & 1) << bit);
  }
  return cv::Vec4b(rgb[2], rgb[1], rgb[0], 255);
}

cv::Mat mask_colours(const mask_image& mask) {
  cv::Mat colours(mask.pixels.size(), CV_8UC4, cv::Scalar(0, 0, 0, 0));
  const mask_form form = form_of(mask);
  const int channels = mask.pixels.channels();
  const bool wide = mask.pixels.depth() == CV_16U;
  std::size_t entries = mask.palette.size() / 3;
  for (int y = 0; y < mask.pixels.rows; ++y) {
    const std::uint8_t* narrow_row = mask.pixels.ptr<std::uint8_t>(y);
    const std::uint16_t* wide_row = mask.pixels.ptr<std::uint16_t>(y);
    auto sample = [&](int x, int c) -> std::uint32_t {
      return wide ? wide_row[x * channels + c] : narrow_row[x * channels + c];
    };
    cv::Vec4b* colour = colours.ptr<cv::Vec4b>(y);
    for (int x = 0; x < mask.pixels.cols; ++x) {
      switch (form) {
        case mask_form::palette: {
          std::size_t i = sample(x, 0);
          if (i == 0 || i >= entries) continue;  // the background, or no colour
          const unsigned char* rgb = &mask.palette[3 * i];
          colour[x] = cv::Vec4b(rgb[2], rgb[1], rgb[0], 255);
          break;
        }
        case mask_form::grey:
        case mask_form::grey_alpha: {
          std::uint32_t label = sample(x, 0);
          if (label == 0 || (form == mask_form::grey_alpha && sample(x, 1) == 0)) continue;
          colour[x] = voc_colour(label);
          break;
        }
        case mask_form::rgb:
        case mask_form::rgba: {
          int shift = wide ? 8 : 0;
          std::uint32_t r = sample(x, 0) >> shift, g = sample(x, 1) >> shift,
                        b = sample(x, 2) >> shift;
          if ((r | g | b) == 0 || (form == mask_form::rgba && sample(x, 3) == 0)) continue;
          colour[x] = cv::Vec4b(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                                static_cast<std::uint8_t>(r), 255);
          break;
        }
      }
    }
  }
  return colours;
}

cv::Mat draw_cell(const fs::path& name, const sample_findings& findings) {
  cv::Mat cell(cell_height, cell_width, CV_8UC3, sheet_background);
  cell(cv::Rect(cell_margin, cell_margin, thumbnail_side, thumbnail_side)) = square_background;
  if (findings.image.empty()) {
    draw_centred(cell, "no image");
  } else {
    cv::Rect thumbnail;
    cell_placement where = place_image(cell, findings.image, &thumbnail);
    draw_masks(cell, findings, thumbnail);
    draw_objects(cell, findings, where);
  }
  // The caption and frame last, over anything drawn beyond the square.
  cv::Rect caption(0, cell_margin + thumbnail_side, cell_width, cell_height - cell_margin - thumbnail_side);
  cell(caption) = sheet_background;
  cv::Mat line = fitted_coverage(display(name), caption_pixels, thumbnail_side);
  blend_coverage(cell, line,
                 cv::Point(cell_margin, caption.y + (caption.height - line.rows) / 2),
                 caption_colour);
  if (!findings.problems.empty()) {
    cv::rectangle(cell, cv::Rect(0, 0, cell_width, cell_height), problem_colour,
                  2 * frame_thickness);
  }
  return cell;
}

std::optional<sheet_format> sheet_format_of(const fs::path& sheet_file) {
  std::string suffix;
  for (char c : sheet_file.extension().u8string()) {
    suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (suffix == ".png") return sheet_format::png;
  if (suffix == ".jpg" || suffix == ".jpeg") return sheet_format::jpeg;
  return std::nullopt;
}

namespace {

void refuse_unnamed_format(const fs::path& sheet_file) {
  if (!sheet_format_of(sheet_file)) {
    throw error(error_kind::refused, "write contact sheet", sheet_file,
                "its name must end in .png, .jpg or .jpeg");
  }
}

// `path` made absolute and normal, without a trailing separator.
fs::path absolute_form(const fs::path& path) {
  std::error_code ec;
  fs::path whole = fs::absolute(path, ec);
  if (ec) whole = path;
  whole = whole.lexically_normal();
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole;
}

// Whether `path` is `folder` or lies inside it, both in absolute_form:
// by the paths as written, or by a directory on the way up from `path`
// that is `folder` itself.
bool lies_in(const fs::path& path, const fs::path& folder) {
  fs::path rest = path.lexically_relative(folder);
  if (!rest.empty() && *rest.begin() != "..") return true;
  for (fs::path at = path;; at = at.parent_path()) {
    if (same_directory(at, folder)) return true;
    if (at == at.parent_path()) return false;
  }
}

}  // namespace

void refuse_sheet_in_dataset(const fs::path& sheet_file, const std::vector<fs::path>& roots) {
  fs::path sheet = absolute_form(sheet_file);
  for (const fs::path& given_root : roots) {
    fs::path root = absolute_form(given_root);
    const dataset_format& format = format_of_root(given_root);
    for (const std::string& folder : format.folders_of(given_root)) {
      if (lies_in(sheet, root / folder)) {
        throw error(error_kind::refused, "write contact sheet", sheet_file,
                    "it would be in " + display(given_root / folder) +
                        ", which a run reads or writes; name a file outside the dataset's folders");
      }
    }
    fs::path parent = sheet.parent_path();
    if (is_run_file_name(sheet.filename()) &&
        (parent == root || same_directory(parent, root))) {
      throw error(error_kind::refused, "write contact sheet", sheet_file,
                  "names starting \".morvane\" in " + display(given_root) +
                      " are a run's own files");
    }
  }
}

cv::Size sheet_size(std::size_t cells) {
  std::size_t shown = std::max<std::size_t>(cells, 1);
  std::size_t columns = std::min<std::size_t>(shown, sheet_columns);
  std::size_t rows = (shown + sheet_columns - 1) / sheet_columns;
  return cv::Size(static_cast<int>(columns) * cell_width, static_cast<int>(rows) * cell_height);
}

void write_sheet(const std::vector<cv::Mat>& cells, const fs::path& sheet_file) {
  refuse_unnamed_format(sheet_file);
  cv::Mat sheet(sheet_size(cells.size()), CV_8UC3, sheet_background);
  if (cells.empty()) {
    cv::Mat cell = sheet(cv::Rect(0, 0, cell_width, cell_height));
    draw_centred(cell, "no samples");
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    int column = static_cast<int>(i % sheet_columns);
    int row = static_cast<int>(i / sheet_columns);
    cells[i].copyTo(sheet(cv::Rect(column * cell_width, row * cell_height, cell_width, cell_height)));
  }
  std::vector<unsigned char> content = encode_image(sheet, default_jpeg_quality, sheet_file);
  fs::path temp = sheet_file.parent_path() / (fresh_run_prefix() + ".tmp");
  staged_file staged(temp, sheet_file, "contact sheet", content.data(), content.size());
  staged.commit();
}

check_counts check_with_contact_sheet(const fs::path& root, const check_options& options,
                                      const fs::path& sheet_file, unsigned samples) {
  opencv_messages_caught opencv_messages;
  refuse_unnamed_format(sheet_file);
  refuse_sheet_in_dataset(sheet_file, {root});
  sheet_cells cells(samples);
  check_options drawing = options;
  drawing.keep_masks = true;
  drawing.each_listing = [&](const name_list& names) {
    if (options.each_listing) options.each_listing(names);
    cells.listed(names);
  };
  drawing.each_sample = [&](std::size_t index, const fs::path& name,
                            const sample_findings& findings) {
    if (options.each_sample) options.each_sample(index, name, findings);
    cells.draw(name, findings);
  };
  check_counts counts = check_dataset(root, drawing);
  write_sheet(cells.kept(), sheet_file);
  return counts;
}

void write_contact_sheet(const fs::path& root, const fs::path& sheet_file, unsigned samples,
                         unsigned jobs, const stop_check& check_stop,
                         const dataset_format* format) {
  check_options options;
  options.format = format;
  options.jobs = jobs;
  options.check_stop = check_stop;
  check_with_contact_sheet(root, options, sheet_file, samples);
}

}  // namespace morvane
