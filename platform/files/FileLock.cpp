#include "platform/files/FileLock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/core/ErrorCodes.h"
#include "platform/core/Format.h"

namespace platform {

struct FileLock::Passkey {
  explicit Passkey() = default;
};

namespace {

flock wholeFile(short type) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // to the end, however long
  return l;
}

ErrorPtr lockError(int code, const std::string& what) {
  return Error::make(std::string(kPOSIXErrorDomain), code, what);
}

// The holder's process id, written into the file once it holds the lock.
void writeHolder(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  (void)written;  // the lock holds without it: only whoever is refused cannot name the holder
}

// The process id the holder wrote, when that process lives; 0 otherwise (the
// holder has not written it yet, and the file may still name the one before).
pid_t writtenHolder(int fd) {
  char text[16] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || *end != '\n' || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

FileLock::FileLock(const Passkey&, UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

std::shared_ptr<FileLock> FileLock::create(const std::string& path, pid_t* holder, ErrorPtr* error) {
  if (holder) *holder = 0;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    const int code = errno;
    if (error) *error = lockError(code, format("Cannot open '%@': %s", path, std::strerror(code)));
    return nullptr;
  }
  // Asking who holds it races with the holder letting go, or with a new
  // holder that has not written its id yet: then it is asked again.
  pid_t other = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    flock take = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &take) == 0) {
      writeHolder(fd.get());
      return std::make_shared<FileLock>(Passkey{}, std::move(fd), path);
    }
    const int code = errno;
    if (code != EACCES && code != EAGAIN) {
      if (error) *error = lockError(code, format("Cannot lock '%@': %s", path, std::strerror(code)));
      return nullptr;
    }
    flock held = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &held) != 0 || held.l_type == F_UNLCK) continue;
    // A process's own record lock names it; a lock like this one does not.
    other = held.l_pid > 0 ? held.l_pid : writtenHolder(fd.get());
    if (other > 0) break;
  }
  if (holder) *holder = other;
  if (error) {
    *error = lockError(EWOULDBLOCK, other > 0 ? format("'%@' is locked by process %d", path, other)
                                              : format("'%@' is locked by another process", path));
  }
  return nullptr;
}

}  // namespace platform
