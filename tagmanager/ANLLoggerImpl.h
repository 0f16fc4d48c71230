#pragma once
// The analytics library's logger as the tag manager installs it: every line
// goes to the tag-manager log at the same severity, and the analytics level
// follows the tag-manager log's level.

#include <cstdint>
#include <string_view>

#include "analytics/ANLLogger.h"

class ANLLoggerImpl final : public ANLLogger {
 public:
  static constexpr std::string_view kSetLogLevelWarning =
      "GA uses RTM logger. Please use TGManager.logger.logLevel instead.";

  void verbose(std::string_view message) override;
  void info(std::string_view message) override;
  void warning(std::string_view message) override;
  void error(std::string_view message) override;
  /// The analytics level of the tag-manager log's level.
  uint64_t logLevel() const override;
  /// Keeps the level (the tag-manager log decides it) and warns.
  void setLogLevel(uint64_t level) override;

  /// verbose and debug → verbose, info → info, warning → warning, error →
  /// error; 5 (nothing written) and any other value → none.
  static uint64_t anlLogLevelFromRtmLogLevel(int32_t level);
};
