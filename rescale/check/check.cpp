#include "rescale/check/check.h"

#include <cmath>
#include <optional>
#include <utility>

#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/parallel.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A coordinate as its annotation gives it: a whole number in plain digits,
// anything else in the shortest text that reads back the same ("504",
// "10.5", "inf").
std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e18) {
    return integer_text(value);
  }
  return shortest_text(value);
}


// The image as a run decodes it; `orientation` is set from a JPEG's header.
cv::Mat load_image(const fs::path& jpg_file, std::uint64_t max_pixels, int& orientation) {
  std::vector<unsigned char> bytes = read_file(jpg_file, "image", max_image_file_bytes);
  if (looks_like_jpeg(bytes.data(), bytes.size())) {
    if (std::optional<jpeg_header> header = read_jpeg_header(bytes.data(), bytes.size())) {
      orientation = header->orientation;
    }
  }
  return decode_image(bytes, jpg_file, max_pixels);
}

// One side of "size" as a whole number, or the problem with it; nothing
// when the annotation does not give it.
std::optional<int> declared_side(xmlDoc& tree, const char* side,
                                 std::vector<std::string>& problems) {
  std::optional<std::string> text = declared_size_text(tree, side);
  if (!text) return std::nullopt;
  std::optional<double> value = parse_decimal(*text);
  if (!value || !std::isfinite(*value) || *value != std::trunc(*value) || *value < 0 ||
      *value > max_jpeg_side) {
    problems.push_back(std::string("<size>/<") + side + "> is not a whole number of pixels: \"" +
                       *text + "\"");
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

bool turns_sideways(int orientation) { return orientation >= 5 && orientation <= 8; }

void check_declared_size(xmlDoc& tree, image_size decoded, int orientation,
                         std::vector<std::string>& problems) {
  bool has_width = declared_size_text(tree, "width").has_value();
  bool has_height = declared_size_text(tree, "height").has_value();
  if (!has_width || !has_height) {
    problems.push_back(std::string("the annotation has no ") +
                       (has_width ? "<size>/<height>"
                                  : has_height ? "<size>/<width>"
                                               : "<size>/<width> and <size>/<height>"));
  }
  std::optional<int> width = declared_side(tree, "width", problems);
  std::optional<int> height = declared_side(tree, "height", problems);
  if (!width || !height || (*width == decoded.width && *height == decoded.height)) return;
  std::string declared = size_text(*width, *height);
  std::string actual = size_text(decoded.width, decoded.height);
  if (turns_sideways(orientation) && *width == decoded.height && *height == decoded.width) {
    problems.push_back("<size> says " + declared +
                       ", the size of the stored pixels, but EXIF orientation " +
                       std::to_string(orientation) + " turns the image to " + actual +
                       ": the boxes were probably drawn on the unrotated pixels");
    return;
  }
  problems.push_back("<size> says " + declared + " but the image is " + actual);
}

std::string box_text(const annotated_box& box) {
  return number_text(box.xmin) + "," + number_text(box.ymin) + "," + number_text(box.xmax) +
         "," + number_text(box.ymax);
}

std::string object_text(const annotated_object& object) {
  std::string text = "object " + std::to_string(object.number);
  if (!object.name.empty()) text += " (" + object.name + ")";
  return text;
}

bool outside(double low, double high, int side) {
  constexpr double slack = 1;
  return !(low >= -slack) || !(high <= side + slack);  // NaN-proof, infinity counts
}

// Whether the object's box is at fault; adds what is wrong with it.
bool check_box(const annotated_object& object, const cv::Mat& image,
               std::vector<std::string>& problems) {
  if (!object.problem.empty()) {
    problems.push_back(object.problem);
    return true;
  }
  if (!object.box) return false;
  const annotated_box& box = *object.box;
  bool faulty = false;
  if (!(box.xmin < box.xmax) || !(box.ymin < box.ymax)) {
    problems.push_back("the box " + box_text(box) + " of " + object_text(object) +
                       " has no area");
    faulty = true;
  }
  if (!image.empty() && (outside(box.xmin, box.xmax, image.cols) ||
                         outside(box.ymin, box.ymax, image.rows))) {
    problems.push_back("the box " + box_text(box) + " of " + object_text(object) +
                       " lies outside the " + size_text(image.cols, image.rows) +
                       " image by more than one pixel");
    faulty = true;
  }
  return faulty;
}

}  // namespace

sample_findings check_sample(const fs::path& root, const fs::path& name,
                             std::uint64_t max_pixels) {
  sample_files files = files_of_sample(root, name);
  sample_findings findings;
  int orientation = 0;
  try {
    findings.image = load_image(files.jpg_file, max_pixels, orientation);
  } catch (const error& e) {
    findings.problems.push_back(e.what());
  }
  annotation_tree tree;
  try {
    tree = load_annotation(files.xml_file);
  } catch (const error& e) {
    findings.problems.push_back(e.what());
  }
  if (!tree) return findings;
  if (!findings.image.empty()) {
    check_declared_size(*tree, {findings.image.cols, findings.image.rows}, orientation,
                        findings.problems);
  }
  findings.objects = read_objects(*tree, files.xml_file);
  for (const annotated_object& object : findings.objects) {
    findings.faulty.push_back(check_box(object, findings.image, findings.problems));
  }
  return findings;
}

check_counts check_dataset(const fs::path& root, const check_options& options) {
  if (options.check_stop) options.check_stop();
  std::vector<fs::path> names = list_sample_names(root / "Annotations");

  // Only the problems go on to the loop; the step has seen the rest.
  auto look = [&](std::size_t i) {
    sample_findings findings = check_sample(root, names[i], options.max_pixels);
    if (options.each_sample) options.each_sample(i, names[i], findings);
    return std::move(findings.problems);
  };

  check_counts counts;
  auto take = [&](std::size_t i, std::vector<std::string>&& problems) {
    if (options.check_stop) options.check_stop();
    ++counts.samples;
    if (!problems.empty()) ++counts.samples_with_problems;
    for (const std::string& problem : problems) {
      ++counts.problems;
      if (options.report_problem) options.report_problem(names[i], problem);
    }
  };
  for_each_in_order<std::vector<std::string>>(names.size(), worker_count(options.jobs), look,
                                              take);
  return counts;
}

}  // namespace morvane
