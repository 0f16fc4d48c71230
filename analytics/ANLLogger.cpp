/*
 * Builds a prefixed log line and delivers it to the shared logger, and implements the default
 * logger that prints to the system log. The ANLLog helpers arrive at logWithPrefix, which checks
 * the level, joins prefix and message, and picks the logger method for that level.
 */
#include "analytics/ANLLogger.h"

#include "analytics/ANL.h"
#include "platform/core/Log.h"

void ANLDefaultLogger::verbose(std::string_view message) {
  // Tested here too, since a caller may use the logger directly. The message is passed as an
  // argument, so a percent sign in it is not read as a format.
  if (logLevel() > kANLLogLevelInfo) platform::log("VERBOSE: %@", message);
}

void ANLDefaultLogger::info(std::string_view message) {
  if (logLevel() > kANLLogLevelWarning) platform::log("INFO: %@", message);
}

void ANLDefaultLogger::warning(std::string_view message) {
  if (logLevel() > kANLLogLevelError) platform::log("WARNING: %@", message);
}

void ANLDefaultLogger::error(std::string_view message) {
  if (logLevel() != kANLLogLevelNone) platform::log("ERROR: %@", message);
}

namespace {

// "ANLDictionaryBuilder::build" of "platform::Dictionary ANLDictionaryBuilder::build() const".
std::string_view methodName(std::string_view function) {
  // Without a parenthesis `open` is npos and the whole name is kept, as for a bare "build".
  size_t open = function.find('(');
  std::string_view head = function.substr(0, open);
  // A lambda's name continues after the enclosing function's parameters;
  // the enclosing function names the place well enough.
  size_t space = head.rfind(' ');
  return space == std::string_view::npos ? head : head.substr(space + 1);
}

std::string_view fileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ANLLogPrefix(std::string_view function, std::string_view file, unsigned line) {
  return platform::format("%@ %@ %s (%@:%d): ", kANLLibraryName, kANLLibraryVersion, std::string(methodName(function)),
                          fileName(file), static_cast<int>(line));
}

namespace anl_detail {

void logWithPrefix(uint64_t level, const ANLLogSite& site, std::span<const platform::FormatArg> args) {
  // The local pointer keeps this logger alive through the call even if another one is installed
  // meanwhile. With no logger the message is dropped.
  std::shared_ptr<ANLLogger> logger = ANL::sharedLogger();
  if (!logger || logger->logLevel() < level) return;
  std::string line = ANLLogPrefix(site.function, site.file, site.line) + platform::vformat(site.format, args);
  switch (level) {
    case kANLLogLevelVerbose: logger->verbose(line); break;
    case kANLLogLevelInfo: logger->info(line); break;
    case kANLLogLevelWarning: logger->warning(line); break;
    default: logger->error(line); break;
  }
}

}  // namespace anl_detail
