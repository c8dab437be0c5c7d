/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and path. Opens
 * go through OpenFd, apart from the temporary files, and file contents are written through
 * WriteAll; both retry when a signal interrupts them. A local descriptor owner closes on early
 * returns, while the writing paths close explicitly to see the close error. PublishExclusive and
 * AtomicReplace share one temporary-file step and differ in how the finished file gets its final
 * name.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::base {

namespace {

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  // A negative fd is allowed: callers wrap the result of the open first and test get() afterwards,
  // and the destructor skips it.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the close error (a write error may only surface here on some file
  // systems).
  int Close() {
    // Ownership is given up before closing, so the destructor cannot close the same number again
    // after it may have been reused for another file.
    int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Works on the text alone: "state" gives ".", "/state" gives "/" and "/var/state" gives "/var".
std::string DirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAndClose(Fd& fd, const std::string& path, std::string_view data) {
  if (int err = WriteAll(fd.get(), data); err != 0) return Fail(PathError("write", path, err));
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op);
  msg.push_back(' ');
  msg.append(path);
  msg.append(": ");
  // This relies on the GNU strerror_r, which returns a pointer to the text. That text need not be
  // in buf, so the return value is what must be read.
  char buf[128];
  // Error texts read as the node's other messages do: all lower case, as in "no such file or
  // directory".
  std::string_view text = strerror_r(errnum, buf, sizeof(buf));
  size_t first = msg.size();
  msg.append(text);
  if (first < msg.size() && msg[first] >= 'A' && msg[first] <= 'Z') msg[first] += 'a' - 'A';
  switch (errnum) {
    case ENOENT: return WrapWithMessage(std::move(msg), ErrNotExist);
    case EEXIST:
    case ENOTEMPTY: return WrapWithMessage(std::move(msg), ErrExist);
    case EACCES:
    case EPERM: return WrapWithMessage(std::move(msg), ErrPermission);
    default: return Error(std::move(msg));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(OpenFd(path.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st;
  // The size is only a hint to avoid regrowth. The loop below reads until end of file, so a file
  // that grows, or one that is not regular, is still read through.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  return WriteAndClose(fd, path, data);
}

Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  Status st = WriteAndClose(fd, path, data);
  // A half-written file would block every later creation with content nobody wrote whole.
  if (!st) ::unlink(path.c_str());
  return st;
}

namespace {
// writeTemp writes `data` with `mode` to a new temporary file beside `path`, synced and closed, and
// returns its name; on failure nothing is left behind.
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the same directory because link and rename cannot cross file
  // systems.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X characters in place, so from here on tmp holds the real file name.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", tmp, errno));
  // The error number arrives as an argument, read before unlink can overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  // mkostemp creates the file readable and writable by its owner only; fchmod then sets the exact
  // mode, which the umask does not filter.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd.get(), data); err != 0) return fail("write", err);
  // The content must reach storage before the caller gives the file its final name, or a crash
  // could leave that name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  return tmp;
}
}  // namespace

Status PublishExclusive(const std::string& path, std::string_view data, mode_t mode) {
  Result<std::string> tmp = writeTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  // Unlike rename, link refuses an existing target, so when several processes publish at once
  // exactly one can win and the others get EEXIST.
  const int linked = ::link(tmp->c_str(), path.c_str());
  // Saved because the unlink below, which removes the temporary name on success and failure alike,
  // may change errno.
  const int err = errno;
  ::unlink(tmp->c_str());
  if (linked != 0) return Fail(PathError("link", path, err));
  return {};
}

Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirOf(path);
  Result<std::string> tmp = writeTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Fail(PathError("rename", *tmp + " " + path, err));
  }
  // Syncing the directory makes the rename itself durable.
  Fd dfd(OpenFd(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (dfd.get() < 0) return Fail(PathError("open", dir, errno));
  if (::fsync(dfd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return {};
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  return WriteAndClose(fd, path, data);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first (trailing slashes and the root need no work of their own).
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//" end is 4, the slash found is at 2 and the parent is "/a". That call finds its
  // slash at 0 and stops recursing.
  std::size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    Status parent = MkdirAll(path.substr(0, pend), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far before taking the other one; without the self-assignment test
    // this would lose the lock being assigned.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t mode) {
  return Open(path, mode, true);
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, mode_t mode) {
  return Open(path, mode, false);
}

Result<FileLock> FileLock::Open(const std::string& path, mode_t mode, bool wait) {
  Fd fd(OpenFd(path.c_str(), O_RDWR | O_CREAT, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The lock belongs to this open of the file, so a second TryAcquire in the same process also
    // ends here while the first lock is held.
    if (errno == EWOULDBLOCK) return Fail(Wrap("lock " + path + ": ", ErrLocked));
    return Fail(PathError("lock", path, errno));
  }
  FileLock lock;
  // Ownership passes to the lock; otherwise the Fd destructor would close the descriptor and drop
  // the lock on return.
  lock.fd_ = fd.release();
  return lock;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

int OpenFd(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write of 4 out of 10 bytes, p moves on by 4 and the next call writes the
    // remaining 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace korvane::base
