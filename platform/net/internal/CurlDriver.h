#pragma once
// Internal to platform/net: the transfer engine under HTTPReadStream. One
// curl multi handle per thread, driven by that thread's run loop: curl's
// sockets are descriptor sources and its time-out is one timer, in every mode
// a stream of the thread was scheduled in. The multi handle's connection
// cache keeps the thread's idle connections; TLS sessions and host look-ups
// are shared by all threads.
//
// The connections of the whole process are one pool with limits: at most
// kConnectionsPerHost open to one host (the far end of the socket: the
// server, or the proxy) and kConnectionsInAll open in all, idle ones
// included, whichever threads opened them. A transfer that would need a
// connection beyond them first takes the place of an idle one (closed,
// whichever thread keeps it); with none idle it waits in its thread's driver,
// attached to nothing, until a connection closes or goes idle.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/RunLoop.h"

namespace platform::detail {

/// Once per process, before any other curl call.
void ensureCurlGlobalInit();

/// The limits of the process's connections (see above).
inline constexpr size_t kConnectionsPerHost = 6;
inline constexpr size_t kConnectionsInAll = 48;

/// Other limits, for a test (0: the defaults above); any thread.
void setConnectionLimits(size_t perHost, size_t inAll);

/// The process's connections now (for tests and diagnostics): open and
/// counted, and the transfers waiting for one.
struct ConnectionCounts {
  size_t open = 0;
  size_t waiting = 0;
  size_t shutDown = 0;  ///< idle ones closed for another's room, their descriptors not yet let go
};
ConnectionCounts connectionCounts();

/// Where a finished transfer goes.
class CurlTransfer {
 public:
  /// Called on the driver's thread once curl has finished the transfer
  /// (outside curl's callbacks); the transfer is still attached.
  virtual void transferDone(CURLcode result) = 0;
  /// The driver's thread is ending: the transfer has been removed from curl
  /// and its handle cleaned up.
  virtual void driverGone() = 0;

 protected:
  ~CurlTransfer() = default;
};

class CurlDriver {
 public:
  /// The calling thread's driver, made on first use; it ends with the thread.
  static CurlDriver& current();

  CurlDriver();
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  RunLoop& loop() const { return *loop_; }
  /// Drives curl in this mode too (modes are never taken away again).
  void addMode(std::string_view mode);

  /// An easy handle in its default state, from the pool or new, using the
  /// TLS sessions and host look-ups shared by all threads.
  CURL* takeEasy();
  /// Gives a handle that is attached to nothing back to the pool.
  void returnEasy(CURL* easy);

  struct SocketOpener;
  /// Adds the handle to the multi handle, at once when the process's
  /// limits let it have a connection, else once they do (see above);
  /// `owner` is kept alive until detach(). `opener` is the one given to
  /// trackSockets(), its route set.
  bool attach(CURL* easy, CurlTransfer* transfer, std::shared_ptr<void> owner, SocketOpener& opener);
  /// Removes the handle, or takes it out of the wait for a connection (a
  /// transfer cut short closes its connection).
  void detach(CURL* easy);

  /// Transfers attached, and waiting for a connection (for tests and diagnostics).
  size_t attachedCount() const { return attached_.size(); }
  size_t waitingCount() const { return waiting_.size(); }
  /// Sockets the loop watches for curl (for tests and diagnostics).
  size_t watchedCount() const { return sockets_.size(); }

  /// Where a transfer opens its sockets: through its driver, which so knows
  /// which connections are still open (see closeIdleConnection()). curl
  /// gives no reason when a socket cannot be opened: `failure` keeps the
  /// errno of the last one that could not.
  struct SocketOpener {
    CurlDriver* driver = nullptr;
    int failure = 0;
    /// Where the transfer's connection goes, for the process's limits.
    std::string host;    ///< the socket's far end: "host:port", or the proxy's
    std::string pool;    ///< what a kept connection must match to serve the transfer again
    bool fresh = false;  ///< takes no kept connection
    /// The ledger's: a place held for a connection the transfer has not opened yet.
    bool reserved = false;
    /// The ledger's: the sockets opened for the transfer (number, device, inode).
    std::vector<std::tuple<int, uint64_t, uint64_t>> opened;
  };
  /// Has the handle open its sockets through `opener` (this driver's, its
  /// failure cleared; it must outlive the handle's transfer) and close them
  /// through the driver.
  void trackSockets(CURL* easy, SocketOpener& opener);
  /// A connection, as a transfer last used it: its socket and the number the
  /// driver gave that socket when it opened it.
  struct ConnectionId {
    curl_socket_t socket = CURL_SOCKET_BAD;
    uint64_t serial = 0;
  };
  /// The connection the (attached) handle uses now.
  ConnectionId connectionOf(CURL* easy) const;
  /// Closes the connection if it is still open and idle in the connection
  /// cache: its socket is shut down, so curl finds it dead and drops it
  /// before it would reuse it, and the server sees it close. Answers whether
  /// it did.
  bool closeIdleConnection(ConnectionId id);

 private:
  struct Attached {
    CurlTransfer* transfer;
    std::shared_ptr<void> owner;
    SocketOpener* opener;
  };
  struct Waiting {
    CURL* easy;
    Attached a;
  };
  /// A socket of curl's, as the loop watches it: through a duplicate of its
  /// descriptor that the driver owns, so the watch can always end before the
  /// descriptor it names is closed, whenever curl closes its own.
  struct Watch {
    FdSourcePtr source;
    UniqueFd fd;  // the duplicate; empty if none could be made (then the socket itself)
  };
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address);
  static int onCloseSocket(void* clientp, curl_socket_t s);
  /// Has the loop watch the socket for these events (FdSource's), replacing a watcher it had.
  void watch(curl_socket_t s, unsigned events);
  /// Takes the socket's watcher off the loop, if it has one.
  void unwatch(curl_socket_t s);
  void drive(curl_socket_t s, int mask);
  void processDone();
  /// Attaches the waiting transfers the limits now let have a connection.
  void admitWaiting();
  /// Some of its idle connections were shut down to make room: lets go of
  /// their descriptors when it can (see the definition).
  void letGoOfShutConnections();
  CURLM* makeMulti();
  friend class ConnectionLedger;

  CURLM* multi_ = nullptr;
  std::shared_ptr<RunLoop> loop_;
  std::vector<std::string> modes_;
  std::unordered_map<curl_socket_t, Watch> sockets_;
  TimerPtr timer_;
  Clock::TimePoint timerDate_ = Clock::TimePoint::max();
  bool kickPending_ = false;  // a drive for curl's "time-out now" is queued
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<CURL*> pool_;
  std::unordered_map<CURL*, Attached> attached_;
  std::vector<Waiting> waiting_;                             // for a connection, oldest first
  std::unordered_map<curl_socket_t, uint64_t> openSockets_;  // socket -> serial
  uint64_t nextSerial_ = 1;
};

/// The stream error for a failed transfer: kCFNetworkErrorDomain with a URL
/// error code, or kOSStatusErrorDomain for TLS. `osErrno` and `verifyResult`
/// are curl's CURLINFO_OS_ERRNO and CURLINFO_SSL_VERIFYRESULT. A transfer
/// that could not open a socket or a file for want of a descriptor (the
/// process's or the system's) is kURLErrorCannotOpenFile, never a TLS error.
long streamErrorCode(CURLcode result, long osErrno, long verifyResult, bool* isTLS);

/// Whether the PEM file loads whole as trusted roots now. curl says no more
/// than that it could not load them; when they load now, what failed then was
/// opening or reading the file, not the file.
bool loadsAsTrustedRoots(const std::string& path);

}  // namespace platform::detail
