/*
 * Maps selector names to one-character codes through a table sorted at compile time, and gathers
 * the codes in one process-wide string under a mutex. trackAction appends to that string and
 * getUsageSequence takes it whole, so a recorded code is handed out once.
 */
#include "analytics/ANLUsageTracker.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "platform/core/NeverDestroyed.h"

namespace {

// Operation → code, sorted by operation for the lookup.
constexpr auto kCodes = [] {
  // The size must match the number of rows: a larger one would leave entries with an empty name
  // and a zero code, which an empty selector would then find.
  std::array<std::pair<std::string_view, char>, 28> codes{{
      {"set:forKey:", 'A'},
      {"setAll:", 'B'},
      {"dictionaryGet:", 'C'},
      {"setCampaignParametersFromUrl:", 'D'},
      {"get:", 'J'},
      {"set:value:", 'K'},
      {"send:", 'L'},
      {"setTrackUncaughtExceptions:", 'e'},
      {"trackUncaughtExceptions", 'f'},
      {"createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:", 'g'},
      {"createExceptionWithDescription:withFatal:", 'h'},
      {"createTimingWithCategory:interval:name:label:", 'j'},
      {"createSocialWithNetwork:action:target:", 'k'},
      {"trackerWithName:trackingId:", 'n'},
      {"defaultTracker", 'o'},
      {"setDefaultTracker:", 'p'},
      {"setOptOut:", 'q'},
      {"optOut", 'r'},
      {"dispatch", 's'},
      {"setDispatchInterval:", 't'},
      {"createEventWithCategory:action:label:value:", 'y'},
      {"createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:", 'z'},
      {"setDryRun:", '2'},
      {"dryRun", '3'},
      {"setLogger:", '4'},
      {"removeTrackerByName:", '7'},
      {"createScreenView", '9'},
      {"createAppView", '-'},
  }};
  std::sort(codes.begin(), codes.end());
  return codes;
}();

struct Collected {
  std::mutex mutex;
  std::string codes;
};

Collected& collected() {
  static platform::NeverDestroyed<Collected> instance;
  return *instance;
}

}  // namespace

std::optional<char> ANLUsageTracker::codeForSelector(std::string_view selector) {
  // The search stops at the first name not less than the selector, which may be another name:
  // "Dispatch" sorts before the lower-case names and lands on "createAppView". Hence the
  // comparison for equality below.
  auto it = std::lower_bound(kCodes.begin(), kCodes.end(), selector,
                             [](const auto& entry, std::string_view s) { return entry.first < s; });
  if (it == kCodes.end() || it->first != selector) return std::nullopt;
  return it->second;
}

void ANLUsageTracker::trackAction(std::string_view selector) {
  auto code = codeForSelector(selector);
  if (!code) return;
  Collected& c = collected();
  std::lock_guard lock(c.mutex);
  // Repeats are kept and stay in call order: two "send:" calls add "LL".
  c.codes += *code;
}

std::string ANLUsageTracker::getUsageSequence() {
  Collected& c = collected();
  std::string codes;
  {
    std::lock_guard lock(c.mutex);
    // Reading and emptying happen under one lock, so a code added by another thread falls either
    // in this sequence or in the next.
    codes.swap(c.codes);
  }
  return codes.empty() ? std::string() : "." + codes;
}
