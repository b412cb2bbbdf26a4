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
#define MORVANE_OPEN ::_wopen
#define MORVANE_READ ::_read
#define MORVANE_WRITE ::_write
#define MORVANE_CLOSE ::_close
#define MORVANE_FSTAT ::_fstat64
using morvane_stat = struct ::_stat64;
constexpr int open_read_flags = _O_RDONLY | _O_BINARY;
constexpr int open_create_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL;
constexpr int create_mode = _S_IREAD | _S_IWRITE;
inline bool is_regular(const morvane_stat& st) {
  return (st.st_mode & _S_IFMT) == _S_IFREG;
}
#else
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

#ifdef _WIN32
// Symbolic links need a privilege there: a file of one short write instead.
void write_marker(const fs::path& marker, const fs::path& name) {
  std::string text = name.u8string();
  int fd = MORVANE_OPEN(marker.c_str(), open_create_flags, create_mode);
  if (fd < 0) throw file_error("write marker", marker, errno);
  int failure = write_all(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (MORVANE_CLOSE(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) throw file_error("write marker", marker, failure);
}

fs::path read_marker(const fs::path& marker) {
  std::vector<unsigned char> bytes = read_file(marker, "marker");
  return fs::u8path(bytes.begin(), bytes.end());
}
#else
void write_marker(const fs::path& marker, const fs::path& name) {
  if (::symlink(name.c_str(), marker.c_str()) != 0) {
    throw file_error("write marker", marker, errno);
  }
}

fs::path read_marker(const fs::path& marker) {
  std::error_code ec;
  fs::path name = fs::read_symlink(marker, ec);
  if (ec) throw file_error("read marker", marker, ec);
  return name;
}
#endif

void remove_marker(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) throw file_error("remove marker", marker, ec);
}

}  // namespace morvane
