#pragma once

// Where a run finds and puts each file: its directories, and every path of
// one sample, computed in one place for the run and for recovery alike.

#include <filesystem>
#include <string>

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

}  // namespace morvane
