/*
 * Runs a macro value through a list of escape codes, each working on the result of the one before.
 * Every code first passes a check that the value is a String, then the one supported code goes on
 * to the percent-encoder. A value that fails the check, or a code that is not supported, is logged
 * and passed on unchanged, so the remaining codes still run.
 */
#include "tagmanager/TGValueEscapeUtil.h"

#include "platform/core/Format.h"
#include "platform/text/URL.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"

std::shared_ptr<TGPValueAndStatic> TGValueEscapeUtil::applyEscapings(std::span<const int32_t> escapings,
                                                                     std::shared_ptr<TGPValueAndStatic> value) {
  // Listing EscapeUri twice encodes twice: "a b" becomes "a%20b", then "a%2520b".
  for (int32_t escaping : escapings) value = applyEscaping(escaping, value);
  return value;
}

std::shared_ptr<TGPValueAndStatic> TGValueEscapeUtil::applyEscaping(int32_t escaping,
                                                                    const std::shared_ptr<TGPValueAndStatic>& value) {
  if (!value || !isValidStringType(value->value().get())) {
    TGLog::error("Escaping can only be applied to strings.");
    return value;
  }
  if (escaping == TGPValue::EscapeUri) return escapeUri(value);
  TGLog::error(platform::format("Unsupported Value Escaping: %ld", static_cast<long>(escaping)));
  return value;
}

std::shared_ptr<TGPValueAndStatic> TGValueEscapeUtil::escapeUri(const std::shared_ptr<TGPValueAndStatic>& value) {
  if (!value || !value->value()) return value;
  std::string encoded = urlEncode(value->value()->string());
  // The result goes into a new value because the input message may be shared with other holders.
  return TGPValueAndStatic::valueWithValue(TGTypes::objectToValue(platform::Value(std::move(encoded))),
                                           value->isStatic());
}

std::string TGValueEscapeUtil::urlEncode(std::string_view text) {
  return platform::addingPercentEscapesForQueryComponent(text);
}

std::optional<std::string> TGValueEscapeUtil::urlDecode(std::string_view text) {
  return platform::removingPercentEscapes(text);
}

bool TGValueEscapeUtil::isValidStringType(const TGPValue* value) {
  return value && value->has_type() && value->type() == TGPValue::String && value->has_string();
}
