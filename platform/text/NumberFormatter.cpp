/*
 * Opens one ICU decimal format for the locale in the constructor and parses through it, after
 * converting the UTF-8 text to UTF-16. If the format cannot be opened, the pointer stays null and
 * parsing answers nothing.
 */
#include "platform/text/NumberFormatter.h"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cmath>

#include "platform/device/Device.h"

namespace platform {

struct NumberFormatter::Impl {
  UNumberFormat* format = nullptr;
  ~Impl() {
    if (format) unum_close(format);
  }
};

NumberFormatter::NumberFormatter(std::string localeIdentifier) : impl_(std::make_unique<Impl>()) {
  std::string locale = localeIdentifier.empty() ? Device::current().localeIdentifier : localeIdentifier;
  UErrorCode status = U_ZERO_ERROR;
  impl_->format = unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status);
  if (U_FAILURE(status) && impl_->format) {
    unum_close(impl_->format);
    impl_->format = nullptr;
  }
}

NumberFormatter::~NumberFormatter() = default;
NumberFormatter::NumberFormatter(NumberFormatter&&) noexcept = default;
NumberFormatter& NumberFormatter::operator=(NumberFormatter&&) noexcept = default;

std::optional<Number> NumberFormatter::numberFromString(std::string_view text) const {
  if (!impl_->format || text.empty()) return std::nullopt;
  std::u16string units(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Malformed UTF-8 is an error in this call, not replaced, so such text gives no number.
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t position = 0;
  // position ends at the first unit that is not part of the number: "12x" leaves it at 2 of 3 and
  // is refused below.
  double value = unum_parseDouble(impl_->format, units.data(), length, &position, &status);
  // The whole text must be the number.
  if (U_FAILURE(status) || position != length || !std::isfinite(value)) return std::nullopt;
  // Below 2^53 a double holds every whole number exactly, so the cast loses no digits and stays
  // within long long.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) return Number(static_cast<long long>(value));
  return Number(value);
}

}  // namespace platform
