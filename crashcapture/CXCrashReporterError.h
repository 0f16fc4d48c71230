#pragma once
// The error domain and codes of crash capture, and the three functions that
// build every error the library hands out.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/Error.h"

/// Every failure of crash capture is an error in this domain.
inline constexpr std::string_view CXCrashReporterErrorDomain = "CXCrashReporterErrorDomain";
/// The domain of a kernel return code, as the cause of an operating-system
/// failure.
inline constexpr std::string_view CXCrashReporterMachErrorDomain = "NSMachErrorDomain";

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
/// An operating-system failure (code 1) caused by errno.
platform::ErrorPtr CXCrashReporterMakePOSIXError(std::string description, int posixError);
/// An operating-system failure (code 1) caused by a kernel return code.
platform::ErrorPtr CXCrashReporterMakeMachError(std::string description, int32_t kernelReturn);
