#pragma once
// A loopback stand-in for the crash-reporting service: an HTTPTestServer
// that accepts a POST at every endpoint the crash client sends to, under
// four base URLs (one per service), checks each body's framing and records
// it decoded.
//
//   testsupport::CrashServiceServer service(JSONValue);     // the JSON reader to decode with
//   // point the client's "VigilURL", "VigilApmURL", "VigilAppLoadURL" and
//   // "VigilTxnURL" at service.baseURL(CrashService::Api), ... (see infoDictionary())
//   service.answer("/v0/appload", HTTPTestResponse::text(R"({"apm": null})", "application/json"));
//   ... the client uploads ...
//   ASSERT_TRUE(service.waitForRequests("/ios_v3/crash/", 1));
//   CrashServiceRequest crash = service.requests("/ios_v3/crash/")[0];
//   crash.parts[0].json["app_id"];                          // the "crash_info" part, decoded
//
// Endpoints (path after the service's base URL) and what their bodies are:
//   Api      "/feedback/update_user_metadata/", "/feedback/notification_response/"   form
//            "/ios_v3/crash/"                                                        multipart
//            "/ios_v3/handled_exceptions/", "/v1/crashes", "/v1/errors"              JSON
//   Apm      "/api/apm/network"                                                       JSON
//   AppLoad  "/v0/appload"                                                            JSON
//   Txn      "/api/v1/transactions"                                                   JSON
// Any other path answers 404 and is not recorded as a service request. Every
// endpoint answers 200 with "{}" until told otherwise with answer().
//
// Decoding is strict: the method must be POST, "Content-Type" must name the
// endpoint's body kind (a multipart body its boundary), "Content-Length" must
// equal the body's length, a form must be "key=value" pairs joined by "&"
// with valid "%XX" escapes of UTF-8 ("+" reads as a space) and no key twice,
// JSON must read with the reader given, and a multipart body must be exactly
//   "--B\r\n" then for each part
//   "Content-Disposition: form-data; name=\"N\"; filename=\"F\"\r\nContent-Type: T\r\n\r\n" bytes
//   followed by "\r\n--B\r\n" (another part follows) or "\r\n--B--\r\n" (the last).
// A body that breaks a rule is still recorded (and answered as configured),
// with `error` saying what was wrong. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Value.h"
#include "testsupport/HTTPTestServer.h"

namespace testsupport {

/// The four services of the crash-reporting service.
enum class CrashService { Api, Apm, AppLoad, Txn };

struct CrashServicePart {
  std::string name;
  std::string filename;
  std::string contentType;
  platform::Data data;
  /// The bytes decoded when the part is "application/json"; nil otherwise.
  platform::Value json;
};

struct CrashServiceRequest {
  enum class BodyKind { Form, JSON, Multipart };

  CrashService service = CrashService::Api;
  /// The endpoint's path ("/ios_v3/crash/").
  std::string endpoint;
  BodyKind kind = BodyKind::JSON;
  /// Form: a dictionary of texts, in the body's order. JSON: the document.
  /// Multipart: nil (see parts).
  platform::Value body;
  std::vector<CrashServicePart> parts;
  /// Empty when the request and its body followed every rule; else the first rule broken.
  std::string error;
  /// The request as it arrived.
  HTTPTestRequest http;
};

class CrashServiceServer {
 public:
  /// Reads JSON text; answers nil for text that is not JSON.
  using JSONReader = std::function<platform::Value(std::string_view)>;

  explicit CrashServiceServer(JSONReader reader, HTTPTestServer::Options options = {});
  CrashServiceServer(const CrashServiceServer&) = delete;
  CrashServiceServer& operator=(const CrashServiceServer&) = delete;

  /// "http://127.0.0.1:<port>/<service>": "api", "apm", "appload" or "txn".
  std::string baseURL(CrashService service) const;
  /// The client's information-list keys pointing at the four services:
  /// "VigilURL", "VigilApmURL", "VigilAppLoadURL", "VigilTxnURL".
  platform::Dictionary infoDictionary() const;

  /// What the endpoint answers from now on (every service's endpoint of that path).
  void answer(std::string_view endpoint, HTTPTestResponse response);
  void answer(std::string_view endpoint, HTTPTestServer::Handler handler);

  /// Every recorded request, in order of arrival.
  std::vector<CrashServiceRequest> requests() const;
  /// Those of one endpoint.
  std::vector<CrashServiceRequest> requests(std::string_view endpoint) const;
  /// Waits until `n` requests of the endpoint (any endpoint: empty) have arrived.
  bool waitForRequests(std::string_view endpoint, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  /// The server underneath (its request log, connection counts, ...).
  HTTPTestServer& http() { return server_; }

  /// The endpoints of a service and their body kind.
  struct Endpoint {
    CrashService service;
    std::string_view path;
    CrashServiceRequest::BodyKind kind;
  };
  static const std::vector<Endpoint>& endpoints();

 private:
  CrashServiceRequest decode(const Endpoint& endpoint, const HTTPTestRequest& request) const;
  HTTPTestResponse respond(const Endpoint& endpoint, const HTTPTestRequest& request);

  JSONReader reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CrashServiceRequest> requests_;
  std::vector<std::pair<std::string, HTTPTestServer::Handler>> answers_;
  // Last, so that it stops (and its handlers end) before the rest goes.
  HTTPTestServer server_;
};

}  // namespace testsupport
