#pragma once
// Network instrumentation of URL connections: while it is on, every URL
// connection of the process (made with a delegate, or by the asynchronous
// and synchronous loads) produces one network-call record, handed to the
// statistics dispatcher when the exchange ends. It watches through the
// platform's URL-connection observer, so the application's connections,
// delegates and handlers are untouched and hear everything as before.
//
//   CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(dispatch);
//   ...
//   CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection();
//
// One proxy per exchange, made when the connection starts (a connection made
// without starting is recorded from its start): the record is built from the
// request then; the response sets the latency (to the first response) and
// the status; data adds to the bytes read; the body sent sets the bytes
// sent; the end or a failure hands the record on (a failure also sets the
// latency when no response came, and the error). Exceptions while recording
// go to the internal error report.

#include <memory>
#include <mutex>

#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/CRRequestState.h"
#include "platform/net/URLConnectionObserver.h"

class CRNSURLConnectionDelegateProxy final : public platform::URLConnectionExchangeWatcher {
 public:
  /// Turns the instrumentation on. Raises kCRInternalInconsistencyException
  /// "NSURLConnection is already instrumented" when it is on (nothing changes).
  static void instrumentNSURLConnectionWithDispatch(std::shared_ptr<CRNetStatDispatch> dispatch);
  /// Turns it off (connections under way finish their records). Raises
  /// "NSURLConnection is not currently instrumented" when it is off.
  static void uninstrumentNSURLConnection();
  static bool isInstrumented();

  CRNSURLConnectionDelegateProxy(std::shared_ptr<CRNetStatDispatch> dispatch, const platform::URLRequest& request);

  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidSendBodyData(platform::URLConnection& connection, int64_t bytesWritten, int64_t totalBytesWritten,
                                 int64_t totalBytesExpectedToWrite) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::ErrorPtr& error) override;

  /// Hands the pending record to the dispatcher; nothing without one.
  void logStats();

 private:
  const std::shared_ptr<CRNetStatDispatch> dispatch_;
  std::mutex mutex_;
  CRRequestStatePtr reqState_;
};
