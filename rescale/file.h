#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The whole content of the regular file at `path`. Anything else (missing,
// a directory, a FIFO, a device) fails with a file error
// "cannot read <what> <path>: <reason>"; a FIFO never blocks the call.
std::vector<unsigned char> read_file(const std::filesystem::path& path,
                                     std::string_view what);

// Adds `bytes` at the end of the file at `path`, creating it where it is
// missing, in one write (so that writers adding at the same moment do not
// mix their bytes on a local file system). Failures are file errors
// "cannot write <what> <path>: <reason>".
void append_to_file(const std::filesystem::path& path, std::string_view what,
                    std::string_view bytes);

// A name prefix unique to this process and call, for one run's files:
// ".morvane-<random token>-<counter>".
std::string staging_prefix();

// Whether `name` is such a prefix (of any process).
bool is_staging_prefix(const std::filesystem::path& name);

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

 private:
  void discard() noexcept;

  std::filesystem::path temp_path_;
  std::filesystem::path target_;
  std::string_view what_;
};

// A file of its own in which a run records the one commit it has under way,
// so that if the process dies in the middle of it a later run can finish
// it. The file is locked while its owner lives; a record replaces the last
// in one small write, which a killed process either made or did not.
// Failures are file errors naming the journal.
class commit_journal {
 public:
  // Creates "<dir>/<prefix>.journal", empty, and locks it; `prefix` is a
  // fresh staging_prefix(), which the run's other files start with too.
  explicit commit_journal(const std::filesystem::path& dir);
  ~commit_journal();  // unlocks and removes it
  commit_journal(const commit_journal&) = delete;
  commit_journal& operator=(const commit_journal&) = delete;

  void record(std::string_view entry);
  void clear();

  // "<prefix>-<n>", a new name for each call, for a sample's files.
  std::string next_staging_name();

 private:
  std::string prefix_;
  std::filesystem::path path_;
  int fd_;
  std::atomic<unsigned long long> staged_ = 0;
};

// The entry a journal holds (empty if none), when no living process holds
// the journal; nothing when one does. Failures are file errors.
std::optional<std::string> dead_journal_entry(const std::filesystem::path& journal);

}  // namespace morvane
