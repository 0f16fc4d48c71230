#pragma once
// Numbers read from text in a locale's decimal notation (its decimal
// separator and grouping), through ICU.
//
//   NumberFormatter decimal;                    // the device's locale
//   std::optional<Number> id = decimal.numberFromString("123456");

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Number.h"

namespace platform {

class NumberFormatter {
 public:
  /// The decimal style of the locale ("nb_NO"); empty: the device's locale.
  explicit NumberFormatter(std::string localeIdentifier = {});
  ~NumberFormatter();
  NumberFormatter(NumberFormatter&&) noexcept;
  NumberFormatter& operator=(NumberFormatter&&) noexcept;

  /// The number the whole text spells (a 64-bit integer when it is whole and
  /// below 2^53, else a double); nothing for text that is not a number, in
  /// part or at all.
  std::optional<Number> numberFromString(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
