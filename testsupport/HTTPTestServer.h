#pragma once
// A small HTTP/1.1 server for tests, on 127.0.0.1 and a port the system
// picks, optionally speaking TLS with a certificate made for this run (its CA
// file is handed to the client). Routes map a path to a handler; every request
// is logged (method, target, path, query, header fields, body, connection
// id); a response can script a fault: a delay, a connection dropped mid-body,
// no answer at all, HTTP/1.0, a chunked body, or raw bytes exactly as given.
// The listener, TLS, routing and faults are the local services' server core
// (localservices/core/HTTPServer.h); this class adds the log.
//
//   testsupport::HTTPTestServer server;
//   server.route("/a", testsupport::HTTPTestResponse::text("hello"));
//   auto url = server.url("/a?x=1");              // http://127.0.0.1:<port>/a?x=1
//   ... fetch it ...
//   server.requests()[0].connectionId;
//
// Requests are read by one thread and answered on others (see
// localservices/core/HTTPServer.h); everything stops, and every scripted
// wait ends, when the server goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localservices/core/HTTPServer.h"
#include "platform/core/UniqueFd.h"
#include "platform/text/URL.h"

namespace testsupport {

using HTTPTestRequest = localservices::HTTPRequest;
using HTTPTestResponse = localservices::HTTPResponse;

class HTTPTestServer {
 public:
  using Certificate = localservices::HTTPServer::Certificate;
  struct Options {
    bool tls = false;
    Certificate certificate = Certificate::Trusted;
    bool recordRequests = true;  ///< off for benchmarks
    /// Called on the server's thread each time it has accepted a connection.
    std::function<void()> onConnection = nullptr;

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
  /// The most connections that were open at once so far, as the server
  /// sees them when it accepts one: those whose clients have closed them
  /// are not counted, even before the server's threads get to them (a
  /// client that closes one and opens another has one open).
  size_t mostConnectionsAtOnce() const;
  /// The connections open now, counted the same way.
  size_t clientsConnected() const;
  /// Waits until `n` connections have been accepted and closed again.
  bool waitForClosedConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Log;
  std::shared_ptr<Log> log_;
  std::unique_ptr<localservices::HTTPServer> server_;  // after the log: goes first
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
