// The system calls of Windows, through the C runtime's descriptors and
// the Win32 calls under them.

#include "rescale/system.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace morvane::sys {

namespace fs = std::filesystem;

// Gives the calls of system.h their POSIX meaning on Windows. Files are opened as Win32 handles by
// open_handle, with sharing that lets others rename or remove them, and descriptor_of wraps each
// handle in a C runtime descriptor that owns it; handle_of goes back to the handle for status,
// locks and reads or writes at offset 0. Win32 failures pass through errno_of, so callers see
// errno values as on POSIX. GetLastError() must be read before another Win32 call can replace it.
// Unnamed files, address space limits and filling standard descriptors have no counterpart here.
descriptor::~descriptor() {
  if (fd_ >= 0) close_descriptor(fd_);
}

std::optional<std::uint64_t> address_space_limit() { return std::nullopt; }

std::optional<std::uint64_t> physical_memory() {
  MEMORYSTATUSEX status;
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

unsigned usable_cpus() {
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 where it cannot tell the number.
  return cpus > 0 ? cpus : 1;
}

void return_freed_memory() {}

std::string path_bytes(const fs::path& path) { return path.u8string(); }

namespace {

// The errno value for what GetLastError() says of a failed call.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    // lock_now relies on these two: a lock held by another must read as EWOULDBLOCK, as flock
    // reports it, and not as a failure to lock.
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return EOPNOTSUPP;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

// Sets errno from GetLastError(); false, for returning.
bool failed() {
  errno = errno_of(::GetLastError());
  return false;
}

// Every other opener may read, write, rename and remove the file while it
// is open here, as on POSIX: a locked journal is renamed into place, and a
// file being read is replaced.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A descriptor for `handle`, which it then owns; -1 with errno set (and
// the handle closed) where none is left.
int descriptor_of(HANDLE handle, int flags) {
  if (handle == INVALID_HANDLE_VALUE) {
    failed();
    return -1;
  }
  // From here on closing the descriptor closes the handle too, so CloseHandle is called only where
  // this fails.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

// The handle stays the descriptor's own and must not be closed by itself.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

HANDLE open_handle(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
}

bool status_of_handle(HANDLE handle, file_status& st) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    return failed();
  }
  // Volume and index play the part of device and inode in still_named.
  st.st_dev = info.dwVolumeSerialNumber;
  st.st_ino = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // The halves are joined in 64 bits: a high part of 1 and a low part of 5 give 4294967301 bytes.
  st.st_size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  std::int64_t ticks = static_cast<std::int64_t>(
      (std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  // The number taken off is the ticks from 1601 to 1970. A file written one second into 1970 has
  // 116444736010000000 ticks, which leaves 10000000, times 100 is 1000000000 ns.
  st.modified_ns = (ticks - 116444736000000000) * 100;
  // A link opened as itself is a reparse point and so not regular; opened through, the handle is
  // its target's and the target's attributes count.
  st.regular = ::GetFileType(handle) == FILE_TYPE_DISK &&
               !(info.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
  return true;
}

bool status_of_path(const fs::path& path, file_status& st, DWORD flags) {
  // Reading attributes asks for no access to the content, and backup semantics let a directory be
  // opened as well. `flags` decides whether a link is followed.
  HANDLE handle = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags);
  if (handle == INVALID_HANDLE_VALUE) return failed();
  bool got = status_of_handle(handle, st);
  // Kept across CloseHandle, so that the caller gets the errno of the status call.
  int failure = errno;
  ::CloseHandle(handle);
  errno = failure;
  return got;
}

}  // namespace

int open_file(const fs::path& path, int flags, int) {
  // _O_RDONLY is 0 and cannot be tested as a bit, so reading is what remains when neither other
  // flag is set.
  DWORD access = (flags & _O_RDWR)     ? GENERIC_READ | GENERIC_WRITE
                 : (flags & _O_WRONLY) ? GENERIC_WRITE
                                       : GENERIC_READ;
  // _O_EXCL counts only together with _O_CREAT: both give CREATE_NEW, which fails with EEXIST
  // where the file exists, and _O_CREAT alone opens or makes it.
  DWORD disposition = !(flags & _O_CREAT) ? OPEN_EXISTING
                      : (flags & _O_EXCL) ? CREATE_NEW
                                          : OPEN_ALWAYS;
  // A directory opens for reading, so that its status, not a refusal,
  // tells the caller it is no regular file.
  DWORD open_flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & _O_APPEND) {
    // Every write goes to the end; never written through a link.
    access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    open_flags = FILE_FLAG_OPEN_REPARSE_POINT;
  }
  HANDLE handle = open_handle(path, access, disposition, FILE_ATTRIBUTE_NORMAL | open_flags);
  if (handle != INVALID_HANDLE_VALUE && (flags & _O_APPEND)) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    // The flag above opens a link itself instead of refusing it, so the link is recognised here
    // and turned into ELOOP, the error O_NOFOLLOW gives on POSIX.
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(handle);
      errno = ELOOP;
      return -1;
    }
  }
  // CreateFileW has already acted on the creation flags; the runtime needs only access and append
  // mode. As _O_TEXT is not passed, line ends are not translated.
  return descriptor_of(handle, flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND));
}

int close_descriptor(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

std::ptrdiff_t read_some(int fd, void* bytes, std::size_t size) {
  // The runtime counts in unsigned int and returns int, hence the header's bound on `size`.
  return ::_read(fd, bytes, static_cast<unsigned>(size));
}

std::ptrdiff_t write_some(int fd, const void* bytes, std::size_t size) {
  return ::_write(fd, bytes, static_cast<unsigned>(size));
}

bool status_of(const fs::path& path, file_status& st) { return status_of_path(path, st, 0); }

bool link_status_of(const fs::path& path, file_status& st) {
  return status_of_path(path, st, FILE_FLAG_OPEN_REPARSE_POINT);
}

bool status_of(int fd, file_status& st) { return status_of_handle(handle_of(fd), st); }

bool is_regular(const file_status& st) { return st.regular; }

std::int64_t modified_ns(const file_status& st) { return st.modified_ns; }

// A replaced file's permissions are its directory's to give.
int take_owner_and_mode(int, const file_status&) { return 0; }

bool still_named(int fd, const fs::path& path) {
  file_status opened, named;
  // The path is looked at without following links, so a link put in the file's place does not
  // match even when it leads to the same file.
  return status_of(fd, opened) && opened.regular && link_status_of(path, named) &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int rename_file(const fs::path& from, const fs::path& to) {
  // Copying is not allowed to stand in for the move, so a target on another volume fails with
  // EXDEV.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  // Kept before GetFileAttributesW, which may set an error of its own.
  DWORD error = ::GetLastError();
  // What it says of a directory in the way, as POSIX's rename would.
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return EISDIR;
    }
  }
  return errno_of(error);
}

int open_lock_file(const fs::path& file, bool create) {
  HANDLE handle = open_handle(file, GENERIC_READ | GENERIC_WRITE,
                              create ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    handle = open_handle(file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    // Puts the first refusal back for descriptor_of to read, so that the caller sees EACCES
    // whatever the second try met.
    if (handle == INVALID_HANDLE_VALUE) ::SetLastError(ERROR_ACCESS_DENIED);
  }
  return descriptor_of(handle, _O_RDWR);
}

int open_unfollowed(const fs::path& path) {
  // A link is opened as itself, not refused as O_NOFOLLOW would; status_of on the descriptor then
  // tells that it is not regular.
  return descriptor_of(open_handle(path, GENERIC_READ, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT),
                       _O_RDONLY);
}

bool lock_now(int fd, bool shared) {
  OVERLAPPED start = {};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
  // The lock covers one byte at offset 0, which every holder must use for locks to meet. The range
  // need not exist, so an empty file can be locked.
  return ::LockFileEx(handle_of(fd), flags, 0, 1, 0, &start) || failed();
}

int write_at_start(int fd, const void* bytes, std::size_t size) {
  // The zeroed structure carries the offset, so the write goes to the start wherever the
  // descriptor's position is.
  OVERLAPPED at_start = {};
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), bytes, static_cast<DWORD>(size), &put, &at_start)) {
    return errno_of(::GetLastError());
  }
  return put == size ? 0 : EIO;
}

std::ptrdiff_t read_from_start(int fd, void* bytes, std::size_t limit) {
  OVERLAPPED at_start = {};
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), bytes, static_cast<DWORD>(limit), &got, &at_start)) {
    // With an offset given, reading at the end is reported as an error; for an empty file that
    // becomes 0 bytes, as pread returns.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    failed();
    return -1;
  }
  return got;
}

void fill_closed_standard_descriptors() {}


int open_unnamed(const fs::path&) {
  errno = EOPNOTSUPP;
  return -1;
}

std::size_t descriptors_allowed() { return 0; }

int link_unnamed(int, const fs::path&) { return EOPNOTSUPP; }

}  // namespace morvane::sys
