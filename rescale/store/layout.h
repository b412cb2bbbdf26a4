#pragma once

// Where a run finds and puts each file: its directories, every path of one
// sample and the names of a run's own files, computed in one place for the
// run, recovery and the check alike; and the listing of its samples.

#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

// The directories of one run: each root joined with "JPEGImages" and
// "Annotations" (pure path arithmetic, no file-system access).
struct dataset_dirs {
  std::filesystem::path out_dir;
  std::filesystem::path jpg_in_dir;
  std::filesystem::path xml_in_dir;
  std::filesystem::path jpg_out_dir;
  std::filesystem::path xml_out_dir;
};

dataset_dirs dirs_of(const std::filesystem::path& in_dir,
                     const std::filesystem::path& out_dir);

// The part of a name before its extension: before the last ".", unless
// there is none or only dots precede it ("a.b.xml" gives "a.b"; "README",
// ".hidden" and "..xml" stay whole).
std::filesystem::path base_name(const std::filesystem::path& name);

// Every file of the sample with base name `base`: its inputs, its outputs,
// and the temporary files it is staged in under the name `staged_as` (the
// annotation's in the output root, the image's beside its target, both
// ending in ".tmp", where no listing takes them for samples).
struct sample_paths {
  std::filesystem::path jpg_in_file;
  std::filesystem::path xml_in_file;
  std::filesystem::path jpg_out_file;
  std::filesystem::path xml_out_file;
  std::filesystem::path xml_temp_file;
  std::filesystem::path jpg_temp_file;
};

sample_paths paths_of(const dataset_dirs& dirs, const std::filesystem::path& base,
                      const std::string& staged_as);

// Whether `name` is a temporary file of the run whose file names start
// with `prefix`.
bool is_temp_file_of(const std::filesystem::path& name, const std::filesystem::path& prefix);

// A sample's two files under a dataset root.
struct sample_files {
  std::filesystem::path jpg_file;  // <root>/JPEGImages/<base>.jpg
  std::filesystem::path xml_file;  // <root>/Annotations/<base>.xml
};

// The files of the sample whose annotation entry is `name` in `root`.
sample_files files_of_sample(const std::filesystem::path& root,
                             const std::filesystem::path& name);

// A name prefix that no other run or process shares,
// ".morvane-<random token>-<n>", for the files of one run (or of one
// staged write of its own).
std::string fresh_run_prefix();

// Whether `name` is a prefix as fresh_run_prefix makes them:
// ".morvane-<16 lower-case hex digits>-<digits>".
bool is_run_prefix(const std::string& name);

// The entry names of `dir`, in the order the listing gives them, unsorted
// and unfiltered. Fails with a file error "cannot <action> <dir>: ...".
std::vector<std::filesystem::path> list_names(const std::filesystem::path& dir,
                                              const char* action);

// The entry names of the annotation directory `xml_in_dir`, as list_names
// gives them: a run's samples. Fails with a file error naming the directory.
std::vector<std::filesystem::path> list_sample_names(const std::filesystem::path& xml_in_dir);

}  // namespace morvane
