#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rescale/codec/yolo_label.h"
#include "rescale/codec/yolo_paths.h"
#include "rescale/formats/format.h"
#include "rescale/image_limits.h"
#include "rescale/store/file.h"
#include "rescale/store/yolo_root.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The most names a note lists before it says how many more there are.
constexpr std::size_t named_in_note = 5;

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < named_in_note; ++i) {
    text += (i ? ", " : "") + items[i];
  }
  if (items.size() > named_in_note) {
    text += " and " + std::to_string(items.size() - named_in_note) + " more";
  }
  return text;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string file_text(const fs::path& file, const char* what) {
  std::vector<unsigned char> bytes = read_file(file, what, max_shared_file_bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A root as the facts read of it are found again: absolute, without a
// trailing separator.
fs::path root_key(const fs::path& root) {
  fs::path key = fs::absolute(root).lexically_normal();
  if (key.filename().empty() && key.has_parent_path()) key = key.parent_path();
  return key;
}

// A root's path as the paths in its files would name it: absolute, without
// a trailing separator.
std::string root_text(const fs::path& root) {
  return display(root_key(root));
}

// What one read of a root found that its samples' files need later.
struct root_facts {
  yolo_flavour flavour = yolo_flavour::ultralytics;
  yolo_label_rules rules;
  std::vector<std::string> class_names;
  std::vector<yolo_shared_file> shared;
  std::vector<std::string> notes;
  std::vector<std::string> folders;  // the root's folders that samples or shared files are in
};

// The first folder of `path` under the root, if it is in one.
void add_top_folder(const fs::path& path, std::set<std::string>& folders) {
  if (path.has_parent_path()) folders.insert(path.begin()->u8string());
}

class yolo final : public dataset_format {
 public:
  const char* name() const override { return "yolo"; }

  bool recognises(const fs::path& in_dir) const override {
    return yolo_layout_of(in_dir).has_value();
  }

  std::vector<std::string> folders() const override { return {"images", "labels"}; }

  std::vector<std::string> folders_of(const fs::path& in_dir) const override {
    try {
      return facts_of(in_dir)->folders;
    } catch (const error&) {
      return folders();
    }
  }

  std::vector<std::string> copied_folders() const override { return {}; }

  // Both flavours keep a sample's files in the root's folders: the image
  // and label directories are the roots, each sample's entry its image's
  // path under the root; an Ultralytics label is the image's path with its
  // last "images" folder "labels". Which flavour the root is takes a look
  // at it: Ultralytics' where it has data.yaml, or images/ with labels/ or
  // without darknet's files.
  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    dataset_dirs dirs;
    dirs.in_dir = in_dir;
    dirs.out_dir = out_dir;
    dirs.jpg_in_dir = dirs.xml_in_dir = in_dir;
    dirs.jpg_out_dir = dirs.xml_out_dir = out_dir;
    dirs.annotation_suffix = ".txt";
    // A look or two, never a listing: this is called for every sample a
    // check looks at.
    auto is_file = [&](const char* name) {
      std::error_code ec;
      return fs::is_regular_file(in_dir / name, ec);
    };
    auto is_folder = [&](const char* name) {
      std::error_code ec;
      return fs::is_directory(in_dir / name, ec);
    };
    bool names_darknet = is_file("classes.txt") || is_file("obj.names") || is_file("obj.data");
    if (is_file("data.yaml") ||
        (is_folder("images") && (is_folder("labels") || !names_darknet))) {
      dirs.image_folder = "images";
      dirs.label_folder = "labels";
    }
    return dirs;
  }

  name_list list_samples(const dataset_dirs& dirs) const override {
    std::shared_ptr<const root_facts> facts;
    name_list names;
    yolo_root root = read_root(dirs.in_dir, facts);
    if (facts->flavour == yolo_flavour::darknet && !same_directory(dirs.in_dir, dirs.out_dir)) {
      refuse_output_inside(dirs);
    }
    for (std::size_t i = 0; i < root.sample_count(); ++i) names.push_back(root.image(i));
    return names;
  }

  fs::path image_name(const fs::path& name) const override { return name; }

  // The folders of the samples' images, and of their labels where the
  // input has that folder.
  std::vector<fs::path> output_folders(const dataset_dirs& dirs,
                                       const name_list& names) const override {
    std::set<fs::path> seen;
    std::vector<fs::path> folders;
    auto add = [&](const fs::path& folder) {
      if (folder != dirs.out_dir && seen.insert(folder).second) folders.push_back(folder);
    };
    std::map<fs::path, bool> has_labels;  // by input label folder
    for (const fs::path& name : names) {
      sample_paths paths = paths_of(dirs, base_name(name), "", name);
      add(paths.jpg_out_file.parent_path());
      fs::path labels = paths.xml_in_file.parent_path();
      auto known = has_labels.find(labels);
      if (known == has_labels.end()) {
        std::error_code ec;
        known = has_labels.emplace(labels, fs::is_directory(labels, ec)).first;
      }
      if (known->second) add(paths.xml_out_file.parent_path());
    }
    return folders;
  }

  std::vector<std::string> root_notes(const dataset_dirs& dirs) const override {
    return facts_of(dirs.in_dir)->notes;
  }

  std::optional<std::string> option_not_taken(const run_options& options) const override {
    const char* option = options.resize.round_coordinates ? options.names.round
                         : options.xml_only              ? options.names.xml_only
                                                         : nullptr;
    if (!option) return std::nullopt;
    return std::string(option) + " is for VOC roots; a yolo root's labels are normalised "
                                 "coordinates in .txt files";
  }

  // A run's outputs are its images and, but at the root, its .txt files.
  void for_each_output_file(
      const fs::path& out_dir,
      const std::function<bool(const fs::path&)>& found) const override {
    std::error_code ec;
    fs::recursive_directory_iterator entry(out_dir, ec), end;
    for (; !ec && entry != end; entry.increment(ec)) {
      fs::path name = entry->path().filename();
      if (name.u8string().rfind('.', 0) == 0) {
        entry.disable_recursion_pending();
        continue;
      }
      std::error_code type_ec;
      if (!entry->is_regular_file(type_ec)) continue;
      std::string extension = name.extension().u8string();
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!extension.empty()) extension.erase(0, 1);
      bool image = std::find(image_extensions.begin(), image_extensions.end(), extension) !=
                   image_extensions.end();
      bool label = extension == "txt" && entry.depth() > 0;
      if ((image || label) && !found(entry->path())) return;
    }
  }

  // A background image has no label, and none is written.
  bool annotations_optional() const override { return true; }

  rescaled_annotation rescale_annotation(std::string_view content,
                                         const sample_geometry& geometry,
                                         const annotation_rules& rules,
                                         const sample_paths& paths) const override {
    yolo_label_rules label_rules = rules_for(paths.xml_in_file);
    if (rules.oriented_boxes) label_rules.oriented = true;
    yolo_rewrite rewrite = rewrite_yolo_label(content, label_rules, geometry, paths.xml_in_file);
    return {std::move(rewrite.bytes), std::move(rewrite.removed_objects)};
  }

  // Each object as a box on the image, or a polygon's or oriented box's
  // outline (bounded by its box), a pose's seen points with it; its class
  // named as the root names it.
  std::optional<checked_annotation> check_annotation(std::string_view content,
                                                     std::optional<image_size> image,
                                                     const sample_paths& paths) const override {
    checked_annotation checked;
    std::shared_ptr<const root_facts> facts = facts_holding(paths.xml_in_file);
    yolo_label label;
    try {
      label = parse_yolo_label(content, facts ? facts->rules : yolo_label_rules{},
                               paths.xml_in_file);
    } catch (const error& e) {
      checked.problems.push_back(e.what());
      return checked;
    }
    for (int line : label.lines_outside) {
      checked.problems.push_back("label " + display(paths.xml_in_file) + ": line " +
                                 std::to_string(line) + " has a coordinate outside 0..1");
    }
    std::set<int> outside(label.lines_outside.begin(), label.lines_outside.end());
    double width = image ? image->width : 1, height = image ? image->height : 1;
    int number = 0;
    for (const yolo_object& object : label.objects) {
      annotated_object& drawn = checked.objects.emplace_back();
      drawn.number = ++number;
      if (facts && object.class_id < facts->class_names.size()) {
        drawn.name = facts->class_names[object.class_id];
      } else {
        drawn.name = std::to_string(object.class_id);
      }
      const std::vector<double>& v = object.values;
      annotated_box box;
      if (object.shape == yolo_shape::box || object.shape == yolo_shape::pose) {
        box = {(v[0] - v[2] / 2) * width, (v[1] - v[3] / 2) * height,
               (v[0] + v[2] / 2) * width, (v[1] + v[3] / 2) * height};
        if (object.shape == yolo_shape::pose && facts) {
          int dims = facts->rules.keypoint_dims;
          for (std::size_t at = 4; dims > 0 && at + 1 < v.size(); at += dims) {
            bool unseen = dims == 3 ? v[at + 2] == 0 : v[at] == 0 && v[at + 1] == 0;
            if (!unseen) drawn.points.push_back({v[at] * width, v[at + 1] * height});
          }
        }
      } else {
        box = {v[0] * width, v[1] * height, v[0] * width, v[1] * height};
        std::vector<voc_point>& outline = drawn.outlines.emplace_back();
        for (std::size_t at = 0; at + 1 < v.size(); at += 2) {
          outline.push_back({v[at] * width, v[at + 1] * height});
          box.xmin = std::min(box.xmin, v[at] * width);
          box.xmax = std::max(box.xmax, v[at] * width);
          box.ymin = std::min(box.ymin, v[at + 1] * height);
          box.ymax = std::max(box.ymax, v[at + 1] * height);
        }
      }
      drawn.box = box;
      checked.faulty.push_back(outside.count(object.line) > 0);
    }
    return checked;
  }

  std::vector<shared_file> shared_files(const dataset_dirs& dirs) const override {
    std::shared_ptr<const root_facts> facts = facts_of(dirs.in_dir);
    std::vector<shared_file> files;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const yolo_shared_file& file : facts->shared) {
      files.push_back({dirs.in_dir / file.path, dirs.out_dir / file.path, dirs.jobs});
      shared_[files.back().in_file] = {file.kind, root_text(dirs.in_dir),
                                       root_text(dirs.out_dir),
                                       same_directory(dirs.in_dir, dirs.out_dir)};
    }
    return files;
  }

  // Copied byte for byte but for the absolute paths naming the input root,
  // which come to name the output root; in place, nothing changes.
  void rewrite_shared_file(const shared_file& file, std::string_view content,
                           const std::vector<sample_outcome>&,
                           const content_sink& sink) const override {
    shared_use use;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = shared_.find(file.in_file);
      if (found == shared_.end()) return sink(content);
      use = found->second;
    }
    if (use.in_place) return sink(content);
    switch (use.kind) {
      case yolo_file_kind::description:
        return sink(rewrite_data_yaml(content, use.in, use.out, file.in_file));
      case yolo_file_kind::obj_data:
        return sink(rewrite_obj_data(content, use.in, use.out));
      case yolo_file_kind::list:
        return sink(rewrite_list_file(content, use.in, use.out));
      case yolo_file_kind::names:
        break;
    }
    sink(content);
  }

 private:
  struct shared_use {
    yolo_file_kind kind = yolo_file_kind::names;
    std::string in, out;
    bool in_place = false;
  };

  // A darknet root's samples are in every folder of it: an output root
  // inside it would be read as input by the next run.
  static void refuse_output_inside(const dataset_dirs& dirs) {
    std::error_code ec;
    fs::path in = fs::weakly_canonical(fs::absolute(dirs.in_dir, ec), ec);
    fs::path out = fs::weakly_canonical(fs::absolute(dirs.out_dir, ec), ec);
    if (ec) return;
    auto [in_end, out_at] = std::mismatch(in.begin(), in.end(), out.begin(), out.end());
    (void)out_at;
    if (in_end != in.end() && !(std::next(in_end) == in.end() && in_end->empty())) return;
    throw error(error_kind::refused, "write into", dirs.out_dir,
                "it is inside the input " + display(dirs.in_dir) +
                    ", whose every folder holds samples; give an output root outside the "
                    "input");
  }

  // Reads the root `in_dir` afresh: its samples, and what it says of them
  // for later (facts_of).
  yolo_root read_root(const fs::path& in_dir, std::shared_ptr<const root_facts>& out) const {
    std::optional<yolo_flavour> flavour = yolo_layout_of(in_dir);
    std::error_code ec;
    // Taken as YOLO, images/ alone is an Ultralytics root whose images have no labels.
    if (!flavour && fs::is_directory(in_dir / "images", ec)) flavour = yolo_flavour::ultralytics;
    if (!flavour) {
      list_names(in_dir, "list samples in");  // a root that is not there says so
      throw error(error_kind::refused, "take", in_dir,
                  "it is no yolo root: it holds no data.yaml, no images/ and labels/ "
                  "folders, and no classes.txt, obj.names or obj.data with an image "
                  "labelled by a .txt of its name beside it");
    }
    auto facts = std::make_shared<root_facts>();
    facts->flavour = *flavour;
    yolo_root root;
    if (*flavour == yolo_flavour::ultralytics) {
      yolo_data_yaml data;
      fs::path yaml = in_dir / "data.yaml";
      if (fs::is_regular_file(yaml, ec)) data = parse_data_yaml(file_text(yaml, "data.yaml"), yaml);
      root = read_ultralytics_root(in_dir, data.path, data.splits);
      facts->rules = label_rules_of(data);
      if (data.names) facts->class_names = *data.names;
    } else {
      root = read_darknet_root(in_dir);
      if (!root.names_file.empty()) {
        facts->class_names =
            parse_names_file(file_text(in_dir / root.names_file, "names file"));
        facts->rules.class_count = facts->class_names.size();
      }
    }
    facts->shared = root.shared_files;
    std::set<std::string> folders;
    if (*flavour == yolo_flavour::ultralytics) folders = {"images", "labels"};
    for (std::size_t i = 0; i < root.sample_count(); ++i) {
      add_top_folder(root.image(i), folders);
      if (!root.label(i).empty()) add_top_folder(root.label(i), folders);
    }
    for (const yolo_shared_file& file : root.shared_files) add_top_folder(file.path, folders);
    facts->folders.assign(folders.begin(), folders.end());
    auto names = [](const std::vector<fs::path>& paths) {
      std::vector<std::string> texts;
      for (const fs::path& path : paths) texts.push_back(display(path));
      return texts;
    };
    if (!root.caches.empty()) {
      facts->notes.push_back("left out " +
                             counted(root.caches.size(), "label cache", "label caches") +
                             (root.caches.size() == 1 ? ", which describes" : ", which describe") +
                             " the input: " + listed(names(root.caches)));
    }
    if (!root.labels_without_image.empty()) {
      facts->notes.push_back(
          "left out " +
          counted(root.labels_without_image.size(), "label", "labels") +
          " with no image: " + listed(names(root.labels_without_image)));
    }
    if (!root.unresolved.empty()) {
      facts->notes.push_back("data.yaml's " +
                             counted(root.unresolved.size(), "entry names", "entries name") +
                             " nothing under the root: " + listed(root.unresolved));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    roots_[root_key(in_dir)] = facts;
    out = facts;
    return root;
  }

  std::shared_ptr<const root_facts> facts_of(const fs::path& in_dir) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = roots_.find(root_key(in_dir));
      if (found != roots_.end()) return found->second;
    }
    std::shared_ptr<const root_facts> facts;
    read_root(in_dir, facts);
    return facts;
  }

  // The facts of the root the label file `file` is in: the last root read
  // that holds it; none where no root read holds it.
  std::shared_ptr<const root_facts> facts_holding(const fs::path& file) const {
    std::string text = fs::absolute(file).lexically_normal().generic_u8string();
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<const root_facts> best;
    std::size_t best_size = 0;
    for (const auto& [root, facts] : roots_) {
      std::string prefix = root.generic_u8string();
      if (prefix.empty() || prefix.back() != '/') prefix += '/';
      if (text.compare(0, prefix.size(), prefix) == 0 && prefix.size() > best_size) {
        best = facts;
        best_size = prefix.size();
      }
    }
    return best;
  }

  yolo_label_rules rules_for(const fs::path& file) const {
    std::shared_ptr<const root_facts> facts = facts_holding(file);
    return facts ? facts->rules : yolo_label_rules{};
  }

  mutable std::mutex mutex_;
  // What each root read says, by its absolute path.
  mutable std::map<fs::path, std::shared_ptr<const root_facts>> roots_;
  // How each shared file of a run is rewritten, by its input path.
  mutable std::map<fs::path, shared_use> shared_;
};

}  // namespace

const dataset_format& yolo_format() {
  static const yolo format;
  return format;
}

}  // namespace morvane
