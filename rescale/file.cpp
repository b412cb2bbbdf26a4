/*
 * Reads whole files, appends text, and replaces files by way of a temporary one renamed over the
 * target. The macros and inline functions at the top hide the differences between POSIX and
 * Windows, so the code below them is written once. A staged_file writes its content in the
 * constructor, and commit renames it into place; if that does not happen, the destructor removes
 * it. An empty temp_path_ marks an object that has no temporary file to remove. Failed reads and
 * writes are thrown as file errors that carry an errno value.
 */
#include "rescale/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "rescale/error.h"

#ifdef _WIN32
#include <io.h>
#define MORVANE_OPEN ::_wopen
#define MORVANE_READ ::_read
#define MORVANE_WRITE ::_write
#define MORVANE_CLOSE ::_close
#define MORVANE_FSTAT ::_fstat64
#define MORVANE_LSTAT ::_wstat64
using morvane_stat = struct ::_stat64;
// _O_BINARY turns off line-end translation, which would change the bytes and their count.
constexpr int open_read_flags = _O_RDONLY | _O_BINARY;
constexpr int open_create_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL;
constexpr int open_append_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_APPEND;
constexpr int create_mode = _S_IREAD | _S_IWRITE;
constexpr int private_mode = create_mode;
#define MORVANE_STAT ::_wstat64
// A replaced file's permissions are its directory's to give.
inline int take_owner_and_mode(int, const morvane_stat&) { return 0; }
inline bool is_regular(const morvane_stat& st) {
  return (st.st_mode & _S_IFMT) == _S_IFREG;
}
// Whole seconds scaled to nanoseconds, the unit used on POSIX too.
inline std::int64_t modified_ns(const morvane_stat& st) {
  return static_cast<std::int64_t>(st.st_mtime) * 1000000000;
}
#else
#include <unistd.h>
#define MORVANE_OPEN ::open
#define MORVANE_READ ::read
#define MORVANE_WRITE ::write
#define MORVANE_CLOSE ::close
#define MORVANE_FSTAT ::fstat
#define MORVANE_LSTAT ::lstat
using morvane_stat = struct ::stat;
// O_NONBLOCK: opening a FIFO must not wait for a writer; the regular-file
// test after opening rejects it.
constexpr int open_read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
// O_EXCL makes the open fail where the temporary path already exists, so a staged file never
// overwrites a file it did not create.
constexpr int open_create_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL;
// O_APPEND puts each write at the end the file has at that moment, even if another process has
// added to it.
constexpr int open_append_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND;
// The process's umask takes bits away from this.
constexpr int create_mode = 0666;
constexpr int private_mode = 0600;
#define MORVANE_STAT ::stat
// Gives `fd` the owner, group and mode of `target`, as far as this process
// may: a process without the privilege to give a file away keeps its own
// user, and the group where it is not a member. 0, or the errno value.
inline int take_owner_and_mode(int fd, const morvane_stat& target) {
  if (::fchown(fd, target.st_uid, target.st_gid) != 0 && errno == EPERM) {
    ::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
  }
  // The mode is set after the owner, since a change of owner can clear the set-user-ID and
  // set-group-ID bits. The mask drops the file type, which st_mode also holds.
  return ::fchmod(fd, target.st_mode & 07777) == 0 ? 0 : errno;
}
inline bool is_regular(const morvane_stat& st) { return S_ISREG(st.st_mode); }
inline std::int64_t modified_ns(const morvane_stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
#endif

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor on each way out of a function, exceptions included. It cannot be copied,
// as two owners would close the same number twice; a negative value is a failed open and is not
// closed.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) MORVANE_CLOSE(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// 1 GiB for one call, so that the count fits the unsigned it is cast to and the result fits an
// int.
constexpr std::size_t max_chunk = 1 << 30;

// 0 when all of `bytes` went to `fd`, else the errno value.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    std::size_t want = std::min(size - written, max_chunk);
    // A write may take fewer bytes than asked; the loop goes on from where it stopped.
    auto put = MORVANE_WRITE(fd, bytes + written, static_cast<unsigned>(want));
    if (put < 0) {
      // Interrupted by a signal before any byte was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(put);
  }
  return 0;
}

error too_large(const std::string& action, const fs::path& path, std::uint64_t size,
                std::uint64_t max_bytes) {
  return error(error_kind::file, action, path,
               "the file has " + std::to_string(size) + " bytes, more than the limit of " +
                   std::to_string(max_bytes) + " bytes",
               EFBIG);
}

file_identity identity_from(const morvane_stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), modified_ns(st)};
}

}  // namespace

// Device and inode say which file it is; size and time show a change made to it since.
bool file_identity::operator==(const file_identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns;
}

std::optional<file_identity> identity_of(const fs::path& path, bool follow_links) {
  morvane_stat st;
  // Any failure gives nothing, not only a missing file.
  if ((follow_links ? MORVANE_STAT(path.c_str(), &st) : MORVANE_LSTAT(path.c_str(), &st)) != 0) {
    return std::nullopt;
  }
  return identity_from(st);
}

std::vector<unsigned char> read_file(const fs::path& path,
                                     std::string_view what, std::uint64_t max_bytes) {
  std::string action = "read " + std::string(what);
  file_descriptor fd(MORVANE_OPEN(path.c_str(), open_read_flags));
  if (fd.get() < 0) throw file_error(action, path, errno);
  morvane_stat st;
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read, even if the path is replaced meanwhile.
  if (MORVANE_FSTAT(fd.get(), &st) != 0) throw file_error(action, path, errno);
  if (!is_regular(st)) {
    throw error(error_kind::file, action, path, "not a regular file", EINVAL);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw too_large(action, path, static_cast<std::uint64_t>(st.st_size), max_bytes);
  }
  // One byte more than fstat says, so that the read meeting the end of the
  // file needs no reallocation; a file that grew meanwhile is read whole.
  std::vector<unsigned char> bytes;
  std::size_t filled = 0;
  try {
    // For a file of 1000 bytes the buffer has 1001: the first read can fill 1000, and the next
    // asks for 1 byte and gets 0, the end.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  } catch (const std::bad_alloc&) {
    throw file_error(action, path, ENOMEM);
  }
  for (;;) {
    if (filled == bytes.size()) {
      try {
        // The buffer has at least one byte even for an empty file, so doubling always makes room.
        bytes.resize(bytes.size() * 2);
      } catch (const std::bad_alloc&) {
        throw file_error(action, path, ENOMEM);
      }
    }
    std::size_t want = std::min(bytes.size() - filled, max_chunk);
    auto got = MORVANE_READ(fd.get(), bytes.data() + filled, static_cast<unsigned>(want));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error(action, path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    // Checked again while reading, since the file may have grown after fstat gave its size.
    if (filled > max_bytes) throw too_large(action, path, filled, max_bytes);
  }
  bytes.resize(filled);
  return bytes;
}

void append_to_file(const fs::path& path, std::string_view what, std::string_view bytes) {
  std::string action = "write " + std::string(what);
  file_descriptor fd(MORVANE_OPEN(path.c_str(), open_append_flags, create_mode));
  if (fd.get() < 0) throw file_error(action, path, errno);
  // The text goes out in a single call. A short write is reported as EIO and not continued, as the
  // rest could land after another writer's text.
  auto put = MORVANE_WRITE(fd.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  if (put < 0) throw file_error(action, path, errno);
  if (static_cast<std::size_t>(put) != bytes.size()) throw file_error(action, path, EIO);
}

staged_file::staged_file(fs::path temp, const fs::path& target, std::string_view what,
                         const void* data, std::size_t size)
    : target_(target), what_(what) {
  std::string action = "write " + std::string(what);
  // A file it replaces passes on its owner and mode (through a link, those
  // of the file linked to); until then the new one is private.
  morvane_stat replaced;
  bool replaces = MORVANE_STAT(target.c_str(), &replaced) == 0 && is_regular(replaced);
  // Only a regular file passes on its mode. Where the target is missing or is something else, the
  // new file gets the ordinary creation mode.
  int fd = MORVANE_OPEN(temp.c_str(), open_create_flags, replaces ? private_mode : create_mode);
  if (fd < 0) throw file_error(action, target, errno);
  int failure = write_all(fd, static_cast<const unsigned char*>(data), size);
  if (failure == 0 && replaces) failure = take_owner_and_mode(fd, replaced);
  morvane_stat st;
  // Taken after the last write, so that size and time are those of the finished file.
  if (failure == 0 && MORVANE_FSTAT(fd, &st) != 0) failure = errno;
  // Closing can report a write error that was held back. The descriptor is closed after a failure
  // too, but the first errno value is the one kept.
  if (MORVANE_CLOSE(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    std::error_code ignored;
    // The destructor does not run for an object whose constructor throws, so the temporary file is
    // removed here. The error names the target, the path the caller asked for.
    fs::remove(temp, ignored);
    throw file_error(action, target, failure);
  }
  identity_ = identity_from(st);
  if (replaces) replaced_ = identity_from(replaced);
  temp_path_ = std::move(temp);
}

staged_file::staged_file(staged_file&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      target_(std::move(other.target_)),
      what_(other.what_),
      identity_(other.identity_),
      replaced_(other.replaced_) {
  // A moved-from path may still hold text; clearing it leaves a single owner, so that the other
  // object's destructor does not remove the file.
  other.temp_path_.clear();
}

staged_file& staged_file::operator=(staged_file&& other) noexcept {
  if (this != &other) {
    // The temporary file this object still holds is removed before it takes over the other's.
    discard();
    temp_path_ = std::move(other.temp_path_);
    target_ = std::move(other.target_);
    what_ = other.what_;
    identity_ = other.identity_;
    replaced_ = other.replaced_;
    other.temp_path_.clear();
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

// Does nothing after a commit or a move. A failed removal is ignored, since this runs in the
// destructor and must not throw.
void staged_file::discard() noexcept {
  if (temp_path_.empty()) return;
  std::error_code ignored;
  fs::remove(temp_path_, ignored);
  temp_path_.clear();
}

// Finds a directory at the target before commit is tried. A link is not followed, so a link to a
// directory passes, as does a missing target.
void staged_file::check_target() const {
  std::error_code ec;
  if (fs::symlink_status(target_, ec).type() == fs::file_type::directory) {
    throw file_error("write " + std::string(what_), target_, EISDIR);
  }
}

void staged_file::commit() {
  std::error_code ec;
  // On POSIX the rename replaces the target in one step, so readers see the old file or the new
  // one. Both paths must be on the same file system. On failure temp_path_ is kept, and the
  // destructor removes the file.
  fs::rename(temp_path_, target_, ec);
  if (ec) throw file_error("write " + std::string(what_), target_, ec);
  temp_path_.clear();
}

}  // namespace morvane
