#include "rescale/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "rescale/error.h"

#ifdef _WIN32
#include <io.h>
#include <sys/locking.h>
#define MORVANE_OPEN ::_wopen
#define MORVANE_READ ::_read
#define MORVANE_WRITE ::_write
#define MORVANE_CLOSE ::_close
#define MORVANE_FSTAT ::_fstat64
using morvane_stat = struct ::_stat64;
constexpr int open_read_flags = _O_RDONLY | _O_BINARY;
constexpr int open_create_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL;
constexpr int open_append_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_APPEND;
constexpr int create_mode = _S_IREAD | _S_IWRITE;
inline bool is_regular(const morvane_stat& st) {
  return (st.st_mode & _S_IFMT) == _S_IFREG;
}
#else
#include <sys/file.h>
#include <unistd.h>
#define MORVANE_OPEN ::open
#define MORVANE_READ ::read
#define MORVANE_WRITE ::write
#define MORVANE_CLOSE ::close
#define MORVANE_FSTAT ::fstat
using morvane_stat = struct ::stat;
// O_NONBLOCK: opening a FIFO must not wait for a writer; the regular-file
// test after opening rejects it.
constexpr int open_read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int open_create_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL;
constexpr int open_append_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND;
constexpr int create_mode = 0666;
inline bool is_regular(const morvane_stat& st) { return S_ISREG(st.st_mode); }
#endif

namespace morvane {

namespace fs = std::filesystem;

namespace {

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

constexpr std::size_t max_chunk = 1 << 30;

// 0 when all of `bytes` went to `fd`, else the errno value.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    std::size_t want = std::min(size - written, max_chunk);
    auto put = MORVANE_WRITE(fd, bytes + written, static_cast<unsigned>(want));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace

std::vector<unsigned char> read_file(const fs::path& path,
                                     std::string_view what) {
  std::string action = "read " + std::string(what);
  file_descriptor fd(MORVANE_OPEN(path.c_str(), open_read_flags));
  if (fd.get() < 0) throw file_error(action, path, errno);
  morvane_stat st;
  if (MORVANE_FSTAT(fd.get(), &st) != 0) throw file_error(action, path, errno);
  if (!is_regular(st)) {
    throw error(error_kind::file, action, path, "not a regular file", EINVAL);
  }
  // One byte more than fstat says, so that the read meeting the end of the
  // file needs no reallocation; a file that grew meanwhile is read whole.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    std::size_t want = std::min(bytes.size() - filled, max_chunk);
    auto got = MORVANE_READ(fd.get(), bytes.data() + filled, static_cast<unsigned>(want));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error(action, path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

void append_to_file(const fs::path& path, std::string_view what, std::string_view bytes) {
  std::string action = "write " + std::string(what);
  file_descriptor fd(MORVANE_OPEN(path.c_str(), open_append_flags, create_mode));
  if (fd.get() < 0) throw file_error(action, path, errno);
  auto put = MORVANE_WRITE(fd.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  if (put < 0) throw file_error(action, path, errno);
  if (static_cast<std::size_t>(put) != bytes.size()) throw file_error(action, path, EIO);
}

std::string staging_prefix() {
  // A per-process random token keeps concurrent runs, and leftovers of a
  // killed one, from colliding; the counter separates this process's files.
  static const unsigned long long token = [] {
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device();
  }();
  static std::atomic<unsigned long long> counter{0};
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, ".morvane-%016llx-%llu", token, counter.fetch_add(1));
  return prefix;
}

staged_file::staged_file(fs::path temp, const fs::path& target, std::string_view what,
                         const void* data, std::size_t size)
    : target_(target), what_(what) {
  std::string action = "write " + std::string(what);
  int fd = MORVANE_OPEN(temp.c_str(), open_create_flags, create_mode);
  if (fd < 0) throw file_error(action, target, errno);
  int failure = write_all(fd, static_cast<const unsigned char*>(data), size);
  if (MORVANE_CLOSE(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw file_error(action, target, failure);
  }
  temp_path_ = std::move(temp);
}

staged_file::staged_file(staged_file&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      target_(std::move(other.target_)),
      what_(other.what_) {
  other.temp_path_.clear();
}

staged_file& staged_file::operator=(staged_file&& other) noexcept {
  if (this != &other) {
    discard();
    temp_path_ = std::move(other.temp_path_);
    target_ = std::move(other.target_);
    what_ = other.what_;
    other.temp_path_.clear();
  }
  return *this;
}

staged_file::~staged_file() { discard(); }

void staged_file::discard() noexcept {
  if (temp_path_.empty()) return;
  std::error_code ignored;
  fs::remove(temp_path_, ignored);
  temp_path_.clear();
}

void staged_file::commit() {
  std::error_code ec;
  fs::rename(temp_path_, target_, ec);
  if (ec) throw file_error("write " + std::string(what_), target_, ec);
  temp_path_.clear();
}

constexpr std::size_t journal_header = 4;  // the entry's length, little-endian

// One write of `bytes` at the journal's start. Under a page, at offset 0, a
// write to a regular file is done whole or not at all, also when the
// process is killed.
int write_at_start(int fd, const unsigned char* bytes, std::size_t size) {
#ifdef _WIN32
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return errno;
  return MORVANE_WRITE(fd, bytes, static_cast<unsigned>(size)) == static_cast<int>(size)
             ? 0 : errno;
#else
  for (;;) {
    ssize_t put = ::pwrite(fd, bytes, size, 0);
    if (put == static_cast<ssize_t>(size)) return 0;
    if (put < 0 && errno == EINTR) continue;
    return put < 0 ? errno : EIO;
  }
#endif
}

// Whether this process now holds the lock on `fd`; false if another does.
bool lock_for_this_process(int fd) {
#ifdef _WIN32
  return ::_locking(fd, _LK_NBLCK, 1) == 0;
#else
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

bool is_staging_prefix(const fs::path& name) {
  const std::string text = name.u8string();
  const std::string head = ".morvane-";
  constexpr std::size_t token = 16;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  if (text.size() < head.size() + token + 2 || text.compare(0, head.size(), head) != 0 ||
      text[head.size() + token] != '-') {
    return false;
  }
  auto token_begin = text.begin() + head.size();
  return std::all_of(token_begin, token_begin + token, is_hex) &&
         std::all_of(token_begin + token + 1, text.end(), is_digit);
}

commit_journal::commit_journal(const fs::path& dir)
    : prefix_(staging_prefix()), path_(dir / (prefix_ + ".journal")) {
  fd_ = MORVANE_OPEN(path_.c_str(), open_create_flags, create_mode);
  if (fd_ < 0) throw file_error("create journal", path_, errno);
  if (!lock_for_this_process(fd_)) {
    int failure = errno;
    MORVANE_CLOSE(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
    throw file_error("lock journal", path_, failure);
  }
}

// Removed while still locked, so that no other process takes it for a dead
// run's (on Windows, where an open file cannot be removed, after closing).
commit_journal::~commit_journal() {
  std::error_code ignored;
#ifndef _WIN32
  fs::remove(path_, ignored);
#endif
  MORVANE_CLOSE(fd_);
#ifdef _WIN32
  fs::remove(path_, ignored);
#endif
}

std::string commit_journal::next_staging_name() {
  return prefix_ + "-" + std::to_string(staged_.fetch_add(1));
}

void commit_journal::record(std::string_view entry) {
  std::vector<unsigned char> bytes(journal_header + entry.size());
  for (std::size_t i = 0; i < journal_header; ++i) {
    bytes[i] = static_cast<unsigned char>(entry.size() >> (8 * i));
  }
  std::copy(entry.begin(), entry.end(), bytes.begin() + journal_header);
  if (int failure = write_at_start(fd_, bytes.data(), bytes.size())) {
    throw file_error("write journal", path_, failure);
  }
}

void commit_journal::clear() {
  const unsigned char nothing[journal_header] = {};
  if (int failure = write_at_start(fd_, nothing, journal_header)) {
    throw file_error("write journal", path_, failure);
  }
}

std::optional<std::string> dead_journal_entry(const fs::path& journal) {
  file_descriptor fd(MORVANE_OPEN(journal.c_str(), open_read_flags));
  if (fd.get() < 0) throw file_error("read journal", journal, errno);
  if (!lock_for_this_process(fd.get())) return std::nullopt;
  std::vector<unsigned char> bytes = read_file(journal, "journal");
  std::size_t size = 0;
  for (std::size_t i = 0; i < journal_header && i < bytes.size(); ++i) {
    size |= std::size_t{bytes[i]} << (8 * i);
  }
  if (bytes.size() < journal_header || size > bytes.size() - journal_header) return "";
  return std::string(bytes.begin() + journal_header, bytes.begin() + journal_header + size);
}

}  // namespace morvane
