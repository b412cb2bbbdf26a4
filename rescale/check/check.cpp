/*
 * Decodes and parses each sample with the functions a run uses and turns their failures into lines
 * of text, so that one bad file does not end the look at the rest. check_dataset settles the
 * layout, the shared files and the listing first, then has workers call check_sample at the same
 * time. What they find is taken one sample at a time in listing order, where the counts are kept
 * and the sinks called. Within a sample the image comes first, because its size and orientation
 * decide how the declared size, the boxes and the masks are judged.
 */
#include "rescale/check/check.h"

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "rescale/codec/image.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/mask.h"
#include "rescale/codec/opencv_messages.h"
#include "rescale/codec/orientation.h"
#include "rescale/error.h"
#include "rescale/formats/format.h"
#include "rescale/number_text.h"
#include "rescale/parallel.h"
#include "rescale/scale.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"
#include "rescale/store/name_list.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// A coordinate as its annotation gives it: a whole number in plain digits,
// anything else in the shortest text that reads back the same ("504",
// "10.5", "inf").
std::string number_text(double value) {
  // NaN and infinity fail the first test and fall through to the shortest text, as do 10.5 and
  // anything from 1e18 up; 504.0 goes on as a whole number.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e18) {
    return integer_text(value);
  }
  return shortest_text(value);
}


// The image as a run decodes it; `orientation` is set to what turned it.
cv::Mat load_image(const fs::path& jpg_file, std::uint64_t max_pixels, int& orientation) {
  std::vector<unsigned char> bytes = read_file(jpg_file, "image", max_image_file_bytes);
  // Read from the bytes before decoding, so that the caller has the orientation even where
  // decode_image then throws. Where read_file throws, the caller's value stays as it was.
  orientation = decoded_orientation(bytes);
  return decode_image(bytes, jpg_file, max_pixels);
}

// One side of "size" as a whole number, or the problem with it; nothing
// when the annotation does not give it.
std::optional<int> declared_side(xmlDoc& tree, const char* side,
                                 std::vector<std::string>& problems) {
  std::optional<std::string> text = declared_size_text(tree, side);
  // No problem is added for a missing side here, since check_declared_size has already reported
  // it.
  if (!text) return std::nullopt;
  std::optional<double> value = parse_decimal(*text);
  // The tests run in this order so that the value is used only once it is known to be there, and
  // the cast below only sees whole numbers from 0 to max_jpeg_side. A side of 0 passes here and is
  // reported later as differing from the image.
  if (!value || !std::isfinite(*value) || *value != std::trunc(*value) || *value < 0 ||
      *value > max_jpeg_side) {
    problems.push_back(std::string("<size>/<") + side + "> is not a whole number of pixels: \"" +
                       *text + "\"");
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// What a run does with the coordinates of an image that its decoder turns,
// and why.
std::string turning_text(xmlDoc& tree, image_size stored, int orientation) {
  std::optional<image_size> declared = annotation_size(tree);
  std::string why;
  // A missing side is asked about before an unreadable one, because annotation_size alone does not
  // tell here which of the two it was.
  if (!declared_size_text(tree, "width") || !declared_size_text(tree, "height")) {
    why = "the annotation gives no size";
  } else if (!declared) {
    why = "<size> does not read";
  } else if (declared->width == stored.width && declared->height == stored.height) {
    why = "<size> says " + size_text(stored.width, stored.height) + ", the stored size";
  } else {
    // Only the stored size has been compared here. That the declared size is not the decoded one
    // either rests on the caller, which asks for this text only where coordinates_turn says the
    // boxes turn.
    why = "<size> says " + size_text(declared->width, declared->height) + ", neither size";
  }
  return turning_note(stored, orientation, why, "boxes");
}

// Compares the declared size with the decoded image, and only where both sides are given and read.
// A missing side and an unreadable other one give a line each.
void check_declared_size(xmlDoc& tree, image_size decoded, bool turned,
                         std::vector<std::string>& problems) {
  bool has_width = declared_size_text(tree, "width").has_value();
  bool has_height = declared_size_text(tree, "height").has_value();
  if (!has_width || !has_height) {
    // At least one side is missing here, so a width that is present means the height is not.
    problems.push_back(std::string("the annotation has no ") +
                       (has_width ? "<size>/<height>"
                                  : has_height ? "<size>/<width>"
                                               : "<size>/<width> and <size>/<height>"));
  }
  std::optional<int> width = declared_side(tree, "width", problems);
  std::optional<int> height = declared_side(tree, "height", problems);
  // With a quarter turn, an image stored as 640 by 480 decodes as 480 by 640. A declared 640 by
  // 480 then fails this test but passes the swapped one below, which applies only where the boxes
  // turn.
  if (!width || !height || (*width == decoded.width && *height == decoded.height)) return;
  // The stored size, where the run turns the boxes: the turning's own line
  // says so.
  if (turned && *width == decoded.height && *height == decoded.width) return;
  problems.push_back("<size> says " + size_text(*width, *height) + " but the image is " +
                     size_text(decoded.width, decoded.height));
}

std::string box_text(const annotated_box& box) {
  return number_text(box.xmin) + "," + number_text(box.ymin) + "," + number_text(box.xmax) +
         "," + number_text(box.ymax);
}

// Serves objects and parts alike: number 3 with the name "dog" gives "object 3 (dog)", and an
// empty name leaves "object 3".
template <typename annotated>
std::string named(const char* kind, const annotated& element) {
  std::string text = kind + std::string(" ") + std::to_string(element.number);
  if (!element.name.empty()) text += " (" + element.name + ")";
  return text;
}

bool outside(double low, double high, int side) {
  constexpr double slack = 1;
  // With a side of 500, a box from -1 to 501 passes and one from -1.5 or to 501.5 does not.
  // Written as negated comparisons because every comparison with NaN is false.
  return !(low >= -slack) || !(high <= side + slack);  // NaN-proof, infinity counts
}

// Whether a box, which `owner` names, is at fault; adds what is wrong with
// it. `frame` is the image as the box was drawn on it, where it decodes.
bool check_box(const std::optional<annotated_box>& maybe_box, const std::string& problem,
               const std::string& owner, std::optional<image_size> frame,
               std::vector<std::string>& problems) {
  // A problem that came with the box from reading it stands alone, and no coordinates are judged
  // after it.
  if (!problem.empty()) {
    problems.push_back(problem);
    return true;
  }
  // An object or part without a box is not at fault.
  if (!maybe_box) return false;
  const annotated_box& box = *maybe_box;
  // Worded as the run fails on it, the box's other faults following from it.
  const std::pair<const char*, double> coordinates[] = {
      {"xmin", box.xmin}, {"ymin", box.ymin}, {"xmax", box.xmax}, {"ymax", box.ymax}};
  for (const auto& [coordinate, value] : coordinates) {
    // The first infinite coordinate ends the check of this box with a single line. NaN is not
    // caught here but by the area test below.
    if (std::isinf(value)) {
      problems.push_back("<" + std::string(coordinate) + "> of " + owner + " is infinite");
      return true;
    }
  }
  bool faulty = false;
  // Equal edges count as no area, so xmin 10 with xmax 10 is at fault. This does not return, so a
  // box can be reported both here and as lying outside.
  if (!(box.xmin < box.xmax) || !(box.ymin < box.ymax)) {
    problems.push_back("the box " + box_text(box) + " of " + owner + " has no area");
    faulty = true;
  }
  // Without a decoded image there is no frame, and only this test is skipped.
  if (frame && (outside(box.xmin, box.xmax, frame->width) ||
                outside(box.ymin, box.ymax, frame->height))) {
    problems.push_back("the box " + box_text(box) + " of " + owner + " lies outside the " +
                       size_text(frame->width, frame->height) + " image by more than one pixel");
    faulty = true;
  }
  return faulty;
}

// Whether the object's box or one of its parts' is at fault; adds what is
// wrong with each.
bool check_object(const annotated_object& object, std::optional<image_size> frame,
                  std::vector<std::string>& problems) {
  std::string owner = named("object", object);
  bool faulty = check_box(object.box, object.problem, owner, frame, problems);
  for (const annotated_part& part : object.parts) {
    // The |= evaluates its right side even when a fault is already known, so each part gets its
    // own lines; a short-circuiting || would skip the parts after the first fault.
    faulty |= check_box(part.box, part.problem, named("part", part) + " of " + owner, frame,
                        problems);
  }
  return faulty;
}

// The boxes as the run places them on the decoded image, for the sheet.
void turn_boxes(std::vector<annotated_object>& objects, int orientation, image_size stored) {
  // Overwrites the boxes, points and part boxes in place, so it must come after check_object has
  // judged them in the frame they were drawn in.
  for (annotated_object& object : objects) {
    if (object.box) object.box = turn_box(*object.box, orientation, stored);
    for (voc_point& point : object.points) point = turn_point(point, orientation, stored);
    for (annotated_part& part : object.parts) {
      if (part.box) part.box = turn_box(*part.box, orientation, stored);
    }
  }
}

// Each of the sample's masks that a run would refuse, against its image's
// stored size; those that decode kept in `findings` where `keep`.
void check_masks(const sample_finder& finder, const fs::path& base, const sample_paths& paths,
                 image_size stored, bool keep, sample_findings& findings) {
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (!finder.has_mask(kind, base)) continue;
    // The try stands inside the loop so that a mask that fails does not keep the other kinds from
    // being checked.
    try {
      mask_image mask = decode_mask(
          read_file(paths.mask_in_files[kind], "mask", max_image_file_bytes), stored,
          paths.mask_in_files[kind]);
      if (keep) findings.masks[kind] = std::move(mask);
    } catch (const error& e) {
      findings.problems.push_back(e.what());
    }
  }
}

}  // namespace

sample_findings check_sample(const fs::path& root, const fs::path& name,
                             std::uint64_t max_pixels, const sample_finder* finder,
                             bool keep_masks, const dataset_format* format,
                             const shared_files_check* shared) {
  if (!format) format = &voc_format();
  dataset_dirs dirs = format->dirs_of(root, root);
  std::optional<sample_finder> own_finder;
  // The finder made here lives in own_finder until the function returns, so the pointer stays
  // valid throughout.
  if (!finder) finder = &own_finder.emplace(dirs);
  fs::path base = base_name(name);
  sample_findings findings;
  sample_paths paths = paths_of(dirs, base, "", format->image_name(name));
  int orientation = 0;
  try {
    try {
      findings.image = load_image(paths.jpg_in_file, max_pixels, orientation);
    } catch (const error& e) {
      // Found as a run finds it, where "<base>.jpg" is not there.
      if (e.kind() != error_kind::file || e.code() != ENOENT) throw;
      // Only a missing file leads to a second try. Where the finder offers the name already tried,
      // the first error is thrown on; either way the outer catch records one problem, and the
      // annotation is still checked.
      fs::path other = finder->other_image_name(dirs, base);
      if (other == paths.jpg_in_file.filename()) throw;
      paths = paths_of(dirs, base, "", other);
      findings.image = load_image(paths.jpg_in_file, max_pixels, orientation);
    }
  } catch (const error& e) {
    findings.problems.push_back(e.what());
  }
  // After the next step at most one of these is set: `checked` where the layout or the shared
  // files judged the annotation, `tree` where it is left to the XML checks below. Neither is set
  // where it could not be read or parsed, or is optional and absent.
  annotation_tree tree;
  std::optional<checked_annotation> checked;
  std::optional<image_size> upright;
  if (!findings.image.empty()) upright = image_size{findings.image.cols, findings.image.rows};
  if (shared) {
    checked = shared->check_sample(name, upright, orientation);
  } else {
    try {
      std::vector<unsigned char> bytes =
          read_file(paths.xml_in_file, "annotation", max_annotation_file_bytes);
      std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // The layout gets the content first; a layout that returns nothing leaves it to the XML
      // parser.
      checked = format->check_annotation(content, upright, paths);
      if (!checked) tree = parse_annotation(content, paths.xml_in_file);
    } catch (const error& e) {
      bool optional = e.kind() == error_kind::file && e.code() == ENOENT &&
                      format->annotations_optional();
      if (!optional) findings.problems.push_back(named_as_listed(e, name).what());
    }
  }
  // Set ahead of each return, so that the caller has it on every path.
  findings.orientation = orientation;
  if (checked) {
    for (std::string& problem : checked->problems) findings.problems.push_back(std::move(problem));
    for (std::string& note : checked->notes) findings.notes.push_back(std::move(note));
    findings.objects = std::move(checked->objects);
    findings.faulty = std::move(checked->faulty);
    return findings;
  }
  std::optional<image_size> stored;
  // Undoes the decoder's turn on the sides: an image decoded as 480 by 640 after a quarter turn
  // was stored as 640 by 480. Without an image this stays empty and the masks are not judged.
  if (!findings.image.empty()) {
    stored = turned_size({findings.image.cols, findings.image.rows}, orientation);
  }
  // Kept as a step to call because the masks' problems come last, whether or not there is a tree.
  auto masks = [&] {
    if (stored) check_masks(*finder, base, paths, *stored, keep_masks, findings);
  };
  if (!tree) {
    masks();
    return findings;
  }
  // The boxes are checked on the image as they were drawn on it: the
  // stored pixels where a run turns them.
  std::optional<image_size> frame;
  bool turned = false;
  if (!findings.image.empty()) {
    image_size decoded{findings.image.cols, findings.image.rows};
    // Hides the optional of the same name above and holds the same size.
    image_size stored = turned_size(decoded, orientation);
    turned = coordinates_turn(annotation_size(*tree), orientation, stored);
    // For an image stored as 640 by 480 and decoded as 480 by 640, a box reaching x 600 fits the
    // stored frame but would be reported against the decoded one.
    frame = turned ? stored : decoded;
    check_declared_size(*tree, decoded, turned, findings.problems);
    if (turned) findings.notes.push_back(turning_text(*tree, stored, orientation));
  }
  findings.objects = read_objects(*tree, paths.xml_in_file);
  for (const annotated_object& object : findings.objects) {
    // One entry for each object, in the same order, so that an index into `objects` also fits
    // `faulty`.
    findings.faulty.push_back(check_object(object, frame, findings.problems));
  }
  // The frame is always set here, and is the stored size, since `turned` becomes true only where
  // the image decoded.
  if (turned) turn_boxes(findings.objects, orientation, *frame);
  masks();
  return findings;
}

check_counts check_dataset(const fs::path& root, const check_options& options) {
  opencv_messages_caught opencv_messages;
  if (options.check_stop) options.check_stop();
  const dataset_format& format = options.format ? *options.format : format_of_root(root);
  run_options asked;
  asked.xml_only = options.xml_only;
  if (std::optional<std::string> refused = format.option_not_taken(asked)) {
    throw error(error_kind::refused, "check", root, *refused);
  }
  if (std::optional<std::string> note = layout_note(format, root); note && options.note) {
    options.note(*note);
  }
  dataset_dirs dirs = format.dirs_of(root, root);
  dirs.jobs = options.jobs;
  std::unique_ptr<shared_files_check> shared =
      format.check_shared_files(dirs, options.keep_masks, options.jobs);
  // The listing is moved out, but `shared` must outlive the loop: its problems are reported below
  // and check_sample asks it for each sample.
  name_list names = shared ? std::move(shared->names) : format.list_samples(dirs);
  // Must come before each_listing and the loop, because the indices given to each_sample are
  // places in the list as it stands after this.
  std::optional<std::string> left_out = format.leave_out_entries(names, options.xml_only);
  if (left_out && options.note) options.note(*left_out);
  if (options.note) {
    for (const std::string& note : format.root_notes(dirs)) options.note(note);
  }
  sample_finder finder(dirs);
  if (options.each_listing) options.each_listing(names);

  // Only the problems and notes go on to the loop; the step has seen the
  // rest.
  using lines = std::pair<std::vector<std::string>, std::vector<std::string>>;
  // Runs on the workers and touches no counts. The findings, decoded image included, go when it
  // returns, so only text waits for its turn.
  auto look = [&](std::size_t i) {
    sample_findings findings = check_sample(root, names[i], options.max_pixels, &finder,
                                            options.keep_masks, &format, shared.get());
    if (options.each_sample) options.each_sample(i, names[i], findings);
    return lines(std::move(findings.problems), std::move(findings.notes));
  };

  check_counts counts;
  if (shared) {
    // A set, so that a file with three problems adds three to the problems but one to the files.
    std::set<fs::path> files;
    for (const auto& [file, problem] : shared->problems) {
      if (options.check_stop) options.check_stop();
      ++counts.problems;
      files.insert(file);
      if (options.report_problem) options.report_problem(file, problem);
    }
    counts.files_with_problems = files.size();
  }
  // Called in listing order, so the counts need no lock. A sample with two problems and a note
  // adds two to the problems, one to the notes and one each to the samples and those with
  // problems. A stop is asked about before the sample is counted.
  auto take = [&](std::size_t i, lines&& found) {
    if (options.check_stop) options.check_stop();
    ++counts.samples;
    if (!found.first.empty()) ++counts.samples_with_problems;
    for (const std::string& problem : found.first) {
      ++counts.problems;
      if (options.report_problem) options.report_problem(names[i], problem);
    }
    for (const std::string& note : found.second) {
      ++counts.notes;
      if (options.report_note) options.report_note(names[i], note);
    }
    if (options.progress) {
      options.progress({counts.samples, counts.samples_with_problems, names.size()}, names[i]);
    }
  };
  for_each_in_order<lines>(names.size(), worker_count(options.jobs), look,
                                              take);
  return counts;
}

}  // namespace morvane
