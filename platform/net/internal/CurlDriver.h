#pragma once
// Internal to platform/net: the transfer engine under HTTPReadStream. One
// curl multi handle per thread, driven by that thread's run loop: curl's
// sockets are descriptor sources and its time-out is one timer, in every mode
// a stream of the thread was scheduled in. The multi handle's connection
// cache is the thread's pool of persistent connections.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/RunLoop.h"

namespace platform::detail {

/// Once per process, before any other curl call.
void ensureCurlGlobalInit();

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

  /// An easy handle in its default state, from the pool or new.
  CURL* takeEasy();
  /// Gives a handle that is attached to nothing back to the pool.
  void returnEasy(CURL* easy);

  /// Adds the handle to the multi handle; `owner` is kept alive until detach().
  bool attach(CURL* easy, CurlTransfer* transfer, std::shared_ptr<void> owner);
  /// Removes the handle (a transfer cut short closes its connection).
  void detach(CURL* easy);

  /// Attached transfers (for tests and diagnostics).
  size_t attachedCount() const { return attached_.size(); }

 private:
  struct Attached {
    CurlTransfer* transfer;
    std::shared_ptr<void> owner;
  };
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  void drive(curl_socket_t s, int mask);
  void processDone();

  CURLM* multi_ = nullptr;
  std::shared_ptr<RunLoop> loop_;
  std::vector<std::string> modes_;
  std::unordered_map<curl_socket_t, FdSourcePtr> sockets_;
  TimerPtr timer_;
  Clock::TimePoint timerDate_ = Clock::TimePoint::max();
  bool kickPending_ = false;  // a drive for curl's "time-out now" is queued
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<CURL*> pool_;
  std::unordered_map<CURL*, Attached> attached_;
};

/// The stream error for a failed transfer: kCFNetworkErrorDomain with a URL
/// error code, or kOSStatusErrorDomain for TLS. `osErrno` and `verifyResult`
/// are curl's CURLINFO_OS_ERRNO and CURLINFO_SSL_VERIFYRESULT.
long streamErrorCode(CURLcode result, long osErrno, long verifyResult, bool* isTLS);

}  // namespace platform::detail
