#pragma once
// The body stream a request hands to its HTTP stream: it stands in front of
// a stream over memory or a file and, while bandwidth is throttled, lets
// each read take only what the class-wide allowance gives (never less than
// one byte) and lets the owning request wait for the next window. Every byte
// read counts toward the bandwidth used in the current second.
//
// Read on the request's thread (inside the HTTP stream); the throttling step
// of all reads of all wrappers runs under one class-wide lock.

#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/net/InputStream.h"

class NRHTTPRequest;

class NRInputStream final : public platform::InputStream {
 public:
  [[nodiscard]] static std::shared_ptr<NRInputStream> inputStreamWithFileAtPath(
      std::string path, const std::shared_ptr<NRHTTPRequest>& request);
  [[nodiscard]] static std::shared_ptr<NRInputStream> inputStreamWithData(
      platform::Data data, const std::shared_ptr<NRHTTPRequest>& request);

  NRInputStream(platform::InputStreamPtr stream, std::weak_ptr<NRHTTPRequest> request);

  /// The wrapped stream.
  platform::InputStreamPtr stream() const { return stream_; }
  void setStream(platform::InputStreamPtr stream) { stream_ = std::move(stream); }
  /// The request that owns the body (not retained).
  std::shared_ptr<NRHTTPRequest> request() const { return request_.lock(); }
  void setRequest(std::weak_ptr<NRHTTPRequest> request) { request_ = std::move(request); }

  long read(uint8_t* buffer, size_t maxLength) override;
  bool open() override;
  void close() override;
  bool hasBytesAvailable() const override;
  Status status() const override;
  platform::ErrorPtr error() const override;

 private:
  platform::InputStreamPtr stream_;
  std::weak_ptr<NRHTTPRequest> request_;
};
