#pragma once
// The one queue between the trackers and the collection service. Trackers
// hand it hit models; it flattens each into a hit, applies opt-out and
// sampling, numbers it ("&_s") and stores it in the hit store; on its timer
// or on request it takes the oldest stored hits, cuts a batch, sends it as
// one request and deletes the hits once the service has taken them.
//
//   auto dispatcher = ANLBatchingDispatcher::dispatcher();   // the facade makes the one it uses
//   dispatcher->queueModel(model.copyWithOverride(hit));
//   dispatcher->dispatchWithCompletionHandler([](ANLDispatchResult result) { ... });
//
// Requests: one hit goes to "/collect", several to "/batch", of the secure
// endpoint unless the first hit's "useSecure" is "0" (a request never mixes
// the two kinds); a single hit shorter than 2000 bytes goes as GET, anything
// else as POST, batches gzipped. A batch holds at most 20 hits and 8192 bytes
// of text, line separators included. After a batch is answered 302, 404 or
// 502, hits go one by one for an hour. Results: 0 nothing sent, 1 sent (or
// dropped because no request could be made for them), 2 failed; a 3xx, 408,
// 429 or 5xx answer, or no answer, keeps the hits. Every dispatch calls its
// completion handler exactly once; without one, a dispatch that sent hits
// starts the next, so a backlog drains batch by batch.
//
// The periodic timer runs while the dispatch interval is above 0, the
// collection host is reachable and the store may hold hits; the first
// dispatch runs 1 s after the dispatcher is made. All store, timer and
// connection work runs on the analytics thread "ANLThread"; answers are read
// on the main queue. Every public operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLDispatchSender.h"
#include "analytics/ANLReachabilityChecker.h"
#include "analytics/ANLRequestBuilder.h"
#include "analytics/ANLURLConnection.h"
#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

/// What a dispatch achieved.
enum ANLDispatchResult : int64_t {
  kANLDispatchNoData = 0,  // nothing sent: no hits, not dispatchable, or a request in flight
  kANLDispatchGood = 1,    // the hits were sent (or dropped: no request could be made for them)
  kANLDispatchError = 2,   // the request failed or was refused; the hits stay
};

using ANLDispatchCompletionHandler = std::function<void(ANLDispatchResult result)>;

class ANLBatchingDispatcher final : public platform::Object, public ANLDispatchSender, public ANLReachabilityDelegate {
 public:
  PLATFORM_OBJECT(ANLBatchingDispatcher)

 public:
  /// Posted on the analytics thread before each request, with the dispatcher as object.
  static constexpr std::string_view kWillDispatchNotification = "ANLWillDispatchNotification";
  /// The collection service's endpoints until set otherwise (placeholders
  /// that resolve nowhere: the service's host is configuration).
  static constexpr std::string_view kDefaultHttpURL = "http://collect.usageanalytics.invalid/collect";
  static constexpr std::string_view kDefaultHttpsURL = "https://collect.usageanalytics.invalid/collect";
  static constexpr std::string_view kDefaultHttpBatchURL = "http://collect.usageanalytics.invalid/batch";
  static constexpr std::string_view kDefaultHttpsBatchURL = "https://collect.usageanalytics.invalid/batch";
  /// A single hit whose line is shorter than this goes as GET.
  static constexpr size_t kMaxGetPayloadSize = 2000;

  /// A dispatcher on a new hit store (ANLDataStore::dataStore()).
  static std::shared_ptr<ANLBatchingDispatcher> dispatcher();
  /// A dispatcher on the store, timed on `clock`, numbering hits in
  /// `properties` (nil: the shared properties store, taken when the first
  /// hit is numbered). Starts its reachability
  /// checker and schedules the first dispatch 1 s from now.
  static std::shared_ptr<ANLBatchingDispatcher> create(
      std::shared_ptr<ANLDataStore> store, platform::ClockPtr clock = platform::Clock::real(),
      std::shared_ptr<ANLAnalyticsPropertiesStore> properties = nullptr);
  ~ANLBatchingDispatcher() override;
  ANLBatchingDispatcher(const ANLBatchingDispatcher&) = delete;
  ANLBatchingDispatcher& operator=(const ANLBatchingDispatcher&) = delete;

  // --- Hits in -------------------------------------------------------------
  /// On the analytics thread, without waiting: drops the model under
  /// opt-out, else queueDispatch() of its buildDictionary().
  void queueModel(ANLTrackerModel model) override;
  /// On the analytics thread (moving there without waiting when called
  /// elsewhere): opt-out, sampling ("&sf"), the hit number, storing, and the
  /// campaign-attribution check.
  void queueDispatch(const platform::Dictionary& hit) override;
  std::shared_ptr<ANLTrackerModelStore> modelStore() const override { return dataStore_; }
  const platform::ClockPtr& clock() const override { return clock_; }

  // --- Dispatching -----------------------------------------------------------
  /// dispatchWithCompletionHandler() without a handler.
  void dispatch();
  /// One dispatch on the analytics thread, without waiting. With a handler,
  /// the dispatch interval becomes −1 (no automatic dispatch until it is set
  /// again) and the handler hears the result exactly once (on the analytics
  /// thread or the main queue).
  void dispatchWithCompletionHandler(ANLDispatchCompletionHandler handler);
  /// The hit store's client id.
  std::optional<std::string> clientId();

  // --- Settings (any thread) -------------------------------------------------
  double dispatchInterval() const { return dispatchInterval_.load(); }
  /// Seconds between automatic dispatches; 0 or less: none.
  void setDispatchInterval(double seconds);
  bool optOut() const { return optOut_.load(); }
  /// Switching it on deletes every stored hit; hits queued under it are dropped.
  void setOptOut(bool optOut);
  bool hostReachable() const { return hostReachable_.load(); }
  void setHostReachable(bool reachable);
  /// Whether the store may hold hits.
  bool hasHits() const;
  void setHasHits(bool hasHits);
  bool canDispatch() const { return hostReachable() && hasHits(); }
  bool canScheduleDispatch() const { return dispatchInterval() > 0 && canDispatch(); }

  bool serverBatchingDisabled() const { return serverBatchingDisabled_.load(); }
  void setServerBatchingDisabled(bool disabled) { serverBatchingDisabled_.store(disabled); }
  /// When the batch endpoint last refused, in seconds since the reference date.
  double batchFailedTime() const { return batchFailedTime_.load(); }
  void setBatchFailedTime(double seconds) { batchFailedTime_.store(seconds); }
  double batchRetryInterval() const { return batchRetryInterval_.load(); }
  void setBatchRetryInterval(double seconds) { batchRetryInterval_.store(seconds); }
  /// How a batch is cut: 0 single hits, 1 the fitting prefix, 2 before the
  /// longest pause (default), 3 about half, 4 at most half the hits, 5 at a
  /// session boundary.
  uint64_t batchingStrategy() const { return batchingStrategy_.load(); }
  void setBatchingStrategy(uint64_t strategy) { batchingStrategy_.store(strategy); }
  /// Body coding of batches: 0 none, 1 deflate, 2 gzip (default).
  uint64_t compressionStrategy() const { return compressionStrategy_.load(); }
  void setCompressionStrategy(uint64_t strategy) { compressionStrategy_.store(strategy); }
  uint64_t maxHitsPerDispatch() const { return maxHitsPerDispatch_.load(); }
  void setMaxHitsPerDispatch(uint64_t count) { maxHitsPerDispatch_.store(count); }
  /// Stored hits older than this many seconds are deleted unsent.
  double maxHitAge() const { return maxHitAge_.load(); }
  void setMaxHitAge(double seconds) { maxHitAge_.store(seconds); }
  /// Most bytes of one request's text, line separators included (0: no limit).
  uint64_t maxBodySize() const { return maxBodySize_.load(); }
  void setMaxBodySize(uint64_t bytes) { maxBodySize_.store(bytes); }
  /// Most bytes of one hit's line; longer lines are not sent (0: no limit).
  uint64_t maxHitSize() const { return maxHitSize_.load(); }
  void setMaxHitSize(uint64_t bytes) { maxHitSize_.store(bytes); }

  std::string httpURL() const;
  void setHttpURL(std::string url);
  std::string httpsURL() const;
  /// Also moves the reachability checker to the URL's host.
  void setHttpsURL(std::string url);
  std::string httpBatchURL() const;
  void setHttpBatchURL(std::string url);
  std::string httpsBatchURL() const;
  void setHttpsBatchURL(std::string url);
  /// Sets the four endpoints from two base URLs ("http://host:port"),
  /// appending "/collect" and "/batch".
  void setCollectionBaseURLs(std::string_view plainBase, std::string_view secureBase);

  const ANLURLConnectionClass& urlConnectionClass() const;
  void setUrlConnectionClass(const ANLURLConnectionClass& connectionClass);

  const ANLRequestBuilder& requestBuilder() const { return requestBuilder_; }
  const std::shared_ptr<ANLDataStore>& dataStore() const { return dataStore_; }
  std::shared_ptr<ANLAnalyticsPropertiesStore> propertiesStore() const;
  std::shared_ptr<ANLReachabilityChecker> reachability() const;

  /// The reachability checker's news (main run loop): reachable unless status 1.
  void reachabilityStatusChanged(ANLReachabilityChecker& checker, int32_t status) override;

  // --- The steps, on the analytics thread -------------------------------------
  /// Hits of one request with the lines they are sent as, built once.
  struct PendingHits {
    std::vector<platform::Dictionary> hits;
    std::vector<std::string> lines;
  };
  /// The hits of the next request: the oldest hit alone while batching is
  /// off, else a batch of hits of the first hit's kind cut by the strategy.
  PendingHits hitsForDispatch();
  /// Up to maxHitsPerDispatch() stored hits, oldest first, after deleting
  /// the expired ones; none when the store cannot be read.
  std::vector<platform::Dictionary> nextPendingHits();
  /// The lines that are sent (not empty, not over maxHitSize()), joined by "\n".
  std::string buildPayload(const PendingHits& pending) const;
  /// Deletes the hits, updates hasHits() and saves. False when the store
  /// could not delete them.
  bool deleteHits(const std::vector<platform::Dictionary>& hits);

  /// How many of `hits` (with their `lines`) go into one request under the
  /// strategy: all when their lines fit in `maxBodySize` (separators
  /// counted), else a prefix that fits, chosen by the strategy; at least 1.
  /// Lines that are empty or over `maxHitSize` are not sent and take no room.
  static size_t batchCount(uint64_t strategy, const std::vector<platform::Dictionary>& hits,
                           const std::vector<std::string>& lines, uint64_t maxBodySize, uint64_t maxHitSize);
  /// The batch ends just before the longest pause between neighbouring hits
  /// among the first `maxHits` (the later one on a tie); `maxHits` (at most
  /// the number of hits) when no pair has two ordered timestamps.
  static size_t batchByTimeGap(const std::vector<platform::Dictionary>& hits, size_t maxHits);
  /// The batch ends before the last hit that starts a session ("&sc" "start")
  /// or with the last that ends one ("end") among the first `maxHits`;
  /// `maxHits` when none does.
  static size_t batchBySessionSplit(const std::vector<platform::Dictionary>& hits, size_t maxHits);

  /// The attribution hit for a queued hit: its "&cid" and "&tid" (both
  /// needed), its application and user fields, "&t" "data", "&cs" "iAd",
  /// "&ni" "1", dated `firstStart`.
  static std::optional<platform::Dictionary> buildIAdCampaignHitWithHitParameters(const platform::Dictionary& hit,
                                                                                  platform::Date firstStart);

  struct Passkey;
  ANLBatchingDispatcher(const Passkey&, std::shared_ptr<ANLDataStore> store, platform::ClockPtr clock,
                        std::shared_ptr<ANLAnalyticsPropertiesStore> properties);

 private:
  std::shared_ptr<ANLBatchingDispatcher> self();
  // When the calling thread is not the analytics thread, runs `fn` there
  // (waiting or not) and answers true; else answers false, and the caller
  // goes on itself.
  static bool rescheduleIfNeeded(std::function<void()> fn, bool wait = false);

  void persist(const platform::Dictionary& storedHit);
  void dispatchOnThread(ANLDispatchCompletionHandler handler);
  void didReceiveAnswer(const std::vector<platform::Dictionary>& hits,
                        const std::shared_ptr<platform::URLResponse>& response, const platform::ErrorPtr& error,
                        const ANLDispatchCompletionHandler& handler);
  void didSendHits(const std::vector<platform::Dictionary>& hits);
  void clearConnection();
  void deleteAllHits();
  void rescheduleDispatch();
  void cancelDispatch();
  void initialDispatch();
  void timerFired();
  void checkIAdCampaignAttributionWithHitParameters(const platform::Dictionary& hit);
  void handleCampaignResult(bool attributed, const platform::Dictionary& campaignHit);
  void sendIAdCampaignHit(const platform::Dictionary& campaignHit);
  void startReachability(const std::string& url);

  const std::shared_ptr<ANLDataStore> dataStore_;
  const platform::ClockPtr clock_;
  const ANLRequestBuilder requestBuilder_;
  ANLDispatchCompletionHandler defaultCompletionHandler_;

  std::atomic<bool> optOut_{false};
  std::atomic<bool> hostReachable_{true};
  std::atomic<bool> serverBatchingDisabled_{false};
  std::atomic<uint64_t> batchingStrategy_{2};
  std::atomic<uint64_t> compressionStrategy_{2};
  std::atomic<double> dispatchInterval_{120.0};
  std::atomic<uint64_t> maxHitsPerDispatch_{20};
  std::atomic<double> maxHitAge_{2592000.0};
  std::atomic<uint64_t> maxBodySize_{8192};
  std::atomic<uint64_t> maxHitSize_{8192};
  std::atomic<double> batchFailedTime_{0};
  std::atomic<double> batchRetryInterval_{3600.0};

  mutable std::mutex hasHitsMutex_;
  bool hasHits_ = true;

  // The endpoints, the connection class and the reachability checker.
  mutable std::mutex settingsMutex_;
  std::string httpURL_{kDefaultHttpURL};
  std::string httpsURL_{kDefaultHttpsURL};
  std::string httpBatchURL_{kDefaultHttpBatchURL};
  std::string httpsBatchURL_{kDefaultHttpsBatchURL};
  const ANLURLConnectionClass* urlConnectionClass_ = &ANLURLConnectionClass::standard();
  mutable std::shared_ptr<ANLAnalyticsPropertiesStore> propertiesStore_;
  std::shared_ptr<ANLReachabilityChecker> reachability_;

  // Analytics thread only.
  std::shared_ptr<ANLURLConnection> connection_;
  platform::TimerPtr timer_;
  platform::TimerPtr initialTimer_;
  std::vector<std::string> iAdCampaignTrackerIdCache_;
};
