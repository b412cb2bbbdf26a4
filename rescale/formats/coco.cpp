/*
 * Handles dataset roots whose annotations are COCO JSON files: it finds those files, takes the
 * images they name as samples, and writes the JSONs anew from what became of each sample.
 * list_samples reads the JSONs and records, per JSON path, the folder its images are in;
 * rewrite_shared_file and check_shared_file look that folder up, so they act on a JSON only after
 * such a listing by the same object. check_shared_files is a separate way through, gathering
 * problems and each sample's objects instead of stopping at the first error. The records are
 * shared by const methods and guarded by one mutex.
 */
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rescale/codec/coco_json.h"
#include "rescale/codec/coco_objects.h"
#include "rescale/formats/format.h"
#include "rescale/image_limits.h"
#include "rescale/store/file.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* split_file = "_annotations.coco.json";
constexpr const char* annotations_folder = "annotations";
constexpr const char* images_folder = "images";

bool is_hidden(const fs::path& name) { return name.u8string().rfind('.', 0) == 0; }

// The extension with its dot, ASCII letters in lower case. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which the bytes of a non-ASCII name can
// be where char is signed.
std::string lower_extension(const fs::path& name) {
  std::string extension = name.extension().u8string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool is_image_name(const fs::path& name) {
  static const std::set<std::string> extensions{".jpg", ".jpeg", ".jpe", ".png", ".bmp",
                                                ".tif", ".tiff", ".webp"};
  return extensions.count(lower_extension(name)) > 0;
}

// Decided by the name alone; the content is not looked at.
bool is_panoptic(const fs::path& name) { return name.u8string().rfind("panoptic_", 0) == 0; }

// One annotation document of a root and the folder its file_names are
// relative to, both as paths under the root.
struct coco_json_file {
  fs::path json;
  // Empty for the JSON at the root itself, whose images lie beside it.
  fs::path images;
};

// The entries of `dir`, sorted; none where it cannot be listed.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A directory that cannot be opened gives the end iterator, and a failing increment ends the
  // loop with the entries read so far; neither throws.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // The order a directory iterator gives is unspecified, so sorting is what makes listings, and
  // the samples' order with them, the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return entries;
}

// The folder of the images of annotations/<kind>_<split>.json: <split>/
// where the root has it, else images/<split>/.
fs::path images_of_download(const fs::path& in_dir, const fs::path& json_name) {
  // The split is what follows the last underscore: instances_train2017.json has the stem
  // instances_train2017 and the split train2017, so the result is train2017 where the root has
  // that folder, else images/train2017. A stem without an underscore is the split as a whole. The
  // fallback is returned without a look at whether it exists.
  std::string stem = json_name.stem().u8string();
  std::size_t underscore = stem.rfind('_');
  fs::path split = fs::u8path(underscore == std::string::npos ? stem : stem.substr(underscore + 1));
  std::error_code ec;
  if (fs::is_directory(in_dir / split, ec)) return split;
  return fs::path(images_folder) / split;
}

// The root's annotation documents: annotations/*.json (but panoptic ones,
// which go to `panoptic`), sorted, then _annotations.coco.json at the root
// and in each folder of it, sorted.
std::vector<coco_json_file> json_files(const fs::path& in_dir,
                                       std::vector<fs::path>* panoptic = nullptr) {
  std::vector<coco_json_file> files;
  // A root without annotations/ simply gives no entries here, and the search goes on with the
  // split folders.
  for (const fs::directory_entry& entry : sorted_entries(in_dir / annotations_folder)) {
    fs::path name = entry.path().filename();
    std::error_code ec;
    if (is_hidden(name) || lower_extension(name) != ".json" || !entry.is_regular_file(ec)) {
      continue;
    }
    if (is_panoptic(name)) {
      // Panoptic files are reported only to a caller that asks for them, and are never among the
      // files returned; a root holding nothing else is therefore not recognised.
      if (panoptic) panoptic->push_back(fs::path(annotations_folder) / name);
      continue;
    }
    files.push_back({fs::path(annotations_folder) / name, images_of_download(in_dir, name)});
  }
  std::error_code ec;
  if (fs::is_regular_file(in_dir / split_file, ec)) files.push_back({split_file, {}});
  for (const fs::directory_entry& entry : sorted_entries(in_dir)) {
    fs::path name = entry.path().filename();
    std::error_code type_ec;
    if (is_hidden(name) || !entry.is_directory(type_ec)) continue;
    if (fs::is_regular_file(entry.path() / split_file, type_ec)) {
      files.push_back({name / split_file, name});
    }
  }
  return files;
}

// `path` resolved as far as it exists, without a trailing separator.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // Joining a root with an empty images folder leaves a trailing separator, whose empty last
  // component would keep lies_within from matching the files of that folder.
  if (!full.empty() && full.filename().empty()) full = full.parent_path();
  return full;
}

// Compares component by component, not as text, so /data/train2 is not within /data/train, while a
// path is within itself. Neither path is resolved here, so callers pass resolved ones.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_at;
  return outer_end == outer.end();
}

// Only a view: the bytes must outlive whatever is read through it.
std::string_view text_of(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class coco final : public dataset_format {
 public:
  const char* name() const override { return "coco"; }

  // Looks at file names only, reading no JSON, so any visible regular .json in annotations/ that
  // is not panoptic is enough.
  bool recognises(const fs::path& in_dir) const override { return !json_files(in_dir).empty(); }

  std::vector<std::string> folders() const override {
    return {annotations_folder, images_folder};
  }

  std::vector<std::string> folders_of(const fs::path& in_dir) const override {
    std::set<std::string> kept{annotations_folder};
    for (const coco_json_file& file : json_files(in_dir)) {
      // Only the top folder counts: images/train2017 adds images, train2017 adds itself. An empty
      // path has no first component to dereference, hence the test.
      if (!file.images.empty()) kept.insert(file.images.begin()->u8string());
    }
    return {kept.begin(), kept.end()};
  }

  std::vector<std::string> root_notes(const dataset_dirs& dirs) const override {
    std::vector<std::string> notes;
    std::vector<fs::path> panoptic;
    std::vector<coco_json_file> files = json_files(dirs.in_dir, &panoptic);
    for (const fs::path& json : panoptic) {
      notes.push_back("left out: " + display(json) +
                      " (panoptic annotations, whose segments are PNG maps, are not taken)");
    }
    // Reads every JSON if this root is not the one listed last, so it can fail as a listing does.
    std::shared_ptr<const std::unordered_set<fs::path::string_type>> listed = listed_names(dirs);
    // A set, since several JSONs can share a folder (instances_train2017.json and
    // captions_train2017.json), whose images would otherwise be counted twice.
    std::set<fs::path> folders;
    for (const coco_json_file& file : files) folders.insert(file.images);
    std::size_t unnamed = 0;
    for (const fs::path& folder : folders) {
      for (const fs::directory_entry& entry : sorted_entries(dirs.in_dir / folder)) {
        fs::path name = entry.path().filename();
        std::error_code ec;
        if (is_hidden(name) || !is_image_name(name) || !entry.is_regular_file(ec)) continue;
        // The name is joined just as sample_name joins it, folder first, so the two compare equal
        // as native strings. Only the folder's direct entries are looked at, not those of its
        // subfolders.
        if (!listed->count((folder / name).native())) ++unnamed;
      }
    }
    if (unnamed > 0) {
      notes.push_back(std::to_string(unnamed) + (unnamed == 1 ? " image" : " images") +
                      " that no annotation file names " + (unnamed == 1 ? "was" : "were") +
                      " left out");
    }
    return notes;
  }

  std::optional<std::string> option_not_taken(const run_options& options) const override {
    // Where both options are set, only the rounding one is named; with neither, the base class
    // decides.
    const char* option = options.resize.round_coordinates ? options.names.round
                         : options.xml_only              ? options.names.xml_only
                                                         : nullptr;
    if (!option) return dataset_format::option_not_taken(options);
    return std::string(option) + " is for VOC roots; a coco root's coordinates are real "
                                 "numbers in its JSON files";
  }

  // A shard in place would read, for its JSON, images another shard is
  // replacing; a failed image kept in place would need its annotations
  // kept as they were.
  std::optional<std::string> in_place_not_taken(const run_options& options) const override {
    const char* option = options.shard ? options.names.shard
                         : options.skip_failed ? "--keep-going"
                                               : nullptr;
    if (!option) return std::nullopt;
    return std::string(option) + " in place is not available for coco roots; rescale in " +
           "place without it, or into another " + options.names.out_dir;
  }

  std::vector<std::string> copied_folders() const override { return {}; }

  // A sample is its image alone: its annotations are in the JSON files.
  dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) const override {
    dataset_dirs dirs;
    dirs.in_dir = in_dir;
    dirs.out_dir = out_dir;
    // Images are looked up from the roots themselves, since a sample's name already carries its
    // folder, as in train2017/1.jpg.
    dirs.jpg_in_dir = in_dir;
    dirs.jpg_out_dir = out_dir;
    return dirs;
  }

  // Samples come in the order of the JSONs and of the images within each. Any JSON that cannot be
  // read, or that names a file outside its folder, ends the listing with an error before
  // keep_listed, so a partial set of names is never kept.
  name_list list_samples(const dataset_dirs& dirs) const override {
    name_list names;
    auto listed = std::make_shared<std::unordered_set<fs::path::string_type>>();
    for (const coco_json_file& file : listed_json_files(dirs)) {
      fs::path json = dirs.in_dir / file.json;
      std::vector<unsigned char> bytes = read_file(json, "annotations", max_shared_file_bytes);
      coco_document document = read_coco(text_of(bytes), json, dirs.jobs);
      // Resolved once per JSON rather than once per image, as it asks the file system.
      fs::path folder = resolved(dirs.in_dir / file.images);
      for (const coco_image& image : document.images) {
        fs::path name = sample_name(dirs, file, folder, image);
        // An image named by several JSONs, or twice in one, is one sample, at its first place.
        if (listed->insert(name.native()).second) names.push_back(name);
      }
      // The key must be put together as shared_files puts together in_file, root then JSON path,
      // or images_of will not find it.
      remember(json, file.images);
    }
    keep_listed(dirs, listed);
    return names;
  }

  // Each JSON read whole, once, and dropped once its objects are taken: a
  // JSON that does not read, or is refused, is a problem of its own, and
  // names no sample.
  std::unique_ptr<shared_files_check> check_shared_files(const dataset_dirs& dirs, bool shapes,
                                                         unsigned jobs) const override {
    auto check = std::make_unique<coco_check>();
    auto listed = std::make_shared<std::unordered_set<fs::path::string_type>>();
    for (const coco_json_file& file : listed_json_files(dirs)) {
      fs::path json = dirs.in_dir / file.json;
      coco_objects read;
      try {
        std::vector<unsigned char> bytes = read_file(json, "annotations", max_shared_file_bytes);
        read = read_coco_objects(text_of(bytes), json, shapes, jobs);
      } catch (const error& e) {
        check->problems.emplace_back(file.json, e.what());
        continue;
      }
      for (const std::string& problem : read.problems) {
        check->problems.emplace_back(file.json, problem);
      }
      fs::path folder = resolved(dirs.in_dir / file.images);
      // Taken before add, which appends the document: the parts recorded below must carry the
      // index it is about to get.
      std::uint32_t document = check->next_document();
      for (std::size_t i = 0; i < read.document.images.size(); ++i) {
        fs::path name;
        try {
          name = sample_name(dirs, file, folder, read.document.images[i]);
        } catch (const error& e) {
          // Only this image is dropped. Its annotations still go into the document, but no part
          // points at them.
          check->problems.emplace_back(file.json, e.what());
          continue;
        }
        if (listed->insert(name.native()).second) check->names.push_back(name);
        // Outside the test for duplicates on purpose: the name is listed once, but a sample has a
        // part for each place that names it, so check_sample covers its objects in every JSON.
        check->parts[name.native()].push_back({document, static_cast<std::uint32_t>(i)});
      }
      // Moved only now, since the loop above still reads the images of this document.
      check->add(std::move(read), display(file.json));
    }
    keep_listed(dirs, listed);
    return check;
  }

  fs::path image_name(const fs::path& name) const override { return name; }

  std::vector<fs::path> output_folders(const dataset_dirs& dirs,
                                       const name_list& names) const override {
    std::set<fs::path> folders;
    for (const fs::path& name : names) {
      if (name.has_parent_path()) folders.insert(dirs.jpg_out_dir / name.parent_path());
    }
    for (const coco_json_file& file : json_files(dirs.in_dir)) {
      folders.insert(dirs.out_dir / file.json.parent_path());
    }
    folders.erase(dirs.out_dir);
    // The JSON at the root has an empty parent folder, and out_dir / "" ends in a separator, which
    // makes it a different path to the set than out_dir. Both mean the root itself, so both are
    // erased.
    folders.erase(dirs.out_dir / "");
    return {folders.begin(), folders.end()};
  }

  // A run's outputs beyond its images: its JSON files.
  void for_each_output_file(
      const fs::path& out_dir,
      const std::function<bool(const fs::path&)>& found) const override {
    // Searches the output root, not the input, so it finds the JSONs that are there now. A false
    // from the callback ends the search.
    for (const coco_json_file& file : json_files(out_dir)) {
      if (!found(out_dir / file.json)) return;
    }
  }

  // Nothing to do per sample: the geometry of each is applied to its annotations when the JSONs
  // are rewritten.
  rescaled_annotation rescale_annotation(std::string_view, const sample_geometry&,
                                         const annotation_rules&,
                                         const sample_paths&) const override {
    return {};
  }

  // The other files beside the JSONs (in annotations/, and in the split
  // folders those that are no images), then the JSONs, last.
  std::vector<shared_file> shared_files(const dataset_dirs& dirs) const override {
    std::vector<shared_file> shared;
    std::vector<coco_json_file> files = json_files(dirs.in_dir);
    std::set<fs::path> beside;
    // A set, so that the files beside several JSONs in one folder are taken once.
    for (const coco_json_file& file : files) beside.insert(file.json.parent_path());
    for (const fs::path& folder : beside) {
      for (const fs::directory_entry& entry : sorted_entries(dirs.in_dir / folder)) {
        fs::path name = entry.path().filename();
        std::error_code ec;
        if (is_hidden(name) || !entry.is_regular_file(ec) || name == split_file) continue;
        // In annotations/ every .json is passed over, the listed ones because they are added below
        // and the panoptic ones because they are left out. Elsewhere only images are passed over,
        // so another .json in a split folder is still taken along.
        if (folder == annotations_folder ? lower_extension(name) == ".json"
                                         : is_image_name(name)) {
          continue;
        }
        shared.push_back({dirs.in_dir / folder / name, dirs.out_dir / folder / name, dirs.jobs});
      }
    }
    for (const coco_json_file& file : files) {
      shared.push_back({dirs.in_dir / file.json, dirs.out_dir / file.json, dirs.jobs});
    }
    return shared;
  }

  // A file that no listing recorded as a JSON, such as a text file beside one, goes to the sink
  // unchanged in a single call. For the others the samples' outcomes decide what is written.
  void rewrite_shared_file(const shared_file& file, std::string_view content,
                           const std::vector<sample_outcome>& samples,
                           const content_sink& sink) const override {
    std::optional<fs::path> images = images_of(file.in_file);
    if (!images) {
      sink(content);
      return;
    }
    rewrite(file, *images, content, samples, sink);
  }

  bool plans_samples() const override { return true; }

  shared_file_check check_shared_file(const shared_file& file, std::string_view content,
                                      const std::vector<sample_outcome>& planned) const override {
    std::optional<fs::path> images = images_of(file.in_file);
    if (!images) return {};
    // The same rewrite as a real one, given planned outcomes and an empty sink; only the count of
    // objects cropped out is kept.
    coco_rewrite_counts counts = rewrite(file, *images, content, planned, coco_sink());
    return {counts.objects_cropped_out};
  }

  std::vector<std::string> shared_file_notes(
      const std::vector<sample_outcome>& samples) const override {
    std::size_t failed = static_cast<std::size_t>(std::count_if(
        samples.begin(), samples.end(), [](const sample_outcome& s) { return !s.done; }));
    if (failed == 0) return {};
    return {std::to_string(failed) + (failed == 1 ? " image that failed was" : " images that failed were") +
            " left out of the JSON files, with " + (failed == 1 ? "its" : "their") +
            " annotations"};
  }

 private:
  // What a check reads of a root's JSONs: their objects, and where each
  // sample is in them.
  class coco_check final : public shared_files_check {
   public:
    // Gathers the findings of every place the sample has in the documents, in the order they were
    // read. A name with no place gives an empty result, not an error.
    checked_annotation check_sample(const fs::path& name, std::optional<image_size> image,
                                    int orientation) const override {
      checked_annotation checked;
      auto found = parts.find(name.native());
      if (found == parts.end()) return checked;
      for (const part& in : found->second) {
        const document_read& document = documents[in.document];
        std::vector<std::size_t> objects(
            document.by_image.begin() + static_cast<std::ptrdiff_t>(document.starts[in.image]),
            document.by_image.begin() + static_cast<std::ptrdiff_t>(document.starts[in.image + 1]));
        coco_image_findings findings = check_coco_image(document.read, in.image, objects, image,
                                                        orientation, document.name);
        for (std::string& problem : findings.problems) {
          checked.problems.push_back(std::move(problem));
        }
        for (std::string& note : findings.notes) checked.notes.push_back(std::move(note));
        // objects and faulty run in parallel: entry k of one belongs to entry k of the other, so
        // they must grow together.
        for (std::size_t k = 0; k < findings.objects.size(); ++k) {
          checked.objects.push_back(std::move(findings.objects[k]));
          checked.faulty.push_back(findings.faulty[k]);
        }
      }
      return checked;
    }

    // The index the next document taken in gets.
    std::uint32_t next_document() const { return static_cast<std::uint32_t>(documents.size()); }

    // Takes in a document read, named `name` in problems.
    void add(coco_objects&& read, std::string name) {
      document_read& document = documents.emplace_back();
      document.name = std::move(name);
      const std::vector<coco_annotation>& annotations = read.document.annotations;
      document.starts.assign(read.document.images.size() + 1, 0);
      for (const coco_annotation& annotation : annotations) ++document.starts[annotation.image + 1];
      for (std::size_t i = 1; i < document.starts.size(); ++i) {
        document.starts[i] += document.starts[i - 1];
      }
      document.by_image.resize(annotations.size());
      // The next free place of each image, kept apart from starts, which must stay as it is for
      // the lookups.
      std::vector<std::size_t> next(document.starts.begin(), document.starts.end() - 1);
      for (std::size_t i = 0; i < annotations.size(); ++i) {
        document.by_image[next[annotations[i].image]++] = i;
      }
      // The reference `annotations` points into read, so it must not be used from here on.
      document.read = std::move(read);
      // Once grouped, the annotations are dropped to free their memory; the indices in by_image
      // are what check_sample hands on.
      document.read.document.annotations = {};
    }

    // Where a sample is in the documents: an image of one.
    struct part {
      // An index into documents, as next_document gave it.
      std::uint32_t document;
      // The image's position in that document's images, not its id in the JSON.
      std::uint32_t image;
    };
    // Keyed by the sample's name in native form, the same form as in the listing.
    std::unordered_map<fs::path::string_type, std::vector<part>> parts;

   private:
    struct document_read {
      coco_objects read;
      std::string name;
      // The annotations of image i: by_image[starts[i], starts[i + 1]), in
      // the document's order.
      std::vector<std::size_t> starts;
      std::vector<std::size_t> by_image;
    };
    std::vector<document_read> documents;
  };

  // The root's JSONs; fails, as a listing does, where it has none.
  std::vector<coco_json_file> listed_json_files(const dataset_dirs& dirs) const {
    std::vector<coco_json_file> files = json_files(dirs.in_dir);
    if (files.empty()) {
      throw error(error_kind::file, "list annotations of", dirs.in_dir,
                  "it holds neither annotations/*.json nor a folder with " +
                      std::string(split_file),
                  ENOENT, 0, 0, file_operation::names);
    }
    return files;
  }

  // The entry name of `image` of the JSON `file`, whose images are in
  // `folder` (resolved); refuses one that resolves outside it.
  static fs::path sample_name(const dataset_dirs& dirs, const coco_json_file& file,
                              const fs::path& folder, const coco_image& image) {
    fs::path name = file.images / fs::u8path(image.file_name);
    std::error_code ec;
    // Where the images lie at the root, a plain file_name that is no symbolic link skips the
    // costlier resolving. In every other case the real place is compared: "../val/1.jpg" for
    // images in train resolves to val/1.jpg under the root, not within train, and is refused.
    if (fs::is_symlink(fs::symlink_status(dirs.in_dir / name, ec)) || name.has_parent_path()) {
      fs::path real = resolved(dirs.in_dir / name);
      if (!lies_within(real, folder)) {
        throw error(error_kind::xml, "parse annotations", dirs.in_dir / file.json,
                    "the file_name \"" + image.file_name + "\" of image " + image.id +
                        " resolves outside its folder " + display(dirs.in_dir / file.images));
      }
    }
    // Returned as joined, not resolved, because rewrite joins folder and file_name the same way to
    // find the sample again.
    return name;
  }

  // Replaces the names and the root they belong to under one lock, so that a reader never pairs
  // one root's names with another root.
  void keep_listed(const dataset_dirs& dirs,
                   std::shared_ptr<const std::unordered_set<fs::path::string_type>> listed) const {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_root_ = dirs.in_dir;
    listed_ = std::move(listed);
  }

  // Entries add up over listings and are not removed; full JSON paths as keys keep several roots
  // apart.
  void remember(const fs::path& json, const fs::path& images) const {
    std::lock_guard<std::mutex> lock(mutex_);
    images_of_json_[json] = images;
  }

  // The folder, under the root, of the images of the JSON `in_file`, as
  // its root's listing found it; nothing for a file that is no JSON of a
  // listed root.
  std::optional<fs::path> images_of(const fs::path& in_file) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = images_of_json_.find(in_file);
    if (found == images_of_json_.end()) return std::nullopt;
    return found->second;
  }

  std::shared_ptr<const std::unordered_set<fs::path::string_type>> listed_names(
      const dataset_dirs& dirs) const {
    {
      // The lock ends with this block because list_samples locks the same mutex in remember and
      // keep_listed, and std::mutex cannot be locked again by the thread that holds it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (listed_ && listed_root_ == dirs.in_dir) return listed_;
    }
    // Called for what it records; the names it returns are not needed.
    list_samples(dirs);
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_;
  }

  coco_rewrite_counts rewrite(const shared_file& file, const fs::path& images,
                              std::string_view content, const std::vector<sample_outcome>& samples,
                              const coco_sink& sink) const {
    coco_document document = read_coco(content, file.in_file, file.jobs);
    // Points into samples, so the map must not outlive them; it is only used within this call.
    std::unordered_map<fs::path::string_type, const sample_outcome*> by_name;
    by_name.reserve(samples.size());
    for (const sample_outcome& sample : samples) by_name.emplace(sample.name.native(), &sample);
    // One change for each image of the document, at the same index.
    std::vector<coco_image_change> changes(document.images.size());
    for (std::size_t i = 0; i < document.images.size(); ++i) {
      fs::path name = images / fs::u8path(document.images[i].file_name);
      auto found = by_name.find(name.native());
      coco_image_change& change = changes[i];
      // An image without an outcome is treated like a failed one, so the new JSON names only
      // images whose samples are done.
      if (found == by_name.end() || !found->second->done) {
        change.left_out = true;
        continue;
      }
      const sample_outcome& sample = *found->second;
      change.geometry = sample.geometry;
      change.orientation = sample.orientation == 0 ? 1 : sample.orientation;
      change.stored = sample.stored;
    }
    return rewrite_coco(content, document, changes, file.jobs, sink, file.out_file);
  }

  // Guards the three members below. All are mutable because the interface is const and the one
  // instance is too.
  mutable std::mutex mutex_;
  mutable std::map<fs::path, fs::path> images_of_json_;
  mutable fs::path listed_root_;
  // Shared and immutable, so a caller can go on reading the set it got while another listing puts
  // a new one in its place.
  mutable std::shared_ptr<const std::unordered_set<fs::path::string_type>> listed_;
};

}  // namespace

// One instance for the whole process, built at the first call. That the same object lists and
// rewrites matters, since the image folders recorded by the one are needed by the other.
const dataset_format& coco_format() {
  static const coco format;
  return format;
}

}  // namespace morvane
