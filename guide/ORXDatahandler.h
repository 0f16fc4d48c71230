#pragma once
// What the guide's four service clients share: one URL connection at a time,
// started on the calling thread's run loop (the main one) and answered there,
// the request's common fields, the cancel rule, and the reading of the
// answer: the JSON clients read it as its bytes arrive, the place-name client
// collects it and reads it whole. Each client builds its own request and
// reports to its delegate once loading has finished.
//
// A request has the protocol's default cache policy, a time-out of 60 seconds
// (on the handler's clock) and "User-Agent" from the user defaults' value
// under "UserAgent" (no field when there is none), plus the client's fields.
//
// Cancel: when a request runs, `active` is cleared and the connection dropped
// first, and only then is the delegate told; without a running request nobody
// is told. So a delegate may start a new fetch while it hears of a cancel.
//
// Failures all reach the delegate as connection errors: the platform's URL
// errors, a request that cannot be built (kURLErrorBadURL), and an answer
// whose status is not 2xx (kURLErrorBadServerResponse, with the status under
// kHTTPStatusCodeKey); the body of such an answer is never read as data.
//
// Main thread only. Callbacks reach the handler through a token that a
// cancel or the handler's end detaches, so a dropped request reports nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/JsonStreamParserAdapter.h"
#include "platform/core/Error.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

namespace guide_detail {
class JsonAnswerReader;
}

class ORXDatahandler {
 public:
  /// The guide service's API key, sent as "ApiKey" by the JSON clients.
  static constexpr std::string_view kApiKey = "A47D09E3B5F2";
  /// The user-defaults key of the "User-Agent" text.
  static constexpr std::string_view kUserAgentKey = "UserAgent";
  /// Seconds without progress before a request fails with kURLErrorTimedOut.
  static constexpr double kTimeoutInterval = 60;
  /// User-info key of the HTTP status in the error of a non-2xx answer.
  static constexpr std::string_view kHTTPStatusCodeKey = "ORXHTTPStatusCode";

  virtual ~ORXDatahandler();
  ORXDatahandler(const ORXDatahandler&) = delete;
  ORXDatahandler& operator=(const ORXDatahandler&) = delete;

  /// A request is running.
  bool active() const { return active_; }
  /// Stops the running request (see above). Safe when nothing runs.
  void cancel();

  /// The last request's connection, kept until the next cancel or request.
  const platform::URLConnectionPtr& connection() const { return connection_; }

 protected:
  /// Time-outs run on `clock` (nil: the real clock).
  explicit ORXDatahandler(platform::ClockPtr clock);

  /// The first step of every fetch: cancels the running request. False when
  /// the delegate, hearing of that cancel, started a request of its own: that
  /// one is the latest word and runs, and the fetch starts nothing.
  [[nodiscard]] bool cancelBeforeFetch();
  /// Starts a request for the URL with the common fields; `prepare` adds the
  /// client's own. No URL: the delegate hears kURLErrorBadURL from the run loop.
  void startRequest(const std::optional<platform::URL>& url,
                    const std::function<void(platform::URLRequest&)>& prepare = nullptr);
  /// Reports the error from the run loop, as a failed request would (for a
  /// request that cannot be made). `active` is set until then.
  void failSoon(platform::ErrorPtr error);
  /// Drops the connection and the body (once the answer is read).
  void releaseConnection();
  /// Hands over the body as it arrived, for a client that reads its answers
  /// whole (a body that came in one piece is not copied).
  platform::Data takeReceivedData();

  /// From didReceiveAnswer(): the answer is JSON, read as its bytes arrive
  /// with a parser and adapter made for it (several documents allowed); each
  /// document goes to `documents`. With a `member`, the elements of that
  /// array member of the top-level object go to `found` one by one as each
  /// is complete (`started` when the array begins), and the document holds
  /// the member as an empty array. The body is not kept.
  void readJSONAnswer(JsonStreamParserAdapterDelegate& documents, std::string member = {},
                      std::function<void()> started = nullptr,
                      std::function<void(const platform::Value&)> found = nullptr);
  /// The same with the member's elements read from their parser events as
  /// they come (each element from its start to its end), not built into values.
  void readJSONAnswer(JsonStreamParserAdapterDelegate& documents, std::string member, std::function<void()> started,
                      JsonStreamParserDelegate& events);
  /// When loading has finished: nothing for a well-formed answer; else the
  /// parser's message, or "Unexpected end of input" when the answer ended
  /// inside a document.
  std::optional<std::string> finishJSONAnswer();

  // What the clients say to their own delegates; the handler does nothing
  // after these calls, so a delegate may drop the handler from inside them.
  virtual void notifyCanceled() = 0;
  virtual void notifyConnectionError(const platform::ErrorPtr& error) = 0;
  /// Loading finished with a 2xx answer; `active` is already clear.
  virtual void didFinishLoading() = 0;
  /// A 2xx answer begins (again after a redirect); its body follows.
  virtual void didReceiveAnswer() {}
  /// A cancel has dropped the connection and the body, before the delegate hears of it.
  virtual void didCancel() {}

 private:
  class Token;
  friend class Token;

  void receiveResponse(const std::shared_ptr<platform::URLResponse>& response);
  void receiveData(const platform::Data& data);
  void finishLoading();
  void failWithError(const platform::ErrorPtr& error);
  void detachToken();
  bool answered() const { return statusCode_ >= 200 && statusCode_ <= 299; }

  platform::ClockPtr clock_;
  bool active_ = false;
  platform::URLConnectionPtr connection_;
  std::shared_ptr<Token> token_;                                // the running request's link back to the handler
  platform::Data firstData_;                                    // the body while it is one piece, as delivered
  std::vector<uint8_t> receivedData_;                           // the body once a second piece came
  int64_t expectedLength_ = -1;                                 // the answer's Content-Length
  std::unique_ptr<guide_detail::JsonAnswerReader> jsonReader_;  // the answer being read, for JSON clients
  int statusCode_ = 0;
  platform::URL responseURL_;
};
