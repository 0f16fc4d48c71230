#pragma once
// The request library's error domain and the errors its parts share.

#include <string>
#include <string_view>

#include "platform/core/Error.h"

inline constexpr std::string_view kNRHTTPRequestErrorDomain = "NRHTTPRequestErrorDomain";

namespace nr_internal {

/// An error of the domain with the description and, when given, the underlying error.
platform::ErrorPtr makeError(long code, std::string description, platform::ErrorPtr underlying = nullptr,
                             std::string failureReason = {});

/// Runs a coder over a source file into a destination file in pieces of
/// 256 KiB: "Compression" or "Decompression" names the work in the messages.
/// `code(bytes, length, finish, error)` answers the bytes to write.
template <class Coder>
bool codeFile(std::string_view work, const std::string& source, const std::string& destination,
              platform::ErrorPtr* error, Coder&& code);

}  // namespace nr_internal

#include "http/internal/NRErrors.inl"
