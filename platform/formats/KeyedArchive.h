#pragma once
// Reading keyed archives: property lists (binary or XML) in which an object
// graph is flattened into "$objects" with "$top" naming the root and each
// reference written as a {"CF$UID": n} entry. The reader rebuilds the values
// that the platform's own value types can hold: texts, numbers, booleans,
// data, dates, the null object, arrays (from arrays, sets and ordered sets)
// and dictionaries with text keys.
//
//   Value ids = KeyedArchive::unarchive(pasteboardData, &error);
//   std::string uuid(ids["uuid"].stringView());
//
// Anything else (an object of another class, a reference out of range, a
// reference cycle, a malformed archive) is refused with an error, never
// answered with a partial value.

#include <cstdint>
#include <span>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

class KeyedArchive {
 public:
  /// The error code (in kCocoaErrorDomain) of an archive that cannot be read.
  static constexpr long kReadCorruptError = 4864;

  /// The root object, or nil with an error.
  static Value unarchive(std::span<const uint8_t> bytes, ErrorPtr* error = nullptr);
  static Value unarchive(const Data& data, ErrorPtr* error = nullptr) { return unarchive(data.span(), error); }
};

}  // namespace platform
