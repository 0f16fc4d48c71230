#include "map/KMUserAgent.h"

#include "map/KMConfiguration.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"

namespace {

// Collects the body of one load and stops it once the body would pass the limit.
class LimitedDelegate final : public platform::URLConnectionDelegate {
 public:
  explicit LimitedDelegate(size_t limit) : limit_(limit) {}

  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& r) override {
    response = r;
    body_.clear();
    if (r->expectedContentLength() > 0 && static_cast<uint64_t>(r->expectedContentLength()) > limit_)
      tooLarge(connection);
  }
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override {
    if (data.size() > limit_ - body_.size()) {
      tooLarge(connection);
      return;
    }
    body_.insert(body_.end(), data.bytes(), data.bytes() + data.size());
  }
  void connectionDidFinishLoading(platform::URLConnection&) override {
    data = platform::Data(std::move(body_));
    done = true;
  }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& e) override {
    error = e;
    done = true;
  }

  std::shared_ptr<platform::URLResponse> response;
  platform::Data data;
  platform::ErrorPtr error;
  bool done = false;

 private:
  void tooLarge(platform::URLConnection& connection) {
    connection.cancel();
    body_.clear();
    error = platform::makeNetworkError(platform::kURLErrorDomain, kKMURLErrorDataLengthExceedsMaximum,
                                       connection.originalRequest().url(), nullptr,
                                       "The resource exceeds the maximum size.");
    done = true;
  }

  const size_t limit_;
  std::vector<uint8_t> body_;
};

std::optional<platform::Data> sendLimited(const platform::URLRequest& request,
                                          std::shared_ptr<platform::URLResponse>* response, platform::ErrorPtr* error,
                                          platform::ClockPtr clock, size_t limit) {
  auto delegate = std::make_shared<LimitedDelegate>(limit);
  auto connection = platform::URLConnection::create(request, delegate, false, std::move(clock));
  platform::RunLoop& loop = platform::RunLoop::current();
  connection->scheduleInRunLoop(loop, platform::URLConnection::kSynchronousRunLoopMode);
  connection->start();
  while (!delegate->done) {
    if (loop.runMode(platform::URLConnection::kSynchronousRunLoopMode, platform::Clock::kForever) ==
        platform::RunResult::Finished) {
      connection->cancel();
      delegate->error = platform::makeURLError(platform::kURLErrorCancelled, request.url());
      break;
    }
  }
  if (response) *response = delegate->response;
  if (delegate->error) {
    if (error) *error = delegate->error;
    return std::nullopt;
  }
  return delegate->data;
}

}  // namespace

std::optional<platform::Data> sendBrandedSynchronousRequest(const platform::URLRequest& request,
                                                            std::shared_ptr<platform::URLResponse>* response,
                                                            platform::ErrorPtr* error, platform::ClockPtr clock,
                                                            std::optional<size_t> maximumLength) {
  platform::URLRequest branded(request.url(), request.cachePolicy(), request.timeoutInterval());
  branded.setValue(KMConfiguration::sharedInstance()->userAgent(), "User-Agent");
  if (maximumLength) return sendLimited(branded, response, error, std::move(clock), *maximumLength);
  return platform::URLConnection::sendSynchronousRequest(branded, response, error, std::move(clock));
}

std::optional<platform::Data> brandedDataWithContentsOfURL(const platform::URL& url) {
  return sendBrandedSynchronousRequest(platform::URLRequest(url));
}

std::optional<std::string> brandedStringWithContentsOfURL(const platform::URL& url, platform::StringEncoding encoding,
                                                          platform::ErrorPtr* error, platform::ClockPtr clock,
                                                          std::optional<size_t> maximumLength) {
  auto data = sendBrandedSynchronousRequest(platform::URLRequest(url), nullptr, error, std::move(clock), maximumLength);
  if (!data) return std::nullopt;
  return platform::convertToUTF8(data->span(), encoding);
}
