/*
 * Wraps POSIX and std::filesystem calls for reading, writing, listing, moving and measuring files.
 * The calls report failure by returning false or nothing and, where the caller passes an error
 * pointer, by filling it. Such failures pass through one helper that maps errno to a code of the
 * error domain, depending on whether the operation was reading or changing something. Because
 * later calls may overwrite errno, it is read right after the call that failed or saved before
 * cleanup.
 */
#include "platform/files/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/core/Format.h"
#include "platform/core/ScopeExit.h"
#include "platform/core/UniqueFd.h"
#include "platform/text/Path.h"
#include "platform/text/UUID.h"

namespace platform {

namespace {

enum class Op { Read, Write, Other };

// The same errno gives different codes by operation: ENOENT is kFileReadNoSuchFileError for a read
// and kFileNoSuchFileError otherwise. A value not listed becomes the unknown error of its group,
// and the original number survives in the underlying error.
long codeFor(Op op, int err) {
  switch (op) {
    case Op::Read:
      if (err == ENOENT || err == ENOTDIR) return kFileReadNoSuchFileError;
      if (err == EACCES || err == EPERM) return kFileReadNoPermissionError;
      if (err == ENAMETOOLONG) return kFileReadInvalidFileNameError;
      if (err == EFBIG || err == ENOMEM) return kFileReadTooLargeError;
      return kFileReadUnknownError;
    case Op::Write:
    case Op::Other:
      if (err == ENOENT || err == ENOTDIR) return kFileNoSuchFileError;
      if (err == EACCES || err == EPERM) return kFileWriteNoPermissionError;
      if (err == EEXIST || err == ENOTEMPTY) return kFileWriteFileExistsError;
      if (err == ENOSPC || err == EDQUOT) return kFileWriteOutOfSpaceError;
      if (err == EROFS) return kFileWriteVolumeReadOnlyError;
      if (err == ENAMETOOLONG) return kFileWriteInvalidFileNameError;
      return kFileWriteUnknownError;
  }
  return kFileWriteUnknownError;
}

// Always returns false, so that a bool method can report and leave in one statement. The error
// pointer may be null.
bool fail(ErrorPtr* error, Op op, int err, const std::string& path, std::string_view what) {
  if (error) *error = FileManager::makeError(codeFor(op, err), err, path, what);
  return false;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
  // interrupted call is repeated; after any other failure errno is left for the caller to read.
  // With n at 0 the pointer is not touched.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string parentOf(const std::string& path) {
  std::string parent = deletingLastPathComponent(path);
  // A bare file name has no folder part, which means the current directory.
  return parent.empty() ? "." : parent;
}

}  // namespace

ErrorPtr FileManager::makeError(long code, int posixError, const std::string& path, std::string_view what) {
  auto underlying = Error::make(std::string(kPOSIXErrorDomain), posixError, std::string(std::strerror(posixError)));
  DictionaryBuilder info;
  info.set(std::string(Error::kLocalizedDescriptionKey), format("%@ '%@': %s", what, path, std::strerror(posixError)));
  info.set(std::string(kFilePathKey), Value(path));
  info.set(std::string(Error::kUnderlyingErrorKey), Value(underlying));
  return Error::make(std::string(kErrorDomain), code, info.build());
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as missing. On false,
  // isDirectory is left as it was, which is why callers should initialise it.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::isDirectory(const std::string& path) {
  bool dir = false;
  return fileExists(path, &dir) && dir;
}

bool FileManager::createDirectory(const std::string& path, bool withIntermediateDirectories, ErrorPtr* error) {
  if (path.empty()) return fail(error, Op::Write, ENOENT, path, "Cannot create folder");
  if (!withIntermediateDirectories) {
    // Without intermediate directories a folder that already exists is an error; with them it
    // counts as success.
    if (::mkdir(path.c_str(), 0755) != 0) return fail(error, Op::Write, errno, path, "Cannot create folder");
    return true;
  }
  if (isDirectory(path)) return true;
  std::string parent = deletingLastPathComponent(path);
  // Missing parents are made from the top down: for "a/b/c" with only "a" present, the call for
  // "a/b" runs first. Comparing the parent with the path stops the recursion where a path is its
  // own parent.
  if (!parent.empty() && parent != path && !isDirectory(parent)) {
    if (!createDirectory(parent, true, error)) return false;
  }
  // Another process may make the folder between the check above and this call; that is success as
  // long as it really is a directory.
  if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && isDirectory(path))) {
    return fail(error, Op::Write, errno, path, "Cannot create folder");
  }
  return true;
}

std::optional<Data> FileManager::contentsOfFile(const std::string& path, ErrorPtr* error) {
  auto failed = [&](int err) -> std::optional<Data> {
    fail(error, Op::Read, err, path, "Cannot read file");
    return std::nullopt;
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // Opening a directory for reading succeeds on Linux, so it has to be refused here, before the
  // read.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  std::vector<uint8_t> bytes;
  // The size is only a hint for the allocation. Reading goes on until read returns 0, so a file
  // that grows meanwhile, or reports size 0 as those in /proc do, is still read to its end.
  bytes.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return Data(std::move(bytes));
}

bool FileManager::writeFile(const std::string& path, std::span<const uint8_t> bytes, bool atomically, ErrorPtr* error) {
  if (path.empty()) return fail(error, Op::Write, ENOENT, path, "Cannot write file");
  if (!atomically) {
    // The old content is gone as soon as the file is opened, so a failure after this leaves a
    // partial file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(error, Op::Write, errno, path, "Cannot write file");
    bool ok = writeAll(fd.get(), bytes.data(), bytes.size());
    int err = errno;
    // close can report a write error that was held back until now. It counts only if the writing
    // went well, so that the first error is the one reported.
    if (fd.close() != 0 && ok) {
      ok = false;
      err = errno;
    }
    return ok ? true : fail(error, Op::Write, err, path, "Cannot write file");
  }

  // The new content goes to a hidden file beside the target, such as "docs/.a.txt." plus a UUID
  // for "docs/a.txt", and is then renamed over it. It must be in the same folder because rename
  // does not work across file systems. Readers see either the old content or the new, never a
  // mixture.
  std::string folder = parentOf(path);
  std::string hidden = ".";
  hidden += lastPathComponent(path);
  hidden += '.';
  hidden += UUID::random().lowercaseString();
  std::string temp = appendingPathComponent(folder, hidden);
  // A new file gets 0644 less the umask (open applies it; the process's umask
  // is never changed, not even for a moment); an existing one keeps its mode.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail(error, Op::Write, errno, path, "Cannot write file");
  // Removes the temporary file on every failure path below; it is dismissed once the rename has
  // taken that name away.
  ScopeExit removeTemp([&] { ::unlink(temp.c_str()); });
  struct stat st;
  // The steps run in order and stop at the first failure. The mode is copied only if the target
  // exists. The fsync must come before the rename, or a crash could leave the final name on a file
  // whose content never reached the disk.
  bool ok = (::stat(path.c_str(), &st) != 0 || ::fchmod(fd.get(), st.st_mode & 07777) == 0) &&
            writeAll(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
  int err = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(error, Op::Write, err, path, "Cannot write file");
  removeTemp.dismiss();
  // The folder is not synced here: the rename is atomic without it, and
  // syncing it (a second journal commit per write) is left to callers that
  // need the new file durable at once (syncFolder).
  return true;
}

bool FileManager::syncFolder(const std::string& path, ErrorPtr* error) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return fail(error, Op::Write, errno, path, "Cannot sync folder");
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path, ErrorPtr* error) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    fail(error, Op::Read, errno, path, "Cannot list folder");
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    fail(error, Op::Read, err, path, "Cannot list folder");
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool FileManager::moveItem(const std::string& from, const std::string& to, ErrorPtr* error) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(error, Op::Other, errno, from, "Cannot move");
  // rename would silently replace an existing file, so a taken destination is refused first. lstat
  // also notices a link that points nowhere.
  if (::lstat(to.c_str(), &st) == 0) return fail(error, Op::Other, EEXIST, to, "Cannot move");
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return fail(error, Op::Other, errno, from, "Cannot move");
  // The two paths are on different file systems, where rename cannot work. If the removal fails
  // after the copy, the call returns false and the item exists in both places.
  if (!copyItem(from, to, error)) return false;
  return removeItem(from, error);
}

bool FileManager::copyItem(const std::string& from, const std::string& to, ErrorPtr* error) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(error, Op::Other, errno, from, "Cannot copy");
  if (::lstat(to.c_str(), &st) == 0) return fail(error, Op::Other, EEXIST, to, "Cannot copy");
  std::error_code ec;
  // Folders are copied with their contents, and symbolic links are copied as links instead of
  // being followed.
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) {
    std::filesystem::remove_all(to, ec);  // no half copy left behind
    return fail(error, Op::Other, ec.value() ? ec.value() : EIO, from, "Cannot copy");
  }
  return true;
}

bool FileManager::removeItem(const std::string& path, ErrorPtr* error) {
  struct stat st;
  // remove_all does not treat a missing path as an error, so this check reports it. lstat looks at
  // the link itself, so a dangling link can be removed too. An empty path never reaches lstat,
  // which is why ENOENT is supplied for it.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    return fail(error, Op::Other, path.empty() ? ENOENT : errno, path, "Cannot remove");
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(error, Op::Other, ec.value(), path, "Cannot remove");
  return true;
}

std::optional<uint64_t> FileManager::fileSize(const std::string& path, ErrorPtr* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fail(error, Op::Read, errno, path, "Cannot read attributes of");
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

std::optional<Date> FileManager::modificationDate(const std::string& path, ErrorPtr* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fail(error, Op::Read, errno, path, "Cannot read attributes of");
    return std::nullopt;
  }
  // Seconds since the Unix epoch with the fraction kept: 10 s and 250000000 ns give 10.25.
  return Date(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

std::optional<uint64_t> FileManager::freeSpace(const std::string& path, ErrorPtr* error) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) {
    fail(error, Op::Read, errno, path, "Cannot read file system of");
    return std::nullopt;
  }
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes are 4096000. Both are widened before multiplying so
  // that the product cannot overflow a 32-bit type.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::string FileManager::uniquePath(const std::string& folder, std::string_view extension) {
  // Only builds a name: nothing is created or looked up on disk, and uniqueness rests on the
  // random UUID.
  return appendingPathExtension(appendingPathComponent(folder, UUID::random().string()), extension);
}

}  // namespace platform
