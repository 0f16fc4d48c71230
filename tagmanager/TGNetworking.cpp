/*
 * Runs each URL as an operation on a queue that works one at a time, and mirrors a reachability
 * watcher in a flag that sendURL does not consult. An operation's start() and cancel() only post
 * work to the tag-manager thread. There the connection's callbacks fill in the response, body and
 * error, and each ending goes through finish(). Keeping that state on one thread is what lets the
 * operation do without a lock.
 */
#include "tagmanager/TGNetworking.h"

#include <utility>

#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGDispatchUtil.h"

// MARK: - TGNetOperation

struct TGNetOperation::Passkey {};

TGNetOperation::TGNetOperation(const Passkey&, platform::URLRequest request, Completion completion,
                               platform::ClockPtr clock)
    : request_(std::move(request)), clock_(std::move(clock)), completion_(std::move(completion)) {}

TGNetOperationPtr TGNetOperation::operationWithRequest(platform::URLRequest request, Completion completion,
                                                       platform::ClockPtr clock) {
  // Passkey is defined only in this source file, so make_shared can reach the public constructor
  // while other files cannot build the key.
  return std::make_shared<TGNetOperation>(Passkey{}, std::move(request), std::move(completion), std::move(clock));
}

int TGNetOperation::statusCode() const {
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response_);
  return http ? http->statusCode() : 0;
}

void TGNetOperation::start() {
  // Must come before the posted work, because finish() marks the operation finished only if it is
  // executing.
  markExecuting();
  auto self = std::static_pointer_cast<TGNetOperation>(shared_from_this());
  TGDispatchUtil::background(
      [self] {
        // When cancel() came before start(), its finish() has already called the completion but
        // could not mark the operation finished. This second finish() does so; otherwise the
        // operation would stay executing.
        if (self->isCancelled()) {
          self->finish();
          return;
        }
        self->connection_ =
            platform::URLConnection::create(self->request_, self, /*startImmediately=*/false, self->clock_);
        self->connection_->scheduleInRunLoop(platform::RunLoop::current(), platform::kCommonRunLoopModes);
        self->connection_->start();
      },
      /*wait=*/false);
}

void TGNetOperation::cancel() {
  platform::Operation::cancel();
  auto self = std::static_pointer_cast<TGNetOperation>(shared_from_this());
  TGDispatchUtil::background(
      [self] {
        if (self->connection_) self->connection_->cancel();
        self->data_.clear();
        // Dropped before finish(), so the completion of a cancelled load sees status 0 and no
        // body.
        self->response_ = nullptr;
        self->finish();
      },
      /*wait=*/false);
}

void TGNetOperation::finish() {
  // Taking the connection out first makes a repeated finish() harmless: it finds neither a
  // connection nor a completion.
  if (platform::URLConnectionPtr connection = std::exchange(connection_, nullptr)) {
    connection->cancel();  // a load ended early (a long body) stops here; a finished one is not touched
    connection->unscheduleFromRunLoop(platform::RunLoop::current(), platform::kCommonRunLoopModes);
  }
  if (isExecuting()) markFinished();
  if (Completion completion = std::exchange(completion_, nullptr)) completion(*this);
}

std::optional<platform::URLRequest> TGNetOperation::connectionWillSendRequest(
    platform::URLConnection&, platform::URLRequest request, const std::shared_ptr<platform::URLResponse>&) {
  return request;
}

void TGNetOperation::connectionDidReceiveResponse(platform::URLConnection&,
                                                  const std::shared_ptr<platform::URLResponse>& response) {
  response_ = response;
  // A further response starts the body over, so bytes of two responses are not mixed.
  data_.clear();
}

void TGNetOperation::connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) {
  // The limit is 1,048,576 bytes. With 1,048,000 held, a chunk of 576 still fits, while one of 577
  // is dropped whole and ends the load. The response stays, so the completion can still read the
  // status, and no error is set.
  if (data_.size() + data.size() > kMaxBodyBytes) {
    finish();
    return;
  }
  data_.insert(data_.end(), data.bytes(), data.bytes() + data.size());
}

void TGNetOperation::connectionDidFinishLoading(platform::URLConnection&) { finish(); }

void TGNetOperation::connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& error) {
  // Stored before finish(), since the completion runs inside it and may read the error.
  error_ = error;
  finish();
}

// MARK: - TGNetworking

struct TGNetworking::Passkey {};

TGNetworking::TGNetworking(const Passkey&, platform::ClockPtr clock, std::string reachabilityHost)
    : clock_(std::move(clock)),
      queue_(platform::OperationQueue::create("TGNetworking")),
      reachability_(std::make_shared<TGNetReachability>(std::move(reachabilityHost))) {
  queue_->setMaxConcurrentOperationCount(1);
}

std::shared_ptr<TGNetworking> TGNetworking::create(platform::ClockPtr clock, std::string reachabilityHost) {
  auto networking = std::make_shared<TGNetworking>(Passkey{}, std::move(clock), std::move(reachabilityHost));
  std::weak_ptr<TGNetworking> weak = networking;
  // Set here because a weak pointer to the object exists only after make_shared returns, and
  // before start() so that no report is missed. Only kNotReachable (1) clears the flag; kUnknown
  // (0) counts as reachable.
  networking->reachability_->setStatusChange([weak](int32_t status) {
    if (auto self = weak.lock()) self->setIsReachable(status != TGNetReachability::kNotReachable);
  });
  // If watching cannot start, the flag keeps its initial true.
  networking->reachability_->start();
  return networking;
}

// reachability() hands out shared pointers, so the watcher may outlive this object and has to be
// stopped explicitly.
TGNetworking::~TGNetworking() { reachability_->stop(); }

platform::URLRequest TGNetworking::requestWithURL(const platform::URL& url) {
  // An answer from a cache would keep the hit from reaching the server.
  platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  request.setHTTPMethod("GET");
  request.setValue(TGDispatchUtil::userAgentString(), "User-Agent");
  return request;
}

TGNetOperationPtr TGNetworking::sendURL(const platform::URL& url, TGNetOperation::Completion completion) {
  TGNetOperationPtr operation =
      TGNetOperation::operationWithRequest(requestWithURL(url), std::move(completion), clock_);
  queue_->addOperation(operation);
  return operation;
}
