#pragma once
// Internal to platform/formats: the readers and writers of the property-list
// forms (binary, XML, and the old text form, read only) behind
// PropertyList::read and PropertyList::write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/ErrorCodes.h"
#include "platform/core/Value.h"

namespace platform::plist {

/// How deep containers may nest in a property list that is read.
inline constexpr size_t kMaxDepth = 512;

/// An error of kCocoaErrorDomain with one of PropertyList's codes.
inline ErrorPtr makeError(long code, std::string description) {
  return Error::make(std::string(kCocoaErrorDomain), code, std::move(description));
}

/// "bplist00" bytes: the value, or nil with an error.
Value readBinary(std::span<const uint8_t> bytes, ErrorPtr* error);
/// The value as "bplist00" bytes; nothing, with an error, for a value a
/// property list cannot hold.
std::optional<Data> writeBinary(const Value& value, ErrorPtr* error);

/// An XML property list: the value, or nil with an error. Nothing is fetched.
Value readXML(std::span<const uint8_t> bytes, ErrorPtr* error);
/// The value as an XML property list; nothing, with an error, for a value a
/// property list cannot hold.
std::optional<Data> writeXML(const Value& value, ErrorPtr* error);

/// The old text form or a ".strings" table (UTF-8): the value, or nil with an error.
Value readText(std::string_view text, ErrorPtr* error);

}  // namespace platform::plist
