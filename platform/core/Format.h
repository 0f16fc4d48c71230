#pragma once
// printf-style formatting of the system's messages and URLs, independent of
// the process locale, with "%@" printing any value's description.
//
// Conversions: d i u o x X c C s S @ f F e E g G a A p %, with flags
// "-+ #0", width and precision (digits or "*"), length modifiers
// hh h l ll q L z t j, and positional arguments ("%2$@").

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Object.h"
#include "platform/core/Value.h"

namespace platform {

/// One argument of a format call; keeps a reference to its source for the
/// duration of the call.
class FormatArg {
 public:
  enum class Kind : uint8_t { Signed, Unsigned, Floating, CString, Text, Value, Pointer };

  FormatArg(bool v) : kind_(Kind::Signed) { i_ = v ? 1 : 0; }
  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = v;
    } else {
      kind_ = Kind::Unsigned;
      u_ = v;
    }
  }
  FormatArg(double v) : kind_(Kind::Floating) { d_ = v; }
  FormatArg(float v) : kind_(Kind::Floating) { d_ = v; }
  FormatArg(const char* s) : kind_(Kind::CString) { s_ = s; }
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const platform::Value& v) : kind_(Kind::Value), value_(&v) {}
  FormatArg(platform::Value&& v) : kind_(Kind::Value), owned_(std::move(v)), value_(&owned_) {}
  FormatArg(const platform::Number& n) : FormatArg(platform::Value(n)) {}
  FormatArg(const platform::Array& a) : FormatArg(platform::Value(a)) {}
  FormatArg(const platform::Dictionary& d) : FormatArg(platform::Value(d)) {}
  FormatArg(const platform::Data& d) : FormatArg(platform::Value(d)) {}
  FormatArg(const platform::Date& d) : FormatArg(platform::Value(d)) {}
  template <class T>
  requires std::derived_from<T, platform::Object> FormatArg(const std::shared_ptr<T>& o)
      : FormatArg(platform::Value(o)) {}
  FormatArg(const void* p) : kind_(Kind::Pointer) { p_ = p; }
  FormatArg(std::nullptr_t) : FormatArg(platform::Value()) {}

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other);

  Kind kind() const { return kind_; }
  int64_t asSigned() const;
  uint64_t asUnsigned() const;
  double asDouble() const;
  bool holdsNumber() const;
  bool holdsText() const;
  /// What "%@" prints.
  std::string describe() const;
  /// What "%s" prints ("(null)" for a null pointer).
  std::string_view text(std::string& scratch) const;

 private:
  Kind kind_ = Kind::Signed;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* s_;
    const void* p_;
  };
  std::string_view text_;
  platform::Value owned_;
  const platform::Value* value_ = nullptr;
};

/// Formats with the given arguments. Missing arguments print as nil or 0;
/// nothing reads past the arguments.
std::string vformat(std::string_view format, std::span<const FormatArg> args);

/// Formats only when the conversions match the arguments in number and kind
/// (numbers for numeric conversions, texts or values for "%s" and "%@");
/// nothing otherwise.
std::optional<std::string> vformatChecked(std::string_view format, std::span<const FormatArg> args);

/// The number of arguments the format consumes ("%%" consumes none).
size_t formatArgumentCount(std::string_view format);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return vformat(fmt, list);
  }
}

}  // namespace platform
