#include "rescale/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "rescale/error.h"

#ifdef _WIN32
#include <io.h>
#include <sys/locking.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace morvane {

namespace fs = std::filesystem;

namespace {

// ---- the few calls that differ between systems -----------------------------

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close_descriptor(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  static void close_descriptor(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
  }

 private:
  int fd_;
};

// Whether this process now holds the exclusive lock on `fd`; false if
// another does.
bool lock_now(int fd) {
#ifdef _WIN32
  return ::_locking(fd, _LK_NBLCK, 1) == 0;
#else
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

// One write of `bytes` at the journal's start. Under a page, at offset 0, a
// write to a regular file is done whole or not at all, also when the
// process is killed. 0, or the errno value.
int write_at_start(int fd, const unsigned char* bytes, std::size_t size) {
#ifdef _WIN32
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return errno;
  return ::_write(fd, bytes, static_cast<unsigned>(size)) == static_cast<int>(size) ? 0 : errno;
#else
  for (;;) {
    ssize_t put = ::pwrite(fd, bytes, size, 0);
    if (put == static_cast<ssize_t>(size)) return 0;
    if (put < 0 && errno == EINTR) continue;
    return put < 0 ? errno : EIO;
  }
#endif
}

// What the journal open as `fd` holds, up to `limit` bytes.
std::optional<std::string> read_from_start(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
#ifdef _WIN32
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return std::nullopt;
  int got = ::_read(fd, bytes.data(), static_cast<unsigned>(limit));
#else
  ssize_t got;
  do {
    got = ::pread(fd, bytes.data(), limit, 0);
  } while (got < 0 && errno == EINTR);
#endif
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// An open journal of another run, or -1 with errno set.
int open_existing(const fs::path& journal) {
#ifdef _WIN32
  return ::_wopen(journal.c_str(), _O_RDWR | _O_BINARY);
#else
  return ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
#endif
}

// Whether `path` still names the file open as `fd`: a journal removed, or
// replaced, after it was opened is not the one found.
bool still_named(int fd, const fs::path& path) {
#ifdef _WIN32
  (void)fd;
  std::error_code ec;
  return fs::exists(path, ec);
#else
  struct ::stat open_file, named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
#endif
}

// A new journal at `path`, open for writing and locked by this process,
// which no other process can see before it is locked: where the system
// can, it is made without a name and linked into place once locked;
// elsewhere it is locked under the temporary name `temp` and renamed.
int create_locked(const fs::path& path, const fs::path& temp) {
#if defined(O_TMPFILE) && defined(__linux__)
  {
    descriptor fd(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (fd.get() >= 0) {
      if (!lock_now(fd.get())) throw file_error("lock journal", path, errno);
      std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
      if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, path.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        return fd.release();
      }
      if (errno != ENOENT) throw file_error("create journal", path, errno);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw file_error("create journal", path, errno);
    }
  }
#endif
#ifdef _WIN32
  descriptor fd(::_wopen(temp.c_str(), _O_RDWR | _O_BINARY | _O_CREAT | _O_EXCL,
                         _S_IREAD | _S_IWRITE));
#else
  descriptor fd(::open(temp.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666));
#endif
  if (fd.get() < 0) throw file_error("create journal", path, errno);
  std::error_code ec;
  if (!lock_now(fd.get())) {
    int failure = errno;
    fs::remove(temp, ec);
    throw file_error("lock journal", path, failure);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw file_error("create journal", path, ec);
  }
  return fd.release();
}

// ---- names -----------------------------------------------------------------

constexpr std::size_t token_digits = 16;
const std::string run_head = ".morvane-";
const std::string journal_suffix = ".journal";

std::string fresh_run_prefix() {
  // Drawn for each journal, so that runs of one process, a forked child
  // and leftovers of a killed run never share a name.
  std::random_device device;
  unsigned long long token = (static_cast<unsigned long long>(device()) << 32) ^ device();
  static std::atomic<unsigned long long> counter{0};
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, ".morvane-%016llx-%llu", token, counter.fetch_add(1));
  return prefix;
}

// Whether `name` is ".morvane-<16 lower-case hex digits>-<digits>".
bool is_run_prefix(const std::string& name) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  if (name.size() < run_head.size() + token_digits + 2 || name.rfind(run_head, 0) != 0 ||
      name[run_head.size() + token_digits] != '-') {
    return false;
  }
  auto token = name.begin() + run_head.size();
  return std::all_of(token, token + token_digits, is_hex) &&
         std::all_of(token + token_digits + 1, name.end(), is_digit);
}

bool is_plain_name(const fs::path& name) {
  return !name.empty() && name == name.filename() && name != "." && name != "..";
}

// ---- the journal's bytes -----------------------------------------------------

// The entry's length, little-endian, then the entry: the staging name, the
// base name, and the annotation's identity as decimal numbers, separated by
// NUL characters.
constexpr std::size_t journal_header = 4;
constexpr std::size_t longest_journal = 1 << 16;

std::string entry_text(const journal_entry& entry) {
  char identity[96];
  std::snprintf(identity, sizeof identity, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64,
                entry.annotation.device, entry.annotation.inode, entry.annotation.size,
                entry.annotation.modified_ns);
  return entry.staged_as + '\0' + entry.base.u8string() + '\0' + identity;
}

// The entry a journal's bytes hold; nothing for an empty or damaged one.
std::optional<journal_entry> parse_entry(std::string_view bytes) {
  if (bytes.size() < journal_header) return std::nullopt;
  std::size_t size = 0;
  for (std::size_t i = 0; i < journal_header; ++i) {
    size |= std::size_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  if (size == 0 || size > bytes.size() - journal_header) return std::nullopt;
  std::string text(bytes.substr(journal_header, size));
  std::size_t first = text.find('\0');
  std::size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
  if (second == std::string::npos) return std::nullopt;
  journal_entry entry;
  entry.staged_as = text.substr(0, first);
  entry.base = fs::u8path(text.substr(first + 1, second - first - 1));
  file_identity& id = entry.annotation;
  if (std::sscanf(text.c_str() + second + 1, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64,
                  &id.device, &id.inode, &id.size, &id.modified_ns) != 4) {
    return std::nullopt;
  }
  return entry;
}

// ---- recovery ----------------------------------------------------------------

void remove_temp_files_of(const fs::path& dir, const fs::path& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (is_temp_file_of(entries->path().filename(), prefix)) found.push_back(entries->path());
  }
  for (const fs::path& file : found) fs::remove(file, ec);
}

// The second rename of the commit `entry` records, where the first one's
// annotation is still in place as the dead run left it.
void finish_commit(const dataset_dirs& dirs, const journal_entry& entry) {
  sample_paths paths = paths_of(dirs, entry.base, entry.staged_as);
  std::optional<file_identity> in_place = identity_of(paths.xml_out_file);
  if (!in_place || *in_place != entry.annotation) return;
  std::error_code ec;
  fs::rename(paths.jpg_temp_file, paths.jpg_out_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw file_error("finish the interrupted write of", paths.jpg_out_file, ec);
  }
}

void finish_dead_run(const dataset_dirs& dirs, const fs::path& journal) {
  descriptor fd(open_existing(journal));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    throw file_error("read journal", journal, errno);
  }
  if (!lock_now(fd.get()) || !still_named(fd.get(), journal)) return;
  std::optional<std::string> bytes = read_from_start(fd.get(), longest_journal);
  if (!bytes) throw file_error("read journal", journal, errno);
  // What the dead run's other files start with.
  fs::path owner = journal.filename().replace_extension();
  owner += "-";
  if (std::optional<journal_entry> entry = parse_entry(*bytes)) {
    fs::path staged_as = fs::u8path(entry->staged_as);
    const fs::path::string_type& staged = staged_as.native();
    if (is_plain_name(entry->base) && is_plain_name(staged_as) &&
        staged.size() > owner.native().size() && staged.rfind(owner.native(), 0) == 0) {
      finish_commit(dirs, *entry);
    }
  }
  remove_temp_files_of(dirs.out_dir, owner);
  remove_temp_files_of(dirs.jpg_out_dir, owner);
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw file_error("remove journal", journal, ec);
  }
}

}  // namespace

commit_journal::commit_journal(const fs::path& out_dir)
    : prefix_(fresh_run_prefix()), path_(out_dir / (prefix_ + journal_suffix)) {
  fd_ = create_locked(path_, out_dir / (prefix_ + "-journal.tmp"));
}

// Removed while still locked, so that no other process takes it for a dead
// run's (on Windows, where an open file cannot be removed, after closing).
commit_journal::~commit_journal() {
  std::error_code ignored;
#ifndef _WIN32
  fs::remove(path_, ignored);
#endif
  descriptor::close_descriptor(fd_);
#ifdef _WIN32
  fs::remove(path_, ignored);
#endif
}

std::string commit_journal::next_staging_name() {
  return prefix_ + "-" + std::to_string(staged_.fetch_add(1));
}

void commit_journal::record(const journal_entry& entry) {
  std::string text = entry_text(entry);
  std::vector<unsigned char> bytes(journal_header + text.size());
  for (std::size_t i = 0; i < journal_header; ++i) {
    bytes[i] = static_cast<unsigned char>(text.size() >> (8 * i));
  }
  std::copy(text.begin(), text.end(), bytes.begin() + journal_header);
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

void finish_dead_runs(const dataset_dirs& dirs) {
  std::vector<fs::path> journals;
  std::error_code ec;
  fs::directory_iterator entries(dirs.out_dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    fs::path name = entries->path().filename();
    std::error_code type_ec;
    if (name.extension() == journal_suffix &&
        is_run_prefix(fs::path(name).replace_extension().u8string()) &&
        entries->symlink_status(type_ec).type() == fs::file_type::regular) {
      journals.push_back(entries->path());
    }
  }
  if (ec) throw file_error("list", dirs.out_dir, ec);
  for (const fs::path& journal : journals) finish_dead_run(dirs, journal);
}

}  // namespace morvane
