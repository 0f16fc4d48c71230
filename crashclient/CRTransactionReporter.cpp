/*
 * Follows each transaction from its first save to a report file. save() writes the current state
 * into the begin folder and moves a finished one to the normal folder; resume() then queues a
 * delivery job, which turns the files waiting there into one report in the send folder and wakes
 * the sender. Flags, table and settings are guarded by the recursive mutex_, while reports are
 * built on the serial queue. Transactions are called only with mutex_ released, except inside
 * save(), whose caller already holds the transaction's lock. Crashed transactions have to be
 * collected before the first resume(), because loading empties the begin folder.
 */
#include "crashclient/CRTransactionReporter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>

#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/ui/Application.h"

// Defined only here, so other code cannot build one and has to go through create(), while
// make_shared can still reach the public constructor.
struct CRTransactionReporter::Passkey {};

namespace {

// The mutex guards the pointer only; the reporter has its own lock.
struct SharedReporter {
  std::mutex mutex;
  std::shared_ptr<CRTransactionReporter> reporter;
};

// Allocated once and never deleted, so the shared reporter can still be reached while static
// objects are destroyed at exit.
SharedReporter& sharedReporter() {
  static auto* shared = new SharedReporter();
  return *shared;
}

// The name has to be longer than the extension: "7.js" passes, a file called just ".js" does not.
bool hasExtension(const std::string& name, std::string_view extension) {
  return name.size() > extension.size() &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

// The ".js" files of a folder, in name order.
std::vector<std::string> transactionFiles(const std::string& folder) {
  std::vector<std::string> out;
  // A folder that cannot be listed gives an empty result, the same as a folder without files.
  if (auto names = platform::FileManager::contentsOfDirectory(folder))
    for (std::string& name : *names)
      if (hasExtension(name, ".js")) {
        std::string path = folder;
        path.append("/").append(name);
        out.push_back(std::move(path));
      }
  return out;
}

}  // namespace

// The mutex is held while the reporter is made, so two first callers get the same one. It is not
// recursive: nothing that create() runs may call back into sharedInstance().
std::shared_ptr<CRTransactionReporter> CRTransactionReporter::sharedInstance() {
  SharedReporter& s = sharedReporter();
  std::lock_guard lock(s.mutex);
  if (!s.reporter) s.reporter = create(CRDirectoryTree::sharedInstance(), CRTransactionSender::sharedInstance());
  return s.reporter;
}

// Affects later lookups only; a transaction keeps the reporter it was made with.
void CRTransactionReporter::setSharedInstance(std::shared_ptr<CRTransactionReporter> reporter) {
  SharedReporter& s = sharedReporter();
  std::lock_guard lock(s.mutex);
  s.reporter = std::move(reporter);
}

// Observers are added after make_shared because a weak pointer to the reporter exists only from
// then on. An explicit `foregrounded` value avoids asking the application at all.
std::shared_ptr<CRTransactionReporter> CRTransactionReporter::create(std::shared_ptr<CRDirectoryTree> tree,
                                                                     std::shared_ptr<CRTransactionSender> sender,
                                                                     platform::ClockPtr clock,
                                                                     std::optional<bool> foregrounded) {
  bool active = foregrounded ? *foregrounded
                             : platform::Application::sharedApplication()->applicationState() ==
                                   platform::ApplicationState::Active;
  auto reporter =
      std::make_shared<CRTransactionReporter>(Passkey{}, std::move(tree), std::move(sender), std::move(clock), active);
  // The handler holds the reporter weakly, so the notification centre does not keep it alive and a
  // late notification does nothing.
  std::weak_ptr<CRTransactionReporter> weak = reporter;
  auto handler = [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->handleNotification(n);
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  reporter->activeToken_ =
      center.addObserver(std::string(platform::kApplicationDidBecomeActiveNotification), {}, handler);
  reporter->windowToken_ =
      center.addObserver(std::string(platform::kWindowWillDestroyWindowContextNotification), {}, handler);
  return reporter;
}

CRTransactionReporter::CRTransactionReporter(const Passkey&, std::shared_ptr<CRDirectoryTree> tree,
                                             std::shared_ptr<CRTransactionSender> sender, platform::ClockPtr clock,
                                             bool foregrounded)
    : tree_(std::move(tree)),
      sender_(std::move(sender)),
      clock_(std::move(clock)),
      queue_(platform::DispatchQueue::serial(kQueueLabel)),
      isForegrounded_(foregrounded) {
  initState();
}

// Run by the constructor and again by reset(). It leaves the table, settings, application state
// and foreground flag as they are.
void CRTransactionReporter::initState() {
  std::lock_guard lock(mutex_);
  canResume_ = true;
  finishedCount_ = 0;
  batching_ = false;
  isLoaded_ = false;
  shuttingdown_ = false;
  std::random_device seed;
  // Ids name the files, so a random start makes it unlikely that a new transaction overwrites one
  // left in the normal folder by an earlier run.
  transactionCounter_ = static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, 89'999'999)(seed));
  normalCounter_ = std::make_unique<CRSequenceNumber>(*tree_, kCounterFile);
}

double CRTransactionReporter::now() const { return clock_->date().secondsSinceReferenceDate(); }

std::string CRTransactionReporter::beginPath(int32_t transactionId) const {
  return tree_->beginDirectory() + "/" + std::to_string(transactionId) + ".js";
}

std::string CRTransactionReporter::normalPath(int32_t transactionId) const {
  return tree_->normalDirectory() + "/" + std::to_string(transactionId) + ".js";
}

// --- The table -----------------------------------------------------------------------

void CRTransactionReporter::save(CRTransaction& transaction) {
  const int32_t state = transaction.state();
  const int32_t id = transaction.transactionId();
  {
    std::lock_guard lock(mutex_);
    // Final states are written to the begin folder too, so that the file moved or removed below
    // already holds the last state. A transaction that has not begun has no file.
    if (state != CRTransaction::kCreated)
      (void)json_write_to_file(platform::Value(transaction.cr_toArray()), beginPath(id), true);
    switch (state) {
      case CRTransaction::kCreated:
        // Every change made before begin() comes through here; addTransaction() replaces the
        // entry, so the table holds it once. shared_from_this() needs the transaction to be owned
        // by a shared_ptr already.
        addTransaction(std::static_pointer_cast<CRTransaction>(transaction.shared_from_this()));
        return;
      case CRTransaction::kBegun: return;
      case CRTransaction::kCrashed:
        // A crashed transaction leaves no file and is not counted, so the normal reports never
        // include it.
        removeTransaction(transaction);
        CRDirectoryTree::removeItemAtPath(beginPath(id));
        return;
      // Ended, failed, timed out, aborted and interrupted transactions all take this path.
      default:
        removeTransaction(transaction);
        (void)CRDirectoryTree::moveItemAtPath(beginPath(id), normalPath(id));
        ++finishedCount_;
        // Before loading, the file just waits in the normal folder; the first resume() picks it
        // up. Move, count and resume happen under one lock, so a delivery job about to stop cannot
        // miss the file.
        if (isLoaded_) resume();
        break;
    }
  }
  // Outside the reporter's lock: observers may well touch other transactions.
  if (state == CRTransaction::kTimedOut) {
    // Gives null instead of throwing when no shared_ptr owns the transaction any more.
    auto object = transaction.weak_from_this().lock();
    platform::NotificationCenter::defaultCenter().post(std::string(kTransactionNotification), platform::Value(object));
  }
}

int32_t CRTransactionReporter::newTransactionId() {
  std::lock_guard lock(mutex_);
  // Steps before answering, so 0 is never handed out: a counter of 41 gives 42, and 2147483647
  // wraps to 1.
  transactionCounter_ = transactionCounter_ == std::numeric_limits<int32_t>::max() ? 1 : transactionCounter_ + 1;
  return transactionCounter_;
}

// Answers a copy, so callers can walk it and call the transactions without holding mutex_.
std::vector<CRTransactionPtr> CRTransactionReporter::allTransactions() const {
  std::lock_guard lock(mutex_);
  return transactionsDictionary_;
}

size_t CRTransactionReporter::transactionCount() const {
  std::lock_guard lock(mutex_);
  return transactionsDictionary_.size();
}

CRTransactionPtr CRTransactionReporter::transactionForId(int32_t transactionId) const {
  std::lock_guard lock(mutex_);
  for (const CRTransactionPtr& t : transactionsDictionary_)
    if (t->transactionId() == transactionId) return t;
  return nullptr;
}

CRTransactionPtr CRTransactionReporter::transactionForName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const CRTransactionPtr& t : transactionsDictionary_)
    if (t->name() == name) return t;
  return nullptr;
}

void CRTransactionReporter::addTransaction(const CRTransactionPtr& transaction) {
  std::lock_guard lock(mutex_);
  // Takes mutex_ a second time on this thread, and a third time when called from save(); the mutex
  // has to be recursive for this.
  removeTransaction(*transaction);
  transactionsDictionary_.push_back(transaction);
}

// Matches by id and needs no shared_ptr, so it also works for a transaction that is being
// destroyed. An id that is not held changes nothing.
void CRTransactionReporter::removeTransaction(const CRTransaction& transaction) {
  std::lock_guard lock(mutex_);
  std::erase_if(transactionsDictionary_,
                [&](const CRTransactionPtr& t) { return t->transactionId() == transaction.transactionId(); });
}

CRTransactionPtr CRTransactionReporter::autoTransaction(std::string_view name, double beginTime, double endTime) {
  return CRTransaction::createAuto(name, beginTime, endTime, shared_from_this());
}

// --- Delivery -------------------------------------------------------------------------

void CRTransactionReporter::load() {
  bool foregroundNow = false;
  {
    std::lock_guard lock(mutex_);
    if (isLoaded_) return;
    // Files of earlier runs that crash handling did not take.
    for (const std::string& path : transactionFiles(tree_->beginDirectory())) CRDirectoryTree::removeItemAtPath(path);
    // Set under the same lock as the check, so the clean-up runs once until reset() clears the
    // flag.
    isLoaded_ = true;
    foregroundNow = isForegrounded_;
  }
  // Catches up with a foregrounding that came before loading, when only the flag was recorded. It
  // runs after the lock is released because cr_foreground() takes each transaction's lock, which
  // must come before mutex_.
  if (foregroundNow) foreground();
}

void CRTransactionReporter::resume() {
  load();
  std::lock_guard lock(mutex_);
  // canResume_ is a latch: false means a delivery job is queued or running, and that job will find
  // new files itself. So at most one is pending, however many transactions finish.
  if (!canResume_) return;
  canResume_ = false;
  group_.enter();
  std::weak_ptr<CRTransactionReporter> weak = weak_from_this();
  // The job has its own group handle, so enter() is matched by leave() even if the reporter is
  // gone when it runs.
  platform::DispatchGroup group = group_;
  queue_->asyncBarrier([weak, group]() mutable {
    if (auto self = weak.lock()) self->normalDelivery();
    group.leave();
  });
}

// Repeats until the normal folder is empty, a batch is pending or shutdown begins. Each pass of
// normalWork() either uses up the files or starts a batch, and both end the loop.
void CRTransactionReporter::normalDelivery() {
  try {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // canResume_ stays false here; background() sets it again once the group is empty.
        if (shuttingdown_) break;
        // The folder is checked and the latch released under one lock. Otherwise a file moved in
        // between would find canResume_ false and wait for the next transaction to finish.
        if (batching_ || transactionFiles(tree_->normalDirectory()).empty()) {
          canResume_ = true;
          break;
        }
      }
      normalWork();
    }
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
    std::lock_guard lock(mutex_);
    // Without this the latch would stay closed and later transactions would not start a delivery.
    // Catching here also lets the queued job reach leave().
    canResume_ = true;
  }
}

void CRTransactionReporter::normalWork() {
  {
    std::lock_guard lock(mutex_);
    // With a limit of 2, the first and second finished transactions are reported at once and the
    // third starts a batch. Files left by an earlier run do not add to the count, so they go out
    // at once after loading.
    if (finishedCount_ > kImmediateReports) {
      if (!batching_) {
        batching_ = true;
        std::weak_ptr<CRTransactionReporter> weak = weak_from_this();
        auto batch = [weak] {
          if (auto self = weak.lock()) self->normalBatch();
        };
        // Fractions of a second are dropped: 20.7 waits 20 seconds, and 0.9 becomes 0, which
        // queues the batch without a timer.
        double delay = std::trunc(interval_);
        if (delay > 0)
          batchTimer_ = queue_->after(platform::Clock::seconds(delay), batch, clock_);
        else
          queue_->async(batch);
      }
      return;
    }
  }
  normalReport();
}

// Runs when the delay is over and queues the real work. The group is entered only here, so waiting
// on the group does not wait for a timer that has yet to fire.
void CRTransactionReporter::normalBatch() {
  {
    std::lock_guard lock(mutex_);
    if (shuttingdown_) return;
  }
  group_.enter();
  std::weak_ptr<CRTransactionReporter> weak = weak_from_this();
  platform::DispatchGroup group = group_;
  queue_->asyncBarrier([weak, group]() mutable {
    if (auto self = weak.lock()) {
      try {
        self->normalReport();
      } catch (...) {
        cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
      }
      {
        std::lock_guard lock(self->mutex_);
        // Has to come before resume(), since delivery stops at once while batching_ is set. The
        // finished count stays above the limit, so files that arrived meanwhile start another
        // batch.
        self->batching_ = false;
      }
      self->resume();
    }
    group.leave();
  });
}

// Gathers every file in the normal folder into one report whose span runs from the earliest begin
// to the latest end. Transactions over 100 to 130 and 110 to 150 give crumbs from 100 to 150.
void CRTransactionReporter::normalReport() {
  platform::ArrayBuilder transactions;
  double from = std::numeric_limits<double>::infinity(), to = -std::numeric_limits<double>::infinity();
  for (const std::string& path : transactionFiles(tree_->normalDirectory())) {
    platform::Value saved = json_object_from_file(path);
    // Removed even when it does not hold a transaction; a file left behind would keep the delivery
    // loop from finding the folder empty.
    CRDirectoryTree::removeItemAtPath(path);
    const platform::Array* array = saved.asArray();
    if (!array || array->size() != CRTransaction::kArrayCount) continue;
    const platform::Array& a = *array;
    from = std::min(from, timestamp_from_ms_string(a[5].stringView()));
    to = std::max(to, timestamp_from_ms_string(a[6].stringView()));
    // Drops the last two elements, the foreground start and the running flag, which serve only to
    // work out eye time after a crash.
    transactions.add(
        platform::Array(std::vector<platform::Value>(a.begin(), a.begin() + CRTransaction::kReportedCount)));
  }
  // With nothing usable the span is still infinite, so no report is made and no number is used up.
  if (transactions.empty()) return;

  platform::Array userCrumbs;
  std::weak_ptr<CRBreadcrumbs> store;
  platform::Dictionary appState;
  {
    // Copied under the lock and used after it, so mutex_ is not held while the crumb stores are
    // searched.
    std::lock_guard lock(mutex_);
    store = userBreadcrumbs_;
    appState = appState_;
  }
  if (auto older = store.lock()) userCrumbs = older->extractUserBreadcrumbsFrom(from, to);
  platform::Dictionary report{
      {"appState", appState},
      {"transactions", transactions.build()},
      {"breadcrumbs", userCrumbs},
      {"systemBreadcrumbs", CRNewBreadcrumbs::extractSystemBreadcrumbsFrom(from, to)},
      {"endpoints", CRNewBreadcrumbs::extractEndpointsFrom(from, to)},
  };
  int32_t number = normalCounter_->incrementValue();
  // Number 7 gives "Report7.js" in the send folder.
  std::string path = tree_->sendDirectory() + "/Report" + std::to_string(number) + ".js";
  if (!json_write_to_file(platform::Value(report), path, true))
    platform::log("[Vigil] warn: could not write transaction report %@", path);
  // A reporter made without a sender still writes its reports; they stay in the send folder.
  if (sender_) sender_->resume();
}

bool CRTransactionReporter::waitUntilIdle(platform::Clock::Duration timeout) const { return group_.wait(timeout); }

// --- Crashes ---------------------------------------------------------------------------

double CRTransactionReporter::crashTimeOfPendingReport(const CXCrashReporter& crashReporter,
                                                       const platform::ClockPtr& clock) {
  if (std::optional<platform::Data> data = crashReporter.loadPendingCrashReportData()) {
    if (auto report = CXCrashReport::create(*data))
      if (report->systemInfo() && report->systemInfo()->timestamp())
        return report->systemInfo()->timestamp()->secondsSinceReferenceDate();
  }
  // A report that does not decode, or carries no time, was still written at the crash.
  if (std::optional<platform::Date> modified = platform::FileManager::modificationDate(crashReporter.crashReportPath()))
    return modified->secondsSinceReferenceDate();
  return clock->date().secondsSinceReferenceDate();
}

platform::Array CRTransactionReporter::crashedTransactions(const CXCrashReporter& crashReporter) {
  return crashedTransactionsAtTime(crashTimeOfPendingReport(crashReporter, clock_));
}

platform::Array CRTransactionReporter::crashedTransactions() {
  return crashedTransactions(*CXCrashReporter::sharedReporter());
}

// Reads the files the crashed run left in the begin folder and removes each one, so a second call
// finds nothing. Call it before the first resume(), which clears that folder.
platform::Array CRTransactionReporter::crashedTransactionsAtTime(double crashTime) {
  std::string crashString = timestamp_ms_string_from_date(platform::Date::fromReferenceDate(crashTime));
  {
    std::lock_guard lock(mutex_);
    endTime_ = crashTime;
    endTimeString_ = crashString;
  }
  platform::ArrayBuilder crashed;
  for (const std::string& path : transactionFiles(tree_->beginDirectory())) {
    platform::Value saved = json_object_from_file(path);
    CRDirectoryTree::removeItemAtPath(path);
    const platform::Array* array = saved.asArray();
    if (!array || array->size() != CRTransaction::kArrayCount) continue;
    const platform::Number* state = (*array)[1].asNumber();
    if (!state || state->int64Value() == CRTransaction::kCreated) continue;
    std::vector<platform::Value> items(array->begin(), array->end());
    items[1] = static_cast<int32_t>(CRTransaction::kCrashed);
    items[6] = crashString;
    // If the foreground clock was running, its last stretch was not yet in the saved eye time.
    // With 5 seconds saved, a start at 100 and a crash at 112, the result is 5 + 12 = 17. A
    // stopped clock keeps the saved value.
    if (items[9].boolValue()) {
      double eye = items[7].asNumber() ? items[7].asNumber()->doubleValue() : 0;
      items[7] = eye + (crashTime - timestamp_from_ms_string(items[8].stringView()));
    }
    // Cut only now, because elements 8 and 9 were needed for the eye time above.
    items.resize(CRTransaction::kReportedCount);
    crashed.add(platform::Array(std::move(items)));
  }
  return crashed.build();
}

// The table is swapped out under the lock and walked after it, since state() and crash() take the
// transaction's lock first. Transactions that have not begun leave the table too, but are neither
// crashed nor returned.
std::vector<CRTransactionPtr> CRTransactionReporter::crashTransactionsOnPluginException() {
  std::vector<CRTransactionPtr> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(transactionsDictionary_);
  }
  std::vector<CRTransactionPtr> crashed;
  for (const CRTransactionPtr& t : held) {
    if (t->state() != CRTransaction::kBegun) continue;
    t->crash();
    crashed.push_back(t);
  }
  return crashed;
}

// --- Settings ----------------------------------------------------------------------------

void CRTransactionReporter::enableSampling(double frequency, double defaultTimeout,
                                           const platform::Dictionary& thresholds) {
  if (sender_) sender_->setEnabled(true);
  std::lock_guard lock(mutex_);
  // A batch timer already running keeps its delay; the new interval counts from the next batch.
  interval_ = frequency;
  defaultTimeout_ = defaultTimeout;
  thresholds_ = thresholds;
}

// Switches only the sender; finished transactions are still turned into reports in the send
// folder.
void CRTransactionReporter::disableSampling() {
  if (sender_) sender_->setEnabled(false);
}

// --- Foreground tracking -----------------------------------------------------------------------

bool CRTransactionReporter::foregroundBackgroundCheck(const platform::Notification& notification) {
  if (notification.object.isNilOrNull()) return false;
  return notification.name == platform::kApplicationDidBecomeActiveNotification ||
         notification.name == platform::kWindowWillDestroyWindowContextNotification;
}

// After the check only two names remain, so anything but "became active" is the window going away
// and counts as backgrounding.
void CRTransactionReporter::handleNotification(const platform::Notification& notification) {
  if (!foregroundBackgroundCheck(notification)) return;
  if (notification.name == platform::kApplicationDidBecomeActiveNotification)
    foregrounded();
  else
    backgrounded();
}

// Repeated calls do nothing. Before loading only the flag changes, and load() starts the clocks
// later.
void CRTransactionReporter::foregrounded() {
  bool loaded = false;
  {
    std::lock_guard lock(mutex_);
    if (isForegrounded_) return;
    isForegrounded_ = true;
    loaded = isLoaded_;
  }
  if (loaded) foreground();
}

// Before loading there is no delivery to stop, so only the flag changes.
void CRTransactionReporter::backgrounded() {
  bool loaded = false;
  {
    std::lock_guard lock(mutex_);
    if (!isForegrounded_) return;
    isForegrounded_ = false;
    loaded = isLoaded_;
  }
  if (loaded) background();
}

void CRTransactionReporter::foreground() {
  // One reading for all, so every clock starts at the same instant.
  double time = now();
  for (const CRTransactionPtr& t : allTransactions()) t->cr_foreground(time);
}

void CRTransactionReporter::background() {
  {
    std::lock_guard lock(mutex_);
    // Set first, so that a running delivery stops after its current pass instead of working
    // through further files.
    shuttingdown_ = true;
  }
  double time = now();
  for (const CRTransactionPtr& t : allTransactions()) t->cr_background(time);
  // Waits without mutex_, which the queued jobs need in order to finish. For the same reason this
  // must not run on the reporter's own queue, where it would wait for itself.
  group_.wait();
  std::lock_guard lock(mutex_);
  // A delivery stopped by the shutdown left the latch closed; without this, resume() would do
  // nothing after the return to the foreground.
  canResume_ = true;
  finishedCount_ = 0;
  batching_ = false;
  shuttingdown_ = false;
}

void CRTransactionReporter::reset() {
  // Backgrounding comes first so that, once loaded, queued jobs have finished before the table and
  // files go.
  if (isForegrounded()) backgrounded();
  {
    std::lock_guard lock(mutex_);
    transactionsDictionary_.clear();
    if (batchTimer_) batchTimer_->invalidate();
  }
  tree_->reset();
  // Follows the tree's reset so that the new sequence counter is made on the emptied tree. It also
  // clears isLoaded_, so foregrounded() below only records the flag and the clocks start at the
  // next load.
  initState();
  foregrounded();
}

// --- Properties ------------------------------------------------------------------------------

void CRTransactionReporter::setAppState(platform::Dictionary appState) {
  std::lock_guard lock(mutex_);
  appState_ = std::move(appState);
}

platform::Dictionary CRTransactionReporter::appState() const {
  std::lock_guard lock(mutex_);
  return appState_;
}

// Held weakly: the reporter does not keep the store alive, and once it is gone reports carry an
// empty list.
void CRTransactionReporter::setUserBreadcrumbs(std::weak_ptr<CRBreadcrumbs> store) {
  std::lock_guard lock(mutex_);
  userBreadcrumbs_ = std::move(store);
}

bool CRTransactionReporter::isForegrounded() const {
  std::lock_guard lock(mutex_);
  return isForegrounded_;
}

bool CRTransactionReporter::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

bool CRTransactionReporter::canResume() const {
  std::lock_guard lock(mutex_);
  return canResume_;
}

bool CRTransactionReporter::batching() const {
  std::lock_guard lock(mutex_);
  return batching_;
}

int32_t CRTransactionReporter::finishedCount() const {
  std::lock_guard lock(mutex_);
  return finishedCount_;
}

double CRTransactionReporter::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

double CRTransactionReporter::defaultTimeout() const {
  std::lock_guard lock(mutex_);
  return defaultTimeout_;
}

platform::Dictionary CRTransactionReporter::thresholds() const {
  std::lock_guard lock(mutex_);
  return thresholds_;
}

// Stays 0, and the text form empty, until crashedTransactionsAtTime() has run; reset() does not
// clear either.
double CRTransactionReporter::endTime() const {
  std::lock_guard lock(mutex_);
  return endTime_;
}

std::string CRTransactionReporter::cr_endTimeString() const {
  std::lock_guard lock(mutex_);
  return endTimeString_;
}
