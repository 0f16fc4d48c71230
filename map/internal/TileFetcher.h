#pragma once
// Internal to map/: the one place where the map's tile transfers run.
//
// A thread of its own ("KMTileNetwork") drives every transfer on its run
// loop: one transfer engine, one pool of kept-alive connections, and no
// thread blocked on the network. At most kPerHost transfers run at once to
// one host (scheme, host and port, the scheme's port when none is written)
// and kTotal in all, so the connections to a host never outnumber kPerHost
// however many tiles are asked for; the others wait, the newest first (the
// squares in view now), except that one which has waited its time-out (on its
// clock) goes first, the oldest first: a caller that waits for its tile waits
// about two time-outs at most, however many newer tickets come. A transfer
// cancelled before it starts never starts; one cancelled while it runs is
// stopped, its answer never delivered: if its answer comes within
// kRunOnSeconds it is let run on to its end, so that its connection is kept
// for the next transfer (the server has the request anyway, and a tile's
// answer is mostly in by then); otherwise it is cut and its connection closed.
//
// A host that answers a transfer after kSilence or more without answering
// any (while transfers to it ran) is back from an outage: its transfers still
// connecting then (a connect it dropped while away, a TLS handshake it never
// took up) are connected again at once, with what is left of their
// time-outs, instead of waiting out the system's back-off on their connects.
//
// Nobody waits on the fetcher: fetch() and cancel() queue work to its thread
// and return at once, from any thread. The thread itself only moves bytes:
// `done` runs there and must hand anything heavier (decoding, the caches) to
// a queue.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "map/KMUserAgent.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

namespace map_detail {

class TileFetcher {
 public:
  /// Transfers at once to one host, and in all.
  static constexpr size_t kPerHost = 6;
  static constexpr size_t kTotal = 16;
  /// Seconds without an answer, transfers to it running, after which a host's
  /// next answer has its stalled connects made again (see above).
  static constexpr double kSilence = 1;
  /// Seconds a cancelled transfer whose request is out is let run on, its
  /// answer to nobody, before it is cut (see above).
  static constexpr double kRunOnSeconds = 0.1;

  /// A transfer asked for; cancel it through the fetcher.
  struct Ticket;
  using TicketPtr = std::shared_ptr<Ticket>;

  /// The process's fetcher (its thread starts with the first fetch).
  static TileFetcher& shared();

  /// Queues a branded GET of the URL (a time-out of `timeoutSeconds` once it
  /// runs, on `clock`; a body beyond `maximumLength` fails it). `done` is
  /// called once on the fetcher's thread with what came, unless cancelled first.
  TicketPtr fetch(const platform::URL& url, double timeoutSeconds, platform::ClockPtr clock,
                  std::optional<size_t> maximumLength, std::function<void(KMBrandedAnswer)> done);
  /// Drops a queued transfer or stops a running one; nothing after it is
  /// delivered (a `done` already running on the fetcher's thread ends).
  void cancel(const TicketPtr& ticket);

  /// The connections' pool of the URL: "scheme://host:port", the scheme's
  /// port filled in (80 for http, 443 for https) when none is written.
  static std::string hostOf(const platform::URL& url);

  /// Called on the fetcher's thread with the host of every transfer that a
  /// host answered as a working server does (a status of 2xx to 4xx, but for
  /// 408 and 429); it must return at once. One observer; null removes it.
  void setAnsweredObserver(std::function<void(const std::string& host)> observer);

  /// For tests: how long a cancelled transfer whose request is out may run
  /// on (kRunOnSeconds by default; 0 cuts it at once).
  void setRunOnSeconds(double seconds);

  /// Transfers running and queued (for tests and diagnostics).
  size_t running() const;
  size_t queued() const;

  TileFetcher(const TileFetcher&) = delete;
  TileFetcher& operator=(const TileFetcher&) = delete;

 private:
  TileFetcher() = default;
  struct State;
  State& state() const;
};

}  // namespace map_detail
