#include "map/internal/TileFetcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/Thread.h"
#include "platform/text/Unicode.h"

namespace map_detail {

struct TileFetcher::Ticket {
  enum class Stage { Waiting, Running, Ended };

  platform::URL url;
  std::string host;  // scheme, host and port: the connections' pool
  double timeoutSeconds = 0;
  platform::ClockPtr clock;
  std::optional<size_t> maximumLength;
  std::function<void(KMBrandedAnswer)> done;
  std::atomic<bool> cancelled{false};
  platform::Clock::TimePoint queuedAt{};  // on `clock`
  // On the fetcher's thread only.
  Stage stage = Stage::Waiting;
  platform::URLConnectionPtr connection;
  platform::Clock::TimePoint startedAt{};  // on `clock`
  unsigned attempt = 0;                    // connections opened for it: only the last one's end counts

  // Whether its time-out is one that can pass (not negative, nor forever).
  bool timesOut() const { return timeoutSeconds >= 0 && timeoutSeconds <= 1e9; }
};

struct TileFetcher::State {
  std::once_flag started;
  platform::ThreadPtr thread;
  std::atomic<size_t> running{0};
  std::atomic<size_t> queued{0};
  // On the fetcher's thread only.
  std::vector<TicketPtr> waiting;  // oldest first
  std::vector<TicketPtr> active;   // running
  std::map<std::string, size_t> perHost;
  // Of each host, when it last answered a transfer, or when a transfer to it
  // started while none ran: what follows is its silence (on the clock of the
  // transfer that set it).
  std::map<std::string, platform::Clock::TimePoint> heardAt;
  std::atomic<double> runOnSeconds{kRunOnSeconds};
  std::mutex observerMutex;
  std::shared_ptr<const std::function<void(const std::string&)>> answered;

  const platform::ThreadPtr& network() {
    std::call_once(started, [this] { thread = platform::Thread::start("KMTileNetwork"); });
    return thread;
  }
  void perform(std::function<void()> fn) { (void)network()->perform(std::move(fn)); }

  void pump();
  // The index in `waiting` of the ticket to start next, or nothing; drops
  // the cancelled ones on the way.
  std::optional<size_t> next();
  void start(const TicketPtr& ticket);
  // Opens a connection for the running ticket's transfer, with that many
  // seconds of time-out.
  void connect(const TicketPtr& ticket, double timeoutSeconds);
  // The host has answered a transfer after being silent a while: its
  // transfers still connecting are connected again.
  void reconnectStalled(const TicketPtr& answered);
  void ended(const TicketPtr& ticket, KMBrandedAnswer answer);
  // Whether the running transfer, cancelled, is let run on to its end
  // rather than cut (see the header).
  bool letRunOn(const TicketPtr& ticket);
  void stop(const TicketPtr& ticket);
};

TileFetcher& TileFetcher::shared() {
  static TileFetcher fetcher;
  return fetcher;
}

TileFetcher::State& TileFetcher::state() const {
  // Never destroyed: transfers may still run while the process ends.
  static platform::NeverDestroyed<State> s;
  return *s;
}

std::string TileFetcher::hostOf(const platform::URL& url) {
  const std::string scheme = platform::asciiLowercase(std::string(url.scheme()));
  int port = url.port().value_or(0);
  if (!url.port()) {
    if (scheme == "http") port = 80;
    if (scheme == "https") port = 443;
  }
  return platform::format("%@://%@:%d", scheme, platform::asciiLowercase(std::string(url.host())), port);
}

void TileFetcher::setAnsweredObserver(std::function<void(const std::string& host)> observer) {
  State& s = state();
  auto shared =
      observer ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer)) : nullptr;
  std::lock_guard<std::mutex> g(s.observerMutex);
  s.answered = std::move(shared);
}

void TileFetcher::setRunOnSeconds(double seconds) { state().runOnSeconds.store(seconds); }

size_t TileFetcher::running() const { return state().running.load(); }
size_t TileFetcher::queued() const { return state().queued.load(); }

TileFetcher::TicketPtr TileFetcher::fetch(const platform::URL& url, double timeoutSeconds, platform::ClockPtr clock,
                                          std::optional<size_t> maximumLength,
                                          std::function<void(KMBrandedAnswer)> done) {
  auto ticket = std::make_shared<Ticket>();
  ticket->url = url;
  ticket->host = hostOf(url);
  ticket->timeoutSeconds = timeoutSeconds;
  if (!clock) clock = platform::Clock::real();
  ticket->clock = std::move(clock);
  ticket->queuedAt = ticket->clock->now();
  ticket->maximumLength = maximumLength;
  ticket->done = std::move(done);
  State& s = state();
  ++s.queued;
  s.perform([&s, ticket] {
    s.waiting.push_back(ticket);
    s.pump();
  });
  return ticket;
}

void TileFetcher::cancel(const TicketPtr& ticket) {
  if (!ticket || ticket->cancelled.exchange(true)) return;
  State& s = state();
  s.perform([&s, ticket] { s.stop(ticket); });
}

std::optional<size_t> TileFetcher::State::next() {
  std::optional<size_t> newest;
  for (size_t i = waiting.size(); i-- > 0;) {
    const TicketPtr& t = waiting[i];
    if (t->cancelled.load()) {
      t->stage = Ticket::Stage::Ended;
      waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
      --queued;
      if (newest) --*newest;
      continue;
    }
    if (!newest && perHost[t->host] < kPerHost) newest = i;
  }
  // One that has waited its time-out goes first, the oldest first: its
  // caller has waited long enough whatever came after it.
  for (size_t i = 0; i < waiting.size(); ++i) {
    const TicketPtr& t = waiting[i];
    if (perHost[t->host] >= kPerHost || !t->timesOut()) continue;
    if (t->clock->now() - t->queuedAt >= platform::Clock::seconds(t->timeoutSeconds)) return i;
  }
  return newest;
}

void TileFetcher::State::pump() {
  while (running.load() < kTotal) {
    const std::optional<size_t> i = next();
    if (!i) return;
    TicketPtr ticket = std::move(waiting[*i]);
    waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(*i));
    --queued;
    start(ticket);
  }
}

void TileFetcher::State::start(const TicketPtr& ticket) {
  ticket->stage = Ticket::Stage::Running;
  ticket->startedAt = ticket->clock->now();
  // A host is silent only while it has transfers to answer.
  if (perHost[ticket->host]++ == 0) heardAt[ticket->host] = ticket->startedAt;
  ++running;
  active.push_back(ticket);
  connect(ticket, ticket->timeoutSeconds);
}

void TileFetcher::State::connect(const TicketPtr& ticket, double timeoutSeconds) {
  platform::URLRequest request(ticket->url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                               timeoutSeconds);
  std::weak_ptr<Ticket> weak = ticket;
  const unsigned attempt = ++ticket->attempt;
  ticket->connection =
      startBrandedRequest(request, ticket->clock, ticket->maximumLength, [this, weak, attempt](KMBrandedAnswer answer) {
        auto t = weak.lock();
        if (t && t->attempt == attempt) ended(t, std::move(answer));
      });
}

void TileFetcher::State::reconnectStalled(const TicketPtr& answered) {
  // A connect that the host did not take up while it was away (a stopped
  // server's full backlog drops it) is tried again by the system only after
  // its back-off, seconds later; a new connection is taken up now. Those
  // whose request is out stay: their answers are on the way.
  std::vector<TicketPtr> stalled;
  for (const TicketPtr& t : active)
    if (t != answered && t->host == answered->host && t->connection && t->connection->isConnecting())
      stalled.push_back(t);
  for (const TicketPtr& t : stalled) {
    double left = t->timeoutSeconds;
    if (t->timesOut()) {
      // What is left of its time-out, which runs on.
      left -= std::chrono::duration<double>(t->clock->now() - t->startedAt).count();
      if (!(left > 0)) continue;
    }
    t->connection->cancel();
    perform([connection = std::move(t->connection)] { (void)connection; });
    connect(t, left);
  }
}

void TileFetcher::State::ended(const TicketPtr& ticket, KMBrandedAnswer answer) {
  if (ticket->stage != Ticket::Stage::Running) return;
  ticket->stage = Ticket::Stage::Ended;
  std::erase(active, ticket);
  if (--perHost[ticket->host] == 0) perHost.erase(ticket->host);
  --running;
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(answer.response)) {
    const platform::Clock::TimePoint now = ticket->clock->now();
    auto heard = heardAt.find(ticket->host);
    const bool wasSilent = heard != heardAt.end() && now - heard->second >= platform::Clock::seconds(kSilence);
    heardAt[ticket->host] = now;
    if (wasSilent) reconnectStalled(ticket);
    const int status = http->statusCode();
    if (status >= 200 && status < 500 && status != 408 && status != 429) {
      std::shared_ptr<const std::function<void(const std::string&)>> observer;
      {
        std::lock_guard<std::mutex> g(observerMutex);
        observer = answered;
      }
      if (observer) (*observer)(ticket->host);
    }
  }
  // The connection is let go after the call that told of its end has returned.
  perform([connection = std::move(ticket->connection)] { (void)connection; });
  pump();
  auto done = std::move(ticket->done);
  ticket->done = nullptr;
  if (done && !ticket->cancelled.load()) done(std::move(answer));
}

bool TileFetcher::State::letRunOn(const TicketPtr& ticket) {
  // Its server has nothing of it yet: nothing is lost by cutting it.
  if (!ticket->connection || ticket->connection->isConnecting()) return false;
  const double runOn = runOnSeconds.load();
  if (!(runOn > 0)) return false;
  // Let run on a while (its answer is mostly in by then), then cut if it has
  // not ended.
  const std::weak_ptr<Ticket> weak = ticket;
  const unsigned attempt = ticket->attempt;
  (void)platform::DispatchQueue::global()->after(
      platform::Clock::seconds(runOn),
      [this, weak, attempt] {
        perform([this, weak, attempt] {
          auto t = weak.lock();
          if (!t || t->stage != Ticket::Stage::Running || t->attempt != attempt) return;
          t->connection->cancel();
          ended(t, {});
        });
      },
      ticket->clock);
  return true;
}

void TileFetcher::State::stop(const TicketPtr& ticket) {
  switch (ticket->stage) {
    case Ticket::Stage::Waiting: {
      auto it = std::find(waiting.begin(), waiting.end(), ticket);
      if (it != waiting.end()) {
        waiting.erase(it);
        --queued;
      }
      ticket->stage = Ticket::Stage::Ended;
      break;
    }
    case Ticket::Stage::Running:
      if (letRunOn(ticket)) {
        // It ends as it would have (its connection kept for the next
        // transfer); what it brings goes to nobody.
        ticket->done = nullptr;
        return;
      }
      // The transfer stops here: its connection, cut short, is closed.
      ticket->connection->cancel();
      ended(ticket, {});
      break;
    case Ticket::Stage::Ended: break;
  }
  ticket->done = nullptr;
}

}  // namespace map_detail
