/*
 * Reads files through one open descriptor and writes new ones in two steps, staging and commit. A
 * reader examines the file when it opens it and later uses that size to size its buffer and find
 * the end. A staged file holds its full content in an unnamed file, kept by its descriptor, or at
 * a temporary path; commit links or renames it to its target, and dropping it uncommitted discards
 * it. A process-wide atomic count limits the unnamed files held at once.
 */
#include "rescale/store/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "rescale/error.h"
#include "rescale/system.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_chunk = 1 << 30;

// 0 when all of `bytes` went to `fd`, else the errno value.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  // A call may take fewer bytes than asked, so the loop goes on from where it stopped; one
  // interrupted by a signal is made again.
  std::size_t written = 0;
  while (written < size) {
    std::size_t want = std::min(size - written, max_chunk);
    auto put = sys::write_some(fd, bytes + written, want);
    if (put < 0) {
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

file_identity identity_from(const sys::file_status& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), sys::modified_ns(st)};
}

}  // namespace

// Device and inode tell which file it is, size and modification time whether it was changed since.
bool file_identity::operator==(const file_identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_ns == other.modified_ns;
}

std::optional<file_identity> identity_of(const fs::path& path, bool follow_links) {
  sys::file_status st;
  if (!(follow_links ? sys::status_of(path, st) : sys::link_status_of(path, st))) {
    return std::nullopt;
  }
  return identity_from(st);
}

std::vector<unsigned char> read_file(const fs::path& path,
                                     std::string_view what, std::uint64_t max_bytes,
                                     file_identity* read) {
  file_reader file(path, what, max_bytes);
  // Set before the content is read, so the caller has it even when read_rest throws; it describes
  // the file as it was at opening.
  if (read) *read = file.identity();
  std::vector<unsigned char> bytes;
  file.read_rest(bytes);
  return bytes;
}

// As a member, this closes the descriptor even when file_reader's constructor throws after opening
// it, where file_reader's own destructor would not run.
file_reader::closer::~closer() {
  if (fd >= 0) sys::close_descriptor(fd);
}

file_reader::file_reader(const fs::path& path, std::string_view what, std::uint64_t max_bytes)
    : path_(path),
      action_("read " + std::string(what)),
      max_bytes_(max_bytes),
      fd_{sys::open_file(path, sys::read_flags)} {
  if (fd_.fd < 0) throw file_error(action_, path, errno);
  sys::file_status st;
  // Asked of the descriptor, not the path, so that the file examined is the one read even if the
  // path leads to another meanwhile.
  if (!sys::status_of(fd_.fd, st)) throw file_error(action_, path, errno);
  if (!sys::is_regular(st)) {
    throw error(error_kind::file, action_, path, "not a regular file", EINVAL);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw too_large(action_, path, static_cast<std::uint64_t>(st.st_size), max_bytes);
  }
  identity_ = identity_from(st);
}

// Fills `bytes` up to `count` in total, counting what it holds already, which must be what was
// read from this file so far. With a count of 16, a file of 10 bytes gives 10: the size examined
// at opening ends the loop.
void file_reader::read_head(std::vector<unsigned char>& bytes, std::size_t count) {
  std::size_t filled = bytes.size();
  if (filled >= count) return;
  try {
    bytes.resize(count);
  } catch (const std::bad_alloc&) {
    throw file_error(action_, path_, ENOMEM);
  }
  while (filled < count) {
    auto got = sys::read_some(fd_.fd, bytes.data() + filled, std::min(count - filled, max_chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error(action_, path_, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled == identity_.size) break;  // the end, as examined
  }
  bytes.resize(filled);
}

// Goes on from the descriptor's position, so `bytes` must hold what read_head took, or nothing.
// For a file of 100 bytes and an empty vector the buffer is 101: a read giving 100 is short and
// meets the size, which ends the loop. Where read_head took all 100, the read into the spare byte
// returns 0 instead.
void file_reader::read_rest(std::vector<unsigned char>& bytes) {
  // One byte more than fstat says, so that the read meeting the end of the
  // file needs no reallocation; a file that grew meanwhile is read whole.
  // A read that stops short at the size fstat gave has met the end: no
  // second read is made to be told so (one stopping short before it, as
  // some file systems' reads do, is followed by more).
  std::size_t filled = bytes.size();
  try {
    bytes.resize(std::max(filled, static_cast<std::size_t>(identity_.size)) + 1);
  } catch (const std::bad_alloc&) {
    throw file_error(action_, path_, ENOMEM);
  }
  for (;;) {
    if (filled == bytes.size()) {
      try {
        bytes.resize(bytes.size() * 2);
      } catch (const std::bad_alloc&) {
        throw file_error(action_, path_, ENOMEM);
      }
    }
    std::size_t want = std::min(bytes.size() - filled, max_chunk);
    auto got = sys::read_some(fd_.fd, bytes.data() + filled, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error(action_, path_, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    // The size at opening was within the limit, so this catches a file that grew since.
    if (filled > max_bytes_) throw too_large(action_, path_, filled, max_bytes_);
    if (static_cast<std::size_t>(got) < want && filled == identity_.size) break;
  }
  bytes.resize(filled);
}

void append_to_file(const fs::path& path, std::string_view what, std::string_view bytes) {
  std::string action = "write " + std::string(what);
  sys::descriptor fd(sys::open_file(path, sys::append_flags, sys::create_mode));
  if (fd.get() < 0) throw file_error(action, path, errno);
  // One call, with no loop: a short or interrupted write is a failure, and what a short one wrote
  // stays in the file.
  auto put = sys::write_some(fd.get(), bytes.data(), bytes.size());
  if (put < 0) throw file_error(action, path, errno);
  if (static_cast<std::size_t>(put) != bytes.size()) throw file_error(action, path, EIO);
}

namespace {

// The unnamed files staged and not yet linked in or dropped, each holding
// a descriptor: at most a quarter of what the process may hold, so that
// staging far ahead never leaves a read without one.
std::atomic<std::size_t> unnamed_held{0};

std::size_t unnamed_allowed() {
  static const std::size_t allowed = sys::descriptors_allowed() / 4;
  return allowed;
}

// A new file without a name in the directory of `target`, or -1 where the
// system makes none there or too many are held already.
int open_unnamed_beside(const fs::path& target) {
  // The place is taken before the check, so that two threads cannot both get the last one. With
  // 256 allowed, a previous count of 255 passes and 256 gives its place back.
  if (unnamed_held.fetch_add(1) >= unnamed_allowed()) {
    unnamed_held.fetch_sub(1);
    return -1;
  }
  int fd = sys::open_unnamed(target.parent_path());
  if (fd < 0) unnamed_held.fetch_sub(1);
  return fd;
}

// Gives back the place open_unnamed_beside took, so it must be called once for each descriptor
// that came from there.
void close_unnamed(int fd) {
  sys::close_descriptor(fd);
  unnamed_held.fetch_sub(1);
}

// Bytes gathered before a write, where the content comes in pieces.
constexpr std::size_t piece_buffer_bytes = std::size_t{1} << 20;

}  // namespace

// The content is written before this returns, so `data` need not outlive the call.
staged_file::staged_file(fs::path temp, const fs::path& target, std::string_view what,
                         const void* data, std::size_t size, bool target_absent, bool unnamed)
    : target_(target), what_(what), target_absent_(target_absent) {
  stage(
      std::move(temp),
      [&](int fd) { return write_all(fd, static_cast<const unsigned char*>(data), size); },
      unnamed);
}

staged_file::staged_file(fs::path temp, const fs::path& target, std::string_view what,
                         const content_writer& write, bool target_absent, bool unnamed)
    : target_(target), what_(what), target_absent_(target_absent) {
  stage(
      std::move(temp),
      [&](int fd) {
        std::vector<unsigned char> buffer;
        std::size_t held = 0;
        auto flush = [&](const void* bytes, std::size_t size) {
          int failure = write_all(fd, static_cast<const unsigned char*>(bytes), size);
          // Thrown rather than returned, since this runs inside the caller's writer; stage catches
          // it, drops the file and passes it on.
          if (failure != 0) throw file_error("write " + what_, target_, failure);
        };
        write([&](std::string_view piece) {
          // With 1,000,000 bytes held, a piece of 100,000 would pass 1,048,576, so the held bytes
          // go first. A piece as large as the buffer thus finds nothing held below and can be
          // written directly without losing the order.
          if (held > 0 && held + piece.size() > piece_buffer_bytes) {
            flush(buffer.data(), held);
            held = 0;
          }
          if (piece.size() >= piece_buffer_bytes) {
            flush(piece.data(), piece.size());
            return;
          }
          if (buffer.empty()) buffer.resize(piece_buffer_bytes);
          std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(held));
          held += piece.size();
        });
        if (held > 0) flush(buffer.data(), held);
        return 0;
      },
      unnamed);
}

void staged_file::stage(fs::path temp, const std::function<int(int fd)>& fill, bool unnamed) {
  std::string action = "write " + what_;
  const fs::path& target = target_;
  bool target_absent = target_absent_;
  // A file it replaces passes on its owner and mode (through a link, those
  // of the file linked to); until then the new one is private.
  sys::file_status replaced;
  bool replaces =
      !target_absent && sys::status_of(target, replaced) && sys::is_regular(replaced);
  // An unnamed file is tried just for a target said to be absent, as a link, unlike a rename, does
  // not replace an existing name. Where none can be had, the temporary path is used.
  int fd = target_absent && unnamed ? open_unnamed_beside(target) : -1;
  bool named = fd < 0;
  if (named) {
    fd = sys::open_file(temp, sys::create_flags, replaces ? sys::private_mode : sys::create_mode);
  }
  if (fd < 0) throw file_error(action, target, errno);
  int failure = 0;
  try {
    failure = fill(fd);
  } catch (...) {
    // stage runs inside a constructor, so the destructor will not run after a throw: the file must
    // be dropped here.
    if (named) {
      sys::close_descriptor(fd);
      std::error_code ignored;
      fs::remove(temp, ignored);
    } else {
      close_unnamed(fd);
    }
    throw;
  }
  if (failure == 0 && replaces) failure = sys::take_owner_and_mode(fd, replaced);
  // Taken after the last change to content, owner and mode, so that the identity holds the final
  // size and modification time.
  sys::file_status st;
  if (failure == 0 && !sys::status_of(fd, st)) failure = errno;
  if (!named && failure == 0) {
    // The descriptor stays open, being all that keeps a file without a name.
    unnamed_fd_ = fd;
    identity_ = identity_from(st);
    return;
  }
  if (!named) {
    close_unnamed(fd);
    throw file_error(action, target, failure);
  }
  // Some file systems report a failed write at closing, so that counts too, unless an earlier
  // failure is there to report.
  if (int closed = sys::close_descriptor(fd); closed != 0 && failure == 0) failure = closed;
  if (failure != 0) {
    std::error_code ignored;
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
      what_(std::move(other.what_)),
      identity_(other.identity_),
      replaced_(other.replaced_),
      target_absent_(other.target_absent_),
      unnamed_fd_(other.unnamed_fd_) {
  // A moved-from path need not be empty, and the descriptor was merely copied; without these two
  // lines both objects could drop the same file.
  other.temp_path_.clear();
  other.unnamed_fd_ = -1;
}

staged_file& staged_file::operator=(staged_file&& other) noexcept {
  if (this != &other) {
    discard();
    temp_path_ = std::move(other.temp_path_);
    target_ = std::move(other.target_);
    what_ = std::move(other.what_);
    identity_ = other.identity_;
    replaced_ = other.replaced_;
    target_absent_ = other.target_absent_;
    unnamed_fd_ = other.unnamed_fd_;
    other.temp_path_.clear();
    other.unnamed_fd_ = -1;
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

// Does nothing after a commit or a move, which leave neither a descriptor nor a path. A removal
// that fails is ignored, as this runs in the destructor.
void staged_file::discard() noexcept {
  if (unnamed_fd_ >= 0) close_unnamed(unnamed_fd_);  // the file goes with it
  unnamed_fd_ = -1;
  if (temp_path_.empty()) return;
  std::error_code ignored;
  fs::remove(temp_path_, ignored);
  temp_path_.clear();
}

// A rename cannot put a file over a directory, so this finds that before commit. A link to a
// directory passes, as a rename replaces the link itself.
void staged_file::check_target() const {
  if (target_absent_) return;
  std::error_code ec;
  if (fs::symlink_status(target_, ec).type() == fs::file_type::directory) {
    throw file_error("write " + what_, target_, EISDIR);
  }
}

// On a failure the staged file is still held, so the destructor drops it; on success the
// descriptor or path is cleared, so that the destructor leaves the target alone.
void staged_file::commit() {
  if (unnamed_fd_ >= 0) {
    if (int failure = sys::link_unnamed(unnamed_fd_, target_)) {
      throw file_error("write " + std::string(what_), target_, failure);
    }
    close_unnamed(unnamed_fd_);
    unnamed_fd_ = -1;
    return;
  }
  if (int failure = sys::rename_file(temp_path_, target_)) {
    throw file_error("write " + std::string(what_), target_, failure);
  }
  temp_path_.clear();
}

}  // namespace morvane
