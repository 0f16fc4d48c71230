/*
 * Turns each HTTP request into one record with its decoded hits and picks the answer to it. The
 * route handlers run on the server's threads and reach the shared State through a weak pointer.
 * State::handle() decodes the payload before taking the lock, then chooses the answer and stores
 * the records in one locked step. The reading methods take the same lock and return copies, so a
 * test can go through a result while more requests arrive. The two decoding functions use no
 * shared state.
 */
#include "testsupport/CollectionServer.h"

#include <zlib.h>

#include <deque>
#include <map>
#include <mutex>

#include "platform/text/URL.h"
#include "platform/text/Unicode.h"

namespace testsupport {

namespace {

// The whole input as one zlib stream of the window bits' format; nothing when
// it is damaged, cut short or followed by other bytes.
std::optional<std::string> inflateAll(std::string_view input, int windowBits) {
  // The braces zero the structure, as zlib requires its allocator and input fields to be set
  // before inflateInit2; null allocators select the default ones.
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  // zlib declares its input pointer as non-const but only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced: with 16000
    // bytes left, 384 are appended.
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short
  }
  // A stream that is cut short never reports its end, and bytes after the end leave avail_in above
  // zero.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  // Comes before both returns, so the decoder's memory is released for damaged input too.
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> CollectedHit::value(std::string_view name) const {
  std::optional<std::string> found;
  // Goes on after a match so that the last one wins: "el=a&el=b" gives "b".
  for (const auto& [key, value] : parameters)
    if (key == name) found = value;
  return found;
}

// One mutex guards all the containers, which keeps the indexes stored in hits in step with the
// list of requests.
struct CollectionServer::State {
  mutable std::mutex mutex;
  std::map<std::string, HTTPTestResponse, std::less<>> answers;
  std::deque<HTTPTestResponse> next;
  std::vector<CollectedRequest> requests;
  std::vector<CollectedHit> hits;

  HTTPTestResponse handle(const HTTPTestRequest& request);
};

HTTPTestResponse CollectionServer::State::handle(const HTTPTestRequest& request) {
  CollectedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.contentEncoding = request.header("Content-Encoding").value_or("");
  record.userAgent = request.header("User-Agent");
  record.bodySize = request.body.size();

  // Collected locally until the whole payload has decoded, so a bad line also discards the good
  // ones before it.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> lines;
  if (request.method == "GET") {
    record.payload = request.query;
  } else if (request.method == "POST") {
    if (auto body = decodeBody(request.body, record.contentEncoding))
      record.payload = std::move(*body);
    else
      record.decodeError = "the body does not decode as \"" + record.contentEncoding + "\"";
  } else {
    record.decodeError = "method " + request.method + " not taken";
  }
  if (!record.decodeError) {
    // A view into record.payload, which must not change while the loop runs.
    std::string_view rest = record.payload;
    for (;;) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      auto parameters = line.empty() ? std::nullopt : decodeLine(line);
      if (!parameters) {
        record.decodeError =
            "line " + std::to_string(lines.size() + 1) + " does not decode: \"" + std::string(line) + "\"";
        break;
      }
      lines.emplace_back(std::string(line), std::move(*parameters));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  // Held to the end, so concurrent requests cannot take the same queued answer or the same index.
  std::lock_guard lock(mutex);
  HTTPTestResponse response;
  // Checked before the queue, so a request that does not decode leaves a one-shot answer in place
  // for the next one.
  if (record.decodeError) {
    response = HTTPTestResponse::text(*record.decodeError, "text/plain", 400);
    // Makes hitCount 0 below and keeps the lines before the bad one out of hits.
    lines.clear();
  } else if (!next.empty()) {
    response = std::move(next.front());
    next.pop_front();
  } else if (auto it = answers.find(request.path); it != answers.end()) {
    response = it->second;
  }
  // The size before the record is added is the position it will take, starting at 0.
  record.index = requests.size();
  record.status = response.status;
  record.delivered =
      !record.decodeError && response.status >= 200 && response.status < 300 && !response.raw && !response.neverAnswer;
  record.hitCount = lines.size();
  for (auto& [line, parameters] : lines) {
    CollectedHit hit;
    hit.request = record.index;
    hit.path = record.path;
    hit.method = record.method;
    hit.status = record.status;
    hit.delivered = record.delivered;
    hit.line = std::move(line);
    hit.parameters = std::move(parameters);
    hits.push_back(std::move(hit));
  }
  // Moved only here, because the loop above still copies the path, method and status from the
  // record.
  requests.push_back(std::move(record));
  return response;
}

CollectionServer::CollectionServer(HTTPTestServer::Options options)
    : state_(std::make_shared<State>()), server_(std::make_unique<HTTPTestServer>(options)) {
  // The handler does not keep the state alive; a request that finds it gone is answered 503.
  std::weak_ptr<State> weak = state_;
  auto handler = [weak](const HTTPTestRequest& request) {
    auto state = weak.lock();
    if (!state) return HTTPTestResponse::withStatus(503);
    return state->handle(request);
  };
  server_->route("/collect", handler);
  server_->route("/batch", handler);
}

CollectionServer::~CollectionServer() {
  // The server (and every connection thread) goes before the record.
  server_.reset();
}

std::string CollectionServer::baseURL() const { return server_->baseURL(); }

uint16_t CollectionServer::port() const { return server_->port(); }

HTTPTestServer& CollectionServer::http() { return *server_; }

void CollectionServer::setAnswer(std::string_view path, HTTPTestResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->answers.insert_or_assign(std::string(path), std::move(response));
}

void CollectionServer::answerNext(HTTPTestResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->next.push_back(std::move(response));
}

std::vector<CollectedRequest> CollectionServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t CollectionServer::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::vector<CollectedHit> CollectionServer::hits() const {
  std::lock_guard lock(state_->mutex);
  return state_->hits;
}

std::vector<CollectedHit> CollectionServer::deliveredHits() const {
  std::lock_guard lock(state_->mutex);
  std::vector<CollectedHit> delivered;
  for (const CollectedHit& hit : state_->hits)
    if (hit.delivered) delivered.push_back(hit);
  return delivered;
}

// Counts without copying any hits, which suits callers that poll it while they wait.
size_t CollectionServer::deliveredHitCount() const {
  std::lock_guard lock(state_->mutex);
  size_t count = 0;
  for (const CollectedHit& hit : state_->hits) count += hit.delivered;
  return count;
}

// Splits the line before decoding, so escaped separators stay in the value: "el=a%26b&t=event"
// gives el "a&b" and t "event".
std::optional<std::vector<std::pair<std::string, std::string>>> CollectionServer::decodeLine(std::string_view line) {
  auto decode = [](std::string_view text) -> std::optional<std::string> {
    std::string spaced(text);
    // Done before the escapes are decoded, so that "%2B" still yields a real plus: "a+b%2Bc"
    // becomes "a b+c".
    for (char& c : spaced)
      if (c == '+') c = ' ';
    return platform::removingPercentEscapes(spaced);
  };
  std::vector<std::pair<std::string, std::string>> parameters;
  for (;;) {
    const size_t end = line.find('&');
    const std::string_view pair = line.substr(0, end);
    // Only the first "=" separates, so "q=a=b" has the value "a=b".
    const size_t equals = pair.find('=');
    auto name = decode(pair.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::optional<std::string>("") : decode(pair.substr(equals + 1));
    // One bad pair refuses the whole line. A trailing "&" does so too, because it leaves a last
    // pair with an empty name.
    if (!name || !value || name->empty()) return std::nullopt;
    parameters.emplace_back(std::move(*name), std::move(*value));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return parameters;
}

std::optional<std::string> CollectionServer::decodeBody(std::string_view body, std::string_view contentEncoding) {
  if (contentEncoding.empty() || platform::equalsIgnoringASCIICase(contentEncoding, "identity"))
    return std::string(body);
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (platform::equalsIgnoringASCIICase(contentEncoding, "gzip")) return inflateAll(body, 16 + MAX_WBITS);
  if (platform::equalsIgnoringASCIICase(contentEncoding, "deflate")) {
    // Clients send "deflate" in two forms, so the zlib wrapper is tried first and raw data,
    // selected by negative window bits, second.
    if (auto zlib = inflateAll(body, MAX_WBITS)) return zlib;
    return inflateAll(body, -MAX_WBITS);
  }
  // An encoding not handled above gives nothing, which handle() turns into a 400 answer.
  return std::nullopt;
}

}  // namespace testsupport
