/*
 * Runs a single HTTP or HTTPS load as a state machine on one run loop's thread. Starting leads to
 * begin(), which opens a stream; stream events then drive redirects (back into begin()), the
 * response, the data and the end. A load ends through finish(), fail() or cancel(), and teardown()
 * lets go of the stream, the time-out entry, the delegate and the loop's reference. The mutex
 * covers the loop, the modes and the started flag, while the other load state belongs to the
 * loop's thread. The completion and synchronous forms are delegates on top of the same connection.
 */
#include "platform/net/URLConnection.h"

#include <algorithm>
#include <exception>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/ScopeExit.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnectionObserver.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Thread.h"
#include "platform/text/Unicode.h"

namespace platform {

// Defined here and only declared in the header, so other code cannot build one and has to use
// create(), although make_shared needs the constructor to be public.
struct URLConnection::Passkey {
  explicit Passkey() = default;
};

namespace {

constexpr int kMaxRedirects = 16;

// Calls the delegate; what it throws is logged and goes no further.
template <class F>
void callDelegate(const char* what, F&& fn) {
  // Swallowing exceptions lets the caller's next steps run, such as the live() check after a
  // redirect question or the delegate's call after the watcher's.
  try {
    fn();
  } catch (const std::exception& e) {
    log("*** URL connection delegate threw in %@: %@", what, e.what());
  } catch (...) {
    log("*** URL connection delegate threw in %@", what);
  }
}

// Body bytes gathered for the completion forms: one chunk is kept as it came.
class BodyAccumulator {
 public:
  void reset() {
    first_ = Data();
    rest_.clear();
  }
  // Chunks of 3, 4 and 5 bytes: the first is only kept in first_, the second copies those 3 into
  // rest_ and makes it 7, the third makes it 12. A body that comes in one chunk is never copied
  // into the vector.
  void add(const Data& d) {
    if (d.empty()) return;
    if (first_.empty() && rest_.empty()) {
      first_ = d;
      return;
    }
    if (rest_.empty()) rest_.assign(first_.bytes(), first_.bytes() + first_.size());
    rest_.insert(rest_.end(), d.bytes(), d.bytes() + d.size());
  }
  Data take() {
    // Once rest_ has bytes it already includes the first chunk, so exactly one of the two is the
    // whole body. With no chunks the result is an empty Data.
    Data out = rest_.empty() ? first_ : Data(std::move(rest_));
    reset();
    return out;
  }

 private:
  Data first_;
  std::vector<uint8_t> rest_;
};

class CompletionDelegate final : public URLConnectionDelegate {
 public:
  using Deliver = std::function<void(std::function<void()>)>;
  CompletionDelegate(Deliver deliver, URLConnection::CompletionHandler handler)
      : deliver_(std::move(deliver)), handler_(std::move(handler)) {}

  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& response) override {
    response_ = response;
    // A new response starts a new body, so bytes from before it do not leak into the result.
    body_.reset();
  }
  void connectionDidReceiveData(URLConnection&, const Data& data) override { body_.add(data); }
  void connectionDidFinishLoading(URLConnection&) override { report(body_.take(), nullptr); }
  void connectionDidFailWithError(URLConnection&, const ErrorPtr& error) override {
    // The partial body is dropped, but response_ stays: the handler can get both a response and an
    // error when the load broke off midway.
    body_.reset();
    report(Data(), error);
  }

 private:
  void report(Data data, ErrorPtr error) {
    // Calling an empty std::function would throw, so a load without a handler just ends here.
    if (!handler_) return;
    auto handler = std::move(handler_);
    // The call owns the handler, response, data and error, so it can run on a queue after this
    // delegate is gone.
    std::function<void()> call = [handler = std::move(handler), response = response_, data = std::move(data),
                                  error = std::move(error)] { handler(response, data, error); };
    if (deliver_)
      deliver_(std::move(call));
    else
      call();
  }
  Deliver deliver_;
  URLConnection::CompletionHandler handler_;
  std::shared_ptr<URLResponse> response_;
  BodyAccumulator body_;
};

// Its fields need no lock: the connection reports on the same thread that waits in
// sendSynchronousRequest() and reads them.
class SynchronousDelegate final : public URLConnectionDelegate {
 public:
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override {
    response = r;
    body.reset();
  }
  void connectionDidReceiveData(URLConnection&, const Data& data) override { body.add(data); }
  void connectionDidFinishLoading(URLConnection&) override {
    data = body.take();
    done = true;
  }
  void connectionDidFailWithError(URLConnection&, const ErrorPtr& e) override {
    error = e;
    done = true;
  }

  std::shared_ptr<URLResponse> response;
  BodyAccumulator body;
  Data data;
  ErrorPtr error;
  bool done = false;
};

const ThreadPtr& loaderThread() {
  // Never destroyed: loads may still be started while the process ends.
  static const NeverDestroyed<ThreadPtr> thread(Thread::start("URLConnectionLoader"));
  return *thread;
}

}  // namespace

// ---------------------------------------------------------------------------

// The time-outs of one thread's connections in one mode on one clock: one
// timer, at the earliest deadline. Progress only notes the time; when the
// timer fires, the connections past their deadline time out and it moves on
// to the next one.
struct URLConnection::TimeoutWatch {
  // The raw pointer is only an identity for remove(); access to the connection goes through the
  // weak one, which may have expired.
  struct Entry {
    URLConnection* connection;
    std::weak_ptr<URLConnection> weak;
  };
  std::string mode;
  ClockPtr clock;
  TimerPtr timer;
  // The date the timer is set for, or max when no deadline is pending.
  Clock::TimePoint armed = Clock::TimePoint::max();
  std::vector<Entry> entries;
  // Keeps get() from erasing this watch while fire() is on the stack, since a delegate told of a
  // time-out may start a load on another clock.
  bool firing = false;

  // The timer's callback holds a raw pointer to this watch, so it must not outlive it.
  ~TimeoutWatch() { timer->invalidate(); }

  // The list is per thread and unlocked, so call this on the connection's loop thread. The loop is
  // used only to create a watch; lookup goes by mode and clock.
  static TimeoutWatch& get(RunLoop& loop, const std::string& mode, const ClockPtr& clock) {
    thread_local std::vector<std::unique_ptr<TimeoutWatch>> watches;
    for (auto& w : watches)
      if (w->mode == mode && w->clock == clock) return *w;
    // Watches of other clocks (a test's virtual clock) go once they are idle.
    std::erase_if(watches, [](const auto& w) { return w->clock != Clock::real() && w->entries.empty() && !w->firing; });
    auto watch = std::make_unique<TimeoutWatch>();
    TimeoutWatch* raw = watch.get();
    watch->mode = mode;
    watch->clock = clock;
    // Created with an endless interval; real fire dates come from rearm(). The raw pointer stays
    // good when the list grows, because the list holds unique_ptrs.
    watch->timer = Timer::create(
        Clock::kForever, true, [raw](Timer&) { raw->fire(); }, clock);
    loop.addTimer(watch->timer, mode);
    watches.push_back(std::move(watch));
    return *raw;
  }

  void add(URLConnection& c) {
    entries.push_back({&c, c.weak_from_this()});
    rearm(c.deadline());
  }
  // The timer is left as it is: if it fires for a removed connection, fire() finds nothing due and
  // arms for the next one.
  void remove(URLConnection& c) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.connection == &c; }),
                  entries.end());
  }
  // Only moves the timer earlier. With a 60 s time-out armed for second 60, data at second 50
  // moves the deadline to 110; the timer still fires at 60, finds nothing due and is armed for
  // 110.
  void rearm(Clock::TimePoint date) {
    if (date >= armed) return;
    armed = date;
    timer->setFireDate(date);
  }
  void fire() {
    firing = true;
    ScopeExit done([&] { firing = false; });
    // Cleared first, so that a connection added during the callbacks can arm the timer with its
    // own deadline.
    armed = Clock::TimePoint::max();
    auto now = clock->now();
    // Works on a copy because a time-out ends in teardown(), which erases from entries during the
    // loop.
    auto due = entries;
    for (const auto& e : due) {
      auto c = e.weak.lock();
      if (c && c->deadline() <= now) c->onTimeout();
    }
    // Deadlines are read again after the callbacks: some connections are gone, and an upload that
    // made progress has a later one. With none left, next stays max and rearm() does nothing.
    Clock::TimePoint next = Clock::TimePoint::max();
    for (const auto& e : entries)
      if (auto c = e.weak.lock()) next = std::min(next, c->deadline());
    rearm(next);
  }
};

URLConnection::URLConnection(const Passkey&, const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
                             ClockPtr clock)
    : original_(request),
      current_(request),
      clock_(clock ? std::move(clock) : ClockPtr(Clock::real())),
      delegate_(std::move(delegate)) {}

URLConnectionPtr URLConnection::create(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
                                       bool startImmediately, ClockPtr clock) {
  auto c = std::make_shared<URLConnection>(Passkey{}, request, std::move(delegate), std::move(clock));
  if (startImmediately) {
    c->scheduleInRunLoop(RunLoop::current(), kDefaultRunLoopMode);
    c->start();
  }
  return c;
}

// Only reached once the load is over (torn down on its thread), or when it never started.
URLConnection::~URLConnection() = default;

void URLConnection::scheduleInRunLoop(RunLoop& loop, std::string_view mode) {
  bool running;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (loop_ && loop_.get() != &loop) {
      log("*** URL connection: already scheduled on another run loop; ignored");
      return;
    }
    // The loop is set once and not replaced afterwards, which is why code on the loop's thread
    // reads loop_ without the mutex.
    if (!loop_) loop_ = loop.shared_from_this();
    if (std::find(modes_.begin(), modes_.end(), mode) != modes_.end()) return;
    modes_.emplace_back(mode);
    running = started_;
  }
  // Before the start there is no stream to schedule; begin() hands it all modes present by then.
  if (!running) return;
  std::string m(mode);
  loop.perform(
      [self = shared_from_this(), m] {
        // The stream is still null if begin() has not run yet, and null again after teardown.
        if (self->stream_) self->stream_->scheduleInRunLoop(*self->loop_, m);
      },
      mode);
}

void URLConnection::unscheduleFromRunLoop(RunLoop& loop, std::string_view mode) {
  std::lock_guard<std::mutex> g(mutex_);
  if (loop_.get() != &loop) return;
  auto it = std::find(modes_.begin(), modes_.end(), mode);
  if (it == modes_.end()) return;
  modes_.erase(it);
  if (started_) {
    std::string m(mode);
    loop.perform([self = shared_from_this(), m] {
      if (self->stream_) self->stream_->removeFromRunLoop(*self->loop_, m);
    });
  }
}

void URLConnection::postToLoop(std::function<void()> fn) {
  std::shared_ptr<RunLoop> loop;
  std::vector<std::string> modes;
  {
    std::lock_guard<std::mutex> g(mutex_);
    loop = loop_;
    modes = modes_;
  }
  // Without a loop the connection was neither scheduled nor started, so the work is dropped.
  if (!loop) return;
  if (modes.size() == 1) {
    loop->perform(std::move(fn), modes.front());
    return;
  }
  // One perform per mode; the first to run does the work.
  auto once = std::make_shared<std::function<void()>>(std::move(fn));
  for (const auto& m : modes)
    loop->perform(
        [once] {
          // The function is emptied before it runs, so the other modes' performs, even one run
          // from a nested loop inside it, find nothing to do. All of them run on the loop's
          // thread, so no lock is needed.
          if (*once) std::exchange(*once, nullptr)();
        },
        m);
}

void URLConnection::start() {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (started_) return;
    started_ = true;
    if (!loop_) loop_ = RunLoop::currentPtr();
    if (modes_.empty()) modes_.emplace_back(kDefaultRunLoopMode);
    loop = loop_;
  }
  if (auto observer = URLConnectionObserver::installed())
    callDelegate("connectionWillStart", [&] { watcher_ = observer->connectionWillStart(*this, original_); });
  if (loop->isCurrent()) {
    // Begins here; whatever it has to report comes from the run loop.
    auto self = shared_from_this();
    // The hold comes before begin(), so a teardown inside begin() finds the holder and can release
    // it.
    holdOnLoop();
    return begin();
  }
  postToLoop([self = shared_from_this()] {
    self->holdOnLoop();
    self->begin();
  });
}

// The loop holds the running connection (in a timer that never fires), not
// the connection itself: it lives while its loop can still finish it, and
// goes with a loop whose thread has ended.
void URLConnection::holdOnLoop() {
  if (!live()) return;
  std::string mode;
  {
    std::lock_guard<std::mutex> g(mutex_);
    mode = modes_.empty() ? std::string(kDefaultRunLoopMode) : modes_.front();
  }
  // The closure owns the connection and the loop owns the timer. holder_ is weak, as a strong
  // member would make a cycle that keeps both alive after the loop is gone.
  auto holder = Timer::create(Clock::kForever, false, [self = shared_from_this()](Timer&) {});
  loop_->addTimer(holder, mode);
  holder_ = holder;  // the loop's reference (none when the loop has ended)
}

// begin() may run inside create(), before the caller has the connection, so early errors are
// posted. A cancel() in between silences them, since fail() checks live().
void URLConnection::failSoon(ErrorPtr error) {
  postToLoop([self = shared_from_this(), error = std::move(error)] { self->fail(error); });
}

void URLConnection::cancel() {
  // The first call wins. The flag makes live() false at once from any thread, while the teardown
  // itself has to happen on the loop's thread.
  if (cancelled_.exchange(true)) return;
  auto self = shared_from_this();
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    loop = loop_;
  }
  if (loop && loop->isCurrent()) {
    teardown();
  } else {
    postToLoop([self = shared_from_this()] { self->teardown(); });
  }
}

// May run more than once, as when a delegate cancels from its final callback; each step checks for
// or tolerates work already done.
void URLConnection::teardown() {
  if (stream_) {
    // The client goes first, so closing cannot send events back into this connection.
    stream_->setClient(0, nullptr);
    stream_->close();
    stream_.reset();
  }
  if (watched_) {
    watched_ = false;
    // Uses the mode noted at registration, not the current modes_, which may have changed; another
    // mode would look in the wrong watch.
    TimeoutWatch::get(*loop_, watchMode_, clock_).remove(*this);
  }
  delegate_.reset();
  watcher_.reset();
  if (auto holder = holder_.lock()) {
    auto self = shared_from_this();  // the loop's reference may be the last: goes at the end of this call
    holder->invalidate();
  }
}

// Runs for the first request and again for each redirect followed, so a redirect target passes the
// same URL and policy checks.
void URLConnection::begin() {
  // A connection cancelled before its start gets here with its delegate still held, and lets it go
  // now.
  if (!live()) return teardown();
  const URL& url = current_.url();
  if (!url.isAbsolute() || url.host().empty()) {
    bool http = equalsIgnoringASCIICase(url.scheme(), "http") || equalsIgnoringASCIICase(url.scheme(), "https");
    // An absolute URL with another scheme and no host is unsupported; a relative URL, or http
    // without a host, is a bad URL.
    return failSoon(makeURLError(url.isAbsolute() && !http ? kURLErrorUnsupportedURL : kURLErrorBadURL, url));
  }
  if (!equalsIgnoringASCIICase(url.scheme(), "http") && !equalsIgnoringASCIICase(url.scheme(), "https"))
    return failSoon(makeURLError(kURLErrorUnsupportedURL, url));
  // This policy forbids loading, and connections do not consult the cache, so there is nothing to
  // answer with.
  if (current_.cachePolicy() == URLRequestCachePolicy::ReturnCacheDataDontLoad)
    return failSoon(makeURLError(kURLErrorResourceUnavailable, url));

  auto message = HTTPMessage::createRequest(current_.httpMethod(), url);
  if (!message) return failSoon(makeURLError(kURLErrorBadURL, url));
  for (const auto& [name, value] : current_.allHTTPHeaderFields().fields()) message->addHeaderField(name, value);
  message->setBody(current_.httpBody());

  stream_ = HTTPReadStream::create(std::move(*message));
  stream_->setAttemptPersistentConnection(true);
  // The connection owns the stream, so the stream's callback holds it only weakly to avoid a
  // cycle.
  std::weak_ptr<URLConnection> weak = weak_from_this();
  stream_->setClient(HTTPReadStream::kResponseHeaderComplete | HTTPReadStream::kHasBytesAvailable |
                         HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
                     [weak](HTTPReadStream&, unsigned event) {
                       if (auto self = weak.lock()) self->onStreamEvent(event);
                     });
  std::vector<std::string> modes;
  {
    std::lock_guard<std::mutex> g(mutex_);
    modes = modes_;
  }
  for (const auto& m : modes) stream_->scheduleInRunLoop(*loop_, m);
  // The count belongs to the new stream; a value left from before a redirect would hide the new
  // upload's progress.
  lastBytesWritten_ = 0;
  stream_->open();
  watchTimeout();
}

bool URLConnection::isConnecting() const {
  if (!live()) return false;
  // Live without a stream also covers a connection not yet started or whose begin() is still
  // posted.
  if (!stream_) return true;
  const HTTPReadStream::Status status = stream_->status();
  return status == HTTPReadStream::Status::NotOpen || status == HTTPReadStream::Status::Opening;
}

double URLConnection::timeoutSeconds() const {
  return current_.timeoutInterval() > 0 ? current_.timeoutInterval() : URLRequest::kDefaultTimeoutInterval;
}

Clock::TimePoint URLConnection::deadline() const {
  // Saturating, so a huge interval ends at the latest time point instead of overflowing into the
  // past.
  return Clock::addSaturating(lastActivity_, Clock::seconds(timeoutSeconds()));
}

void URLConnection::watchTimeout() {
  lastActivity_ = clock_->now();
  if (!watched_) {
    std::lock_guard<std::mutex> g(mutex_);
    watchMode_ = modes_.front();
  }
  auto& watch = TimeoutWatch::get(*loop_, watchMode_, clock_);
  if (!watched_) {
    watched_ = true;
    watch.add(*this);
  } else {
    // After a redirect the delegate may have chosen a shorter time-out, say 10 s instead of 60,
    // and then the timer has to move earlier.
    watch.rearm(deadline());
  }
}

void URLConnection::touch() { lastActivity_ = clock_->now(); }

void URLConnection::onTimeout() {
  if (!live() || !stream_) return;
  auto now = clock_->now();
  if (now < deadline()) return;
  // A body still going out counts as progress.
  uint64_t written = stream_->requestBytesWritten();
  // Progress is noticed only here and counts from now. With a 60 s time-out, an upload that stalls
  // at second 10 passes the check at 60 and fails at 120.
  if (written > lastBytesWritten_) {
    lastBytesWritten_ = written;
    lastActivity_ = now;
    return;
  }
  fail(makeURLError(kURLErrorTimedOut, current_.url()));
}

void URLConnection::onStreamEvent(unsigned event) {
  if (!live() || !stream_) return;
  // A callback may cancel, which drops the loop's reference; this one keeps the connection alive
  // until the event is handled.
  auto self = shared_from_this();
  switch (event) {
    case HTTPReadStream::kResponseHeaderComplete: return onResponseHeader();
    case HTTPReadStream::kHasBytesAvailable: {
      touch();
      Data data = stream_->readAvailable();
      if (data.empty()) return;
      if (auto w = watcher_) callDelegate("watcher didReceiveData", [&] { w->connectionDidReceiveData(*this, data); });
      // Read after the watcher's call: if that cancelled, delegate_ is already null. The local
      // copy keeps the delegate alive when it cancels from its own callback.
      auto d = delegate_;
      if (d) callDelegate("didReceiveData", [&] { d->connectionDidReceiveData(*this, data); });
      return;
    }
    case HTTPReadStream::kEndEncountered: return finish();
    case HTTPReadStream::kErrorOccurred: {
      ErrorPtr streamError = stream_->error();
      long code = streamError ? urlErrorCodeForStreamError(*streamError) : kURLErrorUnknown;
      return fail(makeURLError(code, current_.url(), streamError));
    }
    default: return;
  }
}

void URLConnection::onResponseHeader() {
  touch();
  auto header = stream_->responseHeader();
  if (!header) return;
  auto response = HTTPURLResponse::create(current_.url(), *header);
  int status = response->statusCode();
  auto location = response->valueForHTTPHeaderField("Location");
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location) {
    // A relative Location such as "/b" is resolved against the current URL. One that does not give
    // an absolute URL is no redirect, and the answer is delivered as the response.
    auto target = URL::parse(*location, current_.url());
    if (target && target->isAbsolute()) {
      // The 16th redirect is still followed and the 17th fails. The count is for the whole
      // connection, whichever hosts are involved.
      if (++redirects_ > kMaxRedirects) {
        return fail(makeURLError(kURLErrorHTTPTooManyRedirects, current_.url()));
      }
      URLRequest next = current_;
      next.setURL(*target);
      const std::string& method = current_.httpMethod();
      // A PUT becomes GET on 303 but stays PUT on 302; a POST keeps its method and body on 307 and
      // 308; HEAD is unchanged throughout.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        next.setHTTPMethod("GET");
        next.setHTTPBody(Data());
        // These fields described the body that was just dropped.
        next.setValue(std::nullopt, "Content-Type");
        next.setValue(std::nullopt, "Content-Length");
      }
      // Starts as the prepared request, so the redirect is followed as is when there is no
      // delegate or when it throws.
      std::optional<URLRequest> decided = next;
      auto d = delegate_;
      if (d)
        callDelegate("willSendRequest",
                     [&] { decided = d->connectionWillSendRequest(*this, std::move(next), response); });
      // The delegate may have cancelled, and then the stream used below is gone.
      if (!live()) return;
      if (decided) {
        // Follow: the redirect's own body is not read.
        stream_->setClient(0, nullptr);
        stream_->close();
        stream_.reset();
        current_ = std::move(*decided);
        return begin();
      }
      // Refused: the redirect response is the response.
    }
  }
  deliverResponse(response);
}

void URLConnection::deliverResponse(const std::shared_ptr<URLResponse>& response) {
  if (auto w = watcher_) {
    // The body has gone out by the time the answer comes.
    int64_t sent = stream_ ? static_cast<int64_t>(stream_->requestBytesWritten()) : 0;
    if (sent > 0) {
      // The expected total is -1 when the request carries no body data to take a size from.
      int64_t expected = current_.httpBody().empty() ? -1 : static_cast<int64_t>(current_.httpBody().size());
      callDelegate("watcher didSendBodyData", [&] { w->connectionDidSendBodyData(*this, sent, sent, expected); });
    }
    callDelegate("watcher didReceiveResponse", [&] { w->connectionDidReceiveResponse(*this, response); });
  }
  auto d = delegate_;
  if (d) callDelegate("didReceiveResponse", [&] { d->connectionDidReceiveResponse(*this, response); });
}

void URLConnection::finish() {
  if (!live()) return;
  // Set before any callback, so live() is false and later stream events or time-outs cannot report
  // a second ending.
  done_ = true;
  // Delegate and watcher are taken before teardown() clears them, and both are called after it,
  // when the stream is closed and the loop has let go.
  auto d = delegate_;
  auto w = std::move(watcher_);
  auto self = shared_from_this();
  teardown();
  if (w) callDelegate("watcher didFinishLoading", [&] { w->connectionDidFinishLoading(*this); });
  if (d && !cancelled_.load()) callDelegate("didFinishLoading", [&] { d->connectionDidFinishLoading(*this); });
}

void URLConnection::fail(ErrorPtr error) {
  if (!live()) return;
  done_ = true;
  auto d = delegate_;
  auto w = std::move(watcher_);
  auto self = shared_from_this();
  teardown();
  if (w) callDelegate("watcher didFailWithError", [&] { w->connectionDidFailWithError(*this, error); });
  // The watcher may have cancelled in its call just before; the delegate then hears nothing.
  if (d && !cancelled_.load()) callDelegate("didFailWithError", [&] { d->connectionDidFailWithError(*this, error); });
}

// ---------------------------------------------------------------------------

namespace {

// Loads the request on the loader thread; `deliver` takes the completion call
// to its queue (without one it runs on the loader thread).
void loadOnLoaderThread(const URLRequest& request, CompletionDelegate::Deliver deliver,
                        URLConnection::CompletionHandler handler, ClockPtr clock) {
  auto delegate = std::make_shared<CompletionDelegate>(std::move(deliver), std::move(handler));
  // Created on the loader thread so that it schedules itself on that thread's loop. The returned
  // pointer can be dropped because the loop holds the running connection.
  performOn(loaderThread(),
            [request, delegate, clock = std::move(clock)] { URLConnection::create(request, delegate, true, clock); });
}

}  // namespace

void URLConnection::sendAsynchronousRequest(const URLRequest& request, const DispatchQueuePtr& queue,
                                            CompletionHandler handler, ClockPtr clock) {
  CompletionDelegate::Deliver deliver;
  // Without a queue the handler runs on the loader thread, where a slow one holds up the other
  // loads there.
  if (queue) deliver = [queue](std::function<void()> fn) { queue->async(std::move(fn)); };
  loadOnLoaderThread(request, std::move(deliver), std::move(handler), std::move(clock));
}

void URLConnection::sendAsynchronousRequest(const URLRequest& request, const OperationQueuePtr& queue,
                                            CompletionHandler handler, ClockPtr clock) {
  CompletionDelegate::Deliver deliver;
  if (queue) deliver = [queue](std::function<void()> fn) { queue->addOperation(std::move(fn)); };
  loadOnLoaderThread(request, std::move(deliver), std::move(handler), std::move(clock));
}

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::shared_ptr<URLResponse>* response, ErrorPtr* error,
                                                          ClockPtr clock) {
  auto delegate = std::make_shared<SynchronousDelegate>();
  // Not started at once, as create() would then schedule it in the default mode. In its own mode,
  // the wait does not run what is scheduled only in the thread's other modes.
  auto connection = create(request, delegate, false, std::move(clock));
  RunLoop& loop = RunLoop::current();
  connection->scheduleInRunLoop(loop, kSynchronousRunLoopMode);
  connection->start();
  while (!delegate->done) {
    // One run may return before the load is over, hence the loop. A Finished result ends the wait
    // with a cancelled error instead of spinning.
    if (loop.runMode(kSynchronousRunLoopMode, Clock::kForever) == RunResult::Finished) {
      connection->cancel();
      delegate->error = makeURLError(kURLErrorCancelled, request.url());
      break;
    }
  }
  // Handed out on failure too, so a caller can see a response whose body broke off.
  if (response) *response = delegate->response;
  if (delegate->error) {
    if (error) *error = delegate->error;
    return std::nullopt;
  }
  // An answer without a body gives an empty Data, which is different from the nullopt of a
  // failure.
  return delegate->data;
}

}  // namespace platform
