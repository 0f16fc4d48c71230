#pragma once
// The analytics library's entry point: one process-wide instance that holds
// the logger every log line of the library goes through and the default
// tracker that tracked screens and the uncaught-exception handler send
// through.
//
//   ANL::sharedInstance()->setLogger(std::make_shared<MyLogger>());
//   if (auto tracker = ANL::sharedInstance()->defaultTracker()) tracker->send(hit);
//
// Every public operation takes the instance's lock and first records its
// usage code (ANLUsageTracker).

#include <atomic>
#include <memory>
#include <mutex>

#include "analytics/ANLLogger.h"
#include "analytics/ANLTracker.h"
#include "platform/runtime/Thread.h"

class ANL {
 public:
  /// The one instance, created on first use; never destroyed.
  static const std::shared_ptr<ANL>& sharedInstance();
  /// The shared instance's logger (none only after setLogger(nullptr)).
  static std::shared_ptr<ANLLogger> sharedLogger();
  /// The analytics thread "ANLThread", started on first use; its run loop
  /// runs for the rest of the process. The stores and the dispatcher do all
  /// their work on it.
  static const platform::ThreadPtr& thread();

  /// The logger; a new ANLDefaultLogger until another is set.
  std::shared_ptr<ANLLogger> logger() const;
  /// Replaces the logger; the usage code is recorded only when it changes.
  void setLogger(std::shared_ptr<ANLLogger> logger);

  /// The tracker that tracked screens and the uncaught-exception handler use.
  std::shared_ptr<ANLTracker> defaultTracker();
  void setDefaultTracker(std::shared_ptr<ANLTracker> tracker);
  /// The default tracker, read by the library itself: no usage code.
  std::shared_ptr<ANLTracker> gai_defaultTracker();

  /// Asks the dispatcher to send the queued hits now; nothing while the
  /// library has no dispatcher.
  void dispatch();

  struct Passkey;
  explicit ANL(const Passkey&);
  ANL(const ANL&) = delete;
  ANL& operator=(const ANL&) = delete;

 private:
  mutable std::recursive_mutex mutex_;
  // Read without the lock by every log line.
  std::atomic<std::shared_ptr<ANLLogger>> logger_;
  std::shared_ptr<ANLTracker> defaultTracker_;
};
