/*
 * Hands out named trackers that share one dispatcher, and passes the library's switches on to the
 * objects that act on them. One recursive mutex guards most of the state, because methods that
 * hold it call others that take it again; the logger and the connection class are read without it.
 * Work that may wait on another thread or reach outside code, such as clientId() and the opt-out
 * notice, runs after the lock is released. A dispatcher is made on demand by dispatcherLocked()
 * and tied to the opt-out switch in adoptDispatcherLocked().
 */
#include "analytics/ANL.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "analytics/ANLDataStore.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLStringUtil.h"
#include "analytics/ANLTrackerImpl.h"
#include "analytics/ANLUncaughtExceptionHandler.h"
#include "analytics/ANLUsageTracker.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/system/UserDefaults.h"

// Defined only here, so code elsewhere cannot make one and so cannot use the constructor, which
// has to be public for make_shared.
struct ANL::Passkey {};

ANL::ANL(const Passkey&)
    : logger_(std::make_shared<ANLDefaultLogger>()),
      trackerImplClass_([](std::shared_ptr<ANLDispatchSender> dispatcher, std::string name) {
        return std::shared_ptr<ANLTracker>(
            ANLTrackerImpl::trackerWithDispatcher(std::move(dispatcher), std::move(name)));
      }) {}

const std::shared_ptr<ANL>& ANL::sharedInstance() {
  // The instance is found from the moment it exists: its start-up makes the
  // dispatcher and logs, which both ask for it. Other threads wait for the
  // start-up to end; the starting thread itself goes through.
  static platform::NeverDestroyed<std::shared_ptr<ANL>> instance(std::make_shared<ANL>(Passkey{}));
  static std::atomic<bool> started{false};
  // Once start-up has finished, callers skip the mutex. The acquire load pairs with the release
  // store below, so they also see what start() wrote.
  if (!started.load(std::memory_order_acquire)) {
    // Recursive, because start() comes back here on the same thread.
    static platform::NeverDestroyed<std::recursive_mutex> startMutex;
    static bool starting = false;
    std::lock_guard lock(*startMutex);
    if (!starting) {
      // Set before start() is called, so that a nested call returns the instance instead of
      // starting again without end.
      starting = true;
      (*instance)->start();
      started.store(true, std::memory_order_release);
    }
  }
  return *instance;
}

void ANL::start() {
  if (!dispatcher()) ANLLogError("Dispatcher initialization failed: %@", nullptr);
  auto defaults = platform::UserDefaults::standardUserDefaults();
  // Written only while absent, so the date of the first start survives later launches.
  if (defaults->objectForKey(kFirstInitTimeStampKey).isNil()) {
    defaults->setObject(platform::Value(platform::Date::now()), kFirstInitTimeStampKey);
    defaults->synchronize();
  }
}

std::shared_ptr<ANLLogger> ANL::sharedLogger() { return sharedInstance()->logger(); }

const platform::ThreadPtr& ANL::thread() {
  static platform::NeverDestroyed<platform::ThreadPtr> thread(platform::Thread::start("ANLThread"));
  return *thread;
}

// --- Logger ------------------------------------------------------------------

std::shared_ptr<ANLLogger> ANL::logger() const { return logger_.load(); }

void ANL::setLogger(std::shared_ptr<ANLLogger> logger) {
  std::lock_guard lock(mutex_);
  if (logger_.load() == logger) return;
  ANLUsageTracker::trackAction("setLogger:");
  logger_.store(std::move(logger));
}

// --- Trackers ------------------------------------------------------------------

std::shared_ptr<ANLTracker> ANL::trackerWithName(std::string_view name, std::string_view trackingId) {
  // The trimmed name is the key: " Kart " and "Kart" give the same tracker.
  std::string trimmed = ANLStringUtil::trim(name);
  if (trimmed.empty()) {
    ANLLogError("Nil or empty name supplied. Cannot create tracker.");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("trackerWithName:trackingId:");
  if (auto it = trackers_.find(trimmed); it != trackers_.end()) return it->second;
  // An empty factory counts as a failure instead of throwing when called. The factory runs with
  // the lock held and may be given a null dispatcher. A null result is not stored, so the next
  // call for this name tries again.
  std::shared_ptr<ANLTracker> tracker = trackerImplClass_ ? trackerImplClass_(dispatcherLocked(), trimmed) : nullptr;
  if (!tracker) return nullptr;
  tracker->gai_set(kANLTrackingId, platform::Value(std::string(trackingId)));
  trackers_[trimmed] = tracker;
  if (!defaultTracker_) defaultTracker_ = tracker;
  return tracker;
}

std::shared_ptr<ANLTracker> ANL::trackerWithTrackingId(std::string_view trackingId) {
  return trackerWithName(trackingId, trackingId);
}

std::shared_ptr<ANLTracker> ANL::defaultTracker() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("defaultTracker");
  return defaultTracker_;
}

std::shared_ptr<ANLTracker> ANL::gai_defaultTracker() {
  std::lock_guard lock(mutex_);
  return defaultTracker_;
}

void ANL::setDefaultTracker(std::shared_ptr<ANLTracker> tracker) {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("setDefaultTracker:");
  defaultTracker_ = std::move(tracker);
}

void ANL::removeTrackerByName(std::string_view name) {
  std::shared_ptr<ANLTracker> removed;
  {
    std::lock_guard lock(mutex_);
    ANLUsageTracker::trackAction("removeTrackerByName:");
    auto it = trackers_.find(std::string(name));
    if (it == trackers_.end()) return;
    // Kept so that the pointer can still be compared with the default tracker after the entry is
    // erased.
    removed = std::move(it->second);
    trackers_.erase(it);
    if (defaultTracker_ == removed) defaultTracker_.reset();
  }
  // The tracker goes (when nobody else holds it) outside the lock.
}

std::map<std::string, std::shared_ptr<ANLTracker>> ANL::trackers() const {
  std::lock_guard lock(mutex_);
  return trackers_;
}

ANL::TrackerFactory ANL::trackerImplClass() const {
  std::lock_guard lock(mutex_);
  return trackerImplClass_;
}

void ANL::setTrackerImplClass(TrackerFactory factory) {
  std::lock_guard lock(mutex_);
  trackerImplClass_ = std::move(factory);
}

// --- Dispatching -----------------------------------------------------------------

std::shared_ptr<ANLBatchingDispatcher> ANL::dispatcherLocked() {
  // Callers hold mutex_, and createDispatcher() takes it again, which works only because it is
  // recursive.
  if (!dispatcher_ && !createDispatcher(nullptr)) ANLLogError("Cannot initiate dispatcher: %@", nullptr);
  return dispatcher_;
}

std::shared_ptr<ANLBatchingDispatcher> ANL::dispatcher() {
  std::lock_guard lock(mutex_);
  return dispatcherLocked();
}

bool ANL::createDispatcher(platform::ErrorPtr*) {
  std::lock_guard lock(mutex_);
  if (!dispatcher_) {
    if (auto dispatcher = ANLBatchingDispatcher::dispatcher()) {
      dispatcher->setUrlConnectionClass(ANLURLConnectionClass::standard());
      adoptDispatcherLocked(std::move(dispatcher));
    }
  }
  return dispatcher_ != nullptr;
}

void ANL::setDispatcher(std::shared_ptr<ANLBatchingDispatcher> dispatcher) {
  // Takes the old dispatcher, so that this reference to it is dropped after the lock is released.
  // A null argument leaves no dispatcher until dispatcherLocked() next makes one.
  std::shared_ptr<ANLBatchingDispatcher> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(dispatcher_);
    optOutToken_.remove();
    if (dispatcher) adoptDispatcherLocked(std::move(dispatcher));
  }
}

// The caller holds mutex_, as setOptOut() does when it changes the flag. A change is therefore
// either already in optOut_ and applied here, or comes later and finds the observer registered.
void ANL::adoptDispatcherLocked(std::shared_ptr<ANLBatchingDispatcher> dispatcher) {
  // Weak, so that the subscription does not keep a replaced dispatcher alive.
  std::weak_ptr<ANLBatchingDispatcher> weak = dispatcher;
  optOutToken_ = observers_.observe("optOut", [weak](const platform::PropertyChange& change) {
    if (auto dispatcher = weak.lock()) dispatcher->setOptOut(change.newValue.boolValue());
  });
  // A dispatcher made after the user opted out starts opted out.
  if (optOut_) dispatcher->setOptOut(true);
  dispatcher_ = std::move(dispatcher);
}

void ANL::dispatch() {
  // This reference keeps the dispatcher alive through the call, even if another thread replaces it
  // once the lock is free.
  std::shared_ptr<ANLBatchingDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    ANLUsageTracker::trackAction("dispatch");
    dispatcher = dispatcherLocked();
  }
  if (dispatcher) dispatcher->dispatch();
}

void ANL::dispatchWithCompletionHandler(ANLDispatchCompletionHandler handler) {
  std::shared_ptr<ANLBatchingDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcherLocked();
  }
  // Without a dispatcher the handler is called at once on the calling thread; an empty handler is
  // skipped.
  if (dispatcher)
    dispatcher->dispatchWithCompletionHandler(std::move(handler));
  else if (handler)
    handler(kANLDispatchNoData);
}

double ANL::dispatchInterval() {
  std::lock_guard lock(mutex_);
  auto dispatcher = dispatcherLocked();
  return dispatcher ? dispatcher->dispatchInterval() : 0;
}

void ANL::setDispatchInterval(double seconds) {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("setDispatchInterval:");
  if (auto dispatcher = dispatcherLocked()) dispatcher->setDispatchInterval(seconds);
}

std::optional<std::string> ANL::clientId() {
  std::shared_ptr<ANLBatchingDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcherLocked();
  }
  // The store answers on the analytics thread: not under the lock, which
  // work there may take.
  return dispatcher ? dispatcher->clientId() : std::nullopt;
}

// --- Switches ------------------------------------------------------------------------

bool ANL::optOut() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("optOut");
  return optOut_;
}

void ANL::setOptOut(bool optOut) {
  bool was;
  {
    std::lock_guard lock(mutex_);
    ANLUsageTracker::trackAction("setOptOut:");
    was = std::exchange(optOut_, optOut);
  }
  // Sent outside the lock, so that an observer may wait for a thread that needs mutex_ without a
  // deadlock.
  observers_.didChange("optOut", platform::Value(was), platform::Value(optOut));
}

bool ANL::dryRun() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("dryRun");
  return dryRun_;
}

void ANL::setDryRun(bool dryRun) {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("setDryRun:");
  dryRun_ = dryRun;
  // The flag is stored as well as passed on, because setUrlConnectionClass() hands it to the next
  // class.
  urlConnectionClass_.load()->setDryRun(dryRun);
}

bool ANL::trackUncaughtExceptions() {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("trackUncaughtExceptions");
  return trackUncaughtExceptions_;
}

void ANL::setTrackUncaughtExceptions(bool track) {
  std::lock_guard lock(mutex_);
  ANLUsageTracker::trackAction("setTrackUncaughtExceptions:");
  if (track)
    installUncaughtExceptionHandler();
  else
    uninstallUncaughtExceptionHandler();
  trackUncaughtExceptions_ = track;
}

const ANLURLConnectionClass& ANL::urlConnectionClass() const { return *urlConnectionClass_.load(); }

void ANL::setUrlConnectionClass(const ANLURLConnectionClass& connectionClass) {
  // Only the address is kept, so the object must outlive its use as the current class.
  urlConnectionClass_.store(&connectionClass);
  bool dryRun;
  {
    std::lock_guard lock(mutex_);
    dryRun = dryRun_;
  }
  connectionClass.setDryRun(dryRun);
}

// --- Reset ------------------------------------------------------------------------------

void ANL::reset() {
  // These locals take over the trackers and the dispatcher, to release them outside the lock. The
  // switches, logger, tracker factory and connection class keep their settings.
  std::shared_ptr<ANLBatchingDispatcher> dispatcher;
  std::map<std::string, std::shared_ptr<ANLTracker>> trackers;
  {
    std::lock_guard lock(mutex_);
    if (dispatcher_) dispatcher_->setDispatchInterval(-1);
    trackers.swap(trackers_);
    defaultTracker_.reset();
    optOutToken_.remove();
    dispatcher = std::move(dispatcher_);
  }
  trackers.clear();
  dispatcher.reset();
  // Waiting for an empty task lets the work queued before it finish before the files are deleted.
  // The lock is free by now, because that work may take it.
  thread()->perform([] {}, /*wait=*/true);
  for (std::string_view name : {ANLDataStore::kLegacyDatabaseName, ANLDataStore::kDatabaseName}) {
    auto path = ANLDataStore::databaseFullPath(name);
    if (!path) continue;
    std::error_code ignored;
    // With the journal files: a journal left behind would be applied to the
    // next store of that name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(*path + suffix, ignored);
  }
}
