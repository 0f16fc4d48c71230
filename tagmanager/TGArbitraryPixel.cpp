/*
 * Turns a tag's parameters into one URL and hands it to a hit sender. evaluateTrackingTag looks up
 * the optional id, appends the escaped extra parameters, sends, and records the id last, so an
 * evaluation abandoned on malformed parameters records nothing. Known ids live in a process-wide
 * set backed by a property list: a lookup tries the set before the file, and a recording merges
 * both and queues a save.
 */
#include "tagmanager/TGArbitraryPixel.h"

#include <optional>
#include <set>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPropertyListUtil.h"
#include "tagmanager/TGValueEscapeUtil.h"
#include "tagmanager/internal/TGValueAccess.h"

using platform::Value;

namespace {

// The ids of this process, shared by every pixel, under one lock that also
// covers reading and writing the saved list.
struct UnrepeatableIds {
  // Recursive because idProcessed and recordUnrepeatableId hold it while calling idInCache or
  // cacheUnrepeatableId, which lock it again; a plain mutex would deadlock there.
  std::recursive_mutex mutex;
  std::set<std::string, std::less<>> ids;
};

UnrepeatableIds& unrepeatable() {
  static platform::NeverDestroyed<UnrepeatableIds> ids;
  return *ids;
}

std::string text(const TGPValue* value) { return std::string(TGTypes::valueToString(value).stringView()); }

}  // namespace

TGArbitraryPixel::TGArbitraryPixel(std::shared_ptr<TGHitSender> hitSender)
    : TGTrackingTag(std::string(functionId()), {std::string(urlKey())}), hitSender_(std::move(hitSender)) {}

std::shared_ptr<TGHitSender> TGArbitraryPixel::getHitSender() const {
  if (hitSender_) return hitSender_;
  return TGDispatcher::instance();
}

void TGArbitraryPixel::evaluateTrackingTag(const TGFunctionParameters& parameters) {
  std::optional<std::string> unrepeatableId;
  if (const TGPValue* unrepeatable = TGParameter(parameters, unrepeatableKey())) {
    std::string id = text(unrepeatable);
    if (idProcessed(id)) return;
    unrepeatableId = std::move(id);
  }

  std::string url = text(TGParameter(parameters, urlKey()));
  if (const TGPValue* additional = TGParameter(parameters, additionalParamsKey())) {
    const Value object = TGTypes::valueToObject(additional);
    const platform::Array* list = object.asArray();
    if (!list) {
      TGLog::warning(
          platform::format("ArbitraryPixel: additional params not a list: not sending partial hit: %@", url));
      return;
    }
    // A URL that already has a query, such as "p?a=1", is continued with "&"; a bare "p" gets "?".
    // With the pairs "b=2" and "c=3" the results are "p?a=1&b=2&c=3" and "p?b=2&c=3". An empty
    // list still adds the separator.
    const char* separator = url.find('?') == std::string::npos ? "?" : "&";
    std::vector<std::string> pairs;
    for (const Value& element : *list) {
      const platform::Dictionary* map = element.asDictionary();
      if (!map) {
        TGLog::warning(
            platform::format("ArbitraryPixel: additional params contains non-map: not sending partial hit: %@", url));
        return;
      }
      addDictionary(*map, pairs);
    }
    url = platform::format("%@%@%@", url, separator, getQueryParametersStringFromArray(pairs));
  }

  getHitSender()->sendHitToUrl(url);
  if (unrepeatableId) recordUnrepeatableId(*unrepeatableId);
}

void TGArbitraryPixel::addDictionary(const platform::Dictionary& dictionary, std::vector<std::string>& array) {
  for (const auto& [key, value] : dictionary) {
    const std::string name(TGTypes::objectToString(Value(key)).stringView());
    const std::string content(TGTypes::objectToString(value).stringView());
    // Name and value are escaped separately, before "=" is put between them, so an "=" or "&"
    // inside either cannot split the pair.
    array.push_back(
        platform::format("%@=%@", TGValueEscapeUtil::urlEncode(name), TGValueEscapeUtil::urlEncode(content)));
  }
}

std::string TGArbitraryPixel::getQueryParametersStringFromArray(const std::vector<std::string>& array) {
  std::string joined;
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) joined += '&';
    joined += array[i];
  }
  return joined;
}

bool TGArbitraryPixel::idProcessed(const std::string& id) {
  std::lock_guard lock(unrepeatable().mutex);
  if (idInCache(id)) return true;
  if (!idInPlist(id)) return false;
  // Found in the file but not in the set: remembering it spares the next lookup the file read.
  cacheUnrepeatableId(id);
  return true;
}

bool TGArbitraryPixel::idInCache(const std::string& id) {
  std::lock_guard lock(unrepeatable().mutex);
  return unrepeatable().ids.contains(id);
}

// Takes no lock itself; idProcessed calls it with the lock held. A saved value that is no
// dictionary counts as not containing the id, and only the key is tested.
bool TGArbitraryPixel::idInPlist(const std::string& id) {
  const Value saved = TGPropertyListUtil::readPropertyList(unrepeatableFileName());
  const platform::Dictionary* ids = saved.asDictionary();
  return ids && ids->contains(id);
}

void TGArbitraryPixel::cacheUnrepeatableId(const std::string& id) {
  std::lock_guard lock(unrepeatable().mutex);
  unrepeatable().ids.insert(id);
}

void TGArbitraryPixel::clearCache() {
  std::lock_guard lock(unrepeatable().mutex);
  unrepeatable().ids.clear();
}

void TGArbitraryPixel::recordUnrepeatableId(const std::string& id) {
  std::lock_guard lock(unrepeatable().mutex);
  cacheUnrepeatableId(id);
  // The saved list keeps what it held (ids of earlier runs this process has
  // not met) and gains every id of this process.
  const Value saved = TGPropertyListUtil::readPropertyList(unrepeatableFileName());
  platform::DictionaryBuilder ids;
  if (const platform::Dictionary* previous = saved.asDictionary()) ids = platform::DictionaryBuilder(*previous);
  // Saves run in the background, so the file just read may lack an id whose save is still queued.
  // Adding the whole set, not just the new id, keeps such an id from being lost when this save
  // replaces the list.
  for (const std::string& known : unrepeatable().ids) ids.set(known, Value("true"));
  TGPropertyListUtil::writePropertyListAsync(unrepeatableFileName(), Value(ids.build()));
}
