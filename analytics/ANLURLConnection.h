#pragma once
// One HTTP request of the analytics library, run on the analytics thread
// "ANLThread", with its answer handed to a completion function on a queue of
// the caller's choice:
//
//   auto connection = ANLURLConnection::create(request, platform::DispatchQueue::main(),
//       [](std::shared_ptr<platform::URLResponse> response, platform::Data body, platform::ErrorPtr error) { ... });
//
// The completion runs exactly once: with the response and its body when
// loading finished, with the response so far, the body so far and the error
// when it failed, and with the response so far, no body and no error after
// cancel(). Redirects are followed, except those that would turn a POST into
// a GET without its body (301, 302, 303): the redirect response is then the
// answer. Nothing is cached.
//
// A class-wide dry-run switch makes every connection started afterwards
// answer at once with status 200 and an empty body, without using the
// network. The switch may be set from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"

class ANLURLConnection : public std::enable_shared_from_this<ANLURLConnection> {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<platform::URLResponse> response, platform::Data data,
                                               platform::ErrorPtr error)>;

  /// Copies the request and has start() run on the analytics thread without
  /// waiting (at once when called there). The request's time-out runs on
  /// `clock` (nil: the real clock). The connection keeps itself alive until
  /// its completion has been queued.
  static std::shared_ptr<ANLURLConnection> create(const platform::URLRequest& request,
                                                  platform::DispatchQueuePtr completionQueue,
                                                  CompletionHandler completionHandler,
                                                  platform::ClockPtr clock = nullptr);
  ~ANLURLConnection();
  ANLURLConnection(const ANLURLConnection&) = delete;
  ANLURLConnection& operator=(const ANLURLConnection&) = delete;

  /// On the analytics thread: starts the load, or answers at once under dry run.
  void start();
  /// Any thread: stops the load and completes with no body and no error
  /// (nothing when it has completed already).
  void cancel();

  /// The class-wide switch, off at start.
  static void setDryRun(bool dryRun);
  static bool dryRun();

  const platform::URLRequest& request() const { return request_; }
  const platform::DispatchQueuePtr& completionQueue() const { return completionQueue_; }
  /// The last response received (analytics thread).
  std::shared_ptr<platform::URLResponse> response() const;

  struct Passkey;
  ANLURLConnection(const Passkey&, const platform::URLRequest& request, platform::DispatchQueuePtr completionQueue,
                   CompletionHandler completionHandler, platform::ClockPtr clock);

 private:
  class Delegate;
  friend class Delegate;

  // The delegate's calls, on the analytics thread.
  std::optional<platform::URLRequest> willSendRequest(platform::URLRequest request);
  void didReceiveResponse(const std::shared_ptr<platform::URLResponse>& response);
  void didReceiveData(const platform::Data& data);
  void didFinishLoading();
  void didFailWithError(const platform::ErrorPtr& error);
  // Queues the completion once and lets go of the platform connection.
  void complete(std::shared_ptr<platform::URLResponse> response, platform::Data data, platform::ErrorPtr error);

  const platform::URLRequest request_;
  const platform::DispatchQueuePtr completionQueue_;
  const platform::ClockPtr clock_;

  mutable std::mutex mutex_;
  CompletionHandler completionHandler_;  // taken by the one completion
  platform::URLConnectionPtr connection_;
  std::shared_ptr<platform::URLResponse> response_;
  std::vector<uint8_t> body_;
  bool cancelled_ = false;
};

/// The class whose connections carry the dispatcher's requests: how one is
/// made, and its class-wide dry-run switch. ANLURLConnection's unless another
/// is put in place (ANL::setUrlConnectionClass).
struct ANLURLConnectionClass {
  std::shared_ptr<ANLURLConnection> (*connectionWithRequest)(const platform::URLRequest& request,
                                                             platform::DispatchQueuePtr completionQueue,
                                                             ANLURLConnection::CompletionHandler completionHandler,
                                                             platform::ClockPtr clock);
  void (*setDryRun)(bool dryRun);
  bool (*dryRun)();

  /// ANLURLConnection's own.
  static const ANLURLConnectionClass& standard();
};
