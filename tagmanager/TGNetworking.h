#pragma once
// The hit requests: a queue that sends one GET at a time with the tag
// manager's user agent and without any cache, each request an operation
// whose connection lives on the tag-manager thread, and the network's
// reachability as an observable flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/text/URL.h"
#include "tagmanager/TGNetReachability.h"

class TGNetOperation;
using TGNetOperationPtr = std::shared_ptr<TGNetOperation>;

/// One request. Its connection is made, scheduled and started on the
/// tag-manager thread, where every callback, the finish and the completion
/// run. The completion is called once: after the response has loaded, after
/// a transport failure (no response: status 0), or after cancel().
class TGNetOperation final : public platform::Operation, public platform::URLConnectionDelegate {
 public:
  using Completion = std::function<void(TGNetOperation& operation)>;

  /// Bytes of a response body kept; a longer body ends the load once it has
  /// passed them (a hit's answer is its status, not its body).
  static constexpr size_t kMaxBodyBytes = 1 << 20;

  /// A new operation; its connection's time-out runs on `clock` (nil: the real clock).
  static TGNetOperationPtr operationWithRequest(platform::URLRequest request, Completion completion,
                                                platform::ClockPtr clock = nullptr);

  const platform::URLRequest& request() const { return request_; }
  // The load, read on the tag-manager thread (or once finished).
  const std::shared_ptr<platform::URLResponse>& response() const { return response_; }
  const std::vector<uint8_t>& data() const { return data_; }
  const platform::ErrorPtr& error() const { return error_; }
  /// The HTTP status of the response; 0 without one.
  int statusCode() const;

  void start() override;
  bool isConcurrent() const override { return true; }
  /// Stops the load on the tag-manager thread and finishes.
  void cancel() override;

  std::optional<platform::URLRequest> connectionWillSendRequest(
      platform::URLConnection& connection, platform::URLRequest request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) override;
  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::ErrorPtr& error) override;

  struct Passkey;
  TGNetOperation(const Passkey&, platform::URLRequest request, Completion completion, platform::ClockPtr clock);

 private:
  /// On the tag-manager thread: drops the connection, marks the operation
  /// finished and calls the completion, once.
  void finish();

  const platform::URLRequest request_;
  const platform::ClockPtr clock_;
  Completion completion_;
  platform::URLConnectionPtr connection_;
  std::shared_ptr<platform::URLResponse> response_;
  std::vector<uint8_t> data_;
  platform::ErrorPtr error_;
};

/// The request queue with its reachability flag.
class TGNetworking : public std::enable_shared_from_this<TGNetworking> {
 public:
  /// The host whose reachability decides whether hits are sent.
  static constexpr std::string_view kReachabilityHost = "example.com";

  /// A queue of one request at a time, reachable until its watcher of
  /// `reachabilityHost` reports otherwise. Request time-outs run on `clock`.
  static std::shared_ptr<TGNetworking> create(platform::ClockPtr clock = platform::Clock::real(),
                                              std::string reachabilityHost = std::string(kReachabilityHost));
  ~TGNetworking();
  TGNetworking(const TGNetworking&) = delete;
  TGNetworking& operator=(const TGNetworking&) = delete;

  /// Whether hits may be sent: YES until the watcher reports "not reachable".
  /// Observable under "isReachable".
  bool isReachable() const { return isReachable_.get(); }
  void setIsReachable(bool reachable) { isReachable_.set(reachable); }
  platform::KeyValueObservers& observers() { return observers_; }
  const std::shared_ptr<TGNetReachability>& reachability() const { return reachability_; }
  const platform::OperationQueuePtr& queue() const { return queue_; }

  /// The GET request of a hit: no cache, the tag manager's user agent.
  static platform::URLRequest requestWithURL(const platform::URL& url);
  /// Queues the request of the URL; the completion runs on the tag-manager thread.
  TGNetOperationPtr sendURL(const platform::URL& url, TGNetOperation::Completion completion);

  struct Passkey;
  TGNetworking(const Passkey&, platform::ClockPtr clock, std::string reachabilityHost);

 private:
  const platform::ClockPtr clock_;
  const platform::OperationQueuePtr queue_;
  platform::KeyValueObservers observers_;
  platform::ObservableProperty<bool> isReachable_{observers_, "isReachable", true};
  const std::shared_ptr<TGNetReachability> reachability_;
};
