#include "map/internal/TileFetcher.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/URLConnection.h"
#include "platform/runtime/Thread.h"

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
  // On the fetcher's thread only.
  Stage stage = Stage::Waiting;
  platform::URLConnectionPtr connection;
};

struct TileFetcher::State {
  std::once_flag started;
  platform::ThreadPtr thread;
  std::atomic<size_t> running{0};
  std::atomic<size_t> queued{0};
  // On the fetcher's thread only.
  std::vector<TicketPtr> waiting;  // oldest first
  std::map<std::string, size_t> perHost;

  const platform::ThreadPtr& network() {
    std::call_once(started, [this] { thread = platform::Thread::start("KMTileNetwork"); });
    return thread;
  }
  void perform(std::function<void()> fn) { (void)network()->perform(std::move(fn)); }

  void pump();
  void start(const TicketPtr& ticket);
  void ended(const TicketPtr& ticket, KMBrandedAnswer answer);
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

size_t TileFetcher::running() const { return state().running.load(); }
size_t TileFetcher::queued() const { return state().queued.load(); }

TileFetcher::TicketPtr TileFetcher::fetch(const platform::URL& url, double timeoutSeconds, platform::ClockPtr clock,
                                          std::optional<size_t> maximumLength,
                                          std::function<void(KMBrandedAnswer)> done) {
  auto ticket = std::make_shared<Ticket>();
  ticket->url = url;
  const std::optional<int> port = url.port();
  ticket->host = platform::format("%@://%@:%d", std::string(url.scheme()), std::string(url.host()), port.value_or(0));
  ticket->timeoutSeconds = timeoutSeconds;
  ticket->clock = std::move(clock);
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

void TileFetcher::State::pump() {
  while (running.load() < kTotal) {
    // The newest whose host has room; those cancelled meanwhile leave.
    TicketPtr next;
    for (size_t i = waiting.size(); i-- > 0;) {
      const TicketPtr& t = waiting[i];
      if (t->cancelled.load()) {
        t->stage = Ticket::Stage::Ended;
        waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        --queued;
        continue;
      }
      if (perHost[t->host] < kPerHost) {
        next = t;
        waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        --queued;
        break;
      }
    }
    if (!next) return;
    start(next);
  }
}

void TileFetcher::State::start(const TicketPtr& ticket) {
  ticket->stage = Ticket::Stage::Running;
  ++perHost[ticket->host];
  ++running;
  platform::URLRequest request(ticket->url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                               ticket->timeoutSeconds);
  std::weak_ptr<Ticket> weak = ticket;
  ticket->connection =
      startBrandedRequest(request, ticket->clock, ticket->maximumLength, [this, weak](KMBrandedAnswer answer) {
        if (auto t = weak.lock()) ended(t, std::move(answer));
      });
}

void TileFetcher::State::ended(const TicketPtr& ticket, KMBrandedAnswer answer) {
  if (ticket->stage != Ticket::Stage::Running) return;
  ticket->stage = Ticket::Stage::Ended;
  if (--perHost[ticket->host] == 0) perHost.erase(ticket->host);
  --running;
  // The connection is let go after the call that told of its end has returned.
  perform([connection = std::move(ticket->connection)] { (void)connection; });
  pump();
  auto done = std::move(ticket->done);
  ticket->done = nullptr;
  if (done && !ticket->cancelled.load()) done(std::move(answer));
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
      // The transfer stops here: its connection, cut short, is closed.
      ticket->connection->cancel();
      ended(ticket, {});
      break;
    case Ticket::Stage::Ended: break;
  }
  ticket->done = nullptr;
}

}  // namespace map_detail
