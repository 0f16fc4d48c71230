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
// The lock belongs to the open file it was taken through (an open file
// description lock on the whole file), not to the process: the process may
// open and close the file otherwise without letting it go, and a second lock
// on the same file, even from this process, is refused like another
// process's. Only the lock's own descriptor lets it go, when the object
// goes or the process ends (a child started with exec does not inherit it).
// The holder writes its process id into the file, so that whoever is refused
// can say who holds it.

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
  /// waiting. Nothing when it cannot: someone holds it (the error
  /// EWOULDBLOCK in the POSIX domain, `holder` set to the holder's process id
  /// where it is known, else 0), or the file cannot be opened or locked
  /// (`holder` 0, the error says why).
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
