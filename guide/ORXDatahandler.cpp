/*
 * Runs one URL request at a time and carries its callbacks through to the client's closing hook.
 * startRequest makes a token and a connection; the token forwards callbacks only while it is the
 * handler's current one. receiveResponse records the status and lets the client install a JSON
 * reader, then receiveData feeds that reader or collects the pieces. Clients call
 * cancelBeforeFetch first, because startRequest does not itself cancel a running connection.
 */
#include "guide/ORXDatahandler.h"

#include <cassert>

#include "guide/internal/JsonAnswerReader.h"
#include "platform/core/Format.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/system/UserDefaults.h"

namespace {

// Room reserved up front for an announced body; longer ones grow as they come.
constexpr int64_t kMaxReserve = 64 << 20;

}  // namespace

// The connection's delegate: passes the callbacks of the handler's current
// request on, and nothing once the handler has moved on or gone.
class ORXDatahandler::Token final : public platform::URLConnectionDelegate {
 public:
  explicit Token(ORXDatahandler* owner) : owner_(owner) {}
  void detach() { owner_ = nullptr; }
  // Refuses a replaced token as well as a detached one: startRequest assigns a new token without
  // detaching the old, whose owner_ may still be set.
  ORXDatahandler* owner() const { return owner_ && owner_->token_.get() == this ? owner_ : nullptr; }

  void connectionDidReceiveResponse(platform::URLConnection&,
                                    const std::shared_ptr<platform::URLResponse>& response) override {
    if (auto* o = owner()) o->receiveResponse(response);
  }
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) override {
    if (auto* o = owner()) o->receiveData(data);
  }
  void connectionDidFinishLoading(platform::URLConnection&) override {
    if (auto* o = owner()) o->finishLoading();
  }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& error) override {
    if (auto* o = owner()) o->failWithError(error);
  }

 private:
  ORXDatahandler* owner_;
};

ORXDatahandler::ORXDatahandler(platform::ClockPtr clock) : clock_(std::move(clock)) {}

ORXDatahandler::~ORXDatahandler() {
  // Detaching first keeps the connection's cancel from calling into a dying handler. No client
  // hook runs here, as the derived part is already gone; a client that needs them calls cancel()
  // in its own destructor.
  detachToken();
  if (connection_) connection_->cancel();
}

void ORXDatahandler::detachToken() {
  if (token_) token_->detach();
  token_.reset();
}

void ORXDatahandler::cancel() {
  assert(platform::Thread::isMainThread());
  // Remembered because active_ must be clear before the notification, which comes last so that a
  // request the delegate starts is not torn down by these steps.
  const bool wasActive = active_;
  active_ = false;
  detachToken();
  if (auto connection = std::move(connection_)) connection->cancel();
  firstData_ = platform::Data();
  std::vector<uint8_t>().swap(receivedData_);
  jsonReader_.reset();
  statusCode_ = 0;
  didCancel();
  if (wasActive) notifyCanceled();
}

bool ORXDatahandler::cancelBeforeFetch() {
  cancel();
  // cancel() has cleared active_, so finding it set here means a new request was started during
  // the cancel.
  return !active_;
}

void ORXDatahandler::startRequest(const std::optional<platform::URL>& url,
                                  const std::function<void(platform::URLRequest&)>& prepare) {
  assert(platform::Thread::isMainThread());
  if (!url) {
    failSoon(platform::makeURLError(platform::kURLErrorBadURL, platform::URL()));
    return;
  }
  platform::URLRequest request(*url, platform::URLRequestCachePolicy::UseProtocolCachePolicy, kTimeoutInterval);
  if (auto agent = platform::UserDefaults::standardUserDefaults()->stringForKey(kUserAgentKey)) {
    (void)request.setValue(*agent, "User-Agent");  // a text that cannot be a field value is left out
  }
  if (prepare) prepare(request);

  token_ = std::make_shared<Token>(this);
  firstData_ = platform::Data();
  receivedData_.clear();
  jsonReader_.reset();
  statusCode_ = 0;
  active_ = true;
  connection_ = platform::URLConnection::create(request, token_, true, clock_);
}

void ORXDatahandler::failSoon(platform::ErrorPtr error) {
  token_ = std::make_shared<Token>(this);
  active_ = true;
  // The closure holds the token, not the handler: a cancel before the loop gets here detaches the
  // token, and the error is dropped.
  platform::RunLoop::current().perform([token = token_, error = std::move(error)] {
    if (auto* owner = token->owner()) owner->failWithError(error);
  });
}

void ORXDatahandler::releaseConnection() {
  // Unlike cancel(), this tells nobody and leaves active_ and the status as they are.
  detachToken();
  connection_.reset();
  firstData_ = platform::Data();
  std::vector<uint8_t>().swap(receivedData_);
  jsonReader_.reset();
}

void ORXDatahandler::receiveResponse(const std::shared_ptr<platform::URLResponse>& response) {
  // A redirect or a second response starts the body anew.
  firstData_ = platform::Data();
  receivedData_.clear();
  jsonReader_.reset();
  responseURL_ = response->url();
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  // A response that is not HTTP has no status and counts as 200, so its body is read.
  statusCode_ = http ? http->statusCode() : 200;
  if (!answered()) return;  // its body is not read
  // Comes after the old reader is dropped, since the client may install its new one here, before
  // the body's first piece.
  didReceiveAnswer();
  expectedLength_ = response->expectedContentLength();
}

void ORXDatahandler::receiveData(const platform::Data& data) {
  if (!answered()) return;
  if (jsonReader_) {
    jsonReader_->read(data.span());
    return;
  }
  if (data.empty()) return;
  if (firstData_.empty() && receivedData_.empty()) {
    firstData_ = data;  // shares the delivered bytes
    return;
  }
  if (!firstData_.empty()) {
    // With an announced length of 60 and pieces of 10, 20 and 30 bytes, the first is only shared;
    // the second reserves 60, copies the 10 and appends 20; the third appends 30. A length of 0 or
    // less reserves nothing.
    if (expectedLength_ > 0 && expectedLength_ <= kMaxReserve)
      receivedData_.reserve(static_cast<size_t>(expectedLength_));
    receivedData_.assign(firstData_.bytes(), firstData_.bytes() + firstData_.size());
    firstData_ = platform::Data();
  }
  receivedData_.insert(receivedData_.end(), data.bytes(), data.bytes() + data.size());
}

platform::Data ORXDatahandler::takeReceivedData() {
  // A single piece is still in firstData_, several are in receivedData_. Both are emptied
  // afterwards, so a second call returns empty data.
  platform::Data body = receivedData_.empty() ? std::move(firstData_) : platform::Data(std::move(receivedData_));
  firstData_ = platform::Data();
  receivedData_.clear();
  return body;
}

void ORXDatahandler::finishLoading() {
  active_ = false;
  if (!answered()) {
    // A 404, for example, keeps the code kURLErrorBadServerResponse and gains 404 in its user
    // info; the error is built anew to carry that entry.
    auto described = platform::makeNetworkError(platform::kURLErrorDomain, platform::kURLErrorBadServerResponse,
                                                responseURL_, nullptr, platform::httpStatusDescription(statusCode_));
    platform::DictionaryBuilder info(described->userInfo());
    info.set(std::string(kHTTPStatusCodeKey), platform::Value(static_cast<long>(statusCode_)));
    notifyConnectionError(platform::Error::make(described->domain(), described->code(), info.build()));
    return;
  }
  didFinishLoading();
}

void ORXDatahandler::failWithError(const platform::ErrorPtr& error) {
  active_ = false;
  jsonReader_.reset();
  if (connection_) connection_->cancel();
  notifyConnectionError(error);
}

void ORXDatahandler::readJSONAnswer(JsonStreamParserAdapterDelegate& documents, std::string member,
                                    std::function<void()> started, std::function<void(const platform::Value&)> found) {
  std::optional<guide_detail::JsonAnswerReader::Elements> elements;
  if (!member.empty()) elements = {std::move(member), std::move(started), std::move(found)};
  jsonReader_ = std::make_unique<guide_detail::JsonAnswerReader>(documents, std::move(elements));
}

void ORXDatahandler::readJSONAnswer(JsonStreamParserAdapterDelegate& documents, std::string member,
                                    std::function<void()> started, JsonStreamParserDelegate& events) {
  // The reader gets the address of events, so events must outlive it.
  jsonReader_ = std::make_unique<guide_detail::JsonAnswerReader>(
      documents, guide_detail::JsonAnswerReader::Elements{std::move(member), std::move(started), nullptr, &events});
}

std::optional<std::string> ORXDatahandler::finishJSONAnswer() {
  if (!jsonReader_) return "Unexpected end of input";  // no answer began
  auto error = jsonReader_->finish();
  jsonReader_.reset();
  return error;
}
