#pragma once
// A loopback stand-in for an analytics collection service, on HTTPTestServer
// (127.0.0.1, a port the system picks, optionally TLS). It takes hits on
// "/collect" and "/batch" by GET (the hit in the query) or POST (one hit per
// line of the body; the body plain, or coded as "Content-Encoding: gzip" or
// "deflate" (a zlib stream, or raw deflate)), decodes every hit into its
// parameters and records it with the answer it got.
//
//   testsupport::CollectionServer server;                  // every request answered 200
//   dispatcher->setCollectionBaseURLs(server.baseURL(), server.baseURL());
//   ... send and dispatch ...
//   for (const auto& hit : server.deliveredHits()) hit.value("el");  // parameter names without "&"
//
// Answers: a one-shot queue first (answerNext), then the answer of the path
// (setAnswer), else 200 with an empty body. A body or query that does not
// decode is answered 400 and recorded with its error. A hit counts as
// delivered when its request was answered with a 2xx status and a normal
// response (not raw bytes, not "never answer"): that is when a client
// learns that the service took it. Faults are HTTPTestResponse's (delay,
// neverAnswer, dropAfter, raw, close).
//
// Thread-safe; requests are served on the HTTP server's threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/HTTPTestServer.h"

namespace testsupport {

/// One hit as the server decoded it.
struct CollectedHit {
  size_t request = 0;  ///< index into requests() of the request that carried it
  std::string path;    ///< "/collect" or "/batch"
  std::string method;  ///< "GET" or "POST"
  int status = 0;      ///< the status the request was answered with
  bool delivered = false;
  std::string line;  ///< the hit's line as sent (query or body line), still encoded
  std::vector<std::pair<std::string, std::string>> parameters;  ///< decoded, in order

  /// The last value of the parameter (named without "&": "tid", "cid", "el"); nothing when absent.
  std::optional<std::string> value(std::string_view name) const;
};

/// One request as the server received it.
struct CollectedRequest {
  size_t index = 0;
  std::string method;
  std::string path;
  std::string contentEncoding;  ///< "", "gzip" or "deflate"
  std::optional<std::string> userAgent;
  size_t bodySize = 0;  ///< bytes on the wire
  std::string payload;  ///< the hit text after decoding the body (the query for GET)
  int status = 0;
  bool delivered = false;
  std::optional<std::string> decodeError;  ///< why the request was answered 400
  size_t hitCount = 0;
};

class CollectionServer {
 public:
  explicit CollectionServer(HTTPTestServer::Options options = {});
  ~CollectionServer();
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  /// "http://127.0.0.1:<port>" ("https" with TLS), without a path.
  std::string baseURL() const;
  std::string collectURL() const { return baseURL() + "/collect"; }
  std::string batchURL() const { return baseURL() + "/batch"; }
  uint16_t port() const;

  /// Every later request to `path` ("/collect" or "/batch") is answered with
  /// `response` (its status decides `delivered`) until set again.
  void setAnswer(std::string_view path, HTTPTestResponse response);
  /// The next request, to either path, is answered with `response`, once;
  /// several calls queue in order.
  void answerNext(HTTPTestResponse response);

  std::vector<CollectedRequest> requests() const;
  size_t requestCount() const;
  /// Every hit received, in order of arrival.
  std::vector<CollectedHit> hits() const;
  /// The hits of requests answered 2xx in full.
  std::vector<CollectedHit> deliveredHits() const;
  size_t deliveredHitCount() const;

  /// The server underneath (its raw request log, its other routes).
  HTTPTestServer& http();

  /// One hit's line decoded into its parameters ("&" apart, each "name=value"
  /// or a name alone): "+" as a space, "%XX" escapes as UTF-8; nothing for a
  /// line that does not decode or has an empty name.
  static std::optional<std::vector<std::pair<std::string, std::string>>> decodeLine(std::string_view line);
  /// The body inflated per its Content-Encoding ("", "identity", "gzip",
  /// "deflate"); nothing when it does not inflate in full.
  static std::optional<std::string> decodeBody(std::string_view body, std::string_view contentEncoding);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPTestServer> server_;
};

}  // namespace testsupport
