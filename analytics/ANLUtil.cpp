/*
 * Turns nil values, numbers, exceptions and errors into what a hit field can hold, with the null
 * object or nothing where there is no usable input. Exception texts are shortened by
 * prefixOfLength, which counts characters and not bytes.
 */
#include "analytics/ANLUtil.h"

#include "platform/core/Format.h"

namespace {
constexpr size_t kExceptionDescriptionLength = 150;
}

platform::Value ANLUtil::valueForString(const platform::Value& value) {
  return value.isNil() ? platform::Value::null() : value;
}

platform::Value ANLUtil::valueForNumber(const platform::Value& value) {
  const platform::Number* number = value.asNumber();
  return number ? platform::Value(number->description()) : platform::Value::null();
}

std::optional<std::string> ANLUtil::descriptionFromException(const std::exception_ptr& exception) {
  if (!exception) return std::nullopt;
  std::string description;
  try {
    // An exception_ptr does not show its type, so the exception is thrown again and sorted by the
    // catch clauses.
    std::rethrow_exception(exception);
  } catch (const platform::NamedException& e) {
    description = e.reason();
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  return prefixOfLength(description, kExceptionDescriptionLength);
}

std::optional<std::string> ANLUtil::descriptionFromError(const platform::ErrorPtr& error) {
  if (!error) return std::nullopt;
  return platform::format("%@ %ld: %@", error->domain(), error->code(), error->localizedDescription());
}

std::string ANLUtil::prefixOfLength(std::string_view text, size_t length) {
  size_t at = 0;
  for (size_t characters = 0; at < text.size() && characters < length; ++characters) {
    // Takes a lead byte, then its continuation bytes (10xxxxxx): "sør" cut to 2 keeps the three
    // bytes of "sø".
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}
