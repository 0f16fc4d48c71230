#pragma once
// The supported way to watch every URL connection of the process (network
// instrumentation): an observer installed at run time hears each connection
// start, and may hand back a watcher for that one exchange, which then hears
// its response, its data, the body bytes it sent, and its end or failure.
//
//   class Recorder : public URLConnectionObserver {
//     std::shared_ptr<URLConnectionExchangeWatcher> connectionWillStart(URLConnection&, const URLRequest& r) override {
//       return std::make_shared<Record>(r);          // or nullptr to let this one pass
//     }
//   };
//   auto previous = URLConnectionObserver::install(std::make_shared<Recorder>());
//   ...
//   URLConnectionObserver::install(nullptr);          // removed
//
// Every load is seen: connections made with a delegate, and the asynchronous
// and synchronous loads (their connection is made inside). start() is where
// an exchange begins, so a connection made without starting is seen when
// started. The watcher hears each event before the connection's delegate,
// on the connection's run loop (start: on the thread that calls start()).
// What a watcher throws is logged and goes no further. A connection keeps
// the watcher it got at its start: removing the observer stops new
// connections from being watched, running ones finish their record.
//
// With no observer installed, a connection costs one relaxed atomic read at
// its start and nothing more.

#include <cstdint>
#include <memory>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class URLConnection;

/// One exchange's watcher. Every call has a default that does nothing.
class URLConnectionExchangeWatcher {
 public:
  virtual ~URLConnectionExchangeWatcher() = default;
  virtual void connectionDidReceiveResponse(URLConnection& connection, const std::shared_ptr<URLResponse>& response) {
    (void)connection;
    (void)response;
  }
  virtual void connectionDidReceiveData(URLConnection& connection, const Data& data) {
    (void)connection;
    (void)data;
  }
  /// The request body has gone out (reported once, before the response):
  /// the bytes of this send, all bytes sent, and the body's length (-1 when unknown).
  virtual void connectionDidSendBodyData(URLConnection& connection, int64_t bytesWritten, int64_t totalBytesWritten,
                                         int64_t totalBytesExpectedToWrite) {
    (void)connection;
    (void)bytesWritten;
    (void)totalBytesWritten;
    (void)totalBytesExpectedToWrite;
  }
  virtual void connectionDidFinishLoading(URLConnection& connection) { (void)connection; }
  virtual void connectionDidFailWithError(URLConnection& connection, const ErrorPtr& error) {
    (void)connection;
    (void)error;
  }
};

class URLConnectionObserver {
 public:
  virtual ~URLConnectionObserver() = default;
  /// A connection starts loading `request`: the watcher of this exchange, or null.
  virtual std::shared_ptr<URLConnectionExchangeWatcher> connectionWillStart(URLConnection& connection,
                                                                            const URLRequest& request) = 0;

  /// Installs the observer (null removes it) and answers the one it replaces.
  static std::shared_ptr<URLConnectionObserver> install(std::shared_ptr<URLConnectionObserver> observer);
  /// The observer installed now, or null.
  static std::shared_ptr<URLConnectionObserver> installed();
};

}  // namespace platform
