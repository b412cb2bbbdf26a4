#pragma once

// The few calls that differ between systems, each as small as the system
// allows: system_posix.cpp and system_windows.cpp hold them, the build
// takes the one of its system. Paths and descriptors in, -1 or an errno value out: the callers
// turn failures into errors that name what they were doing.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::sys {

#ifdef _WIN32
// What the callers read of a file's status, as its handle tells it: the
// volume's serial number and the file's index on it identify the file.
struct file_status {
  std::uint64_t st_dev = 0;
  std::uint64_t st_ino = 0;
  std::uint64_t st_size = 0;
  std::int64_t modified_ns = 0;
  bool regular = false;
};
// Reading a whole file.
constexpr int read_flags = _O_RDONLY | _O_BINARY;
// A new file for writing, which must not exist yet.
constexpr int create_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL;
// A new file for reading and writing, which must not exist yet.
constexpr int create_update_flags = _O_RDWR | _O_BINARY | _O_CREAT | _O_EXCL;
// Writing at the end of a file, made where it is missing.
constexpr int append_flags = _O_WRONLY | _O_BINARY | _O_CREAT | _O_APPEND;
constexpr int create_mode = _S_IREAD | _S_IWRITE;
constexpr int private_mode = create_mode;
// Whether a file may be removed while it is open.
constexpr bool open_files_can_be_removed = false;
#else
using file_status = struct ::stat;
// O_NONBLOCK: opening a FIFO must not wait for a writer; the regular-file
// test after opening rejects it.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int create_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL;
constexpr int create_update_flags = O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL;
// O_NOFOLLOW: a file added to is never written through a link.
constexpr int append_flags = O_WRONLY | O_CLOEXEC | O_CREAT | O_APPEND | O_NOFOLLOW;
constexpr int create_mode = 0666;
constexpr int private_mode = 0600;
constexpr bool open_files_can_be_removed = true;
#endif

// An open descriptor, closed when destroyed unless released; -1 holds none.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor();
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  // The descriptor, which the caller now closes.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens `path` with `flags` (one of those above), making it with `mode`
// where they create; the descriptor, or -1 with errno set.
int open_file(const std::filesystem::path& path, int flags, int mode = 0);

// Closes `fd`; 0, or the errno value.
int close_descriptor(int fd);

// Up to `size` bytes from `fd`'s position: how many (0 at the end), or -1
// with errno set. `size` must be at most 1 GiB.
std::ptrdiff_t read_some(int fd, void* bytes, std::size_t size);

// Up to `size` bytes to `fd`'s position: how many went, or -1 with errno
// set. `size` must be below 4 GiB.
std::ptrdiff_t write_some(int fd, const void* bytes, std::size_t size);

// Fills `st` from the file `path` leads to; false with errno set.
bool status_of(const std::filesystem::path& path, file_status& st);

// Fills `st` from what `path` names itself, a link included; false with errno set.
bool link_status_of(const std::filesystem::path& path, file_status& st);

// Fills `st` from the file open as `fd`; false with errno set.
bool status_of(int fd, file_status& st);

// Whether `st` is that of a regular file.
bool is_regular(const file_status& st);

// When `st`'s content last changed, in nanoseconds since the epoch (in
// whole seconds where the system keeps no finer time).
std::int64_t modified_ns(const file_status& st);

// Gives `fd` the owner, group and mode of `target`, as far as this process
// may: a process without the privilege to give a file away keeps its own
// user, and the group where it is not a member (where files have no owner,
// nothing). 0, or the errno value.
int take_owner_and_mode(int fd, const file_status& target);

// Whether `path` still names the regular file open as `fd` (where the
// system cannot tell, whether it names a regular file at all).
bool still_named(int fd, const std::filesystem::path& path);

// Gives the file `from` the name `to` in one step, replacing what `to`
// names; 0, or the errno value of the system's own failure.
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A lock file, opened (and made, where `create`) for locking; -1 with
// errno set. One that may not be written is opened for reading, which
// locks as well.
int open_lock_file(const std::filesystem::path& file, bool create);

// The regular file `path` names itself (not a link's target), opened for
// locking and reading without waiting on a FIFO; -1 with errno set.
int open_unfollowed(const std::filesystem::path& path);

// Whether this process now holds a lock on `fd` (exclusive, or shared
// with other holders of a shared one); false with errno set if another
// process's lock is in the way or the lock cannot be taken.
bool lock_now(int fd, bool shared);

// One write of `bytes` at offset 0 of `fd`; 0, or the errno value (EIO
// for a short write).
int write_at_start(int fd, const void* bytes, std::size_t size);

// Up to `limit` bytes from offset 0 of `fd`: how many, or -1 with errno set.
std::ptrdiff_t read_from_start(int fd, void* bytes, std::size_t limit);

// A new file without a name in `dir`, for reading and writing; -1 with
// errno set, EOPNOTSUPP where the system has no such files.
int open_unnamed(const std::filesystem::path& dir);

// How many descriptors the process may have open at once, where the system
// makes unnamed files (else 0).
std::size_t descriptors_allowed();

// Gives the unnamed file open as `fd` the name `path`; 0, or the errno value.
int link_unnamed(int fd, const std::filesystem::path& path);

// The CPUs this process may run on: its affinity mask where the system has
// one (a Slurm task or a container may be given fewer than the machine's),
// else the machine's; at least 1.
unsigned usable_cpus();

// Hands the memory this process has freed but its allocator keeps back to
// the system, where the allocator holds on to it (glibc keeps what a
// thread freed in that thread's own arena); nothing elsewhere.
void return_freed_memory();

// The bytes of `path` as the system names the file: its own on POSIX
// systems, UTF-8 on Windows.
std::string path_bytes(const std::filesystem::path& path);

// The most address space this process may take (`ulimit -v`), or nothing
// where it is not limited.
std::optional<std::uint64_t> address_space_limit();

// The machine's physical memory, or nothing where the system cannot tell.
std::optional<std::uint64_t> physical_memory();

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed,
// so that no file opened later takes the place of the standard input or
// output: read-only, so that writing to a closed standard output still
// fails. Nothing where the system has no such descriptors.
void fill_closed_standard_descriptors();

}  // namespace morvane::sys
