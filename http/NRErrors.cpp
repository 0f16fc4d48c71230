/*
 * Wraps a code, a message and optional details in an error of the request's own domain, for the
 * request classes to fail with.
 */
#include "http/internal/NRErrors.h"

#include "platform/core/Value.h"

namespace nr_internal {

platform::ErrorPtr makeError(long code, std::string description, platform::ErrorPtr underlying,
                             std::string failureReason) {
  platform::DictionaryBuilder info;
  info.set(std::string(platform::Error::kLocalizedDescriptionKey), platform::Value(std::move(description)));
  // An empty reason is left out, so a reader finds no entry rather than blank text.
  if (!failureReason.empty())
    info.set(std::string(platform::Error::kLocalizedFailureReasonKey), platform::Value(std::move(failureReason)));
  if (underlying) info.set(std::string(platform::Error::kUnderlyingErrorKey), platform::Value(std::move(underlying)));
  return platform::Error::make(std::string(kNRHTTPRequestErrorDomain), code, info.build());
}

}  // namespace nr_internal
