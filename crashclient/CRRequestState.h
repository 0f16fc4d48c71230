#pragma once
// One observed HTTP exchange (a network-call record): when it was sent, its
// URL and method, latency to the first response, status, bytes both ways,
// the error if it failed, the active network and the device's position.
//
//   auto record = std::make_shared<CRRequestState>(request);   // sent now
//   record->initialResponseReceivedAt(now);
//   record->setResponseCodeForResponse(response);
//   record->jsonArray();   // the 11-element form breadcrumbs and uploads carry
//
// Times are seconds since the reference date (2001-01-01 GMT). A position of
// 360 degrees means unknown. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/location/Location.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

class CRRequestState {
 public:
  static constexpr double kUnknownPosition = 360;

  /// Error types by the error's domain.
  enum ErrorType : int64_t {
    kErrorTypeOther = 0,           ///< any other domain, or no error: the error's description
    kErrorTypeURL = 1,             ///< "NSURLErrorDomain": the code as text
    kErrorTypeHTTPRequest = 2,     ///< "NRHTTPRequestErrorDomain"
    kErrorTypeXMLHttpRequest = 4,  ///< "XMLHttpRequest"
  };

  /// Sent now; empty URL, method and error text; network 2; no position.
  CRRequestState();
  /// Sent now, for the request's URL and method, on the current network at
  /// the last known position.
  explicit CRRequestState(const platform::URLRequest& request);

  void sentRequestAt(double time);
  /// Latency = time - timestamp.
  void initialResponseReceivedAt(double time);
  /// Takes an HTTP response's status.
  void setResponseCodeForResponse(const std::shared_ptr<platform::URLResponse>& response);
  void onReceivedData(uint64_t count);
  /// Status 0, the error's type and text.
  void connectionFailedWithError(const platform::ErrorPtr& error);
  void setLocation(const std::optional<platform::Location>& location);
  static int64_t connectionErrorType(const platform::Error& error);

  /// [method, URL, time stamp (ms text), latency (ms, rounded half away from
  /// zero), network, bytes read, bytes sent, status, error type, error text,
  /// [latitude, longitude] or [null, null]]; null for a missing text.
  platform::Array jsonArray() const;
  /// The first ten elements, with "" for a missing text.
  platform::Array plistSafeArray() const;
  platform::Array makeArrayUsingDefault(const platform::Value& missing) const;

  double timestamp() const;
  void setTimestamp(double seconds);
  std::optional<std::string> url() const;
  void setUrl(std::optional<std::string> url);
  std::optional<std::string> method() const;
  void setMethod(std::optional<std::string> method);
  std::optional<std::string> errorString() const;
  void setErrorString(std::optional<std::string> text);
  int64_t activeNetwork() const;
  void setActiveNetwork(int64_t network);
  double latency() const;
  void setLatency(double seconds);
  int64_t errorType() const;
  void setErrorType(int64_t type);
  int64_t responseCode() const;
  void setResponseCode(int64_t status);
  uint64_t bytesSent() const;
  void setBytesSent(uint64_t count);
  uint64_t bytesRead() const;
  void setBytesRead(uint64_t count);
  double latitude() const;
  double longitude() const;

 private:
  template <class T>
  T read(const T& field) const;
  template <class T>
  void write(T& field, T value);

  mutable std::mutex mutex_;
  double timestamp_;
  std::optional<std::string> url_{""};
  std::optional<std::string> method_{""};
  std::optional<std::string> errorString_{""};
  int64_t activeNetwork_ = 2;
  double latency_ = 0;
  int64_t errorType_ = 0;
  int64_t responseCode_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesRead_ = 0;
  double latitude_ = kUnknownPosition;
  double longitude_ = kUnknownPosition;
};

using CRRequestStatePtr = std::shared_ptr<CRRequestState>;
