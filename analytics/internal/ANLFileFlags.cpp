/*
 * Reads and changes a file's immutable flag through Linux's inode-flag ioctls on a descriptor
 * opened for reading. Setting it reads all the flags, alters one bit and writes them back, so the
 * file's other flags survive. Failures become platform errors that carry the errno and the path.
 */
#include "analytics/internal/ANLFileFlags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/ErrorCodes.h"
#include "platform/core/UniqueFd.h"
#include "platform/files/FileManager.h"

namespace anl_internal {

namespace {

// Errors that mean the file system has no such flags, as opposed to a failure to read them.
bool unsupported(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

}  // namespace

std::optional<bool> isFileImmutable(const std::string& path, platform::ErrorPtr* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (error)
      *error = platform::FileManager::makeError(
          errno == ENOENT ? platform::kFileReadNoSuchFileError : platform::kFileReadUnknownError, errno, path,
          "The file's attributes could not be read");
    return std::nullopt;
  }
  // Anything but a regular file answers false before it is opened, as opening a device can have
  // effects of its own.
  if (!S_ISREG(info.st_mode)) return false;
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (error)
      *error = platform::FileManager::makeError(platform::kFileReadNoPermissionError, errno, path,
                                                "The file's attributes could not be read");
    return std::nullopt;
  }
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    if (unsupported(errno)) return false;
    if (error)
      *error = platform::FileManager::makeError(platform::kFileReadUnknownError, errno, path,
                                                "The file's attributes could not be read");
    return std::nullopt;
  }
  return (flags & FS_IMMUTABLE_FL) != 0;
}

bool setFileImmutable(const std::string& path, bool immutable, platform::ErrorPtr* error) {
  auto fail = [&](long code, int posixError) {
    if (error)
      *error = platform::FileManager::makeError(code, posixError, path, "The file's flags could not be changed");
    return false;
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno == ENOENT ? platform::kFileNoSuchFileError : platform::kFileWriteNoPermissionError, errno);
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    // Clearing a flag that cannot exist has nothing left to do; setting one there still fails.
    if (unsupported(errno) && !immutable) return true;  // nothing can be marked there
    return fail(platform::kFileWriteUnknownError, errno);
  }
  const int wanted = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // No write when the bit is already as wanted, so a caller without the right to change flags
  // still succeeds then.
  if (wanted == flags) return true;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0)
    return fail(errno == EPERM ? platform::kFileWriteNoPermissionError : platform::kFileWriteUnknownError, errno);
  return true;
}

}  // namespace anl_internal
