/*
 * Reads and edits a request's header fields, leaving the storage and the checks on values to
 * HTTPHeaderFields.
 */
#include "platform/net/URLRequest.h"

namespace platform {

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  const std::string* v = fields_.value(field);
  if (!v) return std::nullopt;
  return *v;
}

bool URLRequest::setValue(std::optional<std::string_view> value, std::string_view field) {
  if (!value) {
    // Removal checks the name itself, so a bad name answers false here too.
    if (!HTTPHeaderFields::isValidName(field)) return false;
    fields_.remove(field);
    return true;
  }
  return fields_.set(field, *value);
}

bool URLRequest::addValue(std::string_view value, std::string_view field) {
  const std::string* old = fields_.value(field);
  if (!old) return fields_.set(field, value);
  // "a" stored and "b" added give "a,b".
  std::string joined = *old + "," + std::string(value);
  return fields_.set(field, joined);
}

}  // namespace platform
