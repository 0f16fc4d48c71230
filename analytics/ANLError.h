#pragma once
// The analytics library's errors, in the domain "org.quorvale.analytics.error"
// with the caller's code:
//
//   ANLError::errorWithCode(7, "The hit could not be stored");
//   ANLError::errorWithCode(7, "Cannot open %@", path);                   // formatted
//   ANLError::errorWithCode(7, ANLFailedFilePath{path}, "Cannot open the store");
//   ANLError::errorWithCode(7, underlyingError, "Cannot open the store");
//
// A description goes under the localized-description key, beside the path
// or the underlying error; without a description the user info is empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Format.h"

/// The path of the file an error is about (under the file-path key).
struct ANLFailedFilePath {
  std::string path;
};

class ANLError {
 public:
  ANLError() = delete;

  static constexpr std::string_view kDomain = "org.quorvale.analytics.error";
  static constexpr std::string_view kFilePathKey = "NSFilePath";

  static platform::ErrorPtr errorWithCode(int64_t code);
  static platform::ErrorPtr errorWithCode(int64_t code, std::optional<std::string> description);
  static platform::ErrorPtr errorWithCode(int64_t code, const ANLFailedFilePath& path,
                                          std::optional<std::string> description);
  static platform::ErrorPtr errorWithCode(int64_t code, const platform::ErrorPtr& underlying,
                                          std::optional<std::string> description);

  /// The same with a description formatted from a format and its arguments.
  template <class Arg, class... Args>
  static platform::ErrorPtr errorWithCode(int64_t code, std::string_view format, const Arg& arg, const Args&... args) {
    return errorWithCode(code, std::optional<std::string>(platform::format(format, arg, args...)));
  }
  template <class Arg, class... Args>
  static platform::ErrorPtr errorWithCode(int64_t code, const ANLFailedFilePath& path, std::string_view format,
                                          const Arg& arg, const Args&... args) {
    return errorWithCode(code, path, std::optional<std::string>(platform::format(format, arg, args...)));
  }
  template <class Arg, class... Args>
  static platform::ErrorPtr errorWithCode(int64_t code, const platform::ErrorPtr& underlying, std::string_view format,
                                          const Arg& arg, const Args&... args) {
    return errorWithCode(code, underlying, std::optional<std::string>(platform::format(format, arg, args...)));
  }
};
