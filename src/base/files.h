// files.h: the file operations state files need: whole-file reads and writes with explicit modes,
// exclusive creation, atomic replacement, single-write appends, directory creation and advisory
// locks.
//
// Errors read like Go's *PathError ("open /x/y: no such file or directory") and wrap ErrNotExist,
// ErrExist or ErrPermission when the cause is one of those, so callers can test with Is. Modes
// given for new files are filtered by the process umask, as open(2) and Go's os package do, and
// do not change an existing file's mode (except in AtomicReplace, whose new file takes `mode`).
#ifndef KORVANE_BASE_FILES_H_
#define KORVANE_BASE_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

inline const Error ErrNotExist = Error::Fixed("file does not exist");
inline const Error ErrExist = Error::Fixed("file already exists");
inline const Error ErrPermission = Error::Fixed("permission denied");
// The lock is held by another holder (FileLock::TryAcquire).
inline const Error ErrLocked = Error::Fixed("file is locked");

// PathError builds "<op> <path>: <strerror(errnum)>" (first letter in lower case), wrapping the fixed error that matches errnum.
Error PathError(std::string_view op, std::string_view path, int errnum);

// ReadFile returns the whole content of `path`.
Result<std::string> ReadFile(const std::string& path);

// WriteFileMode creates or truncates `path` (new files get `mode`) and writes `data`.
Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode);

// CreateExclusive creates `path` only if it does not exist (fails wrapping ErrExist otherwise) and
// writes `data`; if the write fails the new file is removed again.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode);

// PublishExclusive makes `path` appear holding all of `data` with exactly `mode` (no umask), or not
// at all: the content is written and synced under a temporary name beside it, then hard-linked to
// `path`, which fails wrapping ErrExist when the path exists. Unlike CreateExclusive, a concurrent
// reader sees no file or the whole content, never an empty or partial one (for key files that
// several processes may create at once).
Status PublishExclusive(const std::string& path, std::string_view data, mode_t mode);

// AtomicReplace writes `data` to a temporary file in the directory of `path`, sets `mode`, syncs
// it, renames it over `path` and syncs the directory, so readers see the old or the new content,
// never a mix. On failure the temporary file is removed and `path` is untouched.
Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode);

// AppendFile appends `data` to `path` (created with `mode` when missing) in one O_APPEND write.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode);

// MkdirAll creates `path` and any missing parents with `mode`; an existing directory is success,
// an existing non-directory fails ("mkdir <path>: not a directory").
Status MkdirAll(const std::string& path, mode_t mode);

// OpenFd is open(2) with O_CLOEXEC added, retried on EINTR: a descriptor, or -1 with errno set.
int OpenFd(const char* path, int flags, mode_t mode);

// WriteAll writes all of `data` to `fd`, retrying on EINTR and after short writes: 0, or the
// errno of the failing write.
int WriteAll(int fd, std::string_view data);

// Exists reports whether `path` names an existing file system object (following symlinks).
bool Exists(const std::string& path);

// FileLock holds an exclusive advisory lock (flock(2)) on a lock file, released when destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Acquire opens (creating with `mode`) `path` and waits for the exclusive lock.
  static Result<FileLock> Acquire(const std::string& path, mode_t mode = 0600);
  // TryAcquire is Acquire without waiting: fails wrapping ErrLocked when the lock is held.
  static Result<FileLock> TryAcquire(const std::string& path, mode_t mode = 0600);

  bool held() const { return fd_ >= 0; }
  // Release unlocks and closes the lock file; a no-op when nothing is held.
  void Release();

 private:
  static Result<FileLock> Open(const std::string& path, mode_t mode, bool wait);
  int fd_ = -1;
};

}  // namespace korvane::base

#endif  // KORVANE_BASE_FILES_H_
