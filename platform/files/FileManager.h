#pragma once
// File operations on the local file system. Every operation is safe to call
// from any thread; failures come back as an Error in kErrorDomain with a code
// from FileError (core/ErrorCodes.h), the path under kFilePathKey and the
// system's errno as an underlying error in kPOSIXErrorDomain.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Error.h"
#include "platform/core/ErrorCodes.h"
#include "platform/core/Value.h"

namespace platform {

class FileManager {
 public:
  static constexpr std::string_view kErrorDomain = kCocoaErrorDomain;
  static constexpr std::string_view kPOSIXErrorDomain = platform::kPOSIXErrorDomain;
  static constexpr std::string_view kFilePathKey = "NSFilePath";

  /// Something (file, folder or other) exists at the path; symbolic links are followed.
  static bool fileExists(const std::string& path, bool* isDirectory = nullptr);
  static bool isDirectory(const std::string& path);

  /// Creates the folder (mode 0755). With intermediates, missing parents are
  /// made too and an existing folder is success; without, the parent must
  /// exist and an existing item is an error (kFileWriteFileExistsError).
  static bool createDirectory(const std::string& path, bool withIntermediateDirectories, ErrorPtr* error = nullptr);

  /// The whole file; nothing on failure (kFileReadNoSuchFileError, ...).
  [[nodiscard]] static std::optional<Data> contentsOfFile(const std::string& path, ErrorPtr* error = nullptr);

  /// Writes the bytes. Atomically: into a temporary file in the same folder,
  /// flushed to disk, then renamed over the path, so a reader (or a crash of
  /// the process or the system mid-write) sees either the old file or the
  /// whole new one. The rename itself reaches the disk with the file system's
  /// next commit: after a system crash soon after, the file may still be the
  /// old one. A caller that must know the new file is on disk before it acts
  /// on that (removes the only other copy) calls syncFolder once after its
  /// writes. Otherwise the file is truncated and written in place. The parent
  /// folder must exist.
  [[nodiscard]] static bool writeFile(const std::string& path, std::span<const uint8_t> bytes, bool atomically,
                                      ErrorPtr* error = nullptr);
  [[nodiscard]] static bool writeFile(const std::string& path, const Data& data, bool atomically,
                                      ErrorPtr* error = nullptr) {
    return writeFile(path, data.span(), atomically, error);
  }
  [[nodiscard]] static bool writeFile(const std::string& path, std::string_view text, bool atomically,
                                      ErrorPtr* error = nullptr) {
    return writeFile(path, bytesOf(text), atomically, error);
  }
  /// Makes the entries of the folder (files written, renamed or removed in it
  /// so far) durable on disk. False, with the error, when it cannot.
  static bool syncFolder(const std::string& path, ErrorPtr* error = nullptr);

  /// The names in the folder (without "." and ".."), sorted bytewise.
  [[nodiscard]] static std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                                   ErrorPtr* error = nullptr);

  /// Moves a file or folder; fails with kFileWriteFileExistsError when the
  /// destination exists. Works across file systems (copy, then remove).
  [[nodiscard]] static bool moveItem(const std::string& from, const std::string& to, ErrorPtr* error = nullptr);
  /// Copies a file or a folder with its contents; fails when the destination exists.
  [[nodiscard]] static bool copyItem(const std::string& from, const std::string& to, ErrorPtr* error = nullptr);
  /// Removes a file, or a folder with everything in it; a missing item is
  /// kFileNoSuchFileError.
  static bool removeItem(const std::string& path, ErrorPtr* error = nullptr);

  /// Size in bytes of the item (not of a folder's contents).
  [[nodiscard]] static std::optional<uint64_t> fileSize(const std::string& path, ErrorPtr* error = nullptr);
  /// Last modification time of the item.
  [[nodiscard]] static std::optional<Date> modificationDate(const std::string& path, ErrorPtr* error = nullptr);
  /// Bytes available to this process on the file system that holds the path.
  [[nodiscard]] static std::optional<uint64_t> freeSpace(const std::string& path, ErrorPtr* error = nullptr);

  /// A path in the folder that nothing uses yet, named with a fresh UUID and
  /// the extension (if any). Nothing is created.
  static std::string uniquePath(const std::string& folder, std::string_view extension = {});

  /// The error for a failed system call: `code` in kErrorDomain, the path, and
  /// errno `posixError` as the underlying error.
  static ErrorPtr makeError(long code, int posixError, const std::string& path, std::string_view what);
};

}  // namespace platform
