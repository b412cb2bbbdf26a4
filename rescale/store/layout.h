#pragma once

// Where a run finds and puts each file: its directories, every path of one
// sample and the names of a run's own files, computed in one place for the
// run, recovery and the check alike; and the listing of its samples.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rescale/error.h"
#include "rescale/store/name_list.h"

namespace morvane {

// The folders of a VOC root that hold a sample's segmentation masks, one
// PNG "<base>.png" each, where the sample has one.
constexpr std::size_t mask_kinds = 2;
extern const std::array<const char*, mask_kinds> mask_folders;  // SegmentationClass, -Object

// The extensions, in lower case, of the files a root's images may be, as
// the image decoders take them: "jpg", "jpeg", "jpe", "png", "bmp",
// "tif", "tiff", "webp".
extern const std::array<const char*, 8> image_extensions;

// The folder of a VOC root whose files a run copies as they are.
extern const char* const image_sets_folder;  // ImageSets

// The folders of a root that a run reads or writes: Annotations,
// JPEGImages, ImageSets and the mask folders.
std::vector<std::string> dataset_folders();

// Whether `a` and `b` name the same directory or file, however spelt;
// false where either cannot be examined.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the file or folder name `name` is one of a run's own (it starts
// ".morvane"), which no dataset holds.
bool is_run_file_name(const std::filesystem::path& name);

// The directories of one run: each root joined with "JPEGImages",
// "Annotations" and the mask folders (pure path arithmetic, no file-system
// access). A run whose input has no such mask folder leaves both of its
// paths empty; a layout whose samples have no annotation file of their own
// (their annotations are part of a file they share) leaves both
// annotation directories empty.
struct dataset_dirs {
  std::filesystem::path in_dir;
  std::filesystem::path out_dir;
  std::filesystem::path jpg_in_dir;
  std::filesystem::path xml_in_dir;
  std::filesystem::path jpg_out_dir;
  std::filesystem::path xml_out_dir;
  std::array<std::filesystem::path, mask_kinds> mask_in_dirs;
  std::array<std::filesystem::path, mask_kinds> mask_out_dirs;
  // What a sample's annotation file is named by: "<base><suffix>".
  std::string annotation_suffix = ".xml";
  // Where not empty, the folder whose last occurrence in a sample's base
  // becomes `label_folder` in its annotation's name: with "images" and
  // "labels", "train/images/a" is annotated by "train/labels/a<suffix>"
  // (under the annotation directories); a base without such a folder keeps
  // its own.
  std::string image_folder;
  std::string label_folder;
  // The threads the layout's own reading and writing of the root's files
  // (its listing, its shared files) may take, as the run's jobs: 0 for one
  // for each CPU the process may run on.
  unsigned jobs = 0;
};

dataset_dirs dirs_of(const std::filesystem::path& in_dir,
                     const std::filesystem::path& out_dir);

// The part of a name before its extension: before the last ".", unless
// there is none or only dots precede it ("a.b.xml" gives "a.b"; "README",
// ".hidden" and "..xml" stay whole). A name in a folder keeps its folder:
// "train/a.jpg" gives "train/a", "v1.2/README" stays whole.
std::filesystem::path base_name(const std::filesystem::path& name);

// Where a sample's temporary files are staged: in `dir`, a folder of the
// run's own on the output root's file system, which no listing takes for
// samples and which the workers' writes share with no target directory;
// the image and the masks beside their targets instead where `image_beside`
// and `masks_beside` say so for their folder (one the folder cannot take,
// whose failure then stays the sample's own, before anything is in place).
// With `dir` empty, everything is staged as runs before staging folders
// did: the annotation in the output root, the image and masks beside their
// targets.
struct staging_place {
  std::filesystem::path dir;
  bool image_beside = false;
  std::array<bool, mask_kinds> masks_beside{};
};

// Every file of the sample with base name `base` (which may name a file in
// a folder of each directory: "train/a") whose image is the file
// `image_name` of JPEGImages ("<base>.jpg" where empty): its inputs, its
// outputs (the image under the same name), and the temporary files it is
// staged in under the name `staged_as`, where `place` says (all ending in
// ".tmp"). The masks' paths are those the sample would have (empty for a
// mask folder that `dirs` leaves empty); whether it has them is the
// listing's. The annotation's paths are empty where `dirs` has no
// annotation directories.
struct sample_paths {
  std::filesystem::path jpg_in_file;
  std::filesystem::path xml_in_file;
  std::filesystem::path jpg_out_file;
  std::filesystem::path xml_out_file;
  std::filesystem::path xml_temp_file;
  std::filesystem::path jpg_temp_file;
  std::array<std::filesystem::path, mask_kinds> mask_in_files;
  std::array<std::filesystem::path, mask_kinds> mask_out_files;
  std::array<std::filesystem::path, mask_kinds> mask_temp_files;
};

sample_paths paths_of(const dataset_dirs& dirs, const std::filesystem::path& base,
                      const std::string& staged_as,
                      const std::filesystem::path& image_name = {},
                      const staging_place& place = {});

// The image and masks of each sample of a dataset root, from one listing of
// its JPEGImages and of each mask folder (a folder that cannot be listed
// holds nothing), so that no sample costs a lookup of its own. Copies
// share one listing of JPEGImages, which may be used from several threads.
class sample_finder {
 public:
  sample_finder();
  // Lists the mask folders under `dirs`' input; JPEGImages waits for
  // other_image_name.
  explicit sample_finder(const dataset_dirs& dirs);

  // The file name of the image of the sample `base` where "<base>.jpg" is
  // not there: the one file "<base>.<ext>" with ext one of jpg, jpeg, jpe,
  // png, bmp, tif, tiff and webp in any letter case; "<base>.jpg" where
  // there is none (so that reading it fails as it did). Two or more fail
  // with a file error naming each, under `dirs`' input JPEGImages. The
  // first call lists JPEGImages, once for every copy, so that a dataset of
  // "<base>.jpg" images never pays for it.
  std::filesystem::path other_image_name(const dataset_dirs& dirs,
                                         const std::filesystem::path& base) const;

  // Whether mask folder `kind` of the input lists "<base>.png".
  bool has_mask(std::size_t kind, const std::filesystem::path& base) const;

  // Whether mask folder `kind` of the input could be listed at all.
  bool has_mask_folder(std::size_t kind) const { return mask_folder_listed_[kind]; }

 private:
  // The names of the candidates that are not "<base>.jpg", and their
  // indices sorted by base name.
  struct image_listing {
    std::once_flag listed;
    name_list other_images;
    std::vector<std::size_t> by_base;
  };
  std::shared_ptr<image_listing> images_;
  std::array<name_set, mask_kinds> masks_;
  std::array<bool, mask_kinds> mask_folder_listed_{};
};

// Calls `found` with each file of `out_dir`'s sample folders that a run
// would take for a sample's output, whatever its base name: an ".xml" in
// Annotations, a file of JPEGImages with one of the image extensions that
// sample_finder takes (".jpg" among them, in any letter case), a ".png" in
// a mask folder; folder by folder in that order, each in the order its
// listing gives, until `found` returns false. A run's own files (names
// starting ".morvane") and directories are none; a folder that cannot be
// listed holds none.
void for_each_output_file(const std::filesystem::path& out_dir,
                          const std::function<bool(const std::filesystem::path&)>& found);

// Whether `name` is a temporary file of the run whose file names start
// with `prefix`.
bool is_temp_file_of(const std::filesystem::path& name, const std::filesystem::path& prefix);

// A name prefix that no other run or process shares,
// ".morvane-<random token>-<n>", for the files of one run (or of one
// staged write of its own).
std::string fresh_run_prefix();

// 16 lower-case hex digits drawn afresh for each call, which no other run
// or process shares.
std::string random_token();

// Whether `name` is a prefix as fresh_run_prefix makes them:
// ".morvane-<16 lower-case hex digits>-<digits>".
bool is_run_prefix(const std::string& name);

// The entry names of `dir`, in the order the listing gives them, unsorted
// and unfiltered. Fails with a file error "cannot <action> <dir>: ...".
name_list list_names(const std::filesystem::path& dir, const char* action);

// The entry names of the annotation directory `xml_in_dir`, as list_names
// gives them, but for a run's own files (is_run_file_name): a run's
// samples. Fails with a file error naming the directory.
name_list list_sample_names(const std::filesystem::path& xml_in_dir);

// Keeps of `names`, an annotation listing, the entries that are samples
// with --xml-only: named "<name>.xml" and not hidden (a name starting with
// ".", such as macOS's .DS_Store and ._<name>.xml). Returns how many it
// left out.
std::size_t keep_annotation_names(name_list& names);

// What is said of `count` entries keep_annotation_names left out:
// "left out 2 entries of Annotations/ not named .xml or hidden".
std::string left_out_note(std::size_t count);

// `e`, a failure of the sample of entry `name`, told of the entry as it is
// listed: where `e` names the annotation "<base>.xml" that an entry of
// another name is read as, it names the entry instead, its reason ending
// in what was read (" (read as .DS_Store.xml)"). Any other error as it is.
error named_as_listed(const error& e, const std::filesystem::path& name);

}  // namespace morvane
