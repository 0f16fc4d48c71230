#pragma once
// How a connection turns dates into text and back when it stores dates as
// text. A connection without a formatter stores dates as seconds since 1970.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

class SQDateFormatter {
 public:
  virtual ~SQDateFormatter() = default;

  virtual std::string stringFromDate(platform::Date date) const = 0;
  /// The date the text denotes, or nothing when the text does not match.
  virtual std::optional<platform::Date> dateFromString(std::string_view text) const = 0;
};
