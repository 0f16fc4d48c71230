#pragma once
// Runs one upload and acts on its answer. sendRequest() starts a URL
// connection on the main thread's run loop (later, also when called there);
// the handler is the connection's delegate, collects the answer and calls
// handleResponse (a completed exchange: its HTTP status, -1 without one, and
// the bytes) or handleError (a failed one). The connection keeps the handler
// alive until it is done. An exception in any step goes to the engine's
// internal error path.
//
//   auto handler = CRConnectionHandler::handlerWithDelegate(engine);
//   handler->sendRequest(request.getURLRequest());
//
// Subclasses act on the answer: CRCrashConnectionHandler (a stored crash
// report: delete on 200, keep otherwise), CRUserMetadataConnectionHandler
// (the engine's dirty mark) and CRAppLoadedHandler (the service's settings).
// An answer body is kept up to kMaxResponseBytes; the rest is counted, not
// kept (responseTruncated()), so a huge answer cannot exhaust memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"
#include "platform/runtime/Clock.h"

class CRConnectionHandler : public platform::URLConnectionDelegate,
                            public std::enable_shared_from_this<CRConnectionHandler> {
 public:
  static constexpr size_t kMaxResponseBytes = 1 << 20;

  static std::shared_ptr<CRConnectionHandler> handlerWithDelegate(std::weak_ptr<CRVigilDelegate> delegate);
  explicit CRConnectionHandler(std::weak_ptr<CRVigilDelegate> delegate = {});
  ~CRConnectionHandler() override;
  CRConnectionHandler(const CRConnectionHandler&) = delete;
  CRConnectionHandler& operator=(const CRConnectionHandler&) = delete;

  /// Handlers alive in the process: uploads not yet done, and handlers made
  /// and not yet sent (tests wait for their uploads to end with it).
  static size_t liveCount();

  /// The clock of the connection's time-out (the real clock unless set).
  void setClock(platform::ClockPtr clock) { clock_ = std::move(clock); }

  /// Starts the request on the main thread's run loop; returns at once.
  void sendRequest(const platform::URLRequest& request);

  /// The response's HTTP status; -1 when there is no HTTP response.
  int64_t statusCode() const;
  /// A status above 399.
  bool receivedErrorResponse() const;
  /// The bytes read as UTF-8; nothing when there are none (or they are not UTF-8).
  std::optional<std::string> dataReceivedAsString() const;
  platform::Data dataReceived() const { return platform::Data::fromString(data_); }
  const std::shared_ptr<platform::URLResponse>& response() const { return response_; }
  /// More answer bytes arrived than were kept.
  bool responseTruncated() const { return truncated_; }
  const std::weak_ptr<CRVigilDelegate>& delegate() const { return delegate_; }

  // The connection's calls (main thread).
  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::ErrorPtr& error) override;

  /// The exchange completed. Does nothing here.
  virtual void handleResponse(int64_t statusCode, const platform::Data& data);
  /// The exchange failed. Does nothing here.
  virtual void handleError(const platform::ErrorPtr& error);

 private:
  std::weak_ptr<CRVigilDelegate> delegate_;
  platform::ClockPtr clock_;
  std::string data_;
  bool truncated_ = false;
  std::shared_ptr<platform::URLResponse> response_;
};

/// What the crash upload's answer tells the crash archive.
class CRCrashReportStore {
 public:
  virtual ~CRCrashReportStore() = default;
  /// The service accepted the report: both files go.
  virtual void deleteCrashReport(const std::string& path) = 0;
  /// The upload failed: the files stay for the next attempt.
  virtual void notifySendReportFailed(const std::string& path) = 0;
};

/// Status 200 deletes the stored report; any other status, and a failure, keep it.
class CRCrashConnectionHandler final : public CRConnectionHandler {
 public:
  CRCrashConnectionHandler(std::weak_ptr<CRVigilDelegate> delegate, std::weak_ptr<CRCrashReportStore> crashArchive,
                           std::string path);
  const std::string& path() const { return path_; }
  void handleResponse(int64_t statusCode, const platform::Data& data) override;
  void handleError(const platform::ErrorPtr& error) override;

 private:
  std::weak_ptr<CRCrashReportStore> crashArchive_;
  std::string path_;
};

/// A 2xx answer clears the engine's dirty mark, and so does a failure other
/// than the network's (-1009, -1006, -1005, -1004, -1003, -1001).
class CRUserMetadataConnectionHandler final : public CRConnectionHandler {
 public:
  using CRConnectionHandler::CRConnectionHandler;
  void handleResponse(int64_t statusCode, const platform::Data& data) override;
  void handleError(const platform::ErrorPtr& error) override;
};

/// A 2xx answer holding a JSON object hands the engine its
/// "internalExceptionReporting" (when present and not null), the whole
/// object, and its "rateMyApp" (when present and not null); anything else
/// (another status, no JSON object, a body over kMaxResponseBytes, a failure)
/// makes the engine use its stored settings.
class CRAppLoadedHandler final : public CRConnectionHandler {
 public:
  using CRConnectionHandler::CRConnectionHandler;
  void handleResponse(int64_t statusCode, const platform::Data& data) override;
  void handleError(const platform::ErrorPtr& error) override;

  void processResponse(const platform::Data& data);
  void recievedInternalCrashReporting(const platform::Dictionary& answer);
  void receivedSettings(const platform::Dictionary& answer);
  void receivedRateMeSettings(const platform::Dictionary& answer);
  void useStoredSettings();
};
