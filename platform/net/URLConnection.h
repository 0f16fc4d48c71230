#pragma once
// Loads one URL request over HTTP(S) and reports to a delegate on the run loop
// it is scheduled on, in order: redirects (each may be changed or refused),
// the response, its data, then the end or a failure. After cancel() nothing
// more is reported. The same load with a completion handler on a queue, or
// waiting for it on the calling thread.
//
//   auto connection = URLConnection::create(URLRequest(url), delegate);   // on the current run loop
//   URLConnection::sendAsynchronousRequest(request, DispatchQueue::main(),
//       [](std::shared_ptr<URLResponse> response, Data data, ErrorPtr error) { ... });
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to 16
// times; 303, and 301/302 after a POST, go on as GET without a body. HTTP
// error statuses arrive as responses. Failures are errors of kURLErrorDomain
// (see URLError.h) with the failing URL in the user info. The connection adds
// no header fields of its own, keeps no cookies and decodes no content
// encoding; idle connections to a host are reused (one cache per thread).
//
// The run loop of a running connection keeps it and its delegate alive until
// it has finished, failed or been cancelled, or until the loop's thread ends
// (nothing more can happen to it then). Its delegate calls and its time-out run
// on its run loop's thread; start() and cancel() may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class URLConnection;
class HTTPReadStream;
class URLConnectionExchangeWatcher;
using URLConnectionPtr = std::shared_ptr<URLConnection>;

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;

  /// Before a redirect is followed: the request to send (`request` as given,
  /// or changed), or nothing to refuse it; the redirect response then arrives
  /// as the response, with its body.
  virtual std::optional<URLRequest> connectionWillSendRequest(URLConnection& connection, URLRequest request,
                                                              const std::shared_ptr<URLResponse>& redirectResponse) {
    (void)connection;
    (void)redirectResponse;
    return request;
  }
  /// A response header arrived (data before it belongs to nothing).
  virtual void connectionDidReceiveResponse(URLConnection& connection, const std::shared_ptr<URLResponse>& response) {
    (void)connection;
    (void)response;
  }
  virtual void connectionDidReceiveData(URLConnection& connection, const Data& data) {
    (void)connection;
    (void)data;
  }
  virtual void connectionDidFinishLoading(URLConnection& connection) { (void)connection; }
  virtual void connectionDidFailWithError(URLConnection& connection, const ErrorPtr& error) {
    (void)connection;
    (void)error;
  }
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<URLResponse> response, Data data, ErrorPtr error)>;

  /// The mode synchronous loads run the calling thread's loop in.
  static constexpr std::string_view kSynchronousRunLoopMode = "URLConnectionSynchronousRunLoopMode";

  /// A connection for a copy of the request. Started at once, it is scheduled
  /// on the calling thread's run loop in the default mode; otherwise schedule
  /// it (or let start() take the calling thread's loop) and start it. The
  /// request's time-out runs on `clock` (nil: the real clock).
  static URLConnectionPtr create(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
                                 bool startImmediately = true, ClockPtr clock = nullptr);

  ~URLConnection();
  URLConnection(const URLConnection&) = delete;
  URLConnection& operator=(const URLConnection&) = delete;

  /// Adds a mode; all modes are on one run loop (another loop is refused).
  void scheduleInRunLoop(RunLoop& loop, std::string_view mode = kDefaultRunLoopMode);
  void unscheduleFromRunLoop(RunLoop& loop, std::string_view mode = kDefaultRunLoopMode);
  /// Starts the load; a second call does nothing.
  void start();
  /// Stops the load; the delegate hears nothing more and is let go.
  void cancel();

  /// Whether the running load is still opening its connection (its connect
  /// or TLS handshake unanswered, or waiting for a connection): its server
  /// has not had its request yet. On the connection's thread.
  bool isConnecting() const;

  const URLRequest& originalRequest() const { return original_; }
  /// The request being sent, after redirects (on the connection's thread).
  const URLRequest& currentRequest() const { return current_; }

  /// Loads the request on the platform's loader thread and calls `handler`
  /// on `queue` once, with the response and data, or the error (and no data).
  static void sendAsynchronousRequest(const URLRequest& request, const DispatchQueuePtr& queue,
                                      CompletionHandler handler, ClockPtr clock = nullptr);
  static void sendAsynchronousRequest(const URLRequest& request, const OperationQueuePtr& queue,
                                      CompletionHandler handler, ClockPtr clock = nullptr);
  /// Loads the request on the calling thread, running its run loop in
  /// kSynchronousRunLoopMode until done: the data, or nothing with `error` set.
  [[nodiscard]] static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                                  std::shared_ptr<URLResponse>* response = nullptr,
                                                                  ErrorPtr* error = nullptr, ClockPtr clock = nullptr);

  struct Passkey;
  URLConnection(const Passkey&, const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
                ClockPtr clock);

 private:
  void postToLoop(std::function<void()> fn);
  void begin();
  void onStreamEvent(unsigned event);
  void onResponseHeader();
  void deliverResponse(const std::shared_ptr<URLResponse>& response);
  struct TimeoutWatch;
  double timeoutSeconds() const;
  Clock::TimePoint deadline() const;
  void watchTimeout();
  void touch();
  void onTimeout();
  void finish();
  void fail(ErrorPtr error);
  void failSoon(ErrorPtr error);
  void teardown();
  void holdOnLoop();
  bool live() const { return !cancelled_.load() && !done_; }

  const URLRequest original_;
  URLRequest current_;
  const ClockPtr clock_;

  // Scheduling, from any thread.
  mutable std::mutex mutex_;
  std::shared_ptr<RunLoop> loop_;
  std::vector<std::string> modes_;
  bool started_ = false;
  std::atomic<bool> cancelled_{false};

  // The load, on the loop's thread.
  std::shared_ptr<URLConnectionDelegate> delegate_;
  std::shared_ptr<URLConnectionExchangeWatcher> watcher_;  // see URLConnectionObserver.h
  std::weak_ptr<Timer> holder_;                            // in the loop while the load runs; it holds the connection
  std::shared_ptr<HTTPReadStream> stream_;
  Clock::TimePoint lastActivity_;
  std::string watchMode_;
  bool watched_ = false;
  uint64_t lastBytesWritten_ = 0;
  int redirects_ = 0;
  bool done_ = false;
};

}  // namespace platform
