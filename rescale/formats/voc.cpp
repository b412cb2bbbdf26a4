#include <string>
#include <system_error>
#include <vector>

#include "rescale/formats/format.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

class voc final : public dataset_format {
 public:
  const char* name() const override { return "voc"; }

  bool recognises(const fs::path& in_dir) const override {
    std::error_code ec;
    return fs::is_directory(in_dir / "Annotations", ec);
  }

  std::vector<std::string> folders() const override { return dataset_folders(); }

  std::vector<std::string> copied_folders() const override { return {image_sets_folder}; }

  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    return morvane::dirs_of(in_dir, out_dir);
  }

  name_list list_samples(const dataset_dirs& dirs) const override {
    return list_sample_names(dirs.xml_in_dir);
  }

  void for_each_output_file(
      const fs::path& out_dir,
      const std::function<bool(const fs::path&)>& found) const override {
    morvane::for_each_output_file(out_dir, found);
  }

  std::string rescale_annotation(std::string_view content, const coordinate_scaling& scaling,
                                 const sample_paths& paths) const override {
    annotation_tree tree = parse_annotation(content, paths.xml_in_file);
    morvane::rescale_annotation(*tree, scaling, paths.xml_in_file);
    return serialize_annotation(*tree, paths.xml_out_file);
  }
};

}  // namespace

const dataset_format& voc_format() {
  static const voc format;
  return format;
}

}  // namespace morvane
