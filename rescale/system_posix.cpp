// The system calls of POSIX systems (and Linux's own, where it has them).

#include "rescale/system.h"

#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace morvane::sys {

namespace fs = std::filesystem;

// Turns each call of system.h into one or a few POSIX calls, leaving failures in errno or
// returning them as errno values. Descriptors are plain ints, which the destructor here closes
// through close_descriptor. Two choices are made when building: the CPU mask and the unnamed files
// need Linux, the latter O_TMPFILE too, and the #else branch answers EOPNOTSUPP and a limit of 0
// instead. An unnamed file starts in open_unnamed, is written through its descriptor and gets its
// name last, from link_unnamed. The only state kept between calls is that function's flag.
descriptor::~descriptor() {
  if (fd_ >= 0) close_descriptor(fd_);
}

std::optional<std::uint64_t> address_space_limit() {
  rlimit limit;
  // The soft limit counts, as it is the one the system enforces.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

unsigned usable_cpus() {
#ifdef __linux__
  cpu_set_t cpus;
  // Fails where the machine has more CPUs than cpu_set_t has bits; the machine's own count is then
  // taken below.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return std::max(1, CPU_COUNT(&cpus));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void return_freed_memory() {
#ifdef __GLIBC__
  // glibc keeps what a thread freed in that thread's own arena.
  malloc_trim(0);
#endif
}

std::string path_bytes(const fs::path& path) { return path.native(); }

int open_file(const fs::path& path, int flags, int mode) {
  return ::open(path.c_str(), flags, mode);
}

int close_descriptor(int fd) { return ::close(fd) == 0 ? 0 : errno; }

std::ptrdiff_t read_some(int fd, void* bytes, std::size_t size) {
  return ::read(fd, bytes, size);
}

std::ptrdiff_t write_some(int fd, const void* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}

bool status_of(const fs::path& path, file_status& st) { return ::stat(path.c_str(), &st) == 0; }

bool link_status_of(const fs::path& path, file_status& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

bool status_of(int fd, file_status& st) { return ::fstat(fd, &st) == 0; }

bool is_regular(const file_status& st) { return S_ISREG(st.st_mode); }

std::int64_t modified_ns(const file_status& st) {
  // Widened before multiplying, so that a 32-bit time_t cannot overflow: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int take_owner_and_mode(int fd, const file_status& target) {
  // The owner goes before the mode, since changing the owner can clear the set-user-ID and
  // set-group-ID bits that fchmod then puts back. An owner of -1 leaves the user as it is.
  if (::fchown(fd, target.st_uid, target.st_gid) != 0 && errno == EPERM) {
    ::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
  }
  return ::fchmod(fd, target.st_mode & 07777) == 0 ? 0 : errno;
}

bool still_named(int fd, const fs::path& path) {
  // Device and inode together identify a file. lstat keeps a link to the open file from counting
  // as its name.
  struct ::stat opened, named;
  return ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
         ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

int rename_file(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int open_lock_file(const fs::path& file, bool create) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                  0666);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The first refusal is the one reported: a missing file in a folder closed to writing would
    // otherwise end as ENOENT from the second try.
    if (fd < 0) errno = EACCES;
  }
  return fd;
}

int open_unfollowed(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

bool lock_now(int fd, bool shared) {
  // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting; a signal's EINTR only
  // means another try.
  while (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int write_at_start(int fd, const void* bytes, std::size_t size) {
  for (;;) {
    ssize_t put = ::pwrite(fd, bytes, size, 0);
    if (put == static_cast<ssize_t>(size)) return 0;
    if (put < 0 && errno == EINTR) continue;
    // A short write is not continued: 5 bytes gone of 8 give EIO.
    return put < 0 ? errno : EIO;
  }
}

std::ptrdiff_t read_from_start(int fd, void* bytes, std::size_t limit) {
  ssize_t got;
  do {
    got = ::pread(fd, bytes, limit, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, and those below `fd` are filled by now, so it normally
    // lands on `fd` itself.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

#if defined(O_TMPFILE) && defined(__linux__)


int open_unnamed(const fs::path& dir) {
  // Without O_EXCL, which would forbid naming the file later through link_unnamed.
  return ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

std::size_t descriptors_allowed() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

int link_unnamed(int fd, const fs::path& path) {
  // Linked through the descriptor itself where the process may (it needs
  // CAP_DAC_READ_SEARCH), which spares the walk through /proc; once
  // refused, always through /proc.
  static std::atomic<bool> by_descriptor_refused{false};
  if (!by_descriptor_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // These two can mean that linking by descriptor is refused; others, such as EEXIST for a name
    // already taken, are final. Where ENOENT meant a missing folder, the call through /proc
    // reports it again.
    if (errno != ENOENT && errno != EPERM) return errno;
    by_descriptor_refused.store(true, std::memory_order_relaxed);
  }
  std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW links the open file, not the /proc entry that leads to it.
  return ::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

#else


int open_unnamed(const fs::path&) {
  errno = EOPNOTSUPP;
  return -1;
}

std::size_t descriptors_allowed() { return 0; }

int link_unnamed(int, const fs::path&) { return EOPNOTSUPP; }

#endif

}  // namespace morvane::sys
