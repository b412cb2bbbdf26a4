/*
 * Adapts the Pascal VOC layout to the dataset_format interface, mostly by handing calls to shared
 * helpers. Samples are listed from the annotation directory, so stray entries there become samples
 * too unless leave_out_entries drops them; failure_of_entry explains such an entry when it fails.
 * The class holds no state, so one constant object serves all callers.
 */
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/formats/format.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The length test keeps size() - 4 from wrapping round on short names. Letter case counts, so
// "a.XML" is refused, while a bare ".xml" passes.
bool ends_in_xml(const fs::path& name) {
  const std::string text = name.u8string();
  return text.size() >= 4 && text.compare(text.size() - 4, 4, ".xml") == 0;
}

class voc final : public dataset_format {
 public:
  const char* name() const override { return "voc"; }

  // By a folder spelt "Annotations" exactly: where names are compared
  // without letter case, a COCO download's annotations/ would pass too.
  bool recognises(const fs::path& in_dir) const override {
    std::error_code ec;
    if (!fs::is_directory(in_dir / "Annotations", ec)) return false;
    // Reads the names as stored, since is_directory alone would accept "annotations" on a
    // case-blind file system. The error_code forms end the loop on a failed listing, giving false
    // instead of an exception.
    for (fs::directory_iterator it(in_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "Annotations") return true;
    }
    return false;
  }

  std::vector<std::string> folders() const override { return dataset_folders(); }

  std::vector<std::string> copied_folders() const override { return {image_sets_folder}; }

  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    // The qualification is needed: a bare dirs_of would find this member and call itself without
    // end.
    return morvane::dirs_of(in_dir, out_dir);
  }

  name_list list_samples(const dataset_dirs& dirs) const override {
    return list_sample_names(dirs.xml_in_dir);
  }

  std::optional<std::string> leave_out_entries(name_list& names, bool xml_only) const override {
    if (!xml_only) return std::nullopt;
    std::size_t left_out = keep_annotation_names(names);
    if (left_out == 0) return std::nullopt;
    return left_out_note(left_out);
  }

  // An entry that xml-only would leave out is told with why it was taken
  // for a sample.
  std::optional<error> failure_of_entry(const error& failure, const fs::path& name,
                                        const run_option_names& names) const override {
    bool hidden = name.u8string().rfind('.', 0) == 0;
    if (ends_in_xml(name) && !hidden) return std::nullopt;
    error e = named_as_listed(failure, name);
    // The suffix is judged first, so ".notes.txt", both hidden and not XML, is told as not an .xml
    // file.
    std::string why = ends_in_xml(name) ? " (a hidden entry: " : " (not an .xml file: ";
    return error(e.kind(), e.action(), e.path(),
                 e.reason() + why + names.xml_only + " leaves such entries out)", e.code(),
                 e.line(), e.column(), e.operation());
  }

  void for_each_output_file(
      const fs::path& out_dir,
      const std::function<bool(const fs::path&)>& found) const override {
    morvane::for_each_output_file(out_dir, found);
  }

  rescaled_annotation rescale_annotation(std::string_view content,
                                         const sample_geometry& geometry,
                                         const annotation_rules& rules,
                                         const sample_paths& paths) const override {
    annotation_tree tree = parse_annotation(content, paths.xml_in_file);
    // Works on the parsed tree itself, so serialising has to come after it.
    annotation_changes changes =
        morvane::rescale_annotation(*tree, geometry, rules, paths.xml_in_file);
    return {serialize_annotation(*tree, paths.xml_out_file), std::move(changes.removed_objects)};
  }
};

}  // namespace

const dataset_format& voc_format() {
  // Must stay a single object, as format_of_root and layout_note recognise VOC by its address.
  static const voc format;
  return format;
}

}  // namespace morvane
