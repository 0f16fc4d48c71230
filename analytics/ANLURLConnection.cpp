/*
 * Loads one request on the analytics thread and hands the outcome to a completion handler at most
 * once. create() builds the object and has it started; the platform connection then reports
 * through the delegate, and the response and body are gathered under the lock. Finishing, failing,
 * cancelling and a dry run all end in complete(), which takes the handler out of the object. A
 * missing handler is thus the mark that the load is over, and start() and cancel() both test it.
 */
#include "analytics/ANLURLConnection.h"

#include <utility>

#include "analytics/ANL.h"
#include "platform/net/URLError.h"

namespace {

// Read by start() on the analytics thread, set by the facade on any thread.
std::atomic<bool> gDryRun{false};

std::shared_ptr<ANLURLConnection> connectionWithRequest(const platform::URLRequest& request,
                                                        platform::DispatchQueuePtr completionQueue,
                                                        ANLURLConnection::CompletionHandler completionHandler,
                                                        platform::ClockPtr clock) {
  return ANLURLConnection::create(request, std::move(completionQueue), std::move(completionHandler), std::move(clock));
}

}  // namespace

// Complete only in this file, which leaves create() as the way to make a connection; start() calls
// shared_from_this() and so needs the object to be held by a shared_ptr.
struct ANLURLConnection::Passkey {};

// Forwards the platform connection's calls; keeps the connection object alive
// while the load runs (the platform connection holds its delegate until it ends).
class ANLURLConnection::Delegate final : public platform::URLConnectionDelegate {
 public:
  explicit Delegate(std::shared_ptr<ANLURLConnection> owner) : owner_(std::move(owner)) {}

  std::optional<platform::URLRequest> connectionWillSendRequest(
      platform::URLConnection&, platform::URLRequest request, const std::shared_ptr<platform::URLResponse>&) override {
    return owner_->willSendRequest(std::move(request));
  }
  void connectionDidReceiveResponse(platform::URLConnection&,
                                    const std::shared_ptr<platform::URLResponse>& response) override {
    owner_->didReceiveResponse(response);
  }
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) override {
    owner_->didReceiveData(data);
  }
  void connectionDidFinishLoading(platform::URLConnection&) override { owner_->didFinishLoading(); }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& error) override {
    owner_->didFailWithError(error);
  }

 private:
  // Closes a circle while loading: this object holds the platform connection, which holds the
  // delegate, which holds this object. complete() opens it by giving up connection_.
  const std::shared_ptr<ANLURLConnection> owner_;
};

ANLURLConnection::ANLURLConnection(const Passkey&, const platform::URLRequest& request,
                                   platform::DispatchQueuePtr completionQueue, CompletionHandler completionHandler,
                                   platform::ClockPtr clock)
    : request_(request),
      completionQueue_(std::move(completionQueue)),
      clock_(std::move(clock)),
      completionHandler_(std::move(completionHandler)) {}

ANLURLConnection::~ANLURLConnection() = default;

std::shared_ptr<ANLURLConnection> ANLURLConnection::create(const platform::URLRequest& request,
                                                           platform::DispatchQueuePtr completionQueue,
                                                           CompletionHandler completionHandler,
                                                           platform::ClockPtr clock) {
  auto connection = std::make_shared<ANLURLConnection>(Passkey{}, request, std::move(completionQueue),
                                                       std::move(completionHandler), std::move(clock));
  // Starting only begins the load (answers come later, on the completion
  // queue): on the analytics thread itself it starts at once.
  const platform::ThreadPtr& thread = ANL::thread();
  // If perform() refuses the task, start() never runs, yet the handler still gets its one answer:
  // an error, on the completion queue or, without a queue, before create() returns.
  if (thread->isCurrent()) {
    connection->start();
  } else if (!thread->perform([connection] { connection->start(); })) {
    // The analytics thread has ended: nothing can be loaded.
    connection->complete(nullptr, {},
                         platform::Error::make(std::string(platform::kURLErrorDomain), platform::kURLErrorUnknown));
  }
  return connection;
}

// start() reads the flag, so a change affects loads that have not started yet and leaves running
// ones alone.
void ANLURLConnection::setDryRun(bool dryRun) { gDryRun.store(dryRun); }

bool ANLURLConnection::dryRun() { return gDryRun.load(); }

std::shared_ptr<platform::URLResponse> ANLURLConnection::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void ANLURLConnection::start() {
  std::shared_ptr<Delegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // A cancel may arrive between create() and this call on the analytics thread; a second start
    // must not open another connection.
    if (cancelled_ || connection_ || !completionHandler_) return;
    if (!gDryRun.load()) {
      delegate = std::make_shared<Delegate>(shared_from_this());
      // Created without starting, so that it can first be tied to the run loop, and so that the
      // load begins outside the lock that the delegate's calls need.
      connection_ = platform::URLConnection::create(request_, delegate, /*startImmediately=*/false, clock_);
    }
  }
  if (!delegate) {
    // Dry run: answered at once, as if the load had finished.
    complete(platform::HTTPURLResponse::create(platform::URL(), 200), platform::Data(), nullptr);
    return;
  }
  platform::URLConnectionPtr connection;
  {
    // Read again under the lock because cancel() may have taken the connection since the block
    // above. The local pointer keeps it alive through start() even if it is cancelled now.
    std::lock_guard lock(mutex_);
    connection = connection_;
  }
  if (!connection) return;  // cancelled meanwhile
  connection->scheduleInRunLoop(platform::RunLoop::current());
  connection->start();
}

// The handler is still called, with no error, an empty body and whatever response had arrived, so
// a missing error alone does not show that the load finished. After completion this does nothing.
void ANLURLConnection::cancel() {
  platform::URLConnectionPtr connection;
  std::shared_ptr<platform::URLResponse> response;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !completionHandler_) return;
    cancelled_ = true;
    body_.clear();
    connection = std::move(connection_);
    response = response_;
  }
  // Called without the lock, so a delegate call it might cause cannot block on mutex_. Should the
  // load end at the same moment, whichever side reaches complete() first supplies the answer.
  if (connection) connection->cancel();
  complete(std::move(response), platform::Data(), nullptr);
}

// Each redirect is compared with the original request, not with the step before. A POST that stays
// a POST goes on, and a request that began as a GET is not stopped here.
std::optional<platform::URLRequest> ANLURLConnection::willSendRequest(platform::URLRequest request) {
  // A 301, 302 or 303 turns a POST into a GET without the body; the answer to
  // that GET would say nothing about the body that was never sent.
  if (request_.httpMethod() == "POST" && request.httpMethod() != "POST") return std::nullopt;
  return request;
}

void ANLURLConnection::didReceiveResponse(const std::shared_ptr<platform::URLResponse>& response) {
  std::lock_guard lock(mutex_);
  response_ = response;
  // Bytes gathered under an earlier response must not be mixed into this one's body.
  body_.clear();
}

void ANLURLConnection::didReceiveData(const platform::Data& data) {
  std::lock_guard lock(mutex_);
  body_.insert(body_.end(), data.bytes(), data.bytes() + data.size());
}

void ANLURLConnection::didFinishLoading() {
  std::shared_ptr<platform::URLResponse> response;
  std::vector<uint8_t> body;
  {
    std::lock_guard lock(mutex_);
    response = response_;
    // Takes the bytes without copying them and leaves body_ empty.
    body.swap(body_);
  }
  complete(std::move(response), platform::Data(std::move(body)), nullptr);
}

// Passes on the response and the part of the body that had arrived along with the error, so a
// handler cannot take a response as proof of success.
void ANLURLConnection::didFailWithError(const platform::ErrorPtr& error) {
  std::shared_ptr<platform::URLResponse> response;
  std::vector<uint8_t> body;
  {
    std::lock_guard lock(mutex_);
    response = response_;
    body.swap(body_);
  }
  complete(std::move(response), platform::Data(std::move(body)), error);
}

// The single way out. The handler is taken under the lock, so when two threads get here the second
// finds none and returns without calling anything.
void ANLURLConnection::complete(std::shared_ptr<platform::URLResponse> response, platform::Data data,
                                platform::ErrorPtr error) {
  CompletionHandler handler;
  platform::URLConnectionPtr connection;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(completionHandler_);
    // A moved-from std::function may still hold something, so it is cleared explicitly; the other
    // methods rely on the empty state.
    completionHandler_ = nullptr;
    connection = std::move(connection_);
  }
  // Let go outside the lock, since dropping the connection can run the destructors of objects
  // behind it.
  connection.reset();
  if (!handler) return;
  // The lambda is mutable so that the captured values can be moved into the handler; it is meant
  // to run once.
  auto call = [handler = std::move(handler), response = std::move(response), data = std::move(data),
               error = std::move(error)]() mutable { handler(std::move(response), std::move(data), std::move(error)); };
  // Without a queue the handler runs on the thread that ended the load, which for cancel() is the
  // caller's own.
  if (completionQueue_)
    completionQueue_->async(std::move(call));
  else
    call();
}

const ANLURLConnectionClass& ANLURLConnectionClass::standard() {
  // The leading :: picks the function in this file's unnamed namespace, even where the class has a
  // member of the same name.
  static const ANLURLConnectionClass standard{&::connectionWithRequest, &ANLURLConnection::setDryRun,
                                              &ANLURLConnection::dryRun};
  return standard;
}
