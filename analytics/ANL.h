#pragma once
// The analytics library's entry point: one process-wide instance that owns
// the named trackers, the batching dispatcher, the logger every log line of
// the library goes through, and the library-wide switches.
//
//   auto tracker = ANL::sharedInstance()->trackerWithTrackingId("UA-5820417-3");   // the first is the default
//   tracker->set(kANLScreenName, "Kart");
//   tracker->send(ANLDictionaryBuilder::createScreenView().build());
//   ANL::sharedInstance()->dispatchWithCompletionHandler([](ANLDispatchResult result) { ... });
//
// Every public operation may be called from any thread; it takes the
// instance's lock and first records its usage code (ANLUsageTracker). The
// instance is made on first use (which makes the dispatcher and stores the
// user default "ANLFirstInitTimeStamp" once) and lives for the process.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLDispatchSender.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLTracker.h"
#include "analytics/ANLURLConnection.h"
#include "platform/core/Error.h"
#include "platform/runtime/Lock.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/Thread.h"

class ANL {
 public:
  /// Makes a tracker of a name for a dispatcher (null when it cannot).
  using TrackerFactory =
      std::function<std::shared_ptr<ANLTracker>(std::shared_ptr<ANLDispatchSender> dispatcher, std::string name)>;

  /// The user default that holds the date the library was first started.
  static constexpr std::string_view kFirstInitTimeStampKey = "ANLFirstInitTimeStamp";

  /// The one instance, created on first use; never destroyed.
  static const std::shared_ptr<ANL>& sharedInstance();
  /// The shared instance's logger (none only after setLogger(nullptr)).
  static std::shared_ptr<ANLLogger> sharedLogger();
  /// The analytics thread "ANLThread", started on first use; its run loop
  /// runs for the rest of the process. The stores and the dispatcher do all
  /// their work on it.
  static const platform::ThreadPtr& thread();

  // --- Trackers ----------------------------------------------------------------
  /// The tracker of that name (trimmed), or a new one with "&tid" set to the
  /// tracking id (an existing tracker keeps its own), which becomes the
  /// default tracker when there is none. Null, with an error logged, for a
  /// blank name, or when there is no dispatcher.
  std::shared_ptr<ANLTracker> trackerWithName(std::string_view name, std::string_view trackingId);
  /// trackerWithName() with the tracking id as the name.
  std::shared_ptr<ANLTracker> trackerWithTrackingId(std::string_view trackingId);
  /// The tracker that tracked screens and the uncaught-exception handler use.
  std::shared_ptr<ANLTracker> defaultTracker();
  void setDefaultTracker(std::shared_ptr<ANLTracker> tracker);
  /// The default tracker, read by the library itself: no usage code.
  std::shared_ptr<ANLTracker> gai_defaultTracker();
  /// Forgets the tracker of that name (a caller may still hold it); the
  /// default tracker is cleared when it was that tracker.
  void removeTrackerByName(std::string_view name);
  std::map<std::string, std::shared_ptr<ANLTracker>> trackers() const;
  /// What makes new trackers (ANLTrackerImpl unless set).
  TrackerFactory trackerImplClass() const;
  void setTrackerImplClass(TrackerFactory factory);

  // --- Dispatching ---------------------------------------------------------------
  /// Asks the dispatcher to send the queued hits now.
  void dispatch();
  /// One dispatch whose result the handler hears exactly once: 0 nothing was
  /// sent, 1 hits were sent, 2 an error occurred (0 without a dispatcher).
  /// Automatic dispatch stops until an interval is set again.
  void dispatchWithCompletionHandler(ANLDispatchCompletionHandler handler);
  /// Seconds between automatic dispatches (the dispatcher's; 0 without one).
  double dispatchInterval();
  /// 0 or less stops automatic dispatch.
  void setDispatchInterval(double seconds);
  /// The dispatcher, made on demand (an error is logged when it cannot be).
  std::shared_ptr<ANLBatchingDispatcher> dispatcher();
  /// Puts a dispatcher in place (it follows the opt-out switch from now on).
  void setDispatcher(std::shared_ptr<ANLBatchingDispatcher> dispatcher);
  /// Makes the dispatcher when there is none; whether there is one now.
  bool createDispatcher(platform::ErrorPtr* error = nullptr);
  /// The hit store's client id.
  std::optional<std::string> clientId();

  // --- Switches ------------------------------------------------------------------
  /// The user opted out: stored hits are deleted and new hits dropped.
  /// Observable under the key "optOut" (observers()).
  bool optOut();
  void setOptOut(bool optOut);
  /// Hits are built, stored and dispatched as usual, but every request is
  /// answered at once with status 200 without using the network.
  bool dryRun();
  void setDryRun(bool dryRun);
  /// Exceptions nothing caught are reported as fatal exception hits.
  bool trackUncaughtExceptions();
  void setTrackUncaughtExceptions(bool track);

  /// The logger; a new ANLDefaultLogger until another is set.
  std::shared_ptr<ANLLogger> logger() const;
  /// Replaces the logger; the usage code is recorded only when it changes.
  void setLogger(std::shared_ptr<ANLLogger> logger);

  /// The class whose connections the dispatcher would use; it gets the
  /// dry-run switch.
  const ANLURLConnectionClass& urlConnectionClass() const;
  void setUrlConnectionClass(const ANLURLConnectionClass& connectionClass);

  platform::KeyValueObservers& observers() { return observers_; }

  /// For tests: stops automatic dispatch, forgets the trackers, the default
  /// tracker and the dispatcher, waits for the analytics thread's queued
  /// work, and deletes the hit store files.
  void reset();

  struct Passkey;
  explicit ANL(const Passkey&);
  ANL(const ANL&) = delete;
  ANL& operator=(const ANL&) = delete;

 private:
  // The rest of start-up, once the instance can be found.
  void start();
  std::shared_ptr<ANLBatchingDispatcher> dispatcherLocked();
  void adoptDispatcherLocked(std::shared_ptr<ANLBatchingDispatcher> dispatcher);

  mutable std::recursive_mutex mutex_;
  // Read without the lock by every log line.
  platform::LockedSharedPtr<ANLLogger> logger_;
  std::atomic<const ANLURLConnectionClass*> urlConnectionClass_{&ANLURLConnectionClass::standard()};
  bool trackUncaughtExceptions_ = false;
  bool dryRun_ = false;
  bool optOut_ = false;
  std::shared_ptr<ANLBatchingDispatcher> dispatcher_;
  std::map<std::string, std::shared_ptr<ANLTracker>> trackers_;
  std::shared_ptr<ANLTracker> defaultTracker_;
  TrackerFactory trackerImplClass_;
  platform::KeyValueObservers observers_;
  platform::ObserverToken optOutToken_;
};
