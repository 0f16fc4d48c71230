#include "platform/net/internal/CurlDriver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/URLError.h"

namespace platform::detail {

namespace {

// Transfers run on many threads (dispatch workers among them), some still
// running when the process exits. OpenSSL's own clean-up at exit would free
// what they share under them, and forget the per-thread state of every
// thread but the exiting one: it is left out. Before main, so that it comes
// before any other use of the library, which would register the clean-up.
const bool kNoCleanUpAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

void ensureCurlGlobalInit() {
  (void)kNoCleanUpAtExit;
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) log("*** HTTP: the transfer library did not start");
  });
}

namespace {

struct DriverHolder {
  std::unique_ptr<CurlDriver> driver;
};

constexpr size_t kEasyPoolSize = 8;

// The idle connections a thread's driver keeps for its next transfers. Left
// to itself the multi handle keeps four per transfer attached at the moment a
// connection comes back, so a lull in a burst (one transfer left of twelve)
// closes connections the next burst opens again. This is the most transfers
// any caller runs at once on one thread (the map's tile fetcher: 16); a
// thread keeps no more connections than it has used at once, curl closes
// those idle for a couple of minutes, and the process's limits (the ledger
// below) close idle ones that another thread's transfer needs the place of.
constexpr long kKeptConnections = 16;

// What every thread's transfers share: TLS sessions (a connection to a host
// another thread has talked to resumes that session instead of a full
// handshake) and host look-ups. curl keys a session by host, port and TLS
// settings (verification, roots), so it is only offered again under the
// settings whose checks it passed. Connections themselves stay in each
// thread's pool. Made once and kept for the whole process: drivers of
// threads still running at exit use it to the end.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (!share_) return;
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      log("*** HTTP: TLS sessions are not shared between threads");
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  CURLSH* share() const { return share_; }

 private:
  static std::mutex& mutexFor(curl_lock_data data, void* userptr) {
    auto* self = static_cast<SharedCaches*>(userptr);
    auto i = static_cast<size_t>(data);
    return self->mutexes_[i < kLockKinds ? i : 0];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) { mutexFor(data, userptr).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* userptr) { mutexFor(data, userptr).unlock(); }

  static constexpr size_t kLockKinds = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kLockKinds];
};

CURLSH* sharedCaches() {
  ensureCurlGlobalInit();
  static platform::NeverDestroyed<SharedCaches> caches;  // see SharedCaches
  return caches->share();
}

}  // namespace

// The process's connections, counted against its limits (see CurlDriver.h).
// Every socket a driver opens for a transfer is charged to its host, and
// every transfer attached to a multi handle is counted for its driver and
// host; a transfer that needs a connection beyond the limits holds a place
// only once one is free. One lock, taken briefly by every driver's thread:
// nothing under it waits or calls out (a shutdown of an idle socket, a stat
// of one, are all). Drivers waiting for a place are woken through their run
// loops after it is let go.
class ConnectionLedger {
 public:
  static ConnectionLedger& shared() {
    static NeverDestroyed<ConnectionLedger> ledger;  // drivers of threads still running at exit use it
    return *ledger;
  }

  void setLimits(size_t perHost, size_t inAll) {
    {
      std::lock_guard<std::mutex> g(m_);
      perHostLimit_ = perHost ? perHost : kConnectionsPerHost;
      inAllLimit_ = inAll ? inAll : kConnectionsInAll;
    }
    wakeWaiters();
  }

  ConnectionCounts counts() {
    std::lock_guard<std::mutex> g(m_);
    size_t shut = 0;
    for (const auto& [s, sk] : sockets_) shut += sk.shutDown ? 1 : 0;
    return {inAll_, waiting_.load(), shut};
  }

  /// Transfers that began or ended waiting in a driver.
  void waiting(ptrdiff_t change) { waiting_ += static_cast<size_t>(change); }

  // Whether the transfer may be attached now: its driver keeps an idle
  // connection it may take, or a place is free (or made free by closing an
  // idle connection). When not, the driver is woken once places change.
  bool admit(CurlDriver& d, CurlDriver::SocketOpener& t) {
    std::vector<Waiter> shut;  // drivers whose idle connections were shut: told once the lock is let go
    const bool admitted = admitLocked(d, t, shut);
    for (const auto& w : shut) post(w, [](CurlDriver& owner) { owner.letGoOfShutConnections(); });
    return admitted;
  }

  // The attached transfer has left its driver's multi handle.
  void detached(CurlDriver& d, CurlDriver::SocketOpener& t) {
    {
      std::lock_guard<std::mutex> g(m_);
      // curl closes a socket whose connection was still being made without
      // its close callback (a transfer cut short, an attempt given up): the
      // transfer's sockets that are gone stop counting now.
      for (const auto& [s, dev, ino] : t.opened) {
        auto it = sockets_.find(s);
        if (it != sockets_.end() && it->second.dev == dev && it->second.ino == ino && !sameSocket(s, it->second))
          forgetLocked(s);
      }
      t.opened.clear();
      auto& use = uses_[&d];
      auto& pool = use.pools[t.pool];
      if (pool.attached > 0) --pool.attached;
      if (auto h = use.hosts.find(t.host); h != use.hosts.end() && --h->second == 0) use.hosts.erase(h);
      if (t.reserved) {
        t.reserved = false;
        releaseLocked(t.host);
      }
    }
    wakeWaiters();  // its connection may now be idle, for another thread's transfer to take the place of
  }

  // The driver opened socket `s` for the transfer.
  void opened(CurlDriver& d, CurlDriver::SocketOpener& t, int s) {
    struct stat st {};
    const bool known = ::fstat(s, &st) == 0;
    std::lock_guard<std::mutex> g(m_);
    if (sockets_.contains(s)) forgetLocked(s);  // closed without a word: the number is this socket's now
    sockets_.emplace(s, Socket{&d, t.host, t.pool, false, known ? st.st_dev : 0, known ? st.st_ino : 0});
    if (known) t.opened.emplace_back(s, st.st_dev, st.st_ino);
    ++uses_[&d].pools[t.pool].open;
    if (t.reserved) {
      t.reserved = false;  // the place held for it
    } else {
      ++hosts_[t.host];  // a kept connection it was to take was gone: counted, over the limit for a while
      ++inAll_;
    }
  }

  // Socket `s` is about to be closed by its driver: from now on no other
  // thread looks at it by its number (which the close frees for any file).
  void closing(int s) {
    std::lock_guard<std::mutex> g(m_);
    if (auto it = sockets_.find(s); it != sockets_.end()) it->second.closing = true;
  }

  // Socket `s` was closed by its driver: counted until then, so that no
  // other connection opens before the server can see this one close. A
  // socket opened since under the same number has taken its entry already
  // (see opened()).
  void closed(int s) {
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = sockets_.find(s);
      if (it == sockets_.end() || !it->second.closing) return;
      forgetLocked(s);
    }
    wakeWaiters();
  }

  // Closes the driver's idle socket `s` at once (see closeIdleConnection()).
  bool shutDown(int s) {
    bool done;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = sockets_.find(s);
      if (it == sockets_.end() || it->second.shutDown) return ::shutdown(s, SHUT_RDWR) == 0;
      done = shutDownLocked(it);
    }
    wakeWaiters();
    return done;
  }

  void driverGone(CurlDriver& d) {
    std::lock_guard<std::mutex> g(m_);
    waiters_.erase(&d);
    // Its sockets went with its multi handle, through closed(); any left
    // were closed without a word.
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      if (it->second.owner != &d) {
        ++it;
        continue;
      }
      if (!it->second.shutDown) uncountLocked(it->second);
      it = sockets_.erase(it);
    }
    uses_.erase(&d);
  }

 private:
  struct Socket {
    CurlDriver* owner;
    std::string host, pool;
    bool shutDown;  // closed for the peer, its descriptor not yet let go by curl: no longer counted
    dev_t dev;
    ino_t ino;
    bool closing = false;  // its driver is closing it: not to be looked at by number any more
  };
  struct Pool {
    size_t open = 0;      // the driver's sockets of this pool, counted
    size_t attached = 0;  // the driver's transfers of this pool in its multi handle
  };
  // Enough to reach a driver's thread from another, even once it has ended.
  struct Waiter {
    CurlDriver* driver = nullptr;  // only touched on its own thread, while `alive`
    std::shared_ptr<RunLoop> loop;
    std::weak_ptr<bool> alive;
    std::vector<std::string> modes;
  };
  struct Use {
    std::map<std::string, Pool> pools;
    std::map<std::string, size_t> hosts;  // transfers attached, by host
    Waiter reach;                         // as of its last transfer
  };

  // On the driver's thread.
  static Waiter reachOf(CurlDriver& d) { return {&d, d.loop_, d.alive_, d.modes_}; }

  // Outside the lock: `fn` runs on the driver's thread, once, in whichever
  // of its modes turns first, unless the driver has ended by then.
  template <class F>
  static void post(const Waiter& w, F fn) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    for (const auto& mode : w.modes)
      w.loop->perform(
          [d = w.driver, alive = w.alive, once, fn] {
            if (alive.expired() || once->exchange(true)) return;
            fn(*d);
          },
          mode);
  }

  bool admitLocked(CurlDriver& d, CurlDriver::SocketOpener& t, std::vector<Waiter>& shut) {
    std::lock_guard<std::mutex> lock(m_);
    auto& use = uses_[&d];
    use.reach = reachOf(d);
    auto& pool = use.pools[t.pool];
    if (!t.fresh && pool.open > pool.attached) {
      attachLocked(use, pool, t);
      return true;
    }
    for (int round = 0; round < 2; ++round) {
      if (round == 1) dropStaleLocked();
      while (!roomLocked(t.host)) {
        CurlDriver* owner = closeIdleLocked(t.host);
        if (!owner) break;
        if (owner == &d) continue;  // its next transfer lets go of it
        auto u = uses_.find(owner);
        if (u != uses_.end() &&
            std::none_of(shut.begin(), shut.end(), [&](const Waiter& w) { return w.driver == owner; }))
          shut.push_back(u->second.reach);
      }
      if (roomLocked(t.host)) {
        ++hosts_[t.host];
        ++inAll_;
        t.reserved = true;
        attachLocked(use, pool, t);
        return true;
      }
    }
    waiters_[&d] = reachOf(d);
    return false;
  }

  bool roomLocked(const std::string& host) const {
    auto h = hosts_.find(host);
    return (h == hosts_.end() || h->second < perHostLimit_) && inAll_ < inAllLimit_;
  }

  void attachLocked(Use& use, Pool& pool, const CurlDriver::SocketOpener& t) {
    ++pool.attached;
    ++use.hosts[t.host];
  }

  void releaseLocked(const std::string& host) {
    if (auto h = hosts_.find(host); h != hosts_.end() && --h->second == 0) hosts_.erase(h);
    if (inAll_ > 0) --inAll_;
  }

  // A socket no longer counted: closed for the peer, or gone.
  void uncountLocked(const Socket& sk) {
    releaseLocked(sk.host);
    if (auto u = uses_.find(sk.owner); u != uses_.end()) {
      auto p = u->second.pools.find(sk.pool);
      if (p != u->second.pools.end() && p->second.open > 0) --p->second.open;
    }
  }

  void forgetLocked(int s) {
    auto it = sockets_.find(s);
    if (!it->second.shutDown) uncountLocked(it->second);
    sockets_.erase(it);
  }

  bool shutDownLocked(std::unordered_map<int, Socket>::iterator it) {
    it->second.shutDown = true;
    uncountLocked(it->second);
    return ::shutdown(it->first, SHUT_RDWR) == 0;
  }

  // Whether its driver has a transfer to its host attached: curl gives a
  // transfer only a connection to the same host, so an idle one is one
  // whose driver has none (and none can take it while the lock is held).
  bool inUseLocked(const Socket& sk) const {
    auto u = uses_.find(sk.owner);
    return u != uses_.end() && u->second.hosts.contains(sk.host);
  }

  // Whether the number still names the socket that was opened under it.
  static bool sameSocket(int s, const Socket& sk) {
    struct stat st {};
    return ::fstat(s, &st) == 0 && st.st_dev == sk.dev && st.st_ino == sk.ino;
  }

  // Closes one idle connection (see inUseLocked()) that stands in the way
  // of a connection to `host`: one to that host when it has no place left,
  // else any. Answers the driver that kept it, or none.
  CurlDriver* closeIdleLocked(const std::string& host) {
    auto h = hosts_.find(host);
    const bool hostFull = h != hosts_.end() && h->second >= perHostLimit_;
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      const Socket& sk = it->second;
      if (sk.shutDown || sk.closing || (hostFull && sk.host != host) || inUseLocked(sk)) continue;
      if (!sameSocket(it->first, sk)) continue;  // gone without a word: dropStaleLocked() takes it
      shutDownLocked(it);
      return sk.owner;
    }
    return nullptr;
  }

  // Sockets curl closed without its close callback (a connection attempt it
  // gave up) are still charged: those whose number names another file now,
  // or none, are let go.
  void dropStaleLocked() {
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      // Those of running transfers are seen to when they leave (see detached()).
      if (it->second.closing || inUseLocked(it->second) || sameSocket(it->first, it->second)) {
        ++it;
        continue;
      }
      if (!it->second.shutDown) uncountLocked(it->second);
      it = sockets_.erase(it);
    }
  }

  // Outside the lock: every waiting driver looks again on its own thread.
  void wakeWaiters() {
    std::vector<Waiter> woken;
    {
      std::lock_guard<std::mutex> g(m_);
      if (waiters_.empty()) return;
      for (auto& [d, w] : waiters_) woken.push_back(std::move(w));
      waiters_.clear();
    }
    for (const auto& w : woken) post(w, [](CurlDriver& d) { d.admitWaiting(); });
  }

  std::mutex m_;
  size_t perHostLimit_ = kConnectionsPerHost;
  size_t inAllLimit_ = kConnectionsInAll;
  std::unordered_map<int, Socket> sockets_;
  std::map<std::string, size_t> hosts_;  // counted sockets and held places, by host
  size_t inAll_ = 0;
  std::unordered_map<const CurlDriver*, Use> uses_;
  std::unordered_map<const CurlDriver*, Waiter> waiters_;
  std::atomic<size_t> waiting_{0};  // transfers, in every driver
};

void setConnectionLimits(size_t perHost, size_t inAll) { ConnectionLedger::shared().setLimits(perHost, inAll); }

ConnectionCounts connectionCounts() { return ConnectionLedger::shared().counts(); }

CurlDriver& CurlDriver::current() {
  thread_local DriverHolder holder;
  if (!holder.driver) holder.driver = std::make_unique<CurlDriver>();
  // The static analyser ends the thread's holder at the end of this call.
  return *holder.driver;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

CURLM* CurlDriver::makeMulti() {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
  return multi;
}

void CurlDriver::letGoOfShutConnections() {
  // curl has no call that closes one kept connection; it finds those shut
  // down dead and closes them when a transfer of the thread starts. With
  // none running or waiting, the thread's kept connections all go.
  if (!attached_.empty() || !waiting_.empty()) return;
  curl_multi_cleanup(multi_);  // through onCloseSocket
  multi_ = makeMulti();
  timerDate_ = Clock::TimePoint::max();
  timer_->setFireDate(timerDate_);
}

CurlDriver::CurlDriver() : loop_(RunLoop::currentPtr()) {
  ensureCurlGlobalInit();
  multi_ = makeMulti();
  // Fires only when moved (setFireDate); a far date in between.
  timer_ = Timer::create(
      Clock::kForever, true, [this](Timer&) { drive(CURL_SOCKET_TIMEOUT, 0); }, Clock::real());
}

CurlDriver::~CurlDriver() {
  auto& ledger = ConnectionLedger::shared();
  auto waiting = std::move(waiting_);
  waiting_.clear();
  ledger.waiting(-static_cast<ptrdiff_t>(waiting.size()));
  for (auto& w : waiting) {
    w.a.transfer->driverGone();
    curl_easy_cleanup(w.easy);
  }
  waiting.clear();
  auto attached = std::move(attached_);
  attached_.clear();
  for (auto& [easy, a] : attached) {
    curl_multi_remove_handle(multi_, easy);
    ledger.detached(*this, *a.opener);
    a.transfer->driverGone();
    curl_easy_cleanup(easy);
  }
  attached.clear();
  for (CURL* e : pool_) curl_easy_cleanup(e);
  pool_.clear();
  curl_multi_cleanup(multi_);  // closes the kept connections, through onCloseSocket
  ledger.driverGone(*this);
  for (auto& [s, w] : sockets_) w.source->invalidate();
  sockets_.clear();
  timer_->invalidate();
}

void CurlDriver::addMode(std::string_view mode) {
  for (const auto& m : modes_)
    if (m == mode) return;
  modes_.emplace_back(mode);
  loop_->addTimer(timer_, mode);
  for (auto& [s, w] : sockets_) loop_->addSource(w.source, mode);
}

CURL* CurlDriver::takeEasy() {
  CURL* e = nullptr;
  if (!pool_.empty()) {
    e = pool_.back();
    pool_.pop_back();
  } else {
    e = curl_easy_init();
  }
  if (e) {
    if (CURLSH* share = sharedCaches()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  }
  return e;
}

void CurlDriver::returnEasy(CURL* easy) {
  if (!easy) return;
  curl_easy_reset(easy);
  if (pool_.size() < kEasyPoolSize) {
    pool_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

bool CurlDriver::attach(CURL* easy, CurlTransfer* transfer, std::shared_ptr<void> owner, SocketOpener& opener) {
  if (!ConnectionLedger::shared().admit(*this, opener)) {
    waiting_.push_back({easy, Attached{transfer, std::move(owner), &opener}});
    ConnectionLedger::shared().waiting(1);
    return true;
  }
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    ConnectionLedger::shared().detached(*this, opener);
    return false;
  }
  attached_.emplace(easy, Attached{transfer, std::move(owner), &opener});
  return true;
}

void CurlDriver::admitWaiting() {
  auto& ledger = ConnectionLedger::shared();
  // Oldest first; those the limits still hold back keep their order.
  std::vector<Waiting> still;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (Waiting& w : waiting) {
    if (!ledger.admit(*this, *w.a.opener)) {
      still.push_back(std::move(w));
      continue;
    }
    ledger.waiting(-1);
    const bool added = curl_multi_add_handle(multi_, w.easy) == CURLM_OK;
    CURL* easy = w.easy;
    auto keep = w.a.owner;
    CurlTransfer* transfer = w.a.transfer;
    attached_.emplace(easy, std::move(w.a));
    // Failed as if curl had failed it: the transfer hears of it attached, and detaches it.
    if (!added) transfer->transferDone(CURLE_FAILED_INIT);
  }
  // Transfers queued while this ran (a transfer's end may start another) come after.
  for (auto& w : waiting_) still.push_back(std::move(w));
  waiting_ = std::move(still);
}

void CurlDriver::detach(CURL* easy) {
  for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
    if (w->easy != easy) continue;
    auto keep = std::move(w->a.owner);  // the owner may go with the entry: not while erasing
    waiting_.erase(w);
    ConnectionLedger::shared().waiting(-1);
    return;
  }
  auto it = attached_.find(easy);
  if (it == attached_.end()) return;
  curl_multi_remove_handle(multi_, easy);
  ConnectionLedger::shared().detached(*this, *it->second.opener);
  auto keep = std::move(it->second.owner);  // the owner may go with the entry: not while erasing
  attached_.erase(it);
}

void CurlDriver::trackSockets(CURL* easy, SocketOpener& opener) {
  opener.driver = this;
  opener.failure = 0;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&opener));
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
}

curl_socket_t CurlDriver::onOpenSocket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* opener = static_cast<SocketOpener*>(clientp);
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) {
    opener->failure = errno;
    return s;
  }
  CurlDriver* d = opener->driver;
  d->openSockets_[s] = d->nextSerial_++;
  ConnectionLedger::shared().opened(*d, *opener, s);
  // A watcher under this number belongs to a socket curl closed without
  // telling (it does so for a connection attempt it abandons): it watches a
  // file that is gone. curl may take the new socket for the old one and not
  // say so, so the watch moves to the new socket with the same events.
  auto it = d->sockets_.find(s);
  if (it != d->sockets_.end()) d->watch(s, it->second.source->events());
  return s;
}

int CurlDriver::onCloseSocket(void* clientp, curl_socket_t s) {
  auto* d = static_cast<CurlDriver*>(clientp);
  d->openSockets_.erase(s);
  // The watcher leaves the loop with the socket (curl may say
  // CURL_POLL_REMOVE only after the close, a transfer cut short).
  d->unwatch(s);
  auto& ledger = ConnectionLedger::shared();
  ledger.closing(s);
  const int closed = ::close(s);
  ledger.closed(s);
  return closed;
}

CurlDriver::ConnectionId CurlDriver::connectionOf(CURL* easy) const {
  curl_socket_t s = CURL_SOCKET_BAD;
  if (!easy || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return {};
  auto it = openSockets_.find(s);
  if (it == openSockets_.end()) return {};
  return {s, it->second};
}

bool CurlDriver::closeIdleConnection(ConnectionId id) {
  if (id.socket == CURL_SOCKET_BAD) return false;
  auto it = openSockets_.find(id.socket);
  if (it == openSockets_.end() || it->second != id.serial) return false;  // closed (and maybe the number reused)
  for (const auto& [easy, a] : attached_) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s == id.socket) return false;  // in use
  }
  return ConnectionLedger::shared().shutDown(id.socket);
}

void CurlDriver::watch(curl_socket_t s, unsigned events) {
  unwatch(s);
  // The loop watches a duplicate the driver owns, never curl's descriptor:
  // curl closes some sockets before it says CURL_POLL_REMOVE, and does not
  // always close them through onCloseSocket (a connection attempt cut short),
  // and by the time it says so the number may name another file, opened on
  // any thread. The duplicate keeps the file and the number until the watch
  // has ended: only then is it closed. Without one (no descriptor left) the
  // socket itself is watched.
  UniqueFd copy(::fcntl(s, F_DUPFD_CLOEXEC, 0));
  int watched = copy ? copy.get() : s;
  auto source = FdSource::create(watched, events, [this, s](int, unsigned ready) {
    int mask = ((ready & FdSource::kReadable) ? CURL_CSELECT_IN : 0) |
               ((ready & FdSource::kWritable) ? CURL_CSELECT_OUT : 0) |
               ((ready & FdSource::kError) ? CURL_CSELECT_ERR : 0);
    drive(s, mask);
  });
  for (const auto& m : modes_) loop_->addSource(source, m);
  sockets_.emplace(s, Watch{std::move(source), std::move(copy)});
}

void CurlDriver::unwatch(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  it->second.source->invalidate();
  sockets_.erase(it);  // closes the duplicate, now that nothing watches it
}

int CurlDriver::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* d = static_cast<CurlDriver*>(userp);
  unsigned events =
      ((what & CURL_POLL_IN) ? FdSource::kReadable : 0u) | ((what & CURL_POLL_OUT) ? FdSource::kWritable : 0u);
  if (what == CURL_POLL_REMOVE) {
    // The socket goes idle or is closed (curl may have closed it already:
    // the duplicate the loop watches is still this socket's).
    d->unwatch(s);
    return 0;
  }
  auto it = d->sockets_.find(s);
  if (it != d->sockets_.end()) {
    it->second.source->setEvents(events);
    return 0;
  }
  d->watch(s, events);
  return 0;
}

int CurlDriver::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* d = static_cast<CurlDriver*>(userp);
  if (timeoutMs == 0) {
    // "At once": a perform on the loop is all it takes (a timer would have
    // to wake the loop).
    if (d->kickPending_) return 0;
    d->kickPending_ = true;
    std::weak_ptr<bool> alive = d->alive_;
    for (const auto& m : d->modes_)
      d->loop_->perform(
          [d, alive] {
            if (alive.expired() || !d->kickPending_) return;
            d->kickPending_ = false;
            d->drive(CURL_SOCKET_TIMEOUT, 0);
          },
          m);
    return 0;
  }
  Clock::TimePoint date =
      timeoutMs < 0 ? Clock::TimePoint::max() : Clock::real()->now() + std::chrono::milliseconds(timeoutMs);
  if (date != d->timerDate_) {
    d->timerDate_ = date;
    d->timer_->setFireDate(date);
  }
  return 0;
}

void CurlDriver::drive(curl_socket_t s, int mask) {
  if (s == CURL_SOCKET_TIMEOUT) {
    kickPending_ = false;
    if (timerDate_ <= Clock::real()->now()) timerDate_ = Clock::TimePoint::max();  // the timer has fired
  }
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  processDone();
}

void CurlDriver::processDone() {
  CURLMsg* msg;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = attached_.find(easy);
    if (it == attached_.end()) continue;
    auto keep = it->second.owner;
    it->second.transfer->transferDone(result);
  }
}

long streamErrorCode(CURLcode result, long osErrno, long verifyResult, bool* isTLS) {
  *isTLS = false;
  // A transfer that could not open a socket, or a file it reads (the trusted
  // roots, a certificate), for want of a descriptor: curl names what it
  // could not do (connect, read the roots), not why, and gives the reason
  // only for sockets. So where an open may have failed, a process that
  // cannot open a descriptor now is taken to be why.
  const auto shortOfDescriptors = [osErrno] {
    if (osErrno == EMFILE || osErrno == ENFILE) return true;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
      return false;
    }
    return errno == EMFILE || errno == ENFILE;
  };
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      if (shortOfDescriptors()) return kURLErrorCannotOpenFile;
      break;
    default: break;
  }
  switch (result) {
    // Schemes are checked before curl sees a URL: curl reports an answer that
    // is not HTTP/1.x (HTTP/0.9 or garbage) this way.
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorBadServerResponse;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kURLErrorNotConnectedToInternet
                                                             : kURLErrorCannotConnectToHost;
    case CURLE_PROXY: return kURLErrorCannotConnectToHost;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_SSL_SHUTDOWN_FAILED: return kURLErrorNetworkConnectionLost;
    case CURLE_READ_ERROR:
    case CURLE_UPLOAD_FAILED: return kURLErrorRequestBodyStreamExhausted;
    default: break;
  }
  *isTLS = true;
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verifyResult) {
        case 9: return kTLSErrorCertificateNotYetValid;    // X509_V_ERR_CERT_NOT_YET_VALID
        case 10: return kTLSErrorCertificateExpired;       // X509_V_ERR_CERT_HAS_EXPIRED
        case 18:                                           // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
        case 19: return kTLSErrorUnknownRootCertificate;   // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
        case 2:                                            // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
        case 20:                                           // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
        case 21: return kTLSErrorNoRootCertificate;        // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
        default: return kTLSErrorCertificateChainInvalid;  // host name mismatch and the rest
      }
    case CURLE_SSL_CACERT_BADFILE: return kTLSErrorNoRootCertificate;
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return kTLSErrorCertificateChainInvalid;
    case CURLE_SSL_CERTPROBLEM: return kTLSErrorBadCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return kTLSErrorProtocol;
    default: break;
  }
  *isTLS = false;
  return kURLErrorUnknown;
}

bool loadsAsTrustedRoots(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return false;
  const bool loaded = X509_STORE_load_file(store, path.c_str()) == 1;
  X509_STORE_free(store);
  ERR_clear_error();  // the thread's queue is curl's too
  return loaded;
}

}  // namespace platform::detail
