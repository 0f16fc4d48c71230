/*
 * Implements an immutable truth value as a platform object, with shared instances, fresh ones made
 * from a flag, text or an archive, and a dictionary form that decode reads back.
 */
#include "tagmanager/TGBoolean.h"

#include "platform/text/Unicode.h"

platform::ClassInfo& TGBoolean::staticClassInfo() {
  static platform::ClassInfo info("TGBoolean", &platform::Object::staticClassInfo(),
                                  [](platform::ClassInfo& c) { c.addKey("boolValue", &TGBoolean::boolValue); });
  return info;
}

std::shared_ptr<TGBoolean> TGBoolean::booleanWithBool(bool value) { return std::make_shared<TGBoolean>(value); }

std::shared_ptr<TGBoolean> TGBoolean::booleanWithString(std::string_view text) {
  // The whole text has to match: "TRUE" gives a true instance, while "1" or "yes" gives nullptr,
  // so a caller must check before using the result.
  if (platform::equalsIgnoringASCIICase(text, "true")) return booleanWithBool(true);
  if (platform::equalsIgnoringASCIICase(text, "false")) return booleanWithBool(false);
  return nullptr;
}

const std::shared_ptr<TGBoolean>& TGBoolean::yes() {
  static const std::shared_ptr<TGBoolean> instance = booleanWithBool(true);
  return instance;
}

const std::shared_ptr<TGBoolean>& TGBoolean::no() {
  static const std::shared_ptr<TGBoolean> instance = booleanWithBool(false);
  return instance;
}

std::shared_ptr<TGBoolean> TGBoolean::copy() const { return booleanWithBool(boolValue_); }

std::string TGBoolean::description() const { return boolValue_ ? "true" : "false"; }

bool TGBoolean::isEqual(const platform::Object& other) const {
  // The cast fails for other object types, so a numeric 1 is not equal to a true instance.
  auto* boolean = dynamic_cast<const TGBoolean*>(&other);
  return boolean && boolean->boolValue_ == boolValue_;
}

platform::Dictionary TGBoolean::encode() const { return platform::Dictionary{{"value", platform::Value(boolValue_)}}; }

std::shared_ptr<TGBoolean> TGBoolean::decode(const platform::Dictionary& archive) {
  const platform::Value& value = archive["value"];
  return booleanWithBool(value.boolValue());
}
