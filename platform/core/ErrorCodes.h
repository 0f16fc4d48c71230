#pragma once
// Error domains and codes shared by several areas of the platform. Errors of
// one area only (URL loading, the XML reader) keep theirs with that area.

#include <string_view>

namespace platform {

/// The general domain: files, property lists and other stored data.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
/// The system's errno values.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

/// Codes of file errors in kCocoaErrorDomain (property lists add theirs).
enum FileError : long {
  kFileNoSuchFileError = 4,
  kFileReadUnknownError = 256,
  kFileReadNoPermissionError = 257,
  kFileReadInvalidFileNameError = 258,
  kFileReadNoSuchFileError = 260,
  kFileReadTooLargeError = 263,
  kFileWriteUnknownError = 512,
  kFileWriteNoPermissionError = 513,
  kFileWriteInvalidFileNameError = 514,
  kFileWriteFileExistsError = 516,
  kFileWriteOutOfSpaceError = 640,
  kFileWriteVolumeReadOnlyError = 642,
};

}  // namespace platform
