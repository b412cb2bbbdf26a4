#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace morvane {

// The whole content of the regular file at `path`. Anything else (missing,
// a directory, a FIFO, a device) fails with a file error
// "cannot read <what> <path>: <reason>"; a FIFO never blocks the call.
std::vector<unsigned char> read_file(const std::filesystem::path& path,
                                     std::string_view what);

// A file's future content, written in full to a uniquely named temporary
// file in `staging_dir` (which must be on the target's file system) when
// constructed. commit() renames it over `target`; until then the target is
// untouched, and a staged file that is never committed is removed when
// destroyed. Failures are file errors naming `what` and the target.
class staged_file {
 public:
  staged_file(const std::filesystem::path& staging_dir,
              const std::filesystem::path& target, std::string_view what,
              const void* data, std::size_t size);
  staged_file(staged_file&& other) noexcept;
  staged_file& operator=(staged_file&& other) noexcept;
  staged_file(const staged_file&) = delete;
  ~staged_file();

  void commit();

  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  void discard() noexcept;

  std::filesystem::path temp_path_;
  std::filesystem::path target_;
  std::string_view what_;
};

}  // namespace morvane
