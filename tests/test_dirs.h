#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvane::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the value goes.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

// `text`, a message naming paths written with '/', as the system writes
// them: with '\\' on Windows.
std::string native_separators(std::string text);

void write_text(const std::filesystem::path& file, std::string_view text);
std::string read_text(const std::filesystem::path& file);

// A colour JPEG of the given size with some structure in it.
void write_test_jpeg(const std::filesystem::path& file, int width, int height);

// A one-object VOC annotation for an image of the given size, its box
// spanning the whole image.
std::string test_annotation(int width, int height);

// A dataset root at `root` with one sample per name, each a width × height
// image and its annotation.
void write_test_dataset(const std::filesystem::path& root,
                        std::initializer_list<const char*> base_names,
                        int width = 40, int height = 30);

}  // namespace morvane::testing
