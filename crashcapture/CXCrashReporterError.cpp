/*
 * Builds crash capture's errors in one shape, a description plus an optional cause, with the two
 * operating-system variants first wrapping the raw errno or kernel code in an error of its own
 * domain and passing that on as the cause.
 */
#include "crashcapture/CXCrashReporterError.h"

#include <cstring>
#include <utility>

#include "platform/core/ErrorCodes.h"

platform::ErrorPtr CXCrashReporterMakeError(CXCrashReporterError code, std::string description,
                                            platform::ErrorPtr cause) {
  platform::DictionaryBuilder info;
  info.set(std::string(platform::Error::kLocalizedDescriptionKey), platform::Value(std::move(description)));
  // Without a cause the key is left out altogether, not stored with an empty value.
  if (cause) info.set(std::string(platform::Error::kUnderlyingErrorKey), platform::Value(std::move(cause)));
  return platform::Error::make(std::string(CXCrashReporterErrorDomain), code, info.build());
}

platform::ErrorPtr CXCrashReporterMakePOSIXError(std::string description, int posixError) {
  auto cause = platform::Error::make(std::string(platform::kPOSIXErrorDomain), posixError, std::strerror(posixError));
  return CXCrashReporterMakeError(CXCrashReporterErrorOperatingSystem, std::move(description), std::move(cause));
}

platform::ErrorPtr CXCrashReporterMakeMachError(std::string description, int32_t kernelReturn) {
  // The kernel code gets no text of its own, unlike errno above.
  auto cause = platform::Error::make(std::string(CXCrashReporterMachErrorDomain), kernelReturn, platform::Dictionary{});
  return CXCrashReporterMakeError(CXCrashReporterErrorOperatingSystem, std::move(description), std::move(cause));
}
