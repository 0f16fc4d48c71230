#pragma once
// Small helpers of the analytics library: value normalisers for hit fields
// and short descriptions of exceptions and errors.

#include <exception>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

class ANLUtil {
 public:
  ANLUtil() = delete;

  /// The value as it is; the null object for nil.
  static platform::Value valueForString(const platform::Value& value);
  /// A number's decimal text ("1"/"0" for booleans); the null object for nil
  /// and for anything that is not a number.
  static platform::Value valueForNumber(const platform::Value& value);

  /// The exception's description (a named exception's reason, another's
  /// message), cut to 150 characters; nothing for no exception.
  static std::optional<std::string> descriptionFromException(const std::exception_ptr& exception);
  /// "<domain> <code>: <localized description>"; nothing for no error.
  static std::optional<std::string> descriptionFromError(const platform::ErrorPtr& error);

  /// The text cut to at most `length` characters (whole UTF-8 sequences).
  static std::string prefixOfLength(std::string_view text, size_t length);
};
