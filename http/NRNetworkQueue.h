#pragma once
// A queue of requests (at most 4 at once) that counts what is outstanding,
// sums the progress of all its requests for one upload and one download
// progress delegate, can learn download sizes first with HEAD requests, tells
// one delegate of each request's start, headers, redirect, finish and failure
// and of the queue running empty (through selectors), and by default cancels
// the remaining requests when one fails.
//
//   auto queue = NRNetworkQueue::queue();              // suspended
//   queue->setDelegate(controller);                     // not retained
//   queue->setRequestDidFinishSelector(NRRequestSelector::of(&Controller::fetched));
//   queue->setQueueDidFinishSelector(NRQueueSelector::of(&Controller::allFetched));
//   for (auto& url : urls) queue->addOperation(NRHTTPRequest::requestWithURL(url));
//   queue->go();
//
// Requests report to the queue on the main thread, and so do the delegate's
// selectors. Each request holds its queue; the queue holds its requests
// until they finish.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "http/NRHTTPRequest.h"
#include "platform/runtime/OperationQueue.h"

class NRNetworkQueue;

/// Names the delegate method the queue calls when its last request is done.
class NRQueueSelector {
 public:
  NRQueueSelector() = default;
  /// A method of the caller's delegate class, answered when the delegate is of that class.
  template <class D>
  static NRQueueSelector of(void (D::*method)(NRNetworkQueue&)) {
    NRQueueSelector s;
    s.send_ = [method](NRHTTPRequestDelegate& d, NRNetworkQueue& q) {
      if (auto* target = dynamic_cast<D*>(&d)) (target->*method)(q);
    };
    return s;
  }
  explicit operator bool() const { return static_cast<bool>(send_); }
  void send(NRHTTPRequestDelegate& delegate, NRNetworkQueue& queue) const {
    if (send_) send_(delegate, queue);
  }

 private:
  std::function<void(NRHTTPRequestDelegate&, NRNetworkQueue&)> send_;
};

class NRNetworkQueue : public NRHTTPRequestQueueListener, public std::enable_shared_from_this<NRNetworkQueue> {
 public:
  /// Suspended, at most 4 requests at once, cancelling the rest on a failure.
  NRNetworkQueue();
  [[nodiscard]] static std::shared_ptr<NRNetworkQueue> queue();
  /// Detaches the requests still in it, so none reports to a queue that is gone.
  ~NRNetworkQueue() override;
  NRNetworkQueue(const NRNetworkQueue&) = delete;
  NRNetworkQueue& operator=(const NRNetworkQueue&) = delete;

  /// A new queue with the same delegate, selectors, progress delegates (each
  /// reset to 0), failure rule, progress mode and user info; no requests.
  std::shared_ptr<NRNetworkQueue> copy() const;

  /// Starts the requests (a new queue waits until then).
  void go();
  /// Cancels everything, forgets the delegate, the progress delegates and
  /// every selector but the will-redirect one, and suspends.
  void reset();
  /// Zeroes the byte counters and cancels every request.
  void cancelAllOperations();

  /// Adds a request (anything else throws "AttemptToAddInvalidRequest").
  /// With accurate progress, a GET added before go() first sends a HEAD
  /// request (ahead of the others) to learn its size; the queue counts the
  /// request, not the HEAD.
  void addOperation(const platform::OperationPtr& operation);
  /// Adds a HEAD request at priority 10 (requests of other kinds are ignored).
  void addHEADOperation(const platform::OperationPtr& operation);

  /// The operation queue underneath (operations, their count, the limit, suspension).
  const platform::OperationQueuePtr& operationQueue() const { return queue_; }
  bool isSuspended() const { return queue_->isSuspended(); }
  size_t operationCount() const { return queue_->operationCount(); }
  int maxConcurrentOperationCount() const { return queue_->maxConcurrentOperationCount(); }
  void setMaxConcurrentOperationCount(int n) { queue_->setMaxConcurrentOperationCount(n); }

  // --- Properties (for the main thread) -----------------------------------

  std::shared_ptr<NRHTTPRequestDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<NRHTTPRequestDelegate>& delegate);  ///< not retained
  NRRequestSelector requestDidStartSelector() const;
  void setRequestDidStartSelector(NRRequestSelector selector);
  NRHeadersSelector requestDidReceiveResponseHeadersSelector() const;
  void setRequestDidReceiveResponseHeadersSelector(NRHeadersSelector selector);
  NRRedirectSelector requestWillRedirectSelector() const;
  void setRequestWillRedirectSelector(NRRedirectSelector selector);
  NRRequestSelector requestDidFinishSelector() const;
  void setRequestDidFinishSelector(NRRequestSelector selector);
  NRRequestSelector requestDidFailSelector() const;
  void setRequestDidFailSelector(NRRequestSelector selector);
  NRQueueSelector queueDidFinishSelector() const;
  void setQueueDidFinishSelector(NRQueueSelector selector);

  std::shared_ptr<NRProgressDelegate> uploadProgressDelegate() const;
  /// Not retained; its progress is set to 0 at once.
  void setUploadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate);
  std::shared_ptr<NRProgressDelegate> downloadProgressDelegate() const;
  /// Not retained; its progress is set to 0 at once.
  void setDownloadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate);

  uint64_t bytesUploadedSoFar() const;
  void setBytesUploadedSoFar(uint64_t bytes);
  uint64_t totalBytesToUpload() const;
  void setTotalBytesToUpload(uint64_t bytes);
  uint64_t bytesDownloadedSoFar() const;
  void setBytesDownloadedSoFar(uint64_t bytes);
  uint64_t totalBytesToDownload() const;
  void setTotalBytesToDownload(uint64_t bytes);

  bool shouldCancelAllRequestsOnFailure() const;
  void setShouldCancelAllRequestsOnFailure(bool cancel);
  /// Requests added and not yet finished or failed.
  int requestsCount() const;
  bool showAccurateProgress() const;
  void setShowAccurateProgress(bool accurate);
  platform::Dictionary userInfo() const;
  void setUserInfo(platform::Dictionary userInfo);

  // --- What its requests tell it (NRHTTPRequestQueueListener) -------------

  bool implements(Callback callback) const override;
  bool implementsProgress(ProgressCallback callback) const override;
  void requestStarted(NRHTTPRequest& request) override;
  void requestDidReceiveResponseHeaders(NRHTTPRequest& request, const platform::Dictionary& headers) override;
  void requestWillRedirectToURL(NRHTTPRequest& request, const platform::URL& url) override;
  void requestFinished(NRHTTPRequest& request) override;
  void requestFailed(NRHTTPRequest& request) override;
  void authenticationNeededForRequest(NRHTTPRequest& request) override;
  void proxyAuthenticationNeededForRequest(NRHTTPRequest& request) override;
  void requestDidReceiveBytes(NRHTTPRequest& request, int64_t bytes) override;
  void requestDidSendBytes(NRHTTPRequest& request, int64_t bytes) override;
  void requestIncrementDownloadSizeBy(NRHTTPRequest& request, int64_t amount) override;
  void requestIncrementUploadSizeBy(NRHTTPRequest& request, int64_t amount) override;

 private:
  void queueFinished();

  platform::OperationQueuePtr queue_;
  // Every field below. A leaf of the request library's lock order
  // (NRHTTPRequest.h): never held while calling a request, a delegate or a
  // selector; what a request tells it is read before it is taken.
  mutable std::mutex lock_;
  std::weak_ptr<NRHTTPRequestDelegate> delegate_;
  NRRequestSelector requestDidStartSelector_;
  NRHeadersSelector requestDidReceiveResponseHeadersSelector_;
  NRRedirectSelector requestWillRedirectSelector_;
  NRRequestSelector requestDidFinishSelector_;
  NRRequestSelector requestDidFailSelector_;
  NRQueueSelector queueDidFinishSelector_;
  std::weak_ptr<NRProgressDelegate> uploadProgressDelegate_;
  uint64_t bytesUploadedSoFar_ = 0;
  uint64_t totalBytesToUpload_ = 0;
  std::weak_ptr<NRProgressDelegate> downloadProgressDelegate_;
  uint64_t bytesDownloadedSoFar_ = 0;
  uint64_t totalBytesToDownload_ = 0;
  bool shouldCancelAllRequestsOnFailure_ = true;
  int requestsCount_ = 0;
  bool showAccurateProgress_ = false;
  platform::Dictionary userInfo_;
};
