#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// What tells one file from another, and one state of a file from a later
// one: where it lives, its size and when its content last changed.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const file_identity& other) const;
  bool operator!=(const file_identity& other) const { return !(*this == other); }
};

// The identity of what `path` names itself, or with `follow_links` of the
// file it leads to; nothing if there is nothing there or it cannot be
// examined.
std::optional<file_identity> identity_of(const std::filesystem::path& path,
                                         bool follow_links = false);

// The whole content of the regular file at `path`. Anything else (missing,
// a directory, a FIFO, a device) fails with a file error
// "cannot read <what> <path>: <reason>"; a FIFO never blocks the call. A
// file of more than `max_bytes` fails too, with EFBIG, before anything of
// its size is allocated. Where `read` is given, it is set to the identity of
// the file read, examined through the descriptor it was read from.
std::vector<unsigned char> read_file(const std::filesystem::path& path,
                                     std::string_view what, std::uint64_t max_bytes,
                                     file_identity* read = nullptr);

// A regular file opened to be read in full, as read_file reads it, in
// steps: opened and examined when constructed (failing as read_file fails
// for what is no regular file or too large), read from the start by
// read_head and read_rest.
class file_reader {
 public:
  file_reader(const std::filesystem::path& path, std::string_view what,
              std::uint64_t max_bytes);
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;

  // The file's size as examined when it was opened.
  std::uint64_t size() const { return identity_.size; }

  // The identity of the file, examined through the descriptor it is read from.
  const file_identity& identity() const { return identity_; }

  // Reads on into `bytes`, which holds what was read so far, until it
  // holds `count` bytes or the file ends.
  void read_head(std::vector<unsigned char>& bytes, std::size_t count);

  // Reads the rest of the file into `bytes`, which holds what was read so
  // far, as read_file does.
  void read_rest(std::vector<unsigned char>& bytes);

 private:
  std::filesystem::path path_;
  std::string action_;
  std::uint64_t max_bytes_;
  file_identity identity_;
  struct closer {
    int fd;
    ~closer();
  } fd_;
};

// Adds `bytes` at the end of the file at `path`, creating it where it is
// missing, in one write (so that writers adding at the same moment do not
// mix their bytes on a local file system); a symbolic link there is refused,
// never written through. Failures are file errors
// "cannot write <what> <path>: <reason>".
void append_to_file(const std::filesystem::path& path, std::string_view what,
                    std::string_view bytes);


// Takes a file's content piece by piece, in order.
using content_sink = std::function<void(std::string_view)>;

// Hands a file's whole content to the sink it is given, piece by piece.
using content_writer = std::function<void(const content_sink&)>;

// A file's future content, written in full to the temporary file `temp`
// (which must be on the target's file system) when constructed. commit()
// renames it over `target`; until then the target is untouched, and a
// staged file that is never committed is removed when destroyed. Failures
// are file errors naming `what` (kept as a copy) and the target.
class staged_file {
 public:
  // Where the caller knows that nothing is at `target` (`target_absent`),
  // the target is not looked up: on a busy directory a lookup of a name
  // that is not there waits for every file being created in it. With
  // `unnamed` as well, the content goes to a file without a name in the
  // target's directory where the system makes one (else to `temp`), held
  // open until commit() links it in as `target`: a link that finds a file
  // there fails, and a process that dies first leaves nothing behind.
  staged_file(std::filesystem::path temp, const std::filesystem::path& target,
              std::string_view what, const void* data, std::size_t size,
              bool target_absent = false, bool unnamed = false);
  // The content as `write` makes it, written as it comes (a piece at a
  // time, never held whole); an exception from `write` leaves no temporary
  // file and passes on.
  staged_file(std::filesystem::path temp, const std::filesystem::path& target,
              std::string_view what, const content_writer& write, bool target_absent = false,
              bool unnamed = false);
  staged_file(staged_file&& other) noexcept;
  staged_file& operator=(staged_file&& other) noexcept;
  staged_file(const staged_file&) = delete;
  ~staged_file();

  // The temporary file as written; a rename keeps it, so it is also the
  // target's once committed.
  const file_identity& identity() const { return identity_; }

  // The regular file the target led to when this was staged, which the
  // commit replaces (or, through a link, leaves where it is).
  const std::optional<file_identity>& replaced() const { return replaced_; }

  // The name commit() gives it.
  const std::filesystem::path& target() const { return target_; }

  // Fails as commit() would, with the target untouched, where the target
  // is a directory, which no file can be renamed over (not looked up where
  // it was known absent).
  void check_target() const;

  void commit();

 private:
  // Writes the content, through `fill` (0, or the errno value of a failed
  // write), to a new temporary file as the constructors say.
  void stage(std::filesystem::path temp, const std::function<int(int fd)>& fill, bool unnamed);
  void discard() noexcept;

  std::filesystem::path temp_path_;
  std::filesystem::path target_;
  std::string what_;
  file_identity identity_;
  std::optional<file_identity> replaced_;
  bool target_absent_;
  int unnamed_fd_ = -1;  // the unnamed file, until linked in or dropped
};

}  // namespace morvane
