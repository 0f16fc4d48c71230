/*
 * Fetches an id string and a tracking flag from a class found by name at run time, so this code
 * needs no header for it. Both methods share one cached lookup and answer with an empty string or
 * false when it found nothing.
 */
#include "tagmanager/TGAdIdAccess.h"

#include <optional>

#include "platform/core/ClassRegistry.h"
#include "tagmanager/TGBoolean.h"

namespace {

struct Provider {
  platform::ClassInfo::Getter retrieveId;
  platform::ClassInfo::Getter retrieveTrackingFlag;
};

// Looked up once, after every class has registered itself.
const std::optional<Provider>& provider() {
  // A failed lookup is cached too, so a class registered after the first call is not seen.
  static const std::optional<Provider> p = []() -> std::optional<Provider> {
    const platform::ClassInfo* cls = platform::ClassRegistry::lookup("TGActualAdIdAccess");
    if (!cls) return std::nullopt;
    auto id = cls->getter("retrieveId");
    auto flag = cls->getter("retrieveTrackingFlag");
    // Both getters or neither: callers test the provider once and then call either.
    if (!id || !flag) return std::nullopt;
    return Provider{std::move(*id), std::move(*flag)};
  }();
  return p;
}

// The receiver of the class-level getters: they answer for the class and read no object.
const platform::Object& classReceiver() {
  // Never deleted, so it stays valid during static destruction.
  static const auto* receiver = new platform::Object();
  return *receiver;
}

}  // namespace

std::string TGAdIdAccess::retrieveId() {
  if (!provider()) return {};
  platform::Value id = provider()->retrieveId(classReceiver());
  return id.isString() ? *id.asString() : std::string();
}

bool TGAdIdAccess::retrieveTrackingFlag() {
  if (!provider()) return false;
  platform::Value flag = provider()->retrieveTrackingFlag(classReceiver());
  if (auto boolean = flag.as<TGBoolean>()) return boolean->boolValue();
  return flag.boolValue();
}
