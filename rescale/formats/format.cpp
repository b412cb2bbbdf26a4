/*
 * Supplies what a layout does for the hooks it leaves alone, and finds a layout by name or by
 * root. The defaults answer with an empty value, meaning nothing to say or do, apart from
 * folders_of, which defers to folders(), the shared-file rewrite, which passes content through,
 * and one refused option. Name lookup, the list of choices and detection walk the same list from
 * every_format(), so a layout added there reaches all three.
 */
#include "rescale/formats/format.h"

#include <cstddef>
#include <string>
#include <vector>

namespace morvane {

namespace fs = std::filesystem;

std::vector<std::string> dataset_format::folders_of(const fs::path&) const { return folders(); }

std::vector<std::string> dataset_format::root_notes(const dataset_dirs&) const { return {}; }

std::optional<std::string> dataset_format::option_not_taken(const run_options& options) const {
  if (!options.oriented_boxes) return std::nullopt;
  // A layout that does take oriented boxes has to override this, or its own runs are refused as
  // well.
  return std::string(options.names.oriented_boxes) + " is for yolo roots, whose label lines " +
         "it tells apart";
}

std::unique_ptr<shared_files_check> dataset_format::check_shared_files(const dataset_dirs&,
                                                                       bool, unsigned) const {
  return nullptr;
}

std::optional<std::string> dataset_format::in_place_not_taken(const run_options&) const {
  return std::nullopt;
}

std::optional<checked_annotation> dataset_format::check_annotation(
    std::string_view, std::optional<image_size>, const sample_paths&) const {
  return std::nullopt;
}

fs::path dataset_format::image_name(const fs::path&) const { return {}; }

std::vector<fs::path> dataset_format::output_folders(const dataset_dirs&,
                                                     const name_list&) const {
  return {};
}

std::optional<std::string> dataset_format::leave_out_entries(name_list&, bool) const {
  return std::nullopt;
}

std::optional<error> dataset_format::failure_of_entry(const error&, const fs::path&,
                                                      const run_option_names&) const {
  return std::nullopt;
}

std::vector<shared_file> dataset_format::shared_files(const dataset_dirs&) const { return {}; }

void dataset_format::rewrite_shared_file(const shared_file&, std::string_view content,
                                         const std::vector<sample_outcome>&,
                                         const content_sink& sink) const {
  sink(content);
}

shared_file_check dataset_format::check_shared_file(const shared_file&, std::string_view,
                                                    const std::vector<sample_outcome>&) const {
  return {};
}

std::vector<std::string> dataset_format::shared_file_notes(
    const std::vector<sample_outcome>&) const {
  return {};
}

const std::vector<const dataset_format*>& every_format() {
  // The vector keeps addresses, so each accessor must return one object that outlives it. This
  // order is also the order of names in messages.
  static const std::vector<const dataset_format*> formats{&voc_format(), &coco_format(),
                                                          &yolo_format()};
  return formats;
}

const dataset_format* format_named(std::string_view name) {
  for (const dataset_format* format : every_format()) {
    // This compares characters, letter case included: "VOC" matches nothing, and the caller gets a
    // null pointer to check for.
    if (name == format->name()) return format;
  }
  return nullptr;
}

std::string format_choices() {
  const std::vector<const dataset_format*>& formats = every_format();
  std::string text;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The first position is tested before the last, so a lone name gets no separator; names a, b
    // and c give "a, b or c".
    text += (i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ");
    text += formats[i]->name();
  }
  return text;
}

const dataset_format& format_of_root(const fs::path& in_dir) {
  // VOC is settled before the others are asked, so a root that also carries another layout's marks
  // is taken as VOC and not refused as ambiguous.
  if (voc_format().recognises(in_dir)) return voc_format();
  std::vector<const dataset_format*> found;
  for (const dataset_format* format : every_format()) {
    if (format != &voc_format() && format->recognises(in_dir)) found.push_back(format);
  }
  if (found.empty()) return voc_format();
  if (found.size() > 1) {
    std::string names;
    for (std::size_t i = 0; i < found.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ");
      names += found[i]->name();
    }
    throw error(error_kind::refused, "tell the layout of", in_dir,
                "it is laid out as " + names + " at once; name the layout it is");
  }
  return *found.front();
}

std::optional<std::string> layout_note(const dataset_format& format, const fs::path& in_dir) {
  // Comparing addresses works because voc_format() returns the same static object on each call.
  if (&format == &voc_format()) return std::nullopt;
  return "taking " + display(in_dir) + " as a " + format.name() + " root";
}

}  // namespace morvane
