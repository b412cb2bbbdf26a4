#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace morvane {

// What kind of failure an error reports, coarse enough for each caller to
// map onto its own error types.
enum class error_kind {
  file,      // a file-system operation failed; code() is the errno value
  value,     // a text that must be a number is not one, or is not-a-number
  overflow,  // a number is infinite or too large for its use
  xml,       // an annotation (XML or JSON) is not well-formed or not one a run
             // can take; line() and column() locate it
  image,     // an image cannot be decoded, resized or encoded
  refused,   // the run will not do what its options ask (options that break
             // a rule of theirs, a shard out of range, resuming in place or
             // over outputs of other arguments)
};

// What a failed file-system operation worked on, for callers whose own
// error types tell the two apart (Python 2's OSError and IOError).
enum class file_operation {
  contents,  // a file opened, read, written or locked
  names,     // a directory created or listed, a name moved or removed
};

// The one error type of the library. what() reads
// "cannot <action> <path>: <reason>", on one line whatever the reason's
// source said: its line breaks become spaces.
class error : public std::runtime_error {
 public:
  error(error_kind kind, std::string_view action,
        const std::filesystem::path& path, std::string_view reason,
        int code = 0, int line = 0, int column = 0,
        file_operation operation = file_operation::contents);

  error_kind kind() const { return kind_; }
  // What could not be done, as in what(): "read image", "create directory".
  const std::string& action() const { return action_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  int code() const { return code_; }
  int line() const { return line_; }
  int column() const { return column_; }
  // For a file error, what the operation worked on.
  file_operation operation() const { return operation_; }

 private:
  error_kind kind_;
  std::string action_;
  std::filesystem::path path_;
  std::string reason_;
  int code_;
  int line_;
  int column_;
  file_operation operation_;
};

// Another run holds the output root, or the part of it that this run
// needs: a file error whose code() is EWOULDBLOCK and whose path() is the
// lock file held; root() is the output root, and the reason reads "another
// run is writing <root>".
class busy_error : public error {
 public:
  busy_error(const std::filesystem::path& root, const std::filesystem::path& lock_file);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A file-system failure: the reason is the system's text for errno_code.
error file_error(std::string_view action, const std::filesystem::path& path,
                 int errno_code, file_operation operation = file_operation::contents);
error file_error(std::string_view action, const std::filesystem::path& path,
                 const std::error_code& ec,
                 file_operation operation = file_operation::contents);

// A path as text for messages and progress lines: the bytes the file system
// gave on POSIX, UTF-8 on Windows.
std::string display(const std::filesystem::path& path);

}  // namespace morvane
