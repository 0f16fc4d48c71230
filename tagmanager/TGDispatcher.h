#pragma once
// The tag manager's own hit sender. Tags hand it URLs (sendHitToUrl); it
// throttles them, keeps them in the hit store and sends them as plain GET
// requests, one at a time: on a timer while the network is reachable and
// hits wait, and on demand (dispatch, dispatchWithCallback). A hit the server
// takes (2xx) is deleted; one that fails while the network is reachable is
// tried again no sooner than 120 s later, and given up (deleted, reported as
// an error) when it fails more than 4 hours after its first failure. All of
// its work runs on the tag-manager thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGDataProvider.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGNetworking.h"
#include "tagmanager/TGRateLimiter.h"

/// What a dispatch with a callback achieved.
enum class TGDispatchResult {
  NoData = 0,  ///< nothing was sent: no hit waited, a dispatch was in flight, or the network went away
  Sent = 1,    ///< the hit was delivered
  Error = 2,   ///< the hit failed (kept for a later attempt, or given up)
};

/// Takes the URLs that tags fire.
class TGHitSender {
 public:
  virtual ~TGHitSender() = default;
  virtual void sendHitToUrl(std::string_view url) = 0;
  virtual std::shared_ptr<TGLogger> logger() const = 0;
  virtual void setLogger(std::weak_ptr<TGLogger> logger) = 0;
};

class TGDispatcher final : public TGHitSender, public std::enable_shared_from_this<TGDispatcher> {
 public:
  using Callback = std::function<void(TGDispatchResult result)>;

  static constexpr double kDefaultDispatchInterval = 120.0;
  static constexpr double kInitialDispatchDelay = 1.0;
  static constexpr uint64_t kDefaultMaxRequestsPerDispatch = 40;
  static constexpr double kMaxTokens = 60;
  static constexpr double kSecondsPerToken = 2.0;
  /// A hit whose first failure lies this far back is given up at its next failure.
  static constexpr double kGiveUpAge = 14400.0;

  /// The process's dispatcher on "RTM.sql", made on first use.
  static const std::shared_ptr<TGDispatcher>& instance();
  /// A dispatcher of its own on the store and the request queue; its timers
  /// and its rate limiter run on `clock`. The first dispatch comes
  /// kInitialDispatchDelay seconds later.
  static std::shared_ptr<TGDispatcher> create(std::shared_ptr<TGDataProvider> store,
                                              std::shared_ptr<TGNetworking> network,
                                              platform::ClockPtr clock = platform::Clock::real());
  ~TGDispatcher() override;
  TGDispatcher(const TGDispatcher&) = delete;
  TGDispatcher& operator=(const TGDispatcher&) = delete;

  /// Throttles, wraps when a wrapper is set, logs and stores the hit. Any thread.
  void sendHitToUrl(std::string_view url) override;
  /// Sends up to maxRequestsPerDispatch waiting hits. Returns at once.
  void dispatch();
  /// Sends one waiting hit and tells the callback its result, once: NoData
  /// when nothing was sent (no hit waits, the fetch failed, a dispatch is in
  /// flight, or the network is not reachable). Returns at once; the callback
  /// runs on the tag-manager thread.
  void dispatchWithCallback(Callback callback);

  /// Seconds between automatic dispatches; 0 or less stops them.
  double dispatchInterval() const { return dispatchInterval_.load(); }
  void setDispatchInterval(double seconds);
  uint64_t maxRequestsPerDispatch() const { return maxRequestsPerDispatch_.load(); }
  void setMaxRequestsPerDispatch(uint64_t count) { maxRequestsPerDispatch_.store(count); }
  /// Both set: every hit goes to "<wrapperUrl>?<wrapperQueryParameter>=<the hit's URL, escaped>".
  std::string wrapperUrl() const;
  void setWrapperUrl(std::string url);
  std::string wrapperQueryParameter() const;
  void setWrapperQueryParameter(std::string parameter);

  /// Hears the rate limiter's warning (not kept alive); without one the
  /// warning goes to the tag-manager log.
  std::shared_ptr<TGLogger> logger() const override;
  void setLogger(std::weak_ptr<TGLogger> logger) override;

  /// The network is reachable and the store has hits.
  bool canDispatch() const;
  /// An interval is set and canDispatch.
  bool canScheduleDispatch() const;

  const std::shared_ptr<TGDataProvider>& store() const { return store_; }
  const std::shared_ptr<TGNetworking>& network() const { return network_; }
  const std::shared_ptr<TGRateLimiter>& rateLimiter() const { return rateLimiter_; }
  const platform::ClockPtr& clock() const { return clock_; }

  // Steps, on the tag-manager thread.

  /// The period of the repeating timer; 0 without one.
  double timerInterval() const { return timerInterval_; }
  void rescheduleDispatch();
  void timerFired();

  struct Passkey;
  TGDispatcher(const Passkey&, std::shared_ptr<TGDataProvider> store, std::shared_ptr<TGNetworking> network,
               platform::ClockPtr clock);

 private:
  void startObserving();
  void initialDispatch();
  void startTimer();
  void cancelTimer();
  /// canScheduleDispatch may have changed from `wasSchedulable`; reacts on the tag-manager thread.
  void canScheduleDispatchChanged(bool wasSchedulable);
  void send(const TGDataProvider::Hits& hits, const Callback& callback);
  void operationCompleted(const TGNetOperation& operation, const platform::ManagedObjectPtr& hit,
                          const Callback& callback);
  void warn(std::string_view message) const;

  const std::shared_ptr<TGDataProvider> store_;
  const std::shared_ptr<TGNetworking> network_;
  const platform::ClockPtr clock_;
  std::shared_ptr<TGRateLimiter> rateLimiter_;
  std::atomic<double> dispatchInterval_{kDefaultDispatchInterval};
  std::atomic<uint64_t> maxRequestsPerDispatch_{kDefaultMaxRequestsPerDispatch};

  mutable std::mutex mutex_;  // the wrapper and the logger
  std::string wrapperUrl_;
  std::string wrapperQueryParameter_;
  std::weak_ptr<TGLogger> logger_;

  // On the tag-manager thread.
  std::set<TGNetOperationPtr> operations_;
  platform::TimerPtr initialTimer_;
  platform::TimerPtr timer_;
  double timerInterval_ = 0;
  platform::ObserverToken reachableToken_;
  platform::ObserverToken hasHitsToken_;
};
