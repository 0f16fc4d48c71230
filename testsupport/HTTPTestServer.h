#pragma once
// A small HTTP/1.1 server for tests, on 127.0.0.1 and a port the system
// picks, optionally speaking TLS with a certificate made for this run (its CA
// file is handed to the client). Routes map a path to a handler; every request
// is logged (method, target, path, query, header fields, body, connection
// id); a response can script a fault: a delay, a connection dropped mid-body,
// no answer at all, HTTP/1.0, a chunked body, or raw bytes exactly as given.
//
//   testsupport::HTTPTestServer server;
//   server.route("/a", testsupport::HTTPTestResponse::text("hello"));
//   auto url = server.url("/a?x=1");              // http://127.0.0.1:<port>/a?x=1
//   ... fetch it ...
//   server.requests()[0].connectionId;
//
// Each connection is served by a thread of its own; everything stops, and
// every scripted wait ends, when the server goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/text/URL.h"

namespace testsupport {

struct HTTPTestRequest {
  uint64_t connectionId = 0;  ///< 1 for the server's first connection, then 2, ...
  std::string method;
  std::string target;  ///< as sent: "/a?x=1", or "http://host/a?x=1" through a proxy
  std::string path;    ///< the target's path, still escaped
  std::string query;   ///< after the "?", still escaped; empty when none
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  ///< in the order received
  std::string body;                                          ///< de-chunked when it came chunked
  bool chunked = false;

  /// The first field of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  /// The names of the fields, in order.
  std::vector<std::string> headerNames() const;
};

struct HTTPTestResponse {
  enum class Framing {
    ContentLength,  ///< "Content-Length" (added unless a field gives one)
    Chunked,        ///< "Transfer-Encoding: chunked", in pieces of chunkSize bytes
    UntilClose,     ///< no length: the body ends when the server closes
  };

  int status = 200;
  std::string reason;  ///< empty: the usual phrase for the status
  std::string version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  size_t chunkSize = 0;  ///< 0: the whole body in one chunk

  // Faults.
  std::chrono::milliseconds delay{0};  ///< wait this long before answering
  bool neverAnswer = false;            ///< read the request, then say nothing until the client goes
  std::optional<size_t> dropAfter;     ///< send the header and this many body bytes, then reset the connection
  std::optional<std::string> raw;      ///< send exactly these bytes instead, then close
  bool close = false;                  ///< close after answering (with "Connection: close")

  HTTPTestResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static HTTPTestResponse text(std::string body, std::string contentType = "text/plain", int status = 200);
  static HTTPTestResponse withStatus(int status);
  static HTTPTestResponse redirect(int status, std::string location);
  static HTTPTestResponse rawBytes(std::string bytes);
  /// HTTP/1.0 without a length: the body ends when the connection closes.
  static HTTPTestResponse http10(std::string body);
  static HTTPTestResponse silent();
};

class HTTPTestServer {
 public:
  enum class Certificate {
    Trusted,     ///< signed by the run's CA (see caFile())
    Expired,     ///< signed by the run's CA, expired yesterday
    SelfSigned,  ///< signs itself; no CA file verifies it
  };
  struct Options {
    bool tls = false;
    Certificate certificate = Certificate::Trusted;
    bool recordRequests = true;  ///< off for benchmarks

    /// TLS with that certificate.
    static Options withTLS(Certificate certificate = Certificate::Trusted) {
      Options o;
      o.tls = true;
      o.certificate = certificate;
      return o;
    }
  };
  using Handler = std::function<HTTPTestResponse(const HTTPTestRequest&)>;

  HTTPTestServer();
  explicit HTTPTestServer(Options options);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  uint16_t port() const;
  /// "http://127.0.0.1:<port>" (https with TLS).
  std::string baseURL() const;
  /// The base URL followed by the path (and query).
  platform::URL url(std::string_view pathAndQuery) const;
  /// PEM file of the CA that signed the run's certificates (TLS only).
  static const std::string& caFile();

  /// Answers requests for exactly this path (query aside) with the handler; a
  /// later route for the same path replaces it. Unrouted paths get 404; a
  /// handler that throws gives 500.
  void route(std::string path, Handler handler);
  void route(std::string path, HTTPTestResponse response);

  std::vector<HTTPTestRequest> requests() const;
  size_t requestCount() const;
  /// Waits until `n` requests have arrived (their responses may still be on the way).
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Connections accepted so far.
  size_t connectionCount() const;
  /// Waits until `n` connections have been accepted and closed again.
  bool waitForClosedConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A port on 127.0.0.1 that refuses connections while this lives (bound, never listening).
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
