#pragma once
// Uploads transaction reports, one at a time, oldest name first: a report
// moves from "send" to "sent" when its upload starts and is deleted after a
// 2xx answer, which starts the next. Any other outcome leaves it in "sent"
// and pauses delivery until the network becomes reachable again (a
// reachability notification) or the next run, which moves "sent" back to
// "send" first. A report that is not a JSON object is deleted (logged).
//
//   auto sender = CRTransactionSender::sharedInstance();
//   sender->setAppLocator(*locator);    // unless the bundle names "VigilTxnURL"
//   sender->resume();
//
// Uploads start and complete on the main thread; the rest is thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crashclient/CRAppLocator.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"

class CRTransactionSender : public std::enable_shared_from_this<CRTransactionSender> {
 public:
  static constexpr const char* kQueueLabel = "com.vigil.CRTransactionSender";
  static constexpr std::string_view kEndpoint = "/api/v1/transactions";

  /// The sender of the shared directory tree, made on first use.
  static std::shared_ptr<CRTransactionSender> sharedInstance();
  /// Puts another sender in place of the shared one (null: made again on use).
  static void setSharedInstance(std::shared_ptr<CRTransactionSender> sender);

  /// A sender for the tree's "send" and "sent"; it observes the internet
  /// reachability notifications from now on. The bundle's "VigilTxnURL"
  /// wins over `txnURL`.
  static std::shared_ptr<CRTransactionSender> create(std::shared_ptr<CRDirectoryTree> tree, std::string txnURL = {},
                                                     platform::ClockPtr clock = platform::Clock::real(),
                                                     std::weak_ptr<CRVigilDelegate> delegate = {});

  /// The locator's transaction URL, unless the bundle names one.
  void setAppLocator(const CRAppLocator& locator);
  std::string vigilTxnURL() const;
  void setDelegate(std::weak_ptr<CRVigilDelegate> delegate);

  /// Starts delivery when enabled, reachable and not already delivering;
  /// the first time it moves "sent" back to "send".
  void resume();
  void setEnabled(bool enabled);
  bool enabled() const;
  bool isReachable() const;
  bool isLoaded() const;
  bool canResume() const;
  /// A failed upload stopped delivery until the network comes back.
  bool isPaused() const;
  /// Uploads the report at `path` (in "sent") on the main thread.
  void sendReport(const std::string& path);
  /// A reachability change of the internet watcher.
  void handleNotification(const platform::Notification& notification);

  struct Passkey;
  CRTransactionSender(const Passkey&, std::shared_ptr<CRDirectoryTree> tree, platform::ClockPtr clock,
                      std::weak_ptr<CRVigilDelegate> delegate);

 private:
  void normalDelivery();
  void queueDelivery();
  void uploadOnMain(const std::string& path);
  void uploadFinished(const std::string& path, bool accepted);

  const std::shared_ptr<CRDirectoryTree> tree_;
  const platform::ClockPtr clock_;
  const platform::DispatchQueuePtr queue_;
  mutable std::mutex mutex_;
  std::weak_ptr<CRVigilDelegate> delegate_;
  std::string vigilTxnURL_;
  bool bundleURL_ = false;
  bool canResume_ = true;
  bool enabled_ = true;
  bool isReachable_ = true;
  bool isLoaded_ = false;
  // A failed upload stopped the chain; only the network coming back restarts it.
  bool paused_ = false;
  platform::ObserverToken reachabilityToken_;
};
