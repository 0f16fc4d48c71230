#pragma once
// The template engine's error domain, its codes, and the exceptions it raises on misuse.

#include <string>
#include <string_view>

#include "platform/core/Error.h"

inline constexpr std::string_view MustacheErrorDomain = "MustacheErrorDomain";

enum MustacheErrorCode : long {
  MustacheErrorCodeParseError = 0,
  MustacheErrorCodeTemplateNotFound = 1,
  MustacheErrorCodeRenderingError = 2,
};

inline constexpr std::string_view MustacheRenderingException = "MustacheRenderingException";
inline constexpr std::string_view NSGenericException = "NSGenericException";
inline constexpr std::string_view NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr std::string_view NSInternalInconsistencyException = "NSInternalInconsistencyException";

/// An error in MustacheErrorDomain whose user info holds the description.
inline platform::ErrorPtr MustacheMakeError(MustacheErrorCode code, std::string description) {
  return platform::Error::make(std::string(MustacheErrorDomain), code, std::move(description));
}

/// Stores the error when the caller asked for it.
inline void MustacheSetError(platform::ErrorPtr* out, platform::ErrorPtr error) {
  if (out) *out = std::move(error);
}
