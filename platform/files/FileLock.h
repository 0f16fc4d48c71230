#pragma once
// A lock on a file that keeps other processes out of what they would share,
// such as an application's home: held by this process while the object
// lives, and let go by the system when the process ends, however it ends,
// so that a process killed never leaves it taken.
//
//   pid_t other = 0;
//   ErrorPtr error;
//   auto lock = FileLock::create(home + "/.lock", &other, &error);
//   if (!lock) ...  // `other` holds it (its process id), or `error` says why not
//
// The lock is the process's own (a POSIX record lock on the whole file): a
// second one on the same file from this process is granted as well, and this
// process must not open and close the file otherwise, since closing any of
// its descriptors of the file lets the lock go.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/UniqueFd.h"

namespace platform {

class FileLock {
  struct Passkey;

 public:
  /// Takes the lock on the file at `path` (made when missing) without
  /// waiting. Nothing when it cannot: another process holds it (`holder` set
  /// to its process id, the error EWOULDBLOCK in the POSIX domain), or the
  /// file cannot be opened or locked (`holder` 0, the error says why).
  [[nodiscard]] static std::shared_ptr<FileLock> create(const std::string& path, pid_t* holder = nullptr,
                                                        ErrorPtr* error = nullptr);

  FileLock(const Passkey&, UniqueFd fd, std::string path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  /// Lets the lock go.
  ~FileLock() = default;

  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace platform
