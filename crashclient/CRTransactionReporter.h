#pragma once
// Keeps the running transactions, files each one on every change
// ("begin/<id>.js", moved to "normal/<id>.js" when it ends), and turns
// finished ones into reports in "send" for the sender: the first two that
// finish after start-up or after a return to the foreground at once, later
// ones gathered for `interval` seconds. A report holds the transactions
// (their first 8 elements) with the user, system and network crumbs of
// their span and the engine's application state. After a crash the
// transactions that were running are rebuilt from "begin" as crashed.
//
//   auto reporter = CRTransactionReporter::sharedInstance();
//   reporter->setAppState(state);
//   reporter->setUserBreadcrumbs(olderStore);
//   if (crashPending) crashed = reporter->crashedTransactions();
//   reporter->resume();
//
// Delivery and batches run on the serial queue "com.vigil.CRTransactionReporter";
// the foreground tracking follows the application's notifications on the
// main thread. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crashclient/CRBreadcrumbs.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRSequenceNumber.h"
#include "crashclient/CRTransaction.h"
#include "crashclient/CRTransactionSender.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"

class CXCrashReporter;

class CRTransactionReporter : public std::enable_shared_from_this<CRTransactionReporter> {
 public:
  static constexpr const char* kQueueLabel = "com.vigil.CRTransactionReporter";
  static constexpr std::string_view kTransactionNotification = "CRTransactionNotification";
  static constexpr std::string_view kCounterFile = "normalCounter.txt";
  static constexpr double kDefaultInterval = 20;
  static constexpr double kDefaultTimeout = 3600;
  /// Reports are made at once while no more than this many finished since the last backgrounding.
  static constexpr int32_t kImmediateReports = 2;

  /// The reporter of the shared tree and sender, made on first use.
  static std::shared_ptr<CRTransactionReporter> sharedInstance();
  /// Puts another reporter in place of the shared one (null: made again on use).
  static void setSharedInstance(std::shared_ptr<CRTransactionReporter> reporter);

  /// `foregrounded`: whether the application counts as active now (by
  /// default: whether it is). The reporter observes the application's
  /// notifications from now on.
  static std::shared_ptr<CRTransactionReporter> create(std::shared_ptr<CRDirectoryTree> tree,
                                                       std::shared_ptr<CRTransactionSender> sender,
                                                       platform::ClockPtr clock = platform::Clock::real(),
                                                       std::optional<bool> foregrounded = std::nullopt);

  // --- Transactions -------------------------------------------------------

  /// Files the transaction after a change (its lock is held by the caller).
  void save(CRTransaction& transaction);
  int32_t newTransactionId();
  std::vector<CRTransactionPtr> allTransactions() const;
  size_t transactionCount() const;
  CRTransactionPtr transactionForId(int32_t transactionId) const;
  /// The first held transaction of that name.
  CRTransactionPtr transactionForName(std::string_view name) const;
  void addTransaction(const CRTransactionPtr& transaction);
  void removeTransaction(const CRTransaction& transaction);
  /// An automatic transaction over [begin, end], reported like an ended one.
  CRTransactionPtr autoTransaction(std::string_view name, double beginTime, double endTime);

  // --- Delivery -------------------------------------------------------------

  /// Starts delivery; the first call also drops stale files in "begin".
  void resume();
  /// The transactions that were running when the process crashed, as
  /// 8-element arrays in state 6, ended at the pending crash report's time.
  /// A report that cannot be read, or has no time, gives its file's
  /// modification time instead, and without a file the clock's now.
  platform::Array crashedTransactions(const CXCrashReporter& crashReporter);
  /// The same with the shared crash reporter.
  platform::Array crashedTransactions();
  /// The same at a known crash time.
  platform::Array crashedTransactionsAtTime(double crashTime);
  static double crashTimeOfPendingReport(const CXCrashReporter& crashReporter, const platform::ClockPtr& clock);
  /// Crashes every running transaction, empties the table, answers those transactions.
  std::vector<CRTransactionPtr> crashTransactionsOnPluginException();

  /// Sending on; the batching interval, default time-out (seconds) and thresholds.
  void enableSampling(double frequency, double defaultTimeout, const platform::Dictionary& thresholds);
  void disableSampling();

  /// Waits until queued delivery and batches have run (tests, shutdown).
  bool waitUntilIdle(platform::Clock::Duration timeout = platform::Clock::kForever) const;

  // --- Foreground tracking -----------------------------------------------------

  void foregrounded();
  void backgrounded();
  /// Every held transaction's foreground clock starts now.
  void foreground();
  /// Stops delivery, every held transaction's foreground clock, waits for
  /// queued work, and starts counting finished transactions afresh.
  void background();
  void handleNotification(const platform::Notification& notification);
  /// The notification is one the reporter acts on (a known name, with an object).
  static bool foregroundBackgroundCheck(const platform::Notification& notification);
  /// Backgrounds, drops the table and every file, starts again and foregrounds.
  void reset();

  // --- What the engine supplies and reads ------------------------------------------

  void setAppState(platform::Dictionary appState);
  platform::Dictionary appState() const;
  /// The older user store whose crumbs go into reports (none: []).
  void setUserBreadcrumbs(std::weak_ptr<CRBreadcrumbs> store);

  bool isForegrounded() const;
  bool isLoaded() const;
  bool canResume() const;
  bool batching() const;
  int32_t finishedCount() const;
  double interval() const;
  double defaultTimeout() const;
  platform::Dictionary thresholds() const;
  double endTime() const;
  std::string cr_endTimeString() const;
  const platform::ClockPtr& clock() const { return clock_; }
  const std::shared_ptr<CRDirectoryTree>& directoryTree() const { return tree_; }
  const std::shared_ptr<CRTransactionSender>& sender() const { return sender_; }
  const CRSequenceNumber& normalCounter() const { return *normalCounter_; }

  struct Passkey;
  CRTransactionReporter(const Passkey&, std::shared_ptr<CRDirectoryTree> tree,
                        std::shared_ptr<CRTransactionSender> sender, platform::ClockPtr clock, bool foregrounded);

 private:
  double now() const;
  void load();
  void initState();
  void normalDelivery();
  void normalWork();
  void normalBatch();
  void normalReport();
  std::string beginPath(int32_t transactionId) const;
  std::string normalPath(int32_t transactionId) const;

  const std::shared_ptr<CRDirectoryTree> tree_;
  const std::shared_ptr<CRTransactionSender> sender_;
  const platform::ClockPtr clock_;
  const platform::DispatchQueuePtr queue_;
  platform::DispatchGroup group_;

  mutable std::recursive_mutex mutex_;
  bool canResume_ = true;
  int32_t finishedCount_ = 0;
  bool batching_ = false;
  bool isForegrounded_ = false;
  bool isLoaded_ = false;
  bool shuttingdown_ = false;
  int32_t transactionCounter_ = 0;
  double interval_ = kDefaultInterval;
  double defaultTimeout_ = kDefaultTimeout;
  platform::Dictionary thresholds_;
  platform::Dictionary appState_;
  // Every transaction created and not yet final, in the order they were added.
  std::vector<CRTransactionPtr> transactionsDictionary_;
  std::unique_ptr<CRSequenceNumber> normalCounter_;
  std::weak_ptr<CRBreadcrumbs> userBreadcrumbs_;
  double endTime_ = 0;
  std::string endTimeString_;
  platform::TimerPtr batchTimer_;
  platform::ObserverToken activeToken_, windowToken_;
};
