#pragma once
// Property lists to and from platform::Value: XML and binary (read and
// write), and the old text form with braces and the ".strings" form (read).
//
//   auto bytes = PropertyList::write(Dictionary{{"a", 1}}, PropertyListFormat::Binary, &error);
//   Value v = PropertyList::read(bytes->span(), &format, &error);
//
// A property list holds dictionaries (text keys), arrays, texts, numbers
// (integers up to unsigned 64 bits, reals), booleans, dates and data. Nil,
// the null object and other objects cannot be written. A reader never
// fetches anything and refuses malformed input with an error (never a crash
// or a partial value); binary input is bounds-checked, shared sub-objects
// are read once, and reference cycles are refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/ErrorCodes.h"
#include "platform/core/Value.h"

namespace platform {

/// Numbered as the platform numbers the formats.
enum class PropertyListFormat : uint32_t {
  OpenStep = 1,  // read only: "{ key = value; }", and ".strings" tables ("key" = "value";)
  XML = 100,
  Binary = 200,
};

class PropertyList {
 public:
  /// Errors are in kCocoaErrorDomain with these codes.
  static constexpr long kReadCorruptError = 3840;
  static constexpr long kReadUnknownVersionError = 3841;
  static constexpr long kWriteInvalidError = 3851;

  /// The value, or nil with an error. `format` receives the format that was read.
  [[nodiscard]] static Value read(std::span<const uint8_t> bytes, PropertyListFormat* format = nullptr,
                                  ErrorPtr* error = nullptr);
  [[nodiscard]] static Value read(const Data& data, PropertyListFormat* format = nullptr, ErrorPtr* error = nullptr) {
    return read(data.span(), format, error);
  }
  /// The bytes in the format (XML or binary), or nothing with an error when the
  /// value holds something a property list cannot (or OpenStep is asked for).
  [[nodiscard]] static std::optional<Data> write(const Value& value, PropertyListFormat format,
                                                 ErrorPtr* error = nullptr);

  /// The file's property list, or nil with an error (a file error or a format error).
  [[nodiscard]] static Value readFile(const std::string& path, PropertyListFormat* format = nullptr,
                                      ErrorPtr* error = nullptr);
  /// Writes the value to the file, atomically when asked.
  [[nodiscard]] static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                                      bool atomically, ErrorPtr* error = nullptr);

  /// Whether the value can be written as a property list.
  static bool isValid(const Value& value);
};

}  // namespace platform
