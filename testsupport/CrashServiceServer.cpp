/*
 * Serves every endpoint in one table under its service's prefix, and decodes, records and answers
 * what arrives there. A request is decoded against the endpoint's body kind without the lock, then
 * stored under the mutex that also guards the configured answers, and waiters are woken before the
 * answer is produced. Broken rules never turn a request away; they only fill its error text. Tests
 * read the records as copies.
 */
#include "testsupport/CrashServiceServer.h"

#include <utility>

#include "platform/text/StringEncoding.h"
#include "platform/text/URL.h"

namespace testsupport {

namespace {

using BodyKind = CrashServiceRequest::BodyKind;

// These names form the first path segment both in the routes and in the base URLs, so the two
// agree as long as both come from here.
std::string_view serviceName(CrashService service) {
  switch (service) {
    case CrashService::Api: return "api";
    case CrashService::Apm: return "apm";
    case CrashService::AppLoad: return "appload";
    case CrashService::Txn: return "txn";
  }
  return "";
}

// One form key or value: "+" is a space, "%XX" an escaped byte; the result must be UTF-8.
std::optional<std::string> decodeFormComponent(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  // Plus signs are replaced before unescaping, so an escaped plus survives: "a+b%2Bc" becomes "a
  // b+c".
  return platform::removingPercentEscapes(spaced);
}

// Decodes a form body into `fields`; the broken rule otherwise.
std::string decodeForm(std::string_view body, platform::Value& fields) {
  platform::DictionaryBuilder decoded;
  std::vector<std::string> seen;
  size_t start = 0;
  // After the last pair, start is one past the body's size and the loop ends. A trailing "&"
  // leaves start equal to the size, which gives an empty pair and so an error; an empty body is a
  // form without pairs.
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return "form pair without '=': " + std::string(pair);
    // Only the first "=" splits the pair, so "k=a=b" has the value "a=b".
    std::optional<std::string> key = decodeFormComponent(pair.substr(0, equals));
    std::optional<std::string> value = decodeFormComponent(pair.substr(equals + 1));
    if (!key || !value) return "malformed escape in form pair: " + std::string(pair);
    if (decoded.find(*key) != nullptr) return "form key twice: " + *key;
    decoded.set(*key, *value);
    start = end + 1;
  }
  // Assigned only on success; after a broken rule the caller's value stays as it was.
  fields = platform::Value(decoded.build());
  return {};
}

// Reads `literal` at `at` in `body`, moving past it.
bool expect(std::string_view body, size_t& at, std::string_view literal) {
  // A mismatch leaves the position alone, so the caller can try another literal there. The
  // position must not exceed the body's size, or substr throws; it moves only over matched text,
  // which keeps it in range.
  if (body.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

// The text up to `end` at `at`, moving past both.
std::optional<std::string> until(std::string_view body, size_t& at, std::string_view end) {
  size_t found = body.find(end, at);
  if (found == std::string_view::npos) return std::nullopt;
  std::string text(body.substr(at, found - at));
  at = found + end.size();
  return text;
}

}  // namespace

const std::vector<CrashServiceServer::Endpoint>& CrashServiceServer::endpoints() {
  // The paths view string literals, so copies of an entry stay valid for the program's life.
  static const std::vector<Endpoint> all = {
      {CrashService::Api, "/feedback/update_user_metadata/", BodyKind::Form},
      {CrashService::Api, "/feedback/notification_response/", BodyKind::Form},
      {CrashService::Api, "/ios_v3/crash/", BodyKind::Multipart},
      {CrashService::Api, "/ios_v3/handled_exceptions/", BodyKind::JSON},
      {CrashService::Api, "/v1/crashes", BodyKind::JSON},
      {CrashService::Api, "/v1/errors", BodyKind::JSON},
      {CrashService::Apm, "/api/apm/network", BodyKind::JSON},
      {CrashService::AppLoad, "/v0/appload", BodyKind::JSON},
      {CrashService::Txn, "/api/v1/transactions", BodyKind::JSON},
  };
  return all;
}

CrashServiceServer::CrashServiceServer(JSONReader reader, HTTPTestServer::Options options)
    : reader_(std::move(reader)), server_(options) {
  for (const Endpoint& endpoint : endpoints()) {
    // For example, the Txn entry is served at "/txn/api/v1/transactions". The endpoint is captured
    // by value, the server object by pointer.
    server_.route("/" + std::string(serviceName(endpoint.service)) + std::string(endpoint.path),
                  [this, endpoint](const HTTPTestRequest& request) { return respond(endpoint, request); });
  }
}

std::string CrashServiceServer::baseURL(CrashService service) const {
  return server_.baseURL() + "/" + std::string(serviceName(service));
}

platform::Dictionary CrashServiceServer::infoDictionary() const {
  return platform::Dictionary{{"VigilURL", baseURL(CrashService::Api)},
                              {"VigilApmURL", baseURL(CrashService::Apm)},
                              {"VigilAppLoadURL", baseURL(CrashService::AppLoad)},
                              {"VigilTxnURL", baseURL(CrashService::Txn)}};
}

void CrashServiceServer::answer(std::string_view endpoint, HTTPTestResponse response) {
  // The stored response is copied out on each call, so it is repeated for every later request.
  answer(endpoint, [response = std::move(response)](const HTTPTestRequest&) { return response; });
}

void CrashServiceServer::answer(std::string_view endpoint, HTTPTestServer::Handler handler) {
  std::lock_guard lock(mutex_);
  // Replacing an existing entry keeps at most one handler per path.
  for (auto& [path, existing] : answers_) {
    if (path == endpoint) {
      existing = std::move(handler);
      return;
    }
  }
  answers_.emplace_back(std::string(endpoint), std::move(handler));
}

HTTPTestResponse CrashServiceServer::respond(const Endpoint& endpoint, const HTTPTestRequest& request) {
  CrashServiceRequest decoded = decode(endpoint, request);
  HTTPTestServer::Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(decoded));
    // The handler is copied under the lock and called after its release, so it may itself call
    // methods that take the mutex.
    for (const auto& [path, h] : answers_)
      if (path == endpoint.path) handler = h;
  }
  // Waiters wake before the answer is made, so a successful wait does not mean that the client has
  // its response.
  changed_.notify_all();
  return handler ? handler(request) : HTTPTestResponse::text("{}", "application/json");
}

CrashServiceRequest CrashServiceServer::decode(const Endpoint& endpoint, const HTTPTestRequest& request) const {
  CrashServiceRequest out;
  out.service = endpoint.service;
  out.endpoint = std::string(endpoint.path);
  out.kind = endpoint.kind;
  out.http = request;
  std::string_view body = request.body;
  // Keeps the first broken rule only; the later checks still run, and what can be decoded is still
  // recorded.
  auto fail = [&](std::string why) {
    if (out.error.empty()) out.error = std::move(why);
  };

  if (request.method != "POST") fail("method " + request.method + " instead of POST");
  std::optional<std::string> length = request.header("Content-Length");
  // The header is compared as text, so "07" does not match a body of 7 bytes; a missing header
  // fails too.
  if (!length || *length != std::to_string(body.size()))
    fail("Content-Length " + length.value_or("(none)") + " for a body of " + std::to_string(body.size()) + " bytes");
  std::string contentType = request.header("Content-Type").value_or("");

  switch (endpoint.kind) {
    case BodyKind::Form: {
      // The match is exact, so an added charset parameter is an error, though the form is decoded
      // all the same.
      if (contentType != "application/x-www-form-urlencoded") fail("Content-Type " + contentType);
      std::string why = decodeForm(body, out.body);
      if (!why.empty()) fail(why);
      break;
    }
    case BodyKind::JSON: {
      if (contentType != "application/json") fail("Content-Type " + contentType);
      // Without a reader the value is nil, so every JSON body is recorded as an error.
      out.body = reader_ ? reader_(body) : platform::Value();
      if (out.body.isNil()) fail("the body is not JSON");
      break;
    }
    case BodyKind::Multipart: {
      constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
      if (contentType.compare(0, kPrefix.size(), kPrefix) != 0) {
        fail("Content-Type " + contentType);
        break;
      }
      std::string boundary = contentType.substr(kPrefix.size());
      if (boundary.empty()) {
        fail("an empty boundary");
        break;
      }
      // The line break before the boundary belongs to the separator, which keeps it out of the
      // part's data.
      const std::string separator = "\r\n--" + boundary;
      size_t at = 0;
      if (!expect(body, at, "--" + boundary + "\r\n")) {
        fail("the body does not open with the boundary");
        break;
      }
      // Each turn starts right after a boundary line. Leaving the loop on an error keeps the parts
      // already stored.
      for (;;) {
        CrashServicePart part;
        std::optional<std::string> name, filename, type;
        // The header pieces are read strictly in this order, and the first one missing stops the
        // chain with the position where it was expected, which the error reports.
        if (!expect(body, at, "Content-Disposition: form-data; name=\"") || !(name = until(body, at, "\"")) ||
            !expect(body, at, "; filename=\"") || !(filename = until(body, at, "\"\r\n")) ||
            !expect(body, at, "Content-Type: ") || !(type = until(body, at, "\r\n\r\n"))) {
          fail("malformed part header at byte " + std::to_string(at));
          break;
        }
        size_t end = body.find(separator, at);
        if (end == std::string_view::npos) {
          fail("part \"" + *name + "\" is not closed by the boundary");
          break;
        }
        part.name = *name;
        part.filename = *filename;
        part.contentType = *type;
        part.data = platform::Data(body.data() + at, end - at);
        // Parts of other types keep a nil json. A part that fails to read is still stored, and the
        // loop goes on to the next one.
        if (part.contentType == "application/json") {
          part.json = reader_ ? reader_(part.data.view()) : platform::Value();
          if (part.json.isNil()) fail("part \"" + part.name + "\" is not JSON");
        }
        out.parts.push_back(std::move(part));
        // With boundary "B" the separator has 5 bytes: data ending at 110 moves the position to
        // 115, and a closing "--" with its line break to 119, which must be the body's size.
        at = end + separator.size();
        if (expect(body, at, "--\r\n")) {
          if (at != body.size()) fail("bytes after the closing boundary");
          break;
        }
        if (!expect(body, at, "\r\n")) {
          // The name comes from the stored part because the local one has been moved from.
          fail("the boundary after part \"" + out.parts.back().name + "\" is followed by neither CRLF nor \"--\"");
          break;
        }
      }
      break;
    }
  }
  return out;
}

std::vector<CrashServiceRequest> CrashServiceServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CrashServiceRequest> CrashServiceServer::requests(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<CrashServiceRequest> found;
  for (const auto& r : requests_)
    if (r.endpoint == endpoint) found.push_back(r);
  return found;
}

bool CrashServiceServer::waitForRequests(std::string_view endpoint, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is redone over all records at each wake-up, so requests from before the call count
  // too; false means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_)
      if (endpoint.empty() || r.endpoint == endpoint) ++count;
    return count >= n;
  });
}

}  // namespace testsupport
