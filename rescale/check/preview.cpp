#include "rescale/check/preview.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "rescale/check/text.h"
#include "rescale/codec/annotation.h"
#include "rescale/codec/image.h"
#include "rescale/error.h"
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
constexpr int frame_thickness = 4;

// Where an image's pixels land in a cell: (x, y) at origin + factor (x, y).
struct placement {
  double factor = 1;
  cv::Point2d origin;
};

// `text` as a line at most `width` pixels wide (cut short with "...").
cv::Mat fitted_coverage(const std::string& text, int pixel_size, int width) {
  return render_line(fitted_line(decode_utf8(text), pixel_size, width), pixel_size);
}

// A cell coordinate from an image one, kept within what OpenCV draws safely.
int cell_coordinate(double image_coordinate, double factor, double origin) {
  double at = origin + image_coordinate * factor;
  if (!(at > -4 * cell_width)) return -4 * cell_width;
  if (!(at < 4 * cell_width)) return 4 * cell_width;
  return static_cast<int>(round_half_away(at));
}

// Puts the image, fitted into the square, at the square's centre.
placement place_image(cv::Mat& cell, const cv::Mat& image) {
  placement where;
  where.factor = std::min(double(thumbnail_side) / image.cols, double(thumbnail_side) / image.rows);
  int width = std::clamp(int(round_half_away(image.cols * where.factor)), 1, thumbnail_side);
  int height = std::clamp(int(round_half_away(image.rows * where.factor)), 1, thumbnail_side);
  cv::Mat thumbnail;
  cv::resize(image, thumbnail, cv::Size(width, height), 0, 0,
             where.factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  int left = cell_margin + (thumbnail_side - width) / 2;
  int top = cell_margin + (thumbnail_side - height) / 2;
  thumbnail.copyTo(cell(cv::Rect(left, top, width, height)));
  where.origin = cv::Point2d(left, top);
  return where;
}

// A name on a filled patch of `colour`, just above `corner`, or just below
// it where there is no room above.
void draw_label(cv::Mat& cell, const std::string& text, cv::Point corner,
                const cv::Scalar& colour) {
  cv::Mat line = fitted_coverage(text, label_pixels, thumbnail_side / 2);
  cv::Size patch_size(line.cols + 4, line.rows + 2);
  int top = corner.y - patch_size.height;
  if (top < 0) top = corner.y + box_thickness;
  cv::Rect patch(cv::Point(corner.x, top), patch_size);
  cv::rectangle(cell, patch, colour, cv::FILLED);
  blend_coverage(cell, line, cv::Point(patch.x + 2, patch.y + 1), label_text_colour);
}

void draw_objects(cv::Mat& cell, const sample_findings& findings, const placement& where) {
  for (std::size_t i = 0; i < findings.objects.size(); ++i) {
    const annotated_object& object = findings.objects[i];
    if (!object.box) continue;
    const cv::Scalar& colour = findings.faulty[i] ? problem_colour : box_colour;
    cv::Point low(cell_coordinate(object.box->xmin, where.factor, where.origin.x),
                  cell_coordinate(object.box->ymin, where.factor, where.origin.y));
    cv::Point high(cell_coordinate(object.box->xmax, where.factor, where.origin.x),
                   cell_coordinate(object.box->ymax, where.factor, where.origin.y));
    cv::rectangle(cell, low, high, colour, box_thickness);
    if (!object.name.empty()) {
      draw_label(cell, object.name, cv::Point(std::min(low.x, high.x), std::min(low.y, high.y)),
                 colour);
    }
  }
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

cv::Mat draw_cell(const fs::path& name, const sample_findings& findings) {
  cv::Mat cell(cell_height, cell_width, CV_8UC3, sheet_background);
  cell(cv::Rect(cell_margin, cell_margin, thumbnail_side, thumbnail_side)) = square_background;
  if (findings.image.empty()) {
    draw_centred(cell, "no image");
  } else {
    draw_objects(cell, findings, place_image(cell, findings.image));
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

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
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

bool is_run_file_name(const fs::path& name) {
  return name.u8string().rfind(".morvane", 0) == 0;
}

}  // namespace

void refuse_sheet_in_dataset(const fs::path& sheet_file, const std::vector<fs::path>& roots) {
  fs::path sheet = absolute_form(sheet_file);
  for (const fs::path& given_root : roots) {
    fs::path root = absolute_form(given_root);
    std::vector<const char*> folders = {"JPEGImages", "Annotations", image_sets_folder};
    folders.insert(folders.end(), mask_folders.begin(), mask_folders.end());
    for (const char* folder : folders) {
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
                  "names starting \".morvane\" in " + display(given_root) + " are a run's own files");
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
  refuse_unnamed_format(sheet_file);
  refuse_sheet_in_dataset(sheet_file, {root});
  sheet_cells cells(samples);
  check_options drawing = options;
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
                         unsigned jobs, const stop_check& check_stop) {
  check_options options;
  options.jobs = jobs;
  options.check_stop = check_stop;
  check_with_contact_sheet(root, options, sheet_file, samples);
}

}  // namespace morvane
