// 10,000 keep-alive GETs of 1 KB from a loopback server, one after the other:
// through the URL connection on the main run loop (as the guide's clients
// load), through the HTTP read stream under it, and the same loop written
// directly on libcurl's easy interface (the peer). All three talk to the same
// server in the same run, so its share of the time is the same for each.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/HTTPTestServer.h"

using namespace platform;

namespace {

constexpr int kRequests = 10000;
constexpr size_t kBodySize = 1024;

// The server starts on the first call, and the benchmarks after that share it. It is never
// deleted, so no destructor runs for it at exit.
testsupport::HTTPTestServer& server() {
  static auto* s = [] {
    testsupport::HTTPTestServer::Options options;
    options.recordRequests = false;
    auto* server = new testsupport::HTTPTestServer(options);
    server->route("/1k", testsupport::HTTPTestResponse::text(std::string(kBodySize, 'k'), "application/octet-stream"));
    return server;
  }();
  return *s;
}

// Gathers one response for the loop in BM_URLConnection. Both ways a load can end set done; failed
// tells them apart.
class Collector final : public URLConnectionDelegate {
 public:
  // Each response starts the body afresh, so the size check counts only what followed the latest
  // one.
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>&) override { body.clear(); }
  void connectionDidReceiveData(URLConnection&, const Data& data) override { body += data.view(); }
  void connectionDidFinishLoading(URLConnection&) override { done = true; }
  // done must be set here too: the waiting loop tests nothing else and would otherwise never leave
  // after an error.
  void connectionDidFailWithError(URLConnection&, const ErrorPtr&) override {
    failed = true;
    done = true;
  }
  std::string body;
  bool done = false;
  bool failed = false;
};

void BM_URLConnection(benchmark::State& state) {
  const URLRequest request(server().url("/1k"));
  RunLoop& loop = RunLoop::main();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto collector = std::make_shared<Collector>();
      // The result is not kept; the benchmark follows the load through the collector, which it
      // holds to read the outcome.
      URLConnection::create(request, collector);
      while (!collector->done) loop.runMode(kDefaultRunLoopMode, Clock::kForever);
      if (collector->failed || collector->body.size() != kBodySize) {
        state.SkipWithError("request failed");
        return;
      }
      bytes += collector->body.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // One iteration is 10,000 requests, so 3 iterations in 6 seconds would show as 5,000 requests/s.
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
// Real time is what counts: the main thread's CPU time would leave out the time it spends waiting
// for the server.
BENCHMARK(BM_URLConnection)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_HTTPReadStream(benchmark::State& state) {
  const auto message = *HTTPMessage::createRequest("GET", server().url("/1k"));
  RunLoop& loop = RunLoop::main();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      std::string body;
      bool done = false, failed = false;
      auto stream = HTTPReadStream::create(message);
      stream->setAttemptPersistentConnection(true);
      // The callback holds references to this pass's locals, so the stream is closed before they
      // go out of scope.
      stream->setClient(
          HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
          [&](HTTPReadStream& s, unsigned event) {
            if (event == HTTPReadStream::kHasBytesAvailable) body += s.readAvailable().view();
            // Any event sets done, so done alone says only that something has arrived, not that
            // the body is complete.
            failed = event == HTTPReadStream::kErrorOccurred;
            done = true;
          });
      stream->scheduleInRunLoop(loop);
      stream->open();
      // If the 1024 bytes come before the end, done is already true but the status is not AtEnd,
      // so the loop runs on. An error leaves at once, without waiting for AtEnd.
      while (!done || (!failed && stream->status() != HTTPReadStream::Status::AtEnd))
        loop.runMode(kDefaultRunLoopMode, Clock::kForever);
      stream->close();
      if (failed || body.size() != kBodySize) {
        state.SkipWithError("request failed");
        return;
      }
      bytes += body.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HTTPReadStream)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// libcurl takes a return value other than size * count as a write error and aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

// One easy handle serves all the requests, since the handle keeps its connection open for the next
// transfer.
void BM_CurlEasyDirect(benchmark::State& state) {
  const std::string url = server().url("/1k").absoluteString();
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // curl_easy_setopt is variadic and reads a long here, hence the cast.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // appendBody only appends; without this the second request would end with 2048 bytes and
      // fail the size check.
      body.clear();
      // An HTTP error status still gives CURLE_OK with these options, so the size check is what
      // catches an error page of another length.
      if (curl_easy_perform(easy) != CURLE_OK || body.size() != kBodySize) {
        state.SkipWithError("request failed");
        curl_easy_cleanup(easy);
        return;
      }
      bytes += body.size();
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlEasyDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
