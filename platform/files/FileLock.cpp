#include "platform/files/FileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  // Asking who holds it races with the holder letting go: then it is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    flock take = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_SETLK, &take) == 0) return std::make_shared<FileLock>(Passkey{}, std::move(fd), path);
    const int code = errno;
    if (code != EACCES && code != EAGAIN) {
      if (error) *error = lockError(code, format("Cannot lock '%@': %s", path, std::strerror(code)));
      return nullptr;
    }
    flock held = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
      if (holder) *holder = held.l_pid;
      if (error) *error = lockError(EWOULDBLOCK, format("'%@' is locked by process %d", path, held.l_pid));
      return nullptr;
    }
  }
  if (error) *error = lockError(EWOULDBLOCK, format("'%@' is locked by another process", path));
  return nullptr;
}

}  // namespace platform
