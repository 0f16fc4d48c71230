/*
 * Drives a file-based upload queue as a chain of asynchronous steps spread over a serial queue and
 * the main thread. resume() claims the chain by clearing canResume_, queueDelivery() puts
 * normalDelivery() on the queue, that step moves one file and passes its path to uploadOnMain(),
 * and uploadFinished() either queues the next round or sets paused_. One mutex guards the flags,
 * the URL and the delegate; it is let go before an upload starts, since the upload code takes it
 * again. Queued tasks and callbacks hold the sender weakly, so dropping the sender ends the chain
 * at its next step.
 */
#include "crashclient/CRTransactionSender.h"

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRReachability.h"
#include "crashclient/CRRequest.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/system/Bundle.h"

// Complete in this file alone, so other code cannot make a Passkey even though the constructor
// that asks for one is public, as std::make_shared requires. Senders therefore start out owned by
// a shared_ptr, which weak_from_this() relies on.
struct CRTransactionSender::Passkey {};

namespace {

// Hands the outcome of one upload to a function: accepted is a 2xx answer.
class TransactionUploadHandler final : public CRConnectionHandler {
 public:
  TransactionUploadHandler(std::weak_ptr<CRVigilDelegate> delegate, std::function<void(bool)> done)
      : CRConnectionHandler(std::move(delegate)), done_(std::move(done)) {}
  void handleResponse(int64_t statusCode, const platform::Data&) override {
    // 204 counts as accepted, while 304 or 500 takes the same path as a connection error.
    finish(statusCode >= 200 && statusCode <= 299);
  }
  void handleError(const platform::ErrorPtr&) override { finish(false); }

 private:
  void finish(bool accepted) {
    // Emptying done_ before the call makes the callback run at most once, even if both a response
    // and an error arrive.
    if (auto done = std::exchange(done_, nullptr)) done(accepted);
  }
  std::function<void(bool)> done_;
};

struct SharedSender {
  std::mutex mutex;
  std::shared_ptr<CRTransactionSender> sender;
};

SharedSender& sharedSender() {
  static auto* shared = new SharedSender();
  return *shared;
}

}  // namespace

std::shared_ptr<CRTransactionSender> CRTransactionSender::sharedInstance() {
  SharedSender& s = sharedSender();
  // Held across create() so that two first callers cannot build two senders; create() must not
  // come back here, as the mutex is not recursive.
  std::lock_guard lock(s.mutex);
  if (!s.sender) s.sender = create(CRDirectoryTree::sharedInstance());
  return s.sender;
}

void CRTransactionSender::setSharedInstance(std::shared_ptr<CRTransactionSender> sender) {
  SharedSender& s = sharedSender();
  std::lock_guard lock(s.mutex);
  s.sender = std::move(sender);
}

std::shared_ptr<CRTransactionSender> CRTransactionSender::create(std::shared_ptr<CRDirectoryTree> tree,
                                                                 std::string txnURL, platform::ClockPtr clock,
                                                                 std::weak_ptr<CRVigilDelegate> delegate) {
  auto sender =
      std::make_shared<CRTransactionSender>(Passkey{}, std::move(tree), std::move(clock), std::move(delegate));
  platform::Value alternate = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("VigilTxnURL");
  if (const std::string* url = alternate.asString()) {
    platform::log("Vigil - using alternate TXN endpoint: %@", *url);
    sender->vigilTxnURL_ = *url;
    // Makes setAppLocator() leave the bundle's URL alone later on.
    sender->bundleURL_ = true;
  } else {
    sender->vigilTxnURL_ = std::move(txnURL);
  }
  // Observing starts here and not in the constructor, because weak pointers to the sender work
  // only once a shared_ptr owns it. The weak capture keeps the registration from prolonging the
  // sender's life.
  std::weak_ptr<CRTransactionSender> weak = sender;
  sender->reachabilityToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(CRReachability::kInternetNotification), {}, [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) self->handleNotification(n);
      });
  return sender;
}

CRTransactionSender::CRTransactionSender(const Passkey&, std::shared_ptr<CRDirectoryTree> tree,
                                         platform::ClockPtr clock, std::weak_ptr<CRVigilDelegate> delegate)
    : tree_(std::move(tree)),
      clock_(std::move(clock)),
      queue_(platform::DispatchQueue::serial(kQueueLabel)),
      delegate_(std::move(delegate)) {}

void CRTransactionSender::setAppLocator(const CRAppLocator& locator) {
  std::lock_guard lock(mutex_);
  if (!bundleURL_) vigilTxnURL_ = locator.txnURL();
}

std::string CRTransactionSender::vigilTxnURL() const {
  std::lock_guard lock(mutex_);
  return vigilTxnURL_;
}

void CRTransactionSender::setDelegate(std::weak_ptr<CRVigilDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void CRTransactionSender::resume() {
  std::lock_guard lock(mutex_);
  if (!enabled_ || !isReachable_) return;
  // Has to happen before delivery puts this run's first report into "sent"; a later move would
  // pull back a file whose upload is still in progress.
  if (!isLoaded_) {
    // Uploads an earlier run started but never saw accepted go out again.
    CRDirectoryTree::moveItemsFrom(tree_->sentDirectory(), tree_->sendDirectory());
    isLoaded_ = true;
  }
  // False means that a round is queued or running, or that a failed upload stopped the chain, so
  // repeated calls never start a second chain.
  if (!canResume_) return;
  canResume_ = false;
  queueDelivery();
}

void CRTransactionSender::queueDelivery() {
  std::weak_ptr<CRTransactionSender> weak = weak_from_this();
  queue_->asyncBarrier([weak] {
    if (auto self = weak.lock()) self->normalDelivery();
  });
}

void CRTransactionSender::normalDelivery() {
  std::string sentPath;
  {
    std::lock_guard lock(mutex_);
    std::optional<std::vector<std::string>> entries;
    // The flags are read again because they may have changed since this round was queued. Being
    // disabled, offline, unable to list the directory or out of files all end the chain and give
    // canResume_ back.
    if (enabled_ && isReachable_) entries = platform::FileManager::contentsOfDirectory(tree_->sendDirectory());
    if (!entries || entries->empty()) {
      canResume_ = true;
      return;
    }
    const std::string& name = entries->front();
    sentPath = tree_->sentDirectory() + "/" + name;
    if (!CRDirectoryTree::moveItemAtPath(tree_->sendDirectory() + "/" + name, sentPath)) {
      // Something else took it, or "sent" is unusable: stop until the next resume.
      canResume_ = true;
      return;
    }
  }
  // Outside the lock, because on the main thread sendReport() runs uploadOnMain() at once, and
  // that locks mutex_ again.
  sendReport(sentPath);
}

void CRTransactionSender::sendReport(const std::string& path) {
  if (platform::Thread::isMainThread()) {
    uploadOnMain(path);
    return;
  }
  std::weak_ptr<CRTransactionSender> weak = weak_from_this();
  platform::RunLoop::main().perform([weak, path] {
    if (auto self = weak.lock()) self->uploadOnMain(path);
  });
}

void CRTransactionSender::uploadOnMain(const std::string& path) {
  std::weak_ptr<CRVigilDelegate> delegate;
  std::string baseURL;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    baseURL = vigilTxnURL_;
  }
  platform::Value report = json_object_from_file(path);
  if (!report.isDictionary()) {
    platform::log("[Vigil] warn: deleting transaction report that is not a JSON object: %@", path);
    CRDirectoryTree::removeItemAtPath(path);
    // A malformed report does not stop the chain: the next round goes on with the next file.
    queueDelivery();
    return;
  }
  try {
    CRRequest request(baseURL, std::string(kEndpoint), kCRRequestJSON);
    request.setPayload(report);
    std::weak_ptr<CRTransactionSender> weak = weak_from_this();
    auto handler = std::make_shared<TransactionUploadHandler>(delegate, [weak, path](bool accepted) {
      if (auto self = weak.lock()) self->uploadFinished(path, accepted);
    });
    handler->setClock(clock_);
    handler->sendRequest(request.getURLRequest());
  } catch (...) {
    cr_logCaught(delegate, std::current_exception());
    // Without this call canResume_ would stay false with paused_ unset, and the return of the
    // network could not restart delivery.
    uploadFinished(path, false);
  }
}

void CRTransactionSender::uploadFinished(const std::string& path, bool accepted) {
  // An accepted report that cannot be deleted also pauses delivery.
  if (accepted && CRDirectoryTree::removeItemAtPath(path)) {
    queueDelivery();
    return;
  }
  // The report stays in "sent" for the next run; delivery waits for the network.
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void CRTransactionSender::setEnabled(bool enabled) {
  // Turning delivery off does not cancel a running upload; normalDelivery() notices before it
  // takes another file. Turning it on starts nothing until resume() runs.
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool CRTransactionSender::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool CRTransactionSender::isReachable() const {
  std::lock_guard lock(mutex_);
  return isReachable_;
}

bool CRTransactionSender::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

bool CRTransactionSender::canResume() const {
  std::lock_guard lock(mutex_);
  return canResume_;
}

bool CRTransactionSender::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void CRTransactionSender::handleNotification(const platform::Notification& notification) {
  auto reachability = notification.object.as<CRReachability>();
  if (!reachability) return;
  bool reachable = reachability->currentReachabilityStatus() != CRReachability::kNotReachable;
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    isReachable_ = reachable;
    // Only a paused chain gets canResume_ back here. If an upload is still running, paused_ is
    // false and canResume_ stays false, so the resume() below changes nothing.
    if (reachable && paused_) {
      paused_ = false;
      canResume_ = true;
    }
    // Delivery that stopped for want of the network goes on by itself.
    restart = reachable;
  }
  if (restart) resume();
}
