/*
 * Sends GET requests under the configured user agent and can cut off a body that grows past a
 * limit. A synchronous request without a limit goes straight to the platform's own send. With a
 * limit, a connection reports to a LimitedDelegate while the calling thread runs its run loop
 * until the delegate hands over an answer. The asynchronous form uses the same delegate but
 * returns once the connection has started. The two helpers that take a URL build on the
 * synchronous form.
 */
#include "map/KMUserAgent.h"

#include "map/KMConfiguration.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"

namespace {

// Collects the body of one load, stops it once the body would pass the
// limit, and tells `done` once how it ended.
class LimitedDelegate final : public platform::URLConnectionDelegate {
 public:
  LimitedDelegate(size_t limit, std::function<void(KMBrandedAnswer)> done) : limit_(limit), done_(std::move(done)) {}

  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& r) override {
    answer_.response = r;
    // Each response starts the body afresh, so only the bytes after the latest one are kept.
    body_.clear();
    // A length of 0 or less announces nothing usable and is left to the check on arriving data.
    // The sign is tested first because the cast would turn a negative length into a huge one.
    if (r->expectedContentLength() > 0 && static_cast<uint64_t>(r->expectedContentLength()) > limit_)
      tooLarge(connection);
  }
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override {
    // The body never exceeds the limit, so the subtraction cannot wrap around as a sum could. With
    // a limit of 10 and 8 bytes held, 2 more are taken and 3 end the load.
    if (data.size() > limit_ - body_.size()) {
      tooLarge(connection);
      return;
    }
    body_.insert(body_.end(), data.bytes(), data.bytes() + data.size());
  }
  void connectionDidFinishLoading(platform::URLConnection&) override {
    // Set for an empty body too, which keeps a success without bytes apart from a failure.
    answer_.data = platform::Data(std::move(body_));
    end();
  }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& e) override {
    answer_.error = e;
    end();
  }

 private:
  // A cancelled connection does not report an end, so this one calls end() itself. The response
  // stays in the answer beside the error.
  void tooLarge(platform::URLConnection& connection) {
    connection.cancel();
    body_.clear();
    answer_.error = platform::makeNetworkError(platform::kURLErrorDomain, kKMURLErrorDataLengthExceedsMaximum,
                                               connection.originalRequest().url(), nullptr,
                                               "The resource exceeds the maximum size.");
    end();
  }
  void end() {
    if (!done_) return;
    // The callback is taken out and the member emptied before the call, so a second end, even one
    // from inside the callback, finds nothing to call. The explicit null is needed because a
    // moved-from std::function has no specified content.
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(answer_));
  }

  const size_t limit_;
  std::function<void(KMBrandedAnswer)> done_;
  KMBrandedAnswer answer_;
  std::vector<uint8_t> body_;
};

platform::URLRequest branded(const platform::URLRequest& request) {
  platform::URLRequest branded(request.url(), request.cachePolicy(), request.timeoutInterval());
  branded.setValue(KMConfiguration::sharedInstance()->userAgent(), "User-Agent");
  return branded;
}

std::optional<platform::Data> sendLimited(const platform::URLRequest& request,
                                          std::shared_ptr<platform::URLResponse>* response, platform::ErrorPtr* error,
                                          platform::ClockPtr clock, size_t limit) {
  std::optional<KMBrandedAnswer> answer;
  // Writes into a local by reference, so this function must not return while the connection can
  // still report; the loop below leaves only with an answer or after cancelling.
  auto delegate = std::make_shared<LimitedDelegate>(limit, [&answer](KMBrandedAnswer a) { answer = std::move(a); });
  auto connection = platform::URLConnection::create(request, delegate, false, std::move(clock));
  platform::RunLoop& loop = platform::RunLoop::current();
  connection->scheduleInRunLoop(loop, platform::URLConnection::kSynchronousRunLoopMode);
  connection->start();
  // One pass need not bring the end of the load, so the mode is run again until there is an
  // answer. A mode with nothing left to run ends the wait with a cancellation error instead of
  // looping forever.
  while (!answer) {
    if (loop.runMode(platform::URLConnection::kSynchronousRunLoopMode, platform::Clock::kForever) ==
        platform::RunResult::Finished) {
      connection->cancel();
      answer = KMBrandedAnswer{};
      answer->error = platform::makeURLError(platform::kURLErrorCancelled, request.url());
    }
  }
  // Handed out before the error is looked at, so the caller gets the response of an oversized body
  // too. On success *error is left untouched.
  if (response) *response = answer->response;
  if (answer->error) {
    if (error) *error = answer->error;
    return std::nullopt;
  }
  return answer->data;
}

}  // namespace

std::optional<platform::Data> sendBrandedSynchronousRequest(const platform::URLRequest& request,
                                                            std::shared_ptr<platform::URLResponse>* response,
                                                            platform::ErrorPtr* error, platform::ClockPtr clock,
                                                            std::optional<size_t> maximumLength) {
  if (maximumLength) return sendLimited(branded(request), response, error, std::move(clock), *maximumLength);
  return platform::URLConnection::sendSynchronousRequest(branded(request), response, error, std::move(clock));
}

platform::URLConnectionPtr startBrandedRequest(const platform::URLRequest& request, platform::ClockPtr clock,
                                               std::optional<size_t> maximumLength,
                                               std::function<void(KMBrandedAnswer)> done, std::string_view mode) {
  // No maximum becomes SIZE_MAX, a size no body in memory reaches, so the same delegate serves
  // both cases.
  auto delegate = std::make_shared<LimitedDelegate>(maximumLength.value_or(SIZE_MAX), std::move(done));
  auto connection = platform::URLConnection::create(branded(request), delegate, false, std::move(clock));
  // Scheduled before the start, so that the callbacks arrive in the requested mode.
  connection->scheduleInRunLoop(platform::RunLoop::current(), mode);
  connection->start();
  return connection;
}

std::optional<platform::Data> brandedDataWithContentsOfURL(const platform::URL& url) {
  return sendBrandedSynchronousRequest(platform::URLRequest(url));
}

std::optional<std::string> brandedStringWithContentsOfURL(const platform::URL& url, platform::StringEncoding encoding,
                                                          platform::ErrorPtr* error, platform::ClockPtr clock,
                                                          std::optional<size_t> maximumLength) {
  auto data = sendBrandedSynchronousRequest(platform::URLRequest(url), nullptr, error, std::move(clock), maximumLength);
  if (!data) return std::nullopt;
  // Decoding does not write *error, so a caller who wants to tell a failed load from undecodable
  // text should pass it in as null.
  return platform::convertToUTF8(data->span(), encoding);
}
