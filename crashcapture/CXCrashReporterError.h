#pragma once
// The error domain and codes of crash capture.

#include <string>
#include <string_view>

#include "platform/core/Error.h"

/// Every failure of crash capture is an error in this domain.
inline constexpr std::string_view CXCrashReporterErrorDomain = "CXCrashReporterErrorDomain";

enum CXCrashReporterError : long {
  CXCrashReporterErrorUnknown = 0,
  /// An operating-system call failed; the cause is the underlying error.
  CXCrashReporterErrorOperatingSystem = 1,
  /// A report's data cannot be read.
  CXCrashReporterErrorCrashReportInvalid = 2,
  /// A reporter is already enabled in this process.
  CXCrashReporterErrorResourceBusy = 3,
};

/// An error of the domain with the description (and the cause, when given).
platform::ErrorPtr CXCrashReporterMakeError(CXCrashReporterError code, std::string description,
                                            platform::ErrorPtr cause = nullptr);
