/*
 * Moves hits from trackers to the collection service through the hit store. A hit passes opt-out,
 * sampling and numbering in queueDispatch(), and persist() stores it. dispatchOnThread(), started
 * by a timer, a caller or the previous successful dispatch, picks stored hits, cuts them to one
 * request and sends it, and didReceiveAnswer() decides whether they are deleted or stay for
 * another try. hasHits_, hostReachable_ and the dispatch interval together decide whether the
 * periodic timer runs, so a change to one of them goes through rescheduleDispatch(). A non-null
 * connection_ marks a request in flight and holds back the next one.
 */
#include "analytics/ANLBatchingDispatcher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "analytics/ANL.h"
#include "analytics/ANLAdClient.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLTracker.h"
#include "platform/core/Format.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ManagedObject.h"
#include "platform/system/UserDefaults.h"

using platform::Date;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr std::string_view kFirstInitTimeStampKey = "ANLFirstInitTimeStamp";
// Holds the attribution answer once it is known: nil means not answered yet, true or false is the
// answer, and later hits then skip the lookup.
constexpr std::string_view kCampaignInfoKey = "ANLCampaignInfoIAd";
// One day in seconds, measured from the stored first start.
constexpr double kCampaignWindow = 86400;

// A hit without a parameter dictionary reads as one with no fields, so callers need no null check.
// The result may point into `hit` and must not outlive it.
const Dictionary& parametersOf(const Dictionary& hit) {
  static const Dictionary empty;
  const Dictionary* parameters = hit["parameters"].asDictionary();
  return parameters ? *parameters : empty;
}

// Gives empty text for anything but a string. The view borrows from `value`, so callers that keep
// the text copy it into a std::string.
std::string_view textOf(const Value& value) { return value.isString() ? value.stringView() : std::string_view(); }

// A hit for the plain endpoint: its "useSecure" is exactly "0".
bool isPlain(const Dictionary& hit) {
  // A missing field, or one that is not a string, leaves the hit on the secure endpoint.
  const Value& useSecure = parametersOf(hit)[kANLUseSecure];
  return useSecure.isString() && useSecure.stringView() == "0";
}

// Used both when batchCount() measures a batch and when buildPayload() joins it. The two must
// agree, or a batch measured as fitting could come out longer than the limit.
bool isSent(std::string_view line, uint64_t maxHitSize) {
  return !line.empty() && (maxHitSize == 0 || line.size() <= maxHitSize);
}

// The value when the whole text (after leading blanks) reads as a finite
// decimal number.
std::optional<double> readNumber(std::string_view text) {
  // std::from_chars neither skips blanks nor accepts a leading "+", so both are taken off by hand
  // first.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The `end` check refuses trailing text such as "50%", and the finite check refuses "inf" and
  // "nan", which from_chars does accept.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// No value means no sampling: queueDispatch() keeps a hit whose rate is missing or unreadable.
std::optional<double> sampleRateOf(const Value& value) {
  if (value.isString()) return readNumber(value.stringView());
  if (const platform::Number* number = value.asNumber()) return number->doubleValue();
  return std::nullopt;
}

// An answer that says the hits were not taken: a redirect that was not
// followed, a time-out, throttling, or a server failure.
bool isRefusal(long status) {
  // Any other status counts as taken and the hits are deleted. A single hit answered 400 is
  // therefore not sent again and cannot hold up the hits behind it.
  return (status >= 300 && status < 400) || status == 408 || status == 429 || status >= 500;
}

}  // namespace

// Defined only in this source file, so code elsewhere cannot make one. The constructor can thus be
// public for std::make_shared while create() stays the way in.
struct ANLBatchingDispatcher::Passkey {};

platform::ClassInfo& ANLBatchingDispatcher::staticClassInfo() {
  static platform::ClassInfo info("ANLBatchingDispatcher", &platform::Object::staticClassInfo());
  return info;
}

// requestBuilder_ takes the member clock_, since the parameter has been moved from by then. This
// needs clock_ to stay declared before requestBuilder_ in the class.
ANLBatchingDispatcher::ANLBatchingDispatcher(const Passkey&, std::shared_ptr<ANLDataStore> store,
                                             platform::ClockPtr clock,
                                             std::shared_ptr<ANLAnalyticsPropertiesStore> properties)
    : dataStore_(std::move(store)),
      clock_(std::move(clock)),
      requestBuilder_(clock_),
      propertiesStore_(std::move(properties)) {}

std::shared_ptr<ANLBatchingDispatcher> ANLBatchingDispatcher::dispatcher() {
  auto store = ANLDataStore::dataStore();
  if (!store) return nullptr;
  return create(std::move(store));
}

// The reachability checker and the timers are started here, not in the constructor, because they
// need self(), which works only once a shared_ptr owns the object. A null store gives null, and a
// null clock is replaced by the real one.
std::shared_ptr<ANLBatchingDispatcher> ANLBatchingDispatcher::create(
    std::shared_ptr<ANLDataStore> store, platform::ClockPtr clock,
    std::shared_ptr<ANLAnalyticsPropertiesStore> properties) {
  if (!store) return nullptr;
  if (!clock) clock = platform::Clock::real();
  auto dispatcher =
      std::make_shared<ANLBatchingDispatcher>(Passkey{}, std::move(store), std::move(clock), std::move(properties));
  std::weak_ptr<ANLBatchingDispatcher> weak = dispatcher;
  // Keeps a backlog draining: a good result starts the next dispatch, while no data or an error
  // ends the chain. The pointer is weak because the dispatcher owns this handler and would
  // otherwise keep itself alive.
  dispatcher->defaultCompletionHandler_ = [weak](ANLDispatchResult result) {
    if (result != kANLDispatchGood) return;
    if (auto self = weak.lock()) self->dispatch();
  };
  dispatcher->startReachability(dispatcher->httpsURL());
  // The periodic timer first (it would drop a pending first dispatch), so
  // that a first dispatch that fails leaves the timer to try again.
  dispatcher->rescheduleDispatch();
  dispatcher->initialDispatch();
  return dispatcher;
}

ANLBatchingDispatcher::~ANLBatchingDispatcher() {
  if (timer_) timer_->invalidate();
  if (initialTimer_) initialTimer_->invalidate();
  std::shared_ptr<ANLReachabilityChecker> reachability;
  {
    // The checker is moved out under the lock and stopped after it is released, so nothing that
    // stop() calls can block on settingsMutex_.
    std::lock_guard lock(settingsMutex_);
    reachability = std::move(reachability_);
  }
  if (reachability) reachability->stop();
  if (connection_) connection_->cancel();
}

std::shared_ptr<ANLBatchingDispatcher> ANLBatchingDispatcher::self() {
  return std::static_pointer_cast<ANLBatchingDispatcher>(shared_from_this());
}

// Methods bound to the analytics thread open with this call and pass a closure that calls them
// again; on the second entry the thread matches and the body runs. The closures hold self() and
// copies of the arguments, so both last until the closure has run.
bool ANLBatchingDispatcher::rescheduleIfNeeded(std::function<void()> fn, bool wait) {
  const platform::ThreadPtr& thread = ANL::thread();
  if (thread->isCurrent()) return false;
  thread->perform(std::move(fn), wait);
  return true;
}

// --- Settings ----------------------------------------------------------------

void ANLBatchingDispatcher::setDispatchInterval(double seconds) {
  // Setting the same interval again leaves the running timer alone instead of starting its wait
  // over.
  if (dispatchInterval_.exchange(seconds) == seconds) return;
  rescheduleDispatch();
}

void ANLBatchingDispatcher::setOptOut(bool optOut) {
  // Only the change from off to on deletes hits. Hits still on their way to the analytics thread
  // are caught by the opt-out check in queueDispatch().
  const bool was = optOut_.exchange(optOut);
  if (!was && optOut) deleteAllHits();
}

void ANLBatchingDispatcher::setHostReachable(bool reachable) {
  // Going offline makes rescheduleDispatch() cancel the timers and start none; coming back starts
  // a full new interval.
  if (hostReachable_.exchange(reachable) == reachable) return;
  rescheduleDispatch();
}

bool ANLBatchingDispatcher::hasHits() const {
  std::lock_guard lock(hasHitsMutex_);
  return hasHits_;
}

void ANLBatchingDispatcher::setHasHits(bool hasHits) {
  {
    std::lock_guard lock(hasHitsMutex_);
    // Without this return each stored hit would restart the periodic timer, and a steady stream of
    // hits could put the dispatch off for good.
    if (hasHits_ == hasHits) return;
    hasHits_ = hasHits;
  }
  // Called after the lock is released, because rescheduleDispatch() can reach hasHits(), which
  // locks the same non-recursive mutex.
  rescheduleDispatch();
}

std::string ANLBatchingDispatcher::httpURL() const {
  std::lock_guard lock(settingsMutex_);
  return httpURL_;
}

void ANLBatchingDispatcher::setHttpURL(std::string url) {
  std::lock_guard lock(settingsMutex_);
  httpURL_ = std::move(url);
}

std::string ANLBatchingDispatcher::httpsURL() const {
  std::lock_guard lock(settingsMutex_);
  return httpsURL_;
}

void ANLBatchingDispatcher::setHttpsURL(std::string url) {
  std::string current;
  {
    std::lock_guard lock(settingsMutex_);
    httpsURL_ = std::move(url);
    // `url` has been moved from, so the text is copied under the lock. startReachability() takes
    // settingsMutex_ itself and has to be called outside it.
    current = httpsURL_;
  }
  startReachability(current);
}

std::string ANLBatchingDispatcher::httpBatchURL() const {
  std::lock_guard lock(settingsMutex_);
  return httpBatchURL_;
}

void ANLBatchingDispatcher::setHttpBatchURL(std::string url) {
  std::lock_guard lock(settingsMutex_);
  httpBatchURL_ = std::move(url);
}

std::string ANLBatchingDispatcher::httpsBatchURL() const {
  std::lock_guard lock(settingsMutex_);
  return httpsBatchURL_;
}

void ANLBatchingDispatcher::setHttpsBatchURL(std::string url) {
  std::lock_guard lock(settingsMutex_);
  httpsBatchURL_ = std::move(url);
}

void ANLBatchingDispatcher::setCollectionBaseURLs(std::string_view plainBase, std::string_view secureBase) {
  setHttpURL(platform::format("%@/collect", plainBase));
  setHttpBatchURL(platform::format("%@/batch", plainBase));
  setHttpsBatchURL(platform::format("%@/batch", secureBase));
  setHttpsURL(platform::format("%@/collect", secureBase));
}

const ANLURLConnectionClass& ANLBatchingDispatcher::urlConnectionClass() const {
  std::lock_guard lock(settingsMutex_);
  return *urlConnectionClass_;
}

void ANLBatchingDispatcher::setUrlConnectionClass(const ANLURLConnectionClass& connectionClass) {
  std::lock_guard lock(settingsMutex_);
  // Only the address is kept, so the connection class object must outlive its use by the
  // dispatcher.
  urlConnectionClass_ = &connectionClass;
}

std::shared_ptr<ANLAnalyticsPropertiesStore> ANLBatchingDispatcher::propertiesStore() const {
  std::lock_guard lock(settingsMutex_);
  if (!propertiesStore_) propertiesStore_ = ANLAnalyticsPropertiesStore::sharedInstance();
  return propertiesStore_;
}

std::shared_ptr<ANLReachabilityChecker> ANLBatchingDispatcher::reachability() const {
  std::lock_guard lock(settingsMutex_);
  return reachability_;
}

void ANLBatchingDispatcher::startReachability(const std::string& url) {
  auto parsed = platform::URL::parse(url);
  const std::string host = parsed ? std::string(parsed->host()) : std::string();
  std::shared_ptr<ANLReachabilityChecker> old;
  {
    std::lock_guard lock(settingsMutex_);
    // A URL that differs only in path or scheme keeps the running checker. If an earlier create()
    // gave none, reachability_ is null and this call tries again.
    if (reachability_ && reachability_->host() == host) return;
    old = std::move(reachability_);
  }
  if (old) old->stop();
  auto checker = ANLReachabilityChecker::create(self(), host);
  if (checker) checker->start();
  std::lock_guard lock(settingsMutex_);
  reachability_ = std::move(checker);
}

void ANLBatchingDispatcher::reachabilityStatusChanged(ANLReachabilityChecker&, int32_t status) {
  setHostReachable(status != kANLReachabilityNotReachable);
}

std::optional<std::string> ANLBatchingDispatcher::clientId() { return dataStore_->clientId(); }

// --- Hits in -----------------------------------------------------------------

void ANLBatchingDispatcher::queueModel(ANLTrackerModel model) {
  auto self = this->self();
  auto step = [self, model = std::move(model)] {
    if (self->optOut()) return;
    self->queueDispatch(model.buildDictionary());
  };
  // `step` is passed as a copy, so it still holds the model when the call answers false and it has
  // to run here.
  if (!rescheduleIfNeeded(step)) step();
}

void ANLBatchingDispatcher::queueDispatch(const Dictionary& hit) {
  if (rescheduleIfNeeded([self = self(), hit] { self->queueDispatch(hit); })) return;
  if (optOut()) return;

  const std::string clientId(textOf(hit[kANLClientId]));
  if (auto rate = sampleRateOf(hit[kANLSampleRate])) {
    // The bucket runs from 0 to 9999 and is compared with the percentage times 100. A rate of 12.5
    // gives 1250, so buckets 0 to 1249 stay, which is 12.5 percent; 100 keeps every hit and 0
    // drops every one. Hashing the client id puts all of a client's hits with the same rate on the
    // same side.
    const uint32_t bucket = ANLHitUtil::anlHash(clientId) % 10000;
    if (static_cast<float>(bucket) >= static_cast<float>(*rate) * 100.0f) return;
  }

  platform::DictionaryBuilder copy(hit);
  const std::string_view trackingId = textOf(hit[kANLTrackingId]);
  if (!trackingId.empty()) {
    // Asked for after the sampling check, so a hit that is sampled out takes no number and leaves
    // no gap in the sequence.
    auto number = propertiesStore()->nextHitNumberForTrackingId(trackingId, clientId);
    if (number && !number->empty()) copy.set(std::string(kANLHitSequence), Value(*number));
  }

  // The hit's own time wins over the current time. It is moved out of the parameters to the top of
  // the stored record, where nextPendingHits() and batchByTimeGap() read it.
  Date hitTime = clock_->date();
  if (const Date* timestamp = hit["timestamp"].asDate()) {
    hitTime = *timestamp;
    copy.remove("timestamp");
  }
  Dictionary parameters = copy.build();
  persist(Dictionary{{"timestamp", Value(hitTime)}, {"parameters", Value(parameters)}});
  checkIAdCampaignAttributionWithHitParameters(parameters);
}

void ANLBatchingDispatcher::persist(const Dictionary& storedHit) {
  if (rescheduleIfNeeded([self = self(), storedHit] { self->persist(storedHit); })) return;
  dataStore_->addHit(storedHit);
  ErrorPtr error;
  if (dataStore_->save(&error))
    ANLLogVerbose("Saved hit: %@", storedHit);
  else
    ANLLogError("Failed to save hit: %@", error);
  // Set even when saving failed, since the flag means that the store may hold hits. If it turns
  // out to hold none, the next dispatch sets it back.
  setHasHits(true);
}

void ANLBatchingDispatcher::deleteAllHits() {
  if (rescheduleIfNeeded([self = self()] { self->deleteAllHits(); })) return;
  ErrorPtr error;
  if (!dataStore_->deleteAllHits(&error)) ANLLogError("Failed to delete all hits for opt-out: %@", error);
  ErrorPtr saveError;
  if (!dataStore_->save(&saveError) && saveError)
    ANLLogError("Failed to save after updating opt-out property %@: %@", "and deleting pending hits", saveError);
  // Also stops the periodic timer, which starts again when persist() stores the next hit.
  setHasHits(false);
}

// --- Choosing the hits ---------------------------------------------------------

std::vector<Dictionary> ANLBatchingDispatcher::nextPendingHits() {
  // Fixed before the loop, so that every round judges by the same moment. A hit exactly
  // maxHitAge() old counts as expired; one without a timestamp does not expire.
  const Date cutoff = clock_->date().addingSeconds(-maxHitAge());
  for (;;) {
    ErrorPtr error;
    auto fetched = dataStore_->fetchHitsWithLimit(maxHitsPerDispatch(), &error);
    if (!fetched) {
      ANLLogError("Failed to load pending hits: %@", error);
      return {};
    }
    std::vector<Dictionary> expired;
    for (const Dictionary& hit : *fetched) {
      const Date* timestamp = hit["timestamp"].asDate();
      if (timestamp && *timestamp <= cutoff) expired.push_back(hit);
    }
    // Expired hits take up places under the fetch limit, so after deleting them the loop fetches
    // again. With 20 fetched and 5 expired, the 5 are deleted and the next round can bring up to
    // 20 again.
    if (expired.empty()) return std::move(*fetched);
    // Deleted hits are not fetched again; a store that cannot delete them
    // would hand them out forever.
    if (!deleteHits(expired)) return {};
  }
}

// Hits at 0, 1, 5 and 6 seconds have gaps of 1000, 4000 and 1000 ms. The longest lies before index
// 2, so the result is 2 and the first two hits go together.
size_t ANLBatchingDispatcher::batchByTimeGap(const std::vector<Dictionary>& hits, size_t maxHits) {
  const size_t m = std::min(maxHits, hits.size());
  if (m <= 1) return m;
  int64_t longest = -1;
  size_t at = m;
  for (size_t i = 1; i < m; ++i) {
    const Date* earlier = hits[i - 1]["timestamp"].asDate();
    const Date* later = hits[i]["timestamp"].asDate();
    // A pair with a missing timestamp, or with the later hit dated earlier, is no candidate for
    // the cut.
    if (!earlier || !later || *later < *earlier) continue;
    const auto gap = static_cast<int64_t>(later->secondsSince(*earlier) * 1000.0);
    // Gaps are cut to whole milliseconds, and ">=" lets the later of two equal gaps win, which
    // gives the larger batch.
    if (gap >= longest) {
      longest = gap;
      at = i;
    }
  }
  return at;
}

size_t ANLBatchingDispatcher::batchBySessionSplit(const std::vector<Dictionary>& hits, size_t maxHits) {
  const size_t m = std::min(maxHits, hits.size());
  // Searches backwards and stops before index 0, as a cut before the first hit would leave an
  // empty batch. With five hits, "start" at index 3 gives 3 and "end" at index 3 gives 4. Starting
  // at 0 for an empty list keeps the unsigned index from wrapping.
  for (size_t k = m > 0 ? m - 1 : 0; k >= 1; --k) {
    const std::string_view control = textOf(parametersOf(hits[k])[kANLSessionControl]);
    if (control == "start") return k;
    if (control == "end") return k + 1;
  }
  return m;
}

size_t ANLBatchingDispatcher::batchCount(uint64_t strategy, const std::vector<Dictionary>& hits,
                                         const std::vector<std::string>& lines, uint64_t maxBodySize,
                                         uint64_t maxHitSize) {
  const size_t count = std::min(hits.size(), lines.size());
  if (count == 0) return 0;
  if (strategy == 0) return 1;
  // Bytes of the payload after each hit: the lines really sent and the "\n"
  // between them.
  std::vector<uint64_t> running(count);
  uint64_t total = 0;
  size_t sent = 0;
  for (size_t i = 0; i < count; ++i) {
    // Lines of 100, 0 and 50 bytes give running totals of 100, 100 and 151: the empty line adds
    // neither bytes nor a separator. Such a hit still belongs to the batch and is deleted with it.
    if (isSent(lines[i], maxHitSize)) total += lines[i].size() + (sent++ > 0 ? 1 : 0);
    running[i] = total;
  }
  // The strategy matters only when the hits do not all fit; otherwise they go together.
  if (maxBodySize == 0 || total <= maxBodySize) return count;
  size_t fitting = 0;
  while (fitting < count && running[fitting] <= maxBodySize) ++fitting;

  const std::vector<Dictionary> kept(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count));
  size_t n = 0;
  switch (strategy) {
    case 1: n = fitting; break;
    case 2: n = batchByTimeGap(kept, fitting); break;
    case 3:
      // Below twice the limit, half of the total is under the limit, so a prefix chosen by that
      // half fits without a further check. From twice the limit on, half might not fit, and the
      // longest fitting prefix is taken.
      if (total < 2 * maxBodySize) {
        for (size_t k = 1; k < count; ++k)
          if (running[k] * 2 <= total) n = k;
      } else {
        n = fitting;
      }
      break;
    case 4: n = std::min(fitting, count / 2); break;
    case 5: n = batchBySessionSplit(kept, fitting); break;
    default: ANLLogError("unexpected batch strategy: %lu", strategy); n = 0;
  }
  // A first line longer than the body limit leaves `fitting` at 0, and halving a single hit also
  // gives 0. Returning 1 keeps the queue moving: dispatchOnThread() sends that hit or drops it as
  // unsendable.
  return std::max<size_t>(n, 1);
}

ANLBatchingDispatcher::PendingHits ANLBatchingDispatcher::hitsForDispatch() {
  PendingHits pending;
  std::vector<Dictionary> hits = nextPendingHits();
  if (hits.empty()) {
    ANLLogInfo("No pending hits.");
    return pending;
  }
  const uint64_t strategy = batchingStrategy();
  if (strategy == 0 || serverBatchingDisabled()) {
    hits.resize(1);
  } else {
    const bool plain = isPlain(hits.front());
    // The oldest hit sets the kind. Hits of the other kind stay stored and get their turn once one
    // of them is the oldest.
    std::erase_if(hits, [plain](const Dictionary& hit) { return isPlain(hit) != plain; });
  }
  pending.lines.reserve(hits.size());
  for (const Dictionary& hit : hits) pending.lines.push_back(requestBuilder_.parametersForHit(hit));
  if (hits.size() > 1) {
    const size_t count = batchCount(strategy, hits, pending.lines, maxBodySize(), maxHitSize());
    // Both lists are cut to the same length, so that hits[i] still belongs to lines[i].
    hits.resize(count);
    pending.lines.resize(count);
  }
  pending.hits = std::move(hits);
  return pending;
}

// Empty when none of the lines may be sent, which dispatchOnThread() takes as a request that
// cannot be made.
std::string ANLBatchingDispatcher::buildPayload(const PendingHits& pending) const {
  const uint64_t maxHit = maxHitSize();
  std::string payload;
  for (const std::string& line : pending.lines) {
    if (!isSent(line, maxHit)) continue;
    if (!payload.empty()) payload += '\n';
    payload += line;
  }
  return payload;
}

bool ANLBatchingDispatcher::deleteHits(const std::vector<Dictionary>& hits) {
  std::vector<platform::ManagedObjectIDPtr> ids;
  ids.reserve(hits.size());
  for (const Dictionary& hit : hits)
    if (auto id = hit["objectID"].as<platform::ManagedObjectID>()) ids.push_back(std::move(id));
  const bool deleted = dataStore_->deleteHitsWithIds(ids);
  ANLLogInfo("hit(s) Successfully deleted");
  ErrorPtr error;
  if (!dataStore_->save(&error) && error) ANLLogError("Unable to save after deleting hit(s): %@", error);
  // Counted once saved: without unsaved changes to weigh the count is cheap.
  // A count that cannot be read (−1) may still mean hits.
  setHasHits(dataStore_->hitCount() != 0);
  // Reports the deletion, not the save. nextPendingHits() relies on it to leave its loop when the
  // hits cannot be removed.
  return deleted;
}

// --- Dispatching ---------------------------------------------------------------

void ANLBatchingDispatcher::dispatch() { dispatchWithCompletionHandler(nullptr); }

void ANLBatchingDispatcher::dispatchWithCompletionHandler(ANLDispatchCompletionHandler handler) {
  if (rescheduleIfNeeded([self = self(), handler] { self->dispatchOnThread(handler); })) return;
  dispatchOnThread(std::move(handler));
}

void ANLBatchingDispatcher::dispatchOnThread(ANLDispatchCompletionHandler handler) {
  // Each dispatch answers its own handler, whatever other dispatches do meanwhile.
  ANLDispatchCompletionHandler current;
  if (handler) {
    // Ends automatic dispatching, because the new interval makes rescheduleDispatch() cancel the
    // timers and start none.
    setDispatchInterval(-1);
    current = std::move(handler);
  } else {
    current = defaultCompletionHandler_;
  }
  // Refers to `current`, so it must not be called after `current` has been moved into the
  // connection's callback below.
  auto finish = [&current](ANLDispatchResult result) {
    if (current) current(result);
  };

  if (!canDispatch()) return finish(kANLDispatchNoData);
  // One request at a time; the hits in flight are still stored.
  if (connection_) return finish(kANLDispatchNoData);
  const double now = clock_->date().secondsSinceReferenceDate();
  // Has to come before hitsForDispatch(), which reads the flag. With a refusal at 10000 and an
  // interval of 3600, batching is still off at 13600 and on again just after.
  if (serverBatchingDisabled() && now - batchFailedTime() > batchRetryInterval()) setServerBatchingDisabled(false);

  PendingHits pending = hitsForDispatch();
  if (pending.hits.empty()) {
    // hasHits_ starts out true without a look into the store; this corrects it and stops the
    // periodic timer.
    setHasHits(false);
    return finish(kANLDispatchNoData);
  }
  // The hits are already chosen, so those an observer queues now go into a later request.
  platform::NotificationCenter::defaultCenter().post(std::string(kWillDispatchNotification), Value(self()));

  const bool several = pending.hits.size() > 1;
  const bool secure = !isPlain(pending.hits.front());
  const std::string url = several ? (secure ? httpsBatchURL() : httpBatchURL()) : (secure ? httpsURL() : httpURL());
  const std::string payload = buildPayload(pending);
  const uint64_t maxBody = maxBodySize();
  std::optional<platform::URLRequest> request;
  // Hits that all are too long for a request, or a request over the limit,
  // cannot be sent at all.
  if (!payload.empty() && (maxBody == 0 || payload.size() <= maxBody)) {
    if (!several && payload.size() < kMaxGetPayloadSize)
      request = requestBuilder_.requestGetUrl(url, payload);
    else
      request = requestBuilder_.requestPostUrl(url, payload, several ? compressionStrategy() : 0);
    // Compression can lengthen text that does not compress well, so the finished body is measured
    // against the limit too.
    if (request && maxBody != 0 && request->httpBody().size() > maxBody) request.reset();
  }
  if (!request) {
    ANLLogError("Failed to generate request for hit(s).");
    // If they stayed, the same unsendable hits would be picked at every dispatch and block those
    // behind them. Reporting a good result lets the default handler go on with the next hits.
    deleteHits(pending.hits);
    return finish(kANLDispatchGood);
  }

  ANLLogVerbose("Sending hit(s) %@: %@", request->httpMethod(), request->url().absoluteString());
  auto self = this->self();
  // The callback holds the dispatcher, the hits and the handler until the answer comes.
  // connection_ stays set until didSendHits() or clearConnection() resets it on the analytics
  // thread.
  connection_ = urlConnectionClass().connectionWithRequest(
      *request, platform::DispatchQueue::main(),
      [self, hits = std::move(pending.hits), current = std::move(current)](
          const std::shared_ptr<platform::URLResponse>& response, const platform::Data&, const ErrorPtr& error) {
        self->didReceiveAnswer(hits, response, error, current);
      },
      clock_);
}

void ANLBatchingDispatcher::didReceiveAnswer(const std::vector<Dictionary>& hits,
                                             const std::shared_ptr<platform::URLResponse>& response,
                                             const ErrorPtr& error, const ANLDispatchCompletionHandler& handler) {
  auto finish = [&handler](ANLDispatchResult result) {
    if (handler) handler(result);
  };
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  if (!http) {
    if (error) ANLLogInfo("Dispatch error: %@", error);
    // Queued to the analytics thread before the handler runs, so a dispatch the handler asks for
    // comes after it and does not find the old connection still in place.
    clearConnection();
    return finish(kANLDispatchError);
  }
  const long status = http->statusCode();
  // Must come before the refusal check. A 404 is not a refusal there, so the batch would be
  // deleted as sent, and a 302 or 502 would keep the hits but leave batching on. Here the hits
  // stay stored and go one by one.
  if (hits.size() > 1 && !serverBatchingDisabled() && (status == 302 || status == 404 || status == 502)) {
    setServerBatchingDisabled(true);
    setBatchFailedTime(clock_->date().secondsSinceReferenceDate());
    ANLLogInfo("Hit(s) not dispatched, falling back to non-batching mode: HTTP status %ld", status);
    clearConnection();
    return finish(kANLDispatchError);
  }
  if (isRefusal(status)) {
    ANLLogInfo("Hit(s) not dispatched: HTTP status %ld", status);
    clearConnection();
    return finish(kANLDispatchError);
  }
  // The service has answered, so the hits are deleted even when an error came along; keeping them
  // would send them again. The error only changes the reported result, which stops the default
  // handler from dispatching on.
  didSendHits(hits);
  if (error)
    ANLLogInfo("Dispatch error: %@", error);
  else
    ANLLogInfo("Hit(s) dispatched: HTTP status %ld", status);
  finish(error ? kANLDispatchError : kANLDispatchGood);
}

void ANLBatchingDispatcher::didSendHits(const std::vector<Dictionary>& hits) {
  if (rescheduleIfNeeded([self = self(), hits] { self->didSendHits(hits); })) return;
  // Deleting the hits and freeing the connection happen in one step on the analytics thread. If
  // the connection were freed earlier, a dispatch in between would fetch and send the same hits
  // again.
  deleteHits(hits);
  connection_.reset();
  ANLLogInfo("%lu hit(s) sent", hits.size());
}

void ANLBatchingDispatcher::clearConnection() {
  if (rescheduleIfNeeded([self = self()] { self->clearConnection(); })) return;
  connection_.reset();
}

// --- The timer -------------------------------------------------------------------

void ANLBatchingDispatcher::rescheduleDispatch() {
  // Every call starts the interval over from zero, and cancelDispatch() also drops a first
  // dispatch that is still waiting. The timer holds a weak pointer, so it does not keep the
  // dispatcher alive.
  if (rescheduleIfNeeded([self = self()] { self->rescheduleDispatch(); })) return;
  cancelDispatch();
  if (!canScheduleDispatch()) return;
  std::weak_ptr<ANLBatchingDispatcher> weak = self();
  timer_ = ANL::thread()->runLoop().scheduleTimer(
      platform::Clock::seconds(dispatchInterval()), /*repeats=*/true,
      [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->timerFired();
      },
      clock_);
}

void ANLBatchingDispatcher::cancelDispatch() {
  // Waits, so that both timers are gone when a caller on another thread gets control back.
  if (rescheduleIfNeeded([self = self()] { self->cancelDispatch(); }, /*wait=*/true)) return;
  if (initialTimer_) initialTimer_->invalidate();
  initialTimer_.reset();
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void ANLBatchingDispatcher::initialDispatch() {
  if (rescheduleIfNeeded([self = self()] { self->initialDispatch(); })) return;
  std::weak_ptr<ANLBatchingDispatcher> weak = self();
  initialTimer_ = ANL::thread()->runLoop().performAfter(
      platform::Clock::seconds(1),
      [weak] {
        if (auto self = weak.lock()) self->timerFired();
      },
      clock_);
}

void ANLBatchingDispatcher::timerFired() {
  // Reachability, stored hits or the interval may have changed since the timer was set, so they
  // are checked again.
  if (canScheduleDispatch()) dispatch();
}

// --- Campaign attribution -----------------------------------------------------------

std::optional<Dictionary> ANLBatchingDispatcher::buildIAdCampaignHitWithHitParameters(const Dictionary& hit,
                                                                                      Date firstStart) {
  const Value* clientId = hit.find(kANLClientId);
  const Value* trackingId = hit.find(kANLTrackingId);
  // Without both ids the attribution cannot be tied to a client and a property, so no hit is made.
  if (!clientId || !trackingId || clientId->isNil() || trackingId->isNil()) return std::nullopt;
  platform::DictionaryBuilder campaignHit;
  campaignHit.set(std::string(kANLClientId), *clientId);
  campaignHit.set(std::string(kANLTrackingId), *trackingId);
  for (std::string_view field :
       {kANLAdTargetingEnabled, kANLAppId, kANLAppInstallerId, kANLAppName, kANLAppVersion, kANLIdfa, kANLUserId}) {
    if (const Value* value = hit.find(field); value && !value->isNil()) campaignHit.set(std::string(field), *value);
  }
  campaignHit.set(std::string(kANLHitType), Value(std::string(kANLData)));
  campaignHit.set(std::string(kANLCampaignSource), Value("iAd"));
  campaignHit.set(std::string(kANLNonInteraction), Value("1"));
  // queueDispatch() takes this field as the hit's time, which dates the attribution to the first
  // start and not to the moment the answer arrives.
  campaignHit.set("timestamp", Value(firstStart));
  return campaignHit.build();
}

void ANLBatchingDispatcher::checkIAdCampaignAttributionWithHitParameters(const Dictionary& hit) {
  // The attribution hit itself passes through queueDispatch(); without this check it would set off
  // another round of attribution.
  if (textOf(hit[kANLCampaignSource]) == "iAd") return;
  std::shared_ptr<ANLAdClient> client = ANLAdClient::sharedClient();
  if (!client) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      ANLLogVerbose(
          "iAd campaign tracking disabled because the iAd framework is not linked. To track campaign installs, "
          "put an ad client in place with ANLAdClient::setSharedClient.");
    return;
  }
  auto defaults = platform::UserDefaults::standardUserDefaults();
  const Value firstInit = defaults->objectForKey(kFirstInitTimeStampKey);
  const Date* firstStart = firstInit.asDate();
  if (!firstStart) {
    ANLLogError("iAd campaign tracking disabled because the ANL init time was not found.");
    return;
  }
  // The absolute value also closes the window when the clock now reads more than a day before the
  // first start.
  if (std::fabs(clock_->date().secondsSince(*firstStart)) > kCampaignWindow) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      ANLLogVerbose("iAd campaign tracking disabled because the current date is past the campaign window.");
    return;
  }
  auto campaignHit = buildIAdCampaignHitWithHitParameters(hit, *firstStart);
  if (!campaignHit) return;

  const Value known = defaults->objectForKey(kCampaignInfoKey);
  if (!known.isNil()) {
    // A stored true sends at once, and sendIAdCampaignHit() holds back repeats for a tracking id.
    // A stored false ends the matter without asking the client again.
    if (known.boolValue()) sendIAdCampaignHit(*campaignHit);
    return;
  }
  std::weak_ptr<ANLBatchingDispatcher> weak = self();
  const Dictionary campaign = *campaignHit;
  // An impression date in the answer counts as attributed. When the client answers false to this
  // call, the simpler yes-or-no question below is asked instead.
  if (client->lookupAdConversionDetails([weak, campaign](std::optional<Date>, std::optional<Date> impressionDate) {
        if (auto self = weak.lock()) self->handleCampaignResult(impressionDate.has_value(), campaign);
      }))
    return;
  client->determineAppInstallationAttribution([weak, campaign](bool attributed) {
    if (auto self = weak.lock()) self->handleCampaignResult(attributed, campaign);
  });
}

void ANLBatchingDispatcher::handleCampaignResult(bool attributed, const Dictionary& campaignHit) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  // Several hits can start lookups before the first answer arrives; the first answer is the one
  // that is stored.
  if (defaults->objectForKey(kCampaignInfoKey).isNil()) {
    defaults->setBool(attributed, kCampaignInfoKey);
    defaults->synchronize();
  }
  if (attributed) sendIAdCampaignHit(campaignHit);
}

void ANLBatchingDispatcher::sendIAdCampaignHit(const Dictionary& campaignHit) {
  // The id cache has no lock and belongs to the analytics thread, while the client's answer may
  // arrive on another one.
  if (rescheduleIfNeeded([self = self(), campaignHit] { self->sendIAdCampaignHit(campaignHit); })) return;
  const std::string trackingId(textOf(campaignHit[kANLTrackingId]));
  if (std::find(iAdCampaignTrackerIdCache_.begin(), iAdCampaignTrackerIdCache_.end(), trackingId) !=
      iAdCampaignTrackerIdCache_.end())
    return;
  // Remembered before the properties store is asked, so later hits with this tracking id return
  // above without asking it again, whatever it answers.
  iAdCampaignTrackerIdCache_.push_back(trackingId);
  if (!propertiesStore()->setCheckedIAdCampaignForTrackingId(trackingId)) return;
  ANLLogVerbose("Sending iAd campaign attribution.");
  if (auto tracker = ANL::sharedInstance()->trackerWithTrackingId(trackingId)) tracker->send(campaignHit);
}
