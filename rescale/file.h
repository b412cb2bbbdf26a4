#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The whole content of the regular file at `path`. Anything else (missing,
// a directory, a FIFO, a device) fails with a file error
// "cannot read <what> <path>: <reason>"; a FIFO never blocks the call.
std::vector<unsigned char> read_file(const std::filesystem::path& path,
                                     std::string_view what);

// A name prefix for one sample's temporary files, unique to this process
// and call: ".morvane-<random token>-<counter>".
std::string staging_prefix();

// A file's future content, written in full to the temporary file `temp`
// (which must be on the target's file system) when constructed. commit()
// renames it over `target`; until then the target is untouched, and a
// staged file that is never committed is removed when destroyed. Failures
// are file errors naming `what` and the target.
class staged_file {
 public:
  staged_file(std::filesystem::path temp, const std::filesystem::path& target,
              std::string_view what, const void* data, std::size_t size);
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

// A name left at `marker` while a few renames are under way, so that if the
// process dies among them a later one can finish them: a symbolic link to
// the name where the system has them (made in one step), a file holding it
// elsewhere. Failures are file errors naming the marker.
void write_marker(const std::filesystem::path& marker, const std::filesystem::path& name);
std::filesystem::path read_marker(const std::filesystem::path& marker);
void remove_marker(const std::filesystem::path& marker);

}  // namespace morvane
