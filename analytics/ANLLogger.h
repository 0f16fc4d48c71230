#pragma once
// The analytics logger: the protocol every log line of the library goes
// through (another component may install its own with ANL::setLogger), the
// default logger on the system log, and the helpers that write a line with
// the library's common prefix:
//
//   ANLLogError("Cannot initiate dispatcher: %@", error);
//   // → "UsageAnalytics 3.12 ANL::dispatcher (ANL.cpp:120): Cannot initiate dispatcher: ..."
//
// A message is printed when the logger's level is at least the message's
// level; the helpers ask the logger's level first and format nothing that
// would not be printed.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Format.h"

/// The library's name and version, in every log line and in the user agent.
inline constexpr std::string_view kANLLibraryName = "UsageAnalytics";
inline constexpr std::string_view kANLLibraryVersion = "3.12";

/// Log levels: a logger prints the messages at or below its level.
enum ANLLogLevel : uint64_t {
  kANLLogLevelNone = 0,
  kANLLogLevelError = 1,
  kANLLogLevelWarning = 2,
  kANLLogLevelInfo = 3,
  kANLLogLevelVerbose = 4,
};

/// Receives the library's log lines. Called from every thread of the library
/// without a lock: an implementation must be thread-safe.
class ANLLogger {
 public:
  virtual ~ANLLogger() = default;

  virtual void verbose(std::string_view message) = 0;
  virtual void info(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void error(std::string_view message) = 0;
  virtual uint64_t logLevel() const = 0;
  virtual void setLogLevel(uint64_t level) = 0;
};

/// Prints to the system log as "VERBOSE: ", "INFO: ", "WARNING: " or
/// "ERROR: " followed by the message. Level warning unless set.
class ANLDefaultLogger final : public ANLLogger {
 public:
  void verbose(std::string_view message) override;
  void info(std::string_view message) override;
  void warning(std::string_view message) override;
  void error(std::string_view message) override;
  uint64_t logLevel() const override { return logLevel_.load(std::memory_order_relaxed); }
  void setLogLevel(uint64_t level) override { logLevel_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> logLevel_{kANLLogLevelWarning};
};

/// A message format together with the place that writes it (the method's
/// name, the source file and the line go into the common prefix).
struct ANLLogSite {
#if defined(__cpp_lib_source_location)
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> ANLLogSite(
      const Text& format, std::source_location where = std::source_location::current())
      : format(format), function(where.function_name()), file(where.file_name()), line(where.line()) {}
#else
  // Compilers without std::source_location (clang 14 with libstdc++ 12,
  // as clang-tidy runs) name the function without its class.
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> ANLLogSite(const Text& format,
                                                                         const char* function = __builtin_FUNCTION(),
                                                                         const char* file = __builtin_FILE(),
                                                                         unsigned line = __builtin_LINE())
      : format(format), function(function), file(file), line(line) {}
#endif

  std::string_view format;
  const char* function;
  const char* file;
  unsigned line;
};

namespace anl_detail {
/// Formats the line with the common prefix and hands it to the shared logger
/// at the level, when that logger prints at the level.
void logWithPrefix(uint64_t level, const ANLLogSite& site, std::span<const platform::FormatArg> args);

template <class... Args>
void logAt(uint64_t level, const ANLLogSite& site, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    logWithPrefix(level, site, {});
  } else {
    const platform::FormatArg list[] = {platform::FormatArg(args)...};
    logWithPrefix(level, site, list);
  }
}
}  // namespace anl_detail

/// "UsageAnalytics 3.12 <method> (<file>:<line>): " and the formatted message,
/// to ANL::sharedLogger() at the level of the helper's name.
template <class... Args>
void ANLLogVerbose(ANLLogSite site, const Args&... args) {
  anl_detail::logAt(kANLLogLevelVerbose, site, args...);
}
template <class... Args>
void ANLLogInfo(ANLLogSite site, const Args&... args) {
  anl_detail::logAt(kANLLogLevelInfo, site, args...);
}
template <class... Args>
void ANLLogWarning(ANLLogSite site, const Args&... args) {
  anl_detail::logAt(kANLLogLevelWarning, site, args...);
}
template <class... Args>
void ANLLogError(ANLLogSite site, const Args&... args) {
  anl_detail::logAt(kANLLogLevelError, site, args...);
}

/// The common prefix for a place in the source: "UsageAnalytics 3.12
/// ANLDictionaryBuilder::build (ANLDictionaryBuilder.cpp:88): ". The method
/// is the function's name without its return type and parameters, the file
/// the last component of its path.
std::string ANLLogPrefix(std::string_view function, std::string_view file, unsigned line);
