/*
 * Collects ad-click referrers from data-layer updates and answers them by conversion id. The
 * listener takes the page address from an update, parses its query and passes the "referrer"
 * component on; addClickReferrer stores it in a map under one mutex and queues a save. Lookups try
 * the map, then the saved list, and can cut one component out of the referrer found. The same
 * query parser serves both the address and the referrer inside it.
 */
#include "tagmanager/TGClickReferrerUtil.h"

#include <mutex>
#include <utility>

#include "platform/text/URL.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPropertyListUtil.h"
#include "tagmanager/TGValueEscapeUtil.h"

namespace {

constexpr std::string_view kFileName = "ClickReferrer";

struct ClickReferrers {
  std::mutex mutex;
  std::optional<platform::Dictionary> map;  // absent until first needed
};

ClickReferrers& state() {
  static ClickReferrers instance;
  return instance;
}

}  // namespace

void TGClickReferrerUtil::addClickReferrer(std::string_view referrer) {
  std::optional<std::string> conversionId = extractComponent("conv", referrer);
  if (!conversionId || conversionId->empty()) return;
  ClickReferrers& s = state();
  std::lock_guard lock(s.mutex);
  // The saved list has to be loaded before the first addition, or the save below would replace it
  // with this one entry.
  if (!s.map) {
    platform::Value saved = TGPropertyListUtil::readPropertyList(kFileName);
    s.map = saved.isDictionary() ? *saved.asDictionary() : platform::Dictionary();
  }
  platform::DictionaryBuilder updated(*s.map);
  updated.set(std::move(*conversionId), platform::Value(referrer));
  s.map = updated.build();
  // Asked for under the lock, so the saves are queued in the map's order.
  TGPropertyListUtil::writePropertyListAsync(kFileName, platform::Value(*s.map));
}

std::optional<std::string> TGClickReferrerUtil::clickReferrerForConversionId(
    std::string_view conversionId, std::optional<std::string_view> component) {
  std::string referrer;
  {
    ClickReferrers& s = state();
    std::lock_guard lock(s.mutex);
    const platform::Value* known = s.map ? s.map->find(conversionId) : nullptr;
    if (known) {
      referrer = known->stringView();
    } else {
      platform::Value saved = TGPropertyListUtil::readPropertyList(kFileName);
      referrer = saved[conversionId].stringView();
      // An absent map stays absent: one begun here with a single entry would look loaded to
      // addClickReferrer, which would then save it over the full list. In a loaded map an id
      // without a referrer is kept as an empty string, which spares the next file read.
      if (s.map) {
        platform::DictionaryBuilder updated(*s.map);
        updated.set(std::string(conversionId), platform::Value(referrer));
        s.map = updated.build();
      }
    }
  }
  return extractComponent(component, referrer);
}

std::optional<std::string> TGClickReferrerUtil::extractComponent(std::optional<std::string_view> component,
                                                                 std::optional<std::string_view> referrer) {
  if (!referrer) return std::nullopt;
  if (!component) {
    if (referrer->empty()) return std::nullopt;
    return std::string(*referrer);
  }
  platform::Dictionary components = parseComponentsFromQueryParameters(*referrer);
  const platform::Value* value = components.find(*component);
  if (!value) return std::nullopt;
  return std::string(value->stringView());
}

platform::Dictionary TGClickReferrerUtil::parseComponentsFromQueryParameters(std::optional<std::string_view> query) {
  platform::DictionaryBuilder components;
  if (!query) return components.build();
  std::string_view rest = *query;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    std::optional<std::string> name, value;
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value. "a=" gives
    // an empty value, while "a" and "a=b=c" are skipped. "a=1&" leaves an empty last part, which
    // is reported as invalid too.
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      name = TGValueEscapeUtil::urlDecode(part.substr(0, eq));
      value = TGValueEscapeUtil::urlDecode(part.substr(eq + 1));
    }
    if (name && value)
      components.set(std::move(*name), platform::Value(std::move(*value)));
    else
      TGLog::warning("Invalid component: " + std::string(part));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return components.build();
}

void TGClickReferrerUtil::clearCache() {
  ClickReferrers& s = state();
  std::lock_guard lock(s.mutex);
  // Reset to absent, not to an empty map, so the next addition reads the saved list again.
  s.map.reset();
}

void TGAdCampaignClickReferrerListener::changed(const platform::Dictionary& update) {
  const platform::Value* address = update.find("rtm.url");
  if (!address) {
    if (const platform::Dictionary* rtm = update["rtm"].asDictionary()) address = rtm->find("url");
  }
  if (!address || !address->isString()) return;
  std::optional<platform::URL> url = platform::URL::parse(*address->asString());
  if (!url) return;
  std::optional<std::string> query = url->query();
  if (!query) return;
  // This parse removes one layer of escaping: "referrer=conv%3D123%26clickid%3Dabc" yields
  // "conv=123&clickid=abc", which addClickReferrer parses again to find the id 123.
  platform::Dictionary components = TGClickReferrerUtil::parseComponentsFromQueryParameters(*query);
  if (const platform::Value* referrer = components.find("referrer"); referrer && referrer->isString())
    TGClickReferrerUtil::addClickReferrer(*referrer->asString());
}
