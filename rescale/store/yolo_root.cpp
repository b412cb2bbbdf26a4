/*
 * Recognises a dataset root in one of two YOLO layouts and gathers its samples, each an image with
 * or without a label, into a yolo_root. The two read functions feed folders and list files to a
 * root_reader, which pairs images with label names, skips images it already has, and notes shared
 * files, label caches, entries it cannot place and labels without an image. Paths are kept
 * relative to the root, whose own path is the empty one. Labels beside listed images are checked
 * last, since that check needs to know which folders were walked.
 */
#include "rescale/store/yolo_root.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "rescale/error.h"
#include "rescale/root_path.h"
#include "rescale/store/file.h"
#include "rescale/store/layout.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// "A.JPG" gives "jpg". The cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string lower_extension(const fs::path& name) {
  std::string extension = name.extension().u8string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// The largest list file read: some ten million image paths.
constexpr std::uint64_t max_list_bytes = std::uint64_t(1) << 30;

bool is_image_name(const fs::path& name) {
  if (base_name(name) == name) return false;
  const std::string extension = lower_extension(name);
  return std::find(std::begin(image_extensions), std::end(image_extensions), extension) !=
         std::end(image_extensions);
}

// Hidden files and folders (".DS_Store", "._a.jpg", a run's own
// ".morvane" files), which no sample is.
bool is_hidden(const fs::path& name) {
  const fs::path::string_type& text = name.native();
  return !text.empty() && text[0] == fs::path::value_type('.');
}

bool is_label_name(const fs::path& name) {
  // The extension is compared as written, so "a.TXT" is no label; label_name_of makes lower-case
  // names to match.
  return name.extension() == ".txt" && base_name(name) != name;
}

fs::path label_name_of(const fs::path& image_name) {
  fs::path label = base_name(image_name);
  // Appended rather than put in place of an extension, so that a base such as "a.b" becomes
  // "a.b.txt" and not "a.txt".
  label += ".txt";
  return label;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The names of `dir`'s listing, or none where it is not a folder.
name_list listing_if_folder(const fs::path& dir, const char* action) {
  if (!is_folder(dir)) return {};
  return list_names(dir, action);
}

// Reads a root into a yolo_root, each image once.
class root_reader {
 public:
  root_reader(const fs::path& root, yolo_flavour flavour) : root_(root) {
    result_.flavour = flavour;
    root_text_ = display(fs::absolute(root));
  }

  // The folder `folder` (relative to the root): its images in listing
  // order, then each of its folders likewise.
  void take_folder(const fs::path& folder) {
    // A folder inside one already taken adds nothing, as the walk went through it. The other way
    // round, "images" after "images/train", the walk does start, and visited_ keeps "images/train"
    // from being read twice.
    const std::string key = folder.lexically_normal().generic_u8string();
    for (const std::string& walked : walked_) {
      if (below_root("/" + key, "/" + walked)) return;
    }
    walked_.push_back(key);
    walk(folder);
  }

  // The images a list file names, in its order.
  void take_list(const fs::path& list) {
    const std::vector<unsigned char> content = read_file(root_ / list, "list file", max_list_bytes);
    const std::string bytes(content.begin(), content.end());
    add_shared(list, yolo_file_kind::list);
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t newline = bytes.find('\n', at);
      if (newline == std::string::npos) newline = bytes.size();
      std::string line = bytes.substr(at, newline - at);
      at = newline + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
      }
      // A line of blanks alone was emptied by the loop above, so find_first_not_of gives npos here
      // only for an empty string, where the erase does nothing.
      line.erase(0, line.find_first_not_of(" \t"));
      if (line.empty()) continue;
      std::optional<fs::path> image = under_root(line, list.parent_path());
      if (!image) {
        // Only lines that lead out of the root are reported; those naming a hidden file or
        // something other than an image are passed over.
        result_.unresolved.push_back(line);
      } else if (is_image_name(image->filename()) && !is_hidden(image->filename())) {
        take_listed_image(*image);
      }
    }
  }

  // A split entry, relative to `base` or absolute naming the root: where
  // it is under the root, its path relative to the root.
  std::optional<fs::path> under_root(const std::string& entry, const fs::path& base) const {
    // With the root "/data/set", "/data/set/images/a.jpg" gives "images/a.jpg", and "./a.jpg" with
    // the base "lists" gives "lists/a.jpg". The test against the root comes first, because an
    // absolute entry inside it would otherwise be refused.
    fs::path relative;
    if (std::optional<std::string_view> rest = below_root(entry, root_text_)) {
      relative = fs::u8path(std::string(*rest)).relative_path();
    } else if (fs::u8path(entry).has_root_path()) {  // "/x", "C:x" and "C:\\x" alike
      return std::nullopt;
    } else {
      relative = base / fs::u8path(entry.compare(0, 2, "./") == 0 ? entry.substr(2) : entry);
    }
    relative = relative.lexically_normal();
    // Normalising leaves ".." in front only where the path climbs out: "images/../a.jpg" becomes
    // "a.jpg", but "images/../../a.jpg" becomes "../a.jpg" and is refused. This works on the text
    // alone, without following links.
    if (relative.has_root_path() || (!relative.empty() && *relative.begin() == "..")) {
      return std::nullopt;
    }
    // The root itself is the empty path everywhere else, as in read_darknet_root's call of
    // take_folder.
    if (relative == ".") relative.clear();
    return relative;
  }

  void add_shared(const fs::path& file, yolo_file_kind kind) {
    // The first kind given to a file stands; adding it again changes nothing.
    for (const yolo_shared_file& shared : result_.shared_files) {
      if (shared.path == file) return;
    }
    result_.shared_files.push_back({file, kind});
  }

  yolo_root& result() { return result_; }
  const fs::path& root() const { return root_; }

  // Adds the labels that no image has in the labels folders of the images
  // that list files named, where no folder split walked them.
  void find_labels_of_listed_images() {
    for (const auto& [key, folder] : listed_folders_) {
      const std::string folder_key = folder.generic_u8string();
      bool walked = false;
      for (const std::string& walked_folder : walked_) {
        walked = walked || below_root("/" + folder_key, "/" + walked_folder);
      }
      // walk has already reported the unmatched labels of such a folder, and they would be
      // reported twice.
      if (walked) continue;
      const fs::path labels = fs::u8path(key);
      name_list bases;
      // Compared with the images in the folder, not with those listed, so the label of an image
      // that no list names is not reported.
      for (const fs::path& name : listing_if_folder(root_ / folder, "list images in")) {
        if (is_image_name(name)) bases.push_back(base_name(name));
      }
      const name_set images(bases);
      for (const fs::path& name : listing_if_folder(root_ / labels, "list labels in")) {
        if (is_label_name(name) && !is_hidden(name) && !images.contains(base_name(name).native())) {
          result_.labels_without_image.push_back(labels / name);
        }
      }
    }
  }

 private:
  // The labels folder of an image folder.
  fs::path labels_of(const fs::path& folder) const {
    if (result_.flavour == yolo_flavour::darknet) return folder;
    // The file name is a placeholder that lets the image rule serve for folders: "images/train"
    // gives "labels/train".
    return ultralytics_label_of(folder / "x.jpg").parent_path();
  }

  void walk(const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(root_ / folder, ec);
    // The path with its links resolved is remembered, so a folder reached by two ways is read
    // once. Where it cannot be resolved, the check is skipped.
    if (!ec && !visited_.insert(real.generic_u8string()).second) return;  // a link's loop
    const name_list names = list_names(root_ / folder, "list images in");
    const fs::path labels = labels_of(folder);
    const name_list label_names =
        labels == folder ? names : listing_if_folder(root_ / labels, "list labels in");
    const name_set labels_found(label_names);
    name_list label_names_taken;
    std::vector<fs::path> folders;
    for (const fs::path& name : names) {
      if (is_hidden(name)) continue;
      if (is_image_name(name)) {
        const fs::path label = label_name_of(name);
        const bool labelled = labels_found.contains(label.native());
        // An image that a list file already added is not added again, but its label is still
        // marked as taken below.
        if (listed_.empty() || !listed_.count((folder / name).generic_u8string())) {
          result_.add_sample(folder, name, labelled);
        }
        if (labelled) label_names_taken.push_back(label);
      } else if (!is_label_name(name) && is_folder(root_ / folder / name)) {
        folders.push_back(name);
      }
    }
    const name_set taken(label_names_taken);
    for (const fs::path& name : label_names) {
      if (!is_label_name(name) || taken.contains(name.native())) continue;
      // Text files at the top of a darknet root are not stray labels: "classes.txt" holds names,
      // and others, such as "train.txt", are taken for lists.
      if (result_.flavour == yolo_flavour::darknet && folder.empty()) {
        add_shared(name, name == "classes.txt" ? yolo_file_kind::names : yolo_file_kind::list);
      } else {
        result_.labels_without_image.push_back(labels / name);
      }
    }
    if (result_.flavour == yolo_flavour::ultralytics && labels != folder) {
      // The cache lies beside the labels folder, not in it: "labels/train" has
      // "labels/train.cache".
      fs::path cache = labels;
      cache += ".cache";
      if (is_plain_file(root_ / cache) &&
          std::find(result_.caches.begin(), result_.caches.end(), cache) == result_.caches.end()) {
        result_.caches.push_back(cache);
      }
    }
    for (const fs::path& name : folders) walk(folder / name);
  }

  void take_listed_image(const fs::path& image) {
    const fs::path folder = image.parent_path();
    const std::string key = image.generic_u8string();
    const std::string folder_key = folder.generic_u8string();
    for (const std::string& walked : walked_) {
      if (below_root("/" + folder_key, "/" + walked)) return;
    }
    if (!listed_.insert(key).second) return;
    const fs::path labels = labels_of(folder);
    // Each labels folder is listed once, at its first image, however many images the lists name
    // there.
    auto found = label_listings_.find(labels.generic_u8string());
    if (found == label_listings_.end()) {
      found = label_listings_
                  .emplace(labels.generic_u8string(),
                           name_set(listing_if_folder(root_ / labels, "list labels in")))
                  .first;
      fs::path cache = labels;
      cache += ".cache";
      if (result_.flavour == yolo_flavour::ultralytics && labels != folder &&
          is_plain_file(root_ / cache)) {
        result_.caches.push_back(cache);
      }
    }
    // Folders with the labels beside the images are left out, so find_labels_of_listed_images does
    // not look for unmatched labels in them.
    if (labels != folder) listed_folders_.emplace(labels.generic_u8string(), folder);
    result_.add_sample(folder, image.filename(),
                       found->second.contains(label_name_of(image.filename()).native()));
  }

  fs::path root_;
  std::string root_text_;
  yolo_root result_;
  // The folders given to take_folder, relative to the root; the folders below them are not entered
  // here but are covered by them.
  std::vector<std::string> walked_;
  // Images taken from list files, relative to the root, so that one named twice is one sample.
  std::set<std::string> listed_;
  // Folders that walk has read, as canonical paths, unlike the relative keys of the other sets.
  std::set<std::string> visited_;
  std::map<std::string, name_set> label_listings_;
  // The image folder of each labels folder that list files reached.
  std::map<std::string, fs::path> listed_folders_;
};

// Whether `dir` holds an image with a .txt of its base name beside it.
bool has_labelled_image(const name_list& names) {
  const name_set found(names);
  for (const fs::path& name : names) {
    if (is_image_name(name) && found.contains(label_name_of(name).native())) return true;
  }
  return false;
}

}  // namespace

fs::path ultralytics_label_of(const fs::path& image) {
  std::vector<fs::path> parts(image.begin(), image.end());
  fs::path label;
  // Searches from the back, past the file name, so that a file called "images" does not count.
  // Only the last such folder changes: "images/a/images/b.jpg" gives "images/a/labels/b.txt".
  auto last_images = std::find(parts.rbegin() + (parts.empty() ? 0 : 1), parts.rend(), "images");
  for (auto part = parts.begin(); part + 1 < parts.end(); ++part) {
    // base() points one past the element a reverse iterator stands for, hence the 1 taken off.
    label /= (last_images != parts.rend() && part == last_images.base() - 1) ? fs::path("labels")
                                                                              : *part;
  }
  if (!parts.empty()) label /= label_name_of(parts.back());
  return label;
}

fs::path yolo_root::image(std::size_t index) const {
  return folders_[folder_of_[index]] / names_[index];
}

fs::path yolo_root::label(std::size_t index) const {
  // An empty path tells the caller that no label was found when the root was read.
  if (!labelled_[index]) return {};
  fs::path image_path = image(index);
  if (flavour == yolo_flavour::darknet) return image_path.parent_path() / label_name_of(names_[index]);
  return ultralytics_label_of(image_path);
}

void yolo_root::add_sample(const fs::path& folder, const fs::path& name, bool labelled) {
  // Each folder is stored once and samples hold its index: samples in a, a, b, a give the indices
  // 0, 0, 1, 0. The empty test must come first, as back() needs an element; a sample in the same
  // folder as the one before skips the map.
  if (folders_.empty() || folders_[folder_of_.back()] != folder) {
    auto known = folder_index_.emplace(folder.generic_u8string(),
                                       static_cast<std::uint32_t>(folders_.size()));
    if (known.second) folders_.push_back(folder);
    folder_of_.push_back(known.first->second);
  } else {
    folder_of_.push_back(folder_of_.back());
  }
  names_.push_back(name);
  labelled_.push_back(labelled);
}

std::optional<yolo_flavour> yolo_layout_of(const fs::path& root) {
  if (is_plain_file(root / "data.yaml")) return yolo_flavour::ultralytics;
  if (is_folder(root / "images") && is_folder(root / "labels")) {
    return yolo_flavour::ultralytics;
  }
  // These files alone do not settle it: an image with its label must also be found in the root or
  // in a folder directly below.
  if (!is_plain_file(root / "classes.txt") && !is_plain_file(root / "obj.names") &&
      !is_plain_file(root / "obj.data")) {
    return std::nullopt;
  }
  // A root or folder that cannot be listed ends the search, and the layout counts as unknown.
  try {
    const name_list names = list_names(root, "list");
    if (has_labelled_image(names)) return yolo_flavour::darknet;
    for (const fs::path& name : names) {
      if (is_hidden(name) || is_image_name(name) || !is_folder(root / name)) continue;
      if (has_labelled_image(list_names(root / name, "list"))) return yolo_flavour::darknet;
    }
  } catch (const error&) {
  }
  return std::nullopt;
}

yolo_root read_ultralytics_root(
    const fs::path& root, const std::optional<std::string>& path,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& splits) {
  root_reader reader(root, yolo_flavour::ultralytics);
  if (is_plain_file(root / "data.yaml")) reader.add_shared("data.yaml", yolo_file_kind::description);
  fs::path base;
  // The path moves the base only where it is absolute and inside the root: for the root
  // "/data/set" and the path "/data/set/v2", "images" means "v2/images". Otherwise entries start
  // from the root.
  if (path) {
    if (std::optional<fs::path> under = reader.under_root(*path, {});
        under && fs::u8path(*path).is_absolute()) {
      base = *under;
    }
  }
  bool any = false;
  for (const auto& split : splits) {
    for (const std::string& entry : split.second) {
      any = true;
      std::optional<fs::path> found = reader.under_root(entry, base);
      // An entry such as "../train/images" that leads out of the root or to nothing is tried again
      // without its first "../", as "train/images".
      if ((!found || !fs::exists(root / *found)) && entry.compare(0, 3, "../") == 0) {
        found = reader.under_root(entry.substr(3), base);
      }
      if (found && is_folder(root / *found)) {
        reader.take_folder(*found);
      } else if (found && is_plain_file(root / *found)) {
        reader.take_list(*found);
      } else {
        reader.result().unresolved.push_back(entry);
      }
    }
  }
  // Only for splits that name nothing at all; an entry that could not be placed also counts as
  // one, and then this folder is not taken unasked.
  if (!any && is_folder(root / "images")) reader.take_folder("images");
  reader.find_labels_of_listed_images();
  return std::move(reader.result());
}

yolo_root read_darknet_root(const fs::path& root) {
  root_reader reader(root, yolo_flavour::darknet);
  for (const char* name : {"classes.txt", "obj.names"}) {
    if (!is_plain_file(root / name)) continue;
    reader.add_shared(name, yolo_file_kind::names);
    // "classes.txt" is tried first and so wins where both exist, though both become shared files.
    if (reader.result().names_file.empty()) reader.result().names_file = name;
  }
  if (is_plain_file(root / "obj.data")) reader.add_shared("obj.data", yolo_file_kind::obj_data);
  reader.take_folder({});
  return std::move(reader.result());
}

}  // namespace morvane
