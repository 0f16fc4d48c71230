/*
 * Swaps two getters in a class's key table. Both are looked up before the first write, so a failed
 * lookup leaves the table as it was.
 */
#include "mustache/MustacheMethodExchange.h"

#include "platform/core/Format.h"

namespace {

platform::ErrorPtr missing(const char* which, std::string_view key, const platform::ClassInfo& cls) {
  std::string text =
      platform::format("%s: %s method %@ not found for class %@", "MustacheSwizzleMethod", which, key, cls.name());
  return platform::Error::make("NSCocoaErrorDomain", -1, std::move(text));
}

}  // namespace

bool MustacheSwizzleMethod(platform::ClassInfo& cls, std::string_view original, std::string_view alternate,
                           platform::ErrorPtr* error) {
  auto originalGetter = cls.getter(original);
  if (!originalGetter) {
    if (error) *error = missing("original", original, cls);
    return false;
  }
  auto alternateGetter = cls.getter(alternate);
  if (!alternateGetter) {
    if (error) *error = missing("alternate", alternate, cls);
    return false;
  }
  // If original is inherited and alternate is the class's own, just original is copied down. The
  // exchange then acts on two entries of this class.
  if (!cls.hasOwnKey(original)) cls.setGetter(std::string(original), std::move(*originalGetter));
  if (!cls.hasOwnKey(alternate)) cls.setGetter(std::string(alternate), std::move(*alternateGetter));
  return cls.exchangeGetters(original, alternate);
}
