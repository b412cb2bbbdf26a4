/*
 * Turns a dataset root into folder paths and a sample's base name into the paths of its input,
 * temporary and output files, mostly by joining names without looking at the disk. The disk is
 * read by the listing functions and by sample_finder, which remembers which masks and which images
 * not named .jpg there are. The names a run gives its own files are made here and also recognised
 * here, and recovery after a dead run relies on that. So fresh_run_prefix and the suffixes in
 * paths_of must stay in step with is_run_prefix, is_run_file_name and is_temp_file_of.
 */
#include "rescale/store/layout.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "rescale/error.h"
#include "rescale/store/name_list.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// `base` with the last of its folders named `from` named `to` instead;
// `base` itself where `from` is empty or names none of its folders.
fs::path with_folder_renamed(const fs::path& base, const std::string& from,
                             const std::string& to) {
  if (from.empty()) return base;
  std::vector<fs::path> parts(base.begin(), base.end());
  // Searches backwards from the part before the last, so the file's own name is not renamed: with
  // "images" to "labels", "images/train/images/a" becomes "images/train/labels/a", and a base of
  // just "images" stays.
  for (std::size_t i = parts.size(); i-- > 1;) {
    if (parts[i - 1] != fs::u8path(from)) continue;
    parts[i - 1] = fs::u8path(to);
    fs::path renamed;
    for (const fs::path& part : parts) renamed /= part;
    return renamed;
  }
  return base;
}

// Appends the suffix instead of replacing an extension, so base "a.b" with ".jpg" gives "a.b.jpg".
// With an empty `dir` the result is the relative name alone.
fs::path with_suffix(const fs::path& dir, const fs::path& base, const char* suffix) {
  fs::path file = base;
  file += suffix;
  return dir / file;
}

constexpr const char* temp_suffix = ".tmp";

// The characters that end a folder's name in a path's native text.
const fs::path::value_type* separators() {
  // Ends in 0 because find_last_of reads it as a terminated string; on POSIX both entries are '/'.
  static const fs::path::value_type both[] = {fs::path::value_type('/'),
                                              fs::path::preferred_separator, 0};
  return both;
}

// Whether the file name that ends the path text `path` has one of
// image_extensions in any letter case, but ".jpg" itself, after a base
// name; nothing is allocated for a name ending in ".jpg".
bool is_other_image_name(const fs::path::string_type& path) {
  using char_type = fs::path::value_type;
  std::size_t size = path.size();
  if (size >= 4 && path[size - 4] == char_type('.') && path[size - 3] == char_type('j') &&
      path[size - 2] == char_type('p') && path[size - 1] == char_type('g')) {
    return false;
  }
  auto dot = path.rfind(char_type('.'));
  // The length counts the dot, so extensions of two to four characters go on to the lookup:
  // ".jpeg" is 5. A bare ".png" passes this function; its callers rule it out by comparing
  // base_name(name) with the name.
  if (dot == fs::path::string_type::npos || size - dot > 5 || size - dot < 3) return false;
  std::string lower;
  for (std::size_t i = dot + 1; i < size; ++i) {
    auto code = static_cast<unsigned long>(path[i]);  // a negative char is beyond ASCII too
    if (code > 127) return false;
    lower += static_cast<char>(std::tolower(static_cast<int>(code)));
  }
  return std::find(std::begin(image_extensions), std::end(image_extensions), lower) !=
         std::end(image_extensions);
}

// The width random_token prints with "%016llx"; is_run_prefix finds the dash after the token by
// it.
constexpr std::size_t token_digits = 16;

constexpr std::size_t max_listed_names = 0xfffffffe;
// fresh_run_prefix spells the same text out, and is_run_file_name tests for its start; a change to
// one has to be made in all three, or recovery no longer finds the journals.
const std::string run_head = ".morvane-";

}  // namespace

// The position in this array is the mask kind, which journal entries store as a number. Reordering
// it would make recovery apply an existing journal's mask identities to the wrong folder.
const std::array<const char*, mask_kinds> mask_folders = {"SegmentationClass",
                                                          "SegmentationObject"};
const char* const image_sets_folder = "ImageSets";
// Lower case, since is_other_image_name lowers a name's extension before the lookup; "jpg" is
// listed so that "a.JPG" is found. An extension of more than four characters would also need the
// length test there widened.
const std::array<const char*, 8> image_extensions = {"jpg", "jpeg", "jpe", "png",
                                                     "bmp", "tif", "tiff", "webp"};

dataset_dirs dirs_of(const fs::path& in_dir, const fs::path& out_dir) {
  dataset_dirs dirs;
  dirs.in_dir = in_dir;
  dirs.out_dir = out_dir;
  dirs.jpg_in_dir = in_dir / "JPEGImages";
  dirs.xml_in_dir = in_dir / "Annotations";
  dirs.jpg_out_dir = out_dir / "JPEGImages";
  dirs.xml_out_dir = out_dir / "Annotations";
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    dirs.mask_in_dirs[kind] = in_dir / mask_folders[kind];
    dirs.mask_out_dirs[kind] = out_dir / mask_folders[kind];
  }
  return dirs;
}

// Removes the last extension only and keeps the folders: "train/a.tar.gz" gives "train/a.tar".
fs::path base_name(const fs::path& name) {
  const fs::path::string_type& text = name.native();
  auto dot = text.rfind(fs::path::value_type('.'));
  if (dot == fs::path::string_type::npos) return name;
  auto separator = text.find_last_of(separators());
  std::size_t start = separator == fs::path::string_type::npos ? 0 : separator + 1;
  // A dot in a folder's name does not count ("v1.0/a" stays), nor does one with nothing but dots
  // before it (".png" stays), so the result does not end in an empty file name.
  if (dot < start || text.find_first_not_of(fs::path::value_type('.'), start) >= dot) {
    return name;
  }
  return fs::path(text.substr(0, dot));
}

// Looks nothing up, so recovery can rebuild a dead run's paths from the fields of its journal
// entry alone.
sample_paths paths_of(const dataset_dirs& dirs, const fs::path& base,
                      const std::string& staged_as, const fs::path& image_name,
                      const staging_place& place) {
  fs::path staged = fs::u8path(staged_as);
  fs::path image = image_name.empty() ? with_suffix({}, base, ".jpg") : image_name;
  bool apart = !place.dir.empty();

  sample_paths paths;
  paths.jpg_in_file = dirs.jpg_in_dir / image;
  paths.jpg_out_file = dirs.jpg_out_dir / image;
  // Without an annotation folder the three annotation paths stay empty; recovery takes an empty
  // xml_out_file to mean that the image's identity is the one to check.
  if (!dirs.xml_in_dir.empty()) {
    const char* suffix = dirs.annotation_suffix.c_str();
    fs::path annotation = with_folder_renamed(base, dirs.image_folder, dirs.label_folder);
    paths.xml_in_file = with_suffix(dirs.xml_in_dir, annotation, suffix);
    paths.xml_out_file = with_suffix(dirs.xml_out_dir, annotation, suffix);
    // Staged in the output root, not in Annotations: finish_dead_run sweeps the root, the image
    // folder and the mask folders for temporary files, but not the annotation folder.
    paths.xml_temp_file = with_suffix(apart ? place.dir : dirs.out_dir, staged,
                                      (dirs.annotation_suffix + ".tmp").c_str());
  }
  // The staging name goes directly into the folder, even for base "train/a", because the sweep for
  // leftover temporary files does not descend into subfolders.
  paths.jpg_temp_file = with_suffix(apart && !place.image_beside ? place.dir : dirs.jpg_out_dir,
                                    staged, ".jpg.tmp");
  fs::path png;
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    if (dirs.mask_in_dirs[kind].empty()) continue;
    if (png.empty()) png = with_suffix({}, base, ".png");
    paths.mask_in_files[kind] = dirs.mask_in_dirs[kind] / png;
    paths.mask_out_files[kind] = dirs.mask_out_dirs[kind] / png;
    // The masks of both folders share a staging folder: each has its own name there.
    if (apart && !place.masks_beside[kind]) {
      // For staging name "s" this gives "s.SegmentationClass.png.tmp" and
      // "s.SegmentationObject.png.tmp".
      fs::path name = staged;
      name += std::string(".") + mask_folders[kind];
      paths.mask_temp_files[kind] = with_suffix(place.dir, name, ".png.tmp");
    } else {
      paths.mask_temp_files[kind] = with_suffix(dirs.mask_out_dirs[kind], staged, ".png.tmp");
    }
  }
  return paths;
}

// other_image_name dereferences images_ without a check, so the other constructor delegates here
// to have it set.
sample_finder::sample_finder() : images_(std::make_shared<image_listing>()) {}

sample_finder::sample_finder(const dataset_dirs& dirs) : sample_finder() {
  std::error_code ec;
  for (std::size_t kind = 0; kind < mask_kinds; ++kind) {
    fs::directory_iterator entries(dirs.mask_in_dirs[kind], ec);
    // A mask folder that cannot be opened is not a failure: the flag stays false and the set
    // empty, so has_mask answers false for that kind.
    mask_folder_listed_[kind] = !ec;
    name_list pngs;
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
      fs::path name = entries->path().filename();
      if (name.extension() == ".png") pngs.push_back(name);
    }
    masks_[kind] = name_set(pngs);
  }
}

fs::path sample_finder::other_image_name(const dataset_dirs& dirs, const fs::path& base) const {
  image_listing& images = *images_;
  // The image folder is listed on the first call only; threads calling at the same time wait for
  // it, and afterwards the listing is just read. Images added later are not noticed.
  std::call_once(images.listed, [&] {
    // Nearly every name is "<base>.jpg": each is looked at as text, and
    // only the others made paths of.
    std::error_code ec;
    for (fs::directory_iterator entries(dirs.jpg_in_dir, ec);
         !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
      if (!is_other_image_name(entries->path().native())) continue;
      fs::path file = entries->path().filename();
      if (base_name(file) != file) images.other_images.push_back(file);
    }
    images.other_images.shrink_to_fit();
    // Sorts positions and leaves the names where they are: for b.png, a.tif, a.bmp the order
    // becomes 1, 2, 0, with equal bases side by side for the search below.
    images.by_base.resize(images.other_images.size());
    std::iota(images.by_base.begin(), images.by_base.end(), std::size_t{0});
    std::stable_sort(images.by_base.begin(), images.by_base.end(),
                     [&](std::size_t a, std::size_t b) {
                       return base_name(images.other_images[a]) <
                              base_name(images.other_images[b]);
                     });
  });
  fs::path jpg = with_suffix({}, base, ".jpg");
  auto base_at = [&](std::size_t index) { return base_name(images.other_images[index]); };
  // Has to compare as the sort above does, by base name, or the binary search misses entries.
  auto first = std::lower_bound(
      images.by_base.begin(), images.by_base.end(), base,
      [&](std::size_t index, const fs::path& wanted) { return base_at(index) < wanted; });
  std::vector<fs::path> sorted;
  for (auto at = first; at != images.by_base.end() && base_at(*at) == base; ++at) {
    sorted.push_back(images.other_images[*at]);
  }
  // "<base>.jpg" is the answer when no other image has this base, whether or not that file exists;
  // it is not checked here.
  if (sorted.empty()) return jpg;
  if (sorted.size() == 1) return sorted.front();
  // Directory order varies, so the names are sorted to give the same message each time, such as
  // "the sample has 3 images, a.bmp, a.png and a.tif".
  std::sort(sorted.begin(), sorted.end());
  std::string reason = "the sample has " + std::to_string(sorted.size()) + " images,";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    reason += (i == 0 ? " " : i + 1 == sorted.size() ? " and " : ", ") + display(sorted[i]);
  }
  throw error(error_kind::file, "choose image", dirs.jpg_in_dir / jpg,
              reason + "; keep one, or name it " + display(jpg), EEXIST);
}

bool sample_finder::has_mask(std::size_t kind, const fs::path& base) const {
  // The emptiness test comes first so that a dataset without masks builds no path per sample. The
  // key must be spelled as listed, with a lower-case ".png".
  return !masks_[kind].empty() && masks_[kind].contains(with_suffix({}, base, ".png").native());
}

std::vector<std::string> dataset_folders() {
  std::vector<std::string> folders{"Annotations", "JPEGImages", image_sets_folder};
  folders.insert(folders.end(), mask_folders.begin(), mask_folders.end());
  return folders;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Follows links, so two spellings of one directory match. If the comparison fails, for instance
  // because one path is missing, the answer is false.
  return fs::equivalent(a, b, ec);
}

// Looser than is_run_prefix: it covers journals, staging folders and temporary files alike. A name
// shorter than the prefix compares unequal.
bool is_run_file_name(const fs::path& name) {
  static const fs::path::string_type prefix = fs::path(".morvane").native();
  return name.native().compare(0, prefix.size(), prefix) == 0;
}

void for_each_output_file(const fs::path& out_dir,
                          const std::function<bool(const fs::path&)>& found) {
  // `folder` is the position in `folders` below: 0 annotations, 1 images, anything later masks.
  // The two must keep the same order.
  auto is_output = [](std::size_t folder, const fs::path& name) {
    const fs::path::string_type& text = name.native();
    if (is_run_file_name(name)) return false;
    if (folder == 0) return name.extension() == ".xml";
    if (folder == 1) {
      return name.extension() == ".jpg" ||
             (is_other_image_name(text) && base_name(name) != name);
    }
    return name.extension() == ".png";
  };
  std::vector<fs::path> folders{out_dir / "Annotations", out_dir / "JPEGImages"};
  for (const char* mask_folder : mask_folders) folders.push_back(out_dir / mask_folder);
  for (std::size_t folder = 0; folder < folders.size(); ++folder) {
    std::error_code ec;
    for (fs::directory_iterator entry(folders[folder], ec), end; !ec && entry != end;
         entry.increment(ec)) {
      std::error_code type_ec;
      // The name is tested first, so only matching entries have their type examined. Links are not
      // followed: a link to a directory is still reported.
      if (!is_output(folder, entry->path().filename()) ||
          fs::is_directory(entry->symlink_status(type_ec))) {
        continue;
      }
      // A false from `found` ends the whole walk, not just this folder; a folder that cannot be
      // opened is passed over.
      if (!found(entry->path())) return;
    }
  }
}

bool is_temp_file_of(const fs::path& name, const fs::path& prefix) {
  const fs::path::string_type& text = name.native();
  const fs::path::string_type& head = prefix.native();
  const fs::path::string_type tail = fs::path(temp_suffix).native();
  // Something must stand between prefix and suffix. finish_dead_run passes the prefix with a
  // trailing "-", so that run "-1" does not claim the files of run "-10".
  return text.size() > head.size() + tail.size() && text.rfind(head, 0) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string random_token() {
  // Drawn for each call, so that runs of one process, a forked child and
  // leftovers of a killed run never share a name.
  std::random_device device;
  // Two 32-bit draws fill the upper and lower halves; the buffer below holds the 16 digits and the
  // terminator.
  unsigned long long token = (static_cast<unsigned long long>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", token);
  return text;
}

std::string fresh_run_prefix() {
  // The token tells processes apart; the counter keeps prefixes within one process distinct even
  // if a token were repeated.
  static std::atomic<unsigned long long> counter{0};
  return ".morvane-" + random_token() + "-" + std::to_string(counter.fetch_add(1));
}

bool is_run_prefix(const std::string& name) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  // At least 9 + 16 + 2 = 27 characters: head, token, dash and one digit. The size is tested
  // first, since the dash is then read by index.
  if (name.size() < run_head.size() + token_digits + 2 || name.rfind(run_head, 0) != 0 ||
      name[run_head.size() + token_digits] != '-') {
    return false;
  }
  auto token = name.begin() + run_head.size();
  return std::all_of(token, token + token_digits, is_hex) &&
         std::all_of(token + token_digits + 1, name.end(), is_digit);
}

name_list list_names(const fs::path& dir, const char* action) {
  name_list names;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    // The run ties files to entries by 32-bit indices (identity_table).
    if (names.size() == max_listed_names) ec = std::make_error_code(std::errc::value_too_large);
    if (!ec) names.push_back(entries->path().filename());
  }
  // A read error midway fails the call just as a folder that cannot be opened does, and the names
  // gathered so far are dropped.
  if (ec) throw file_error(action, dir, ec, file_operation::names);
  names.shrink_to_fit();
  return names;
}

name_list list_sample_names(const fs::path& xml_in_dir) {
  name_list names = list_names(xml_in_dir, "list annotations in");
  // In place, another run on the root (a shard starting) may have a file
  // of its own there for a moment.
  names.keep_if([](const fs::path& name) { return !is_run_file_name(name); });
  return names;
}

std::size_t keep_annotation_names(name_list& names) {
  return names.keep_if([](const fs::path& name) {
    const std::string text = name.u8string();
    // The size test also keeps text[0] from being read on an empty name; the last test drops a
    // bare ".xml" along with other hidden files.
    return text.size() >= 4 && text.compare(text.size() - 4, 4, ".xml") == 0 && text[0] != '.';
  });
}

std::string left_out_note(std::size_t count) {
  return "left out " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
         " of Annotations/ not named .xml or hidden";
}

error named_as_listed(const error& e, const fs::path& name) {
  fs::path read = with_suffix({}, base_name(name), ".xml");
  // Only an error about the ".xml" spelling of a differently listed name is rewritten: for
  // "a.XML", one naming "a.xml" comes back naming "a.XML", with the spelling that was read added
  // to the reason.
  if (read == name || e.path().filename() != read) return e;
  return error(e.kind(), e.action(), e.path().parent_path() / name,
               e.reason() + " (read as " + display(read) + ")", e.code(), e.line(), e.column(),
               e.operation());
}

}  // namespace morvane
