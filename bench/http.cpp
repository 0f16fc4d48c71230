// The HTTP request library against libcurl in the same run, on nginx on
// 127.0.0.1 started here:
//   - a 1 GiB download to a file: one request, against one easy transfer
//     writing the same file;
//   - 10,000 GETs of 1 KB through the shared queue (4 at once), against the
//     multi interface keeping 4 transfers going;
//   - inflating a 100 MB gzip body, against zlib's inflate into a buffer of
//     the known size;
//   - a 100 MB file posted as a multipart form, against the curl tool's -F
//     posting the same file to the same place.
// The big files live in the servers' prefixes and the sandboxes: they go when
// the run ends, and when it is cut short by a signal (bench/Leftovers.h).
// Run on a Release build with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=3; compare the pairs' bytes or items per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Leftovers.h"
#include "http/NRDataCompressor.h"
#include "http/NRDataDecompressor.h"
#include "http/NRDownloadCache.h"
#include "http/NRFormDataRequest.h"
#include "http/NRHTTPRequest.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "platform/crypto/Digest.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/Command.h"
#include "testsupport/RealServer.h"
#include "testsupport/ScopedSandbox.h"

namespace {

using bench::Leftovers;

// Has to stay a whole number of MiB, because writeBigFile writes whole 1 MiB blocks and then
// compares the file's size with this: 1 << 30 is 1,073,741,824 bytes, or 1,024 blocks.
constexpr uint64_t kBigSize = uint64_t(1) << 30;
constexpr int kSmallRequests = 10000;
constexpr size_t kSmallSize = 1024;
// 104,857,600 bytes. Has to fit zlib's uInt, since the zlib run hands the whole output buffer over
// in one piece.
constexpr size_t kInflatedSize = 100u << 20;
// Also whole MiB, for writeBigFile. The file and the form around it have to stay under the 128m
// body buffer set in UploadFixture.
constexpr uint64_t kUploadSize = 100u << 20;

// Writes `size` varied bytes to the file: one random MiB, each copy stamped
// with its number. Throws when the file cannot be written whole (a full disk).
void writeBigFile(const std::string& path, uint64_t size, uint64_t seed) {
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(seed);
  // Keeps the low byte of each 64-bit draw. The seed is fixed by the caller, so the file has the
  // same content in each run.
  for (auto& c : block) c = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  // The division drops a remainder: a size of 1.5 MiB would write one block and then fail the size
  // check below.
  for (uint64_t i = 0; i < size / block.size(); ++i) {
    // Overwrites the first 8 bytes with the block's number, so no two blocks of the file are
    // equal.
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes what the stream still buffers, so a failure in the last write shows in the
  // stream's state before it is tested.
  out.close();
  std::error_code ec;
  // With an error code given, file_size returns the largest value instead of throwing, so a
  // missing file ends in the same exception as a short one.
  if (!out || std::filesystem::file_size(path, ec) != size) throw std::runtime_error("cannot write " + path);
}

// Server, sandbox and download target shared by the 1 GiB downloads and the small GETs. Members
// are destroyed in reverse order, so the server goes before the sandbox and both before leftovers.
struct Fixture {
  Leftovers leftovers;  // first: let go of last
  testsupport::ScopedSandbox sandbox;
  std::unique_ptr<testsupport::RealServer> nginx;
  std::string destination;

  // The sandbox and the server are registered with leftovers before the gigabyte is written, so a
  // run cut short during the write has them on record already.
  Fixture() {
    leftovers.addFolder(sandbox.home());
    // One small-GET run sends 10,000 requests, so keepalive_requests lies well above that: nginx
    // closes a connection that reaches the limit, and the reconnects would be timed too. With the
    // access log off, no log writes are timed either.
    nginx = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Nginx,
        testsupport::RealServer::Options{.config = "keepalive_requests 100000; access_log off;",
                                         .files = {{"html/1k.bin", std::string(kSmallSize, 'k')}}});
    leftovers.addServer(*nginx);
    // Written straight into the server's document folder: going through the files option would
    // mean holding the whole gigabyte in a string.
    writeBigFile(nginx->path("html/big.bin"), kBigSize, 7);
    destination = (sandbox.home() / "big.bin").string();
  }
};

// The fixtures go at the end of the run, before the globals they use.
Fixture& fixture() {
  // Built by the first benchmark that asks for it, so a filtered run that needs none of this
  // starts no server and writes no big file.
  static const auto f = std::make_unique<Fixture>();
  return *f;
}

// Each pass makes a new request and lets it write the body to disk. The fixture is fetched before
// the loop, so starting nginx and writing the source file stay out of the timing.
void BM_Download1GiB_Request(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto request = NRHTTPRequest::requestWithURL(f.nginx->url("/big.bin"));
    request->setDownloadDestinationPath(f.destination);
    request->startSynchronous();
    // The error tells of a failed request; the size catches an answer that came through but is not
    // the 1,073,741,824-byte file, such as an error page.
    if (request->error() || std::filesystem::file_size(f.destination) != kBigSize) {
      // SkipWithError only marks the run as failed and does not leave the function, so the return
      // has to follow.
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

// The easy handle lives across the passes, so libcurl can reuse its connection to nginx from the
// second transfer on.
void BM_Download1GiB_Curl(benchmark::State& state) {
  auto& f = fixture();
  std::string url = f.nginx->url("/big.bin").absoluteString();
  CURL* easy = curl_easy_init();
  for (auto _ : state) {
    // Writes beside the target and then renames over it, so both downloads end with the same
    // finished file. The two names share a folder, so the rename copies no data.
    std::string part = f.destination + ".curl";
    std::FILE* out = std::fopen(part.c_str(), "wb");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    // fwrite already has the shape of libcurl's write callback (data, size, count, user pointer),
    // with the FILE set as WRITEDATA in the last place.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &std::fwrite);
    CURLcode rc = curl_easy_perform(easy);
    // Has to come before the size check: until the file is closed, the last bytes may still sit in
    // stdio's buffer and the file would look short.
    std::fclose(out);
    std::filesystem::rename(part, f.destination);
    if (rc != CURLE_OK || std::filesystem::file_size(f.destination) != kBigSize) {
      state.SkipWithError("download failed");
      return;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

// nginx takes the whole form on /upload before it answers (the proxy module
// reads a body before it goes on), and passes nothing of it on: /sink answers
// the size the client announced.
struct UploadFixture {
  Leftovers leftovers;                 // first: let go of last
  testsupport::ScopedSandbox sandbox;  // the request's body file goes to its tmp
  std::unique_ptr<testsupport::RealServer> nginx;
  // The 100 MiB file that both uploads post, and the address they post it to, kept as text because
  // the curl tool takes it on its command line.
  std::string file;
  std::string url;

  UploadFixture() {
    leftovers.addFolder(sandbox.home());
    // The 128m buffer (134,217,728 bytes) holds the 104,857,600-byte file with its form parts in
    // memory, so nginx needs no temporary file for the body. A max body size of 0 lifts the limit
    // that would answer 413. Content-Length is cleared because no body is passed on to /sink, so
    // the announced size travels in X-Form-Length instead.
    nginx = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Nginx,
        testsupport::RealServer::Options{
            .config = "access_log off;\n"
                      "location = /upload {\n"
                      "  client_max_body_size 0; client_body_buffer_size 128m;\n"
                      "  proxy_pass http://127.0.0.1:${PORT}/sink; proxy_pass_request_body off;\n"
                      "  proxy_set_header Content-Length \"\"; proxy_set_header X-Form-Length $content_length;\n"
                      "}\n"
                      "location = /sink { return 200 $http_x_form_length; }\n"});
    leftovers.addServer(*nginx);
    file = (sandbox.home() / "kart.bin").string();
    writeBigFile(file, kUploadSize, 11);
    url = nginx->url("/upload").absoluteString();
  }

  // The form as nginx took it: answered 200 with a size beyond the file's.
  static bool tookWhole(long status, const std::string& answer) {
    // The comparison is strict because part headers and boundaries come on top of the file: an
    // answer of exactly 104857600 would mean no form around it. An empty or non-numeric answer
    // reads as 0 and fails.
    return status == 200 && std::strtoull(answer.c_str(), nullptr, 10) > kUploadSize;
  }
};

UploadFixture& uploadFixture() {
  static const auto f = std::make_unique<UploadFixture>();
  return *f;
}

// Posts the file under the field name kart, the same as the curl tool does. The address is parsed
// once before the loop, while the request and its form are made anew in each pass and are timed.
void BM_Upload100MB_FormRequest(benchmark::State& state) {
  auto& f = uploadFixture();
  const auto url = platform::URL::parse(f.url);
  for (auto _ : state) {
    auto request = NRFormDataRequest::requestWithURL(url);
    request->addFile(f.file, "kart");
    request->startSynchronous();
    // A missing response text becomes an empty string, which tookWhole reads as size 0, so it
    // counts as a failed upload.
    if (request->error() ||
        !UploadFixture::tookWhole(request->responseStatusCode(), request->responseString().value_or(""))) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

// Each pass starts a shell and a curl process through std::system, so their start-up is part of
// the measured time.
void BM_Upload100MB_CurlTool(benchmark::State& state) {
  auto& f = uploadFixture();
  std::string answer = (f.sandbox.home() / "answer.txt").string();
  // The single quotes keep the paths and the address whole in the shell. With --fail, curl exits
  // with an error on an HTTP status of 400 or above, so the exit code stands in for the status.
  std::string command = "curl --silent --fail --output '" + answer + "' --form 'kart=@" + f.file + "' '" + f.url + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    // The answer is only the digits of a size, so reading it back inside the timed loop weighs
    // little beside the 100 MiB posted.
    std::ifstream in(answer);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The literal 200 stands for the status, which curl's exit code has already vouched for; what
    // is left to test is the size.
    if (!UploadFixture::tookWhole(200, text)) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

// Starts all 10,000 requests up front and leaves it to the queue how many run at once. The
// counters are plain ints without a lock, so the callbacks have to run on this thread, while
// runUntil turns the main run loop.
void BM_SmallGETs_SharedQueue(benchmark::State& state) {
  auto& f = fixture();
  const platform::URL url = f.nginx->url("/1k.bin");
  for (auto _ : state) {
    int done = 0, failed = 0;
    for (int i = 0; i < kSmallRequests; ++i) {
      auto request = NRHTTPRequest::requestWithURL(url);
      // The block is stored in the request, so it takes a plain pointer: an owning one would make
      // the request keep itself alive. The local handle goes at the end of each pass, so the
      // started request has to be held elsewhere until its callback has run.
      NRHTTPRequest* r = request.get();
      request->setCompletionBlock([&done, &failed, r] {
        ++done;
        if (r->responseData().size() != kSmallSize) ++failed;
      });
      // A failure also counts as done, or the wait below would run to its time limit: with 3
      // failures, done still reaches 10,000 and failed is 3.
      request->setFailureBlock([&done, &failed] {
        ++done;
        ++failed;
      });
      request->startAsynchronous();
    }
    // The limit ends the wait when a callback never comes; done is then short of 10,000 and the
    // run is reported as failed.
    platform::RunLoop::main().runUntil([&] { return done == kSmallRequests; }, std::chrono::minutes(5));
    if (done != kSmallRequests || failed) {
      state.SkipWithError("requests failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// Where the queue's time goes: the same requests one after the other on the
// calling thread (no queue, no network thread, callbacks called in place),
// against the easy interface one after the other.
void BM_SmallGETs_Synchronous(benchmark::State& state) {
  auto& f = fixture();
  const platform::URL url = f.nginx->url("/1k.bin");
  for (auto _ : state) {
    for (int i = 0; i < kSmallRequests; ++i) {
      auto request = NRHTTPRequest::requestWithURL(url);
      request->startSynchronous();
      // The size is tested besides the error, since an error page is also an answer but not one of
      // 1,024 bytes.
      if (request->error() || request->responseData().size() != kSmallSize) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// Write callback for the libcurl runs: counts the bytes and drops them. libcurl may deliver one
// body in several calls, so the counter adds up and has to be set to 0 before each transfer.
size_t discard(char*, size_t size, size_t count, void* userp) {
  *static_cast<size_t*>(userp) += size * count;
  // Any other number would make libcurl stop the transfer with a write error.
  return size * count;
}

// One handle does all the GETs in turn, so the connection can be kept. This is the peer of the
// synchronous run: no queue and no multi interface on either side.
void BM_SmallGETs_CurlEasy(benchmark::State& state) {
  auto& f = fixture();
  std::string url = f.nginx->url("/1k.bin").absoluteString();
  CURL* easy = curl_easy_init();
  for (auto _ : state) {
    for (int i = 0; i < kSmallRequests; ++i) {
      // Lives for one request only, which is why its address is handed to the handle again each
      // time round.
      size_t received = 0;
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
      if (curl_easy_perform(easy) != CURLE_OK || received != kSmallSize) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// Keeps four slots busy, each an easy handle with a byte counter of the same index. A finished
// slot is launched again at once until 10,000 transfers have been started, and the outer loop ends
// when as many have finished.
void BM_SmallGETs_CurlMulti4(benchmark::State& state) {
  auto& f = fixture();
  std::string url = f.nginx->url("/1k.bin").absoluteString();
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies(4);
  // Must not change size while transfers run: libcurl holds addresses of its elements, and the
  // slot number is worked out from them.
  std::vector<size_t> received(4);
  for (auto& e : easies) e = curl_easy_init();
  for (auto _ : state) {
    int started = 0, finished = 0, failed = 0;
    // Puts a slot to work: clears its counter, sets the options and adds the handle to the multi
    // handle. The handle must not be in the multi handle at that time, so a finished one is
    // removed first.
    auto launch = [&](size_t slot) {
      CURL* e = easies[slot];
      received[slot] = 0;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &received[slot]);
      // Ties the handle to its slot. A finished transfer is reported by handle alone, and this
      // pointer leads back to the index: &received[2] minus received.data() is 2.
      curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&received[slot]));
      curl_multi_add_handle(multi, e);
      ++started;
    };
    for (size_t s = 0; s < easies.size(); ++s) launch(s);
    while (finished < kSmallRequests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // One perform may finish several transfers, so the messages are read until none is left.
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* slotPtr = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &slotPtr);
        auto slot = static_cast<size_t>(static_cast<size_t*>(slotPtr) - received.data());
        if (m->data.result != CURLE_OK || received[slot] != kSmallSize) ++failed;
        // Comes after the result has been read, because the message is no longer valid once its
        // handle is removed, and before launch adds the same handle again.
        curl_multi_remove_handle(multi, m->easy_handle);
        ++finished;
        // Four are started at first and one more per finish, so started reaches 10,000 at the
        // 9,996th finish. The last four finishes launch nothing and the slots run dry.
        if (started < kSmallRequests) launch(slot);
      }
      // Sleeps until a socket is ready, at most 1,000 ms; without it the loop would spin on the
      // CPU. Left out after the last finish, when no transfer remains to wake it and the wait
      // could add up to a second to the time.
      if (finished < kSmallRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (failed) {
      state.SkipWithError("requests failed");
      return;
    }
  }
  // Here the easy handles are all out of the multi handle, since finished counts a transfer only
  // after its removal; they are freed before the multi handle.
  for (auto e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * kSmallRequests);
}

// One gzip body for both inflate benchmarks, made by the first caller before its timed loop. It is
// held by a static pointer and stays until the process ends.
const platform::Data& gzipBody() {
  static auto* body = [] {
    std::string text;
    text.reserve(kInflatedSize);
    // A fixed seed gives the same word order, and so the same body, in each run.
    std::mt19937 rng(3);
    static const char* const words[] = {"trail ",       "hut ",    "ridge ", "lake ",   "cairn ",  "birch ",
                                        "Jotunheimen ", "1450 m ", "\n",     "marked ", "summer ", "winter "};
    while (text.size() < kInflatedSize) text += words[rng() % 12];
    // The last word may overshoot, so the text is cut to the exact size both benchmarks check: at
    // 104,857,598 bytes, adding the six of "trail " gives 104,857,604, and four are cut off.
    text.resize(kInflatedSize);
    platform::ErrorPtr e;
    return new platform::Data(NRDataCompressor::compressData(platform::Data::fromString(text), &e));
  }();
  return *body;
}

// The decompressor gets only the compressed body and is not told the inflated size, while the zlib
// run is given a buffer of just that size.
void BM_Inflate100MB_Decompressor(benchmark::State& state) {
  const auto& body = gzipBody();
  for (auto _ : state) {
    platform::ErrorPtr e;
    platform::Data out = NRDataDecompressor::uncompressData(body, &e);
    if (e || out.size() != kInflatedSize) {
      state.SkipWithError("inflate failed");
      return;
    }
    // Makes the compiler treat the output as used, so the work cannot be optimised away.
    benchmark::DoNotOptimize(out.bytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInflatedSize));
}

void BM_Inflate100MB_Zlib(benchmark::State& state) {
  const auto& body = gzipBody();
  for (auto _ : state) {
    // Made inside the loop, so each pass pays for allocating and zero-filling its output.
    std::vector<uint8_t> out(kInflatedSize);
    z_stream z{};
    // 15 asks for the largest window, 32 KiB, and adding 32 lets zlib tell a gzip header from a
    // zlib one by itself. The zeroed stream makes zlib use its own allocation functions.
    inflateInit2(&z, 15 + 32);
    z.next_in = const_cast<Bytef*>(body.bytes());
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the buffer has room for the whole result. Z_STREAM_END means that
    // the end of the stream was reached and its checksum matched; any other result fails the run.
    int rc = inflate(&z, Z_FINISH);
    // Ahead of the check, so zlib's state is freed on the failing path too.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      state.SkipWithError("inflate failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInflatedSize));
}

// Digest logins: 1,000 GETs of a page behind lighttpd's Digest (MD5), each a
// new request with the login, one after the other; the first learns the
// challenge, the others answer it before it comes (the session store). Peers:
// one libcurl easy handle with CURLAUTH_DIGEST doing the same GETs, and the
// curl tool with --digest given the 1,000 URLs in one run.
constexpr int kDigestRequests = 1000;

// lighttpd with one 1,024-byte page behind a login, shared by the three digest benchmarks.
struct DigestFixture {
  Leftovers leftovers;  // first: let go of last
  testsupport::ScopedSandbox sandbox;
  std::unique_ptr<testsupport::RealServer> lighttpd;
  std::string url;

  DigestFixture() {
    leftovers.addFolder(sandbox.home());
    // htdigest line: user:realm:MD5(user:realm:password).
    std::string line = "walker:Hut:" + platform::hexString(platform::md5(std::string_view("walker:Hut:secret")));
    // The realm in the config has to be the one hashed into the users line, Hut, or no login would
    // match. The file name users likewise has to agree with the userfile setting.
    lighttpd = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Lighttpd,
        testsupport::RealServer::Options{
            .config = "auth.backend = \"htdigest\"\n"
                      "auth.backend.htdigest.userfile = \"${PREFIX}/users\"\n"
                      "auth.require = ( \"/hut/\" => ( \"method\" => \"digest\", \"realm\" => \"Hut\", "
                      "\"require\" => \"valid-user\" ) )\n",
            .files = {{"users", line + "\n"}, {"html/hut/page.html", std::string(1024, 'h')}}});
    leftovers.addServer(*lighttpd);
    url = lighttpd->url("/hut/page.html").absoluteString();
  }
};

DigestFixture& digestFixture() {
  static const auto f = std::make_unique<DigestFixture>();
  return *f;
}

void BM_DigestGETs_Request(benchmark::State& state) {
  auto& f = digestFixture();
  const auto url = platform::URL::parse(f.url);
  for (auto _ : state) {
    for (int i = 0; i < kDigestRequests; ++i) {
      auto request = NRHTTPRequest::requestWithURL(url);
      request->setUsername("walker");
      request->setPassword("secret");
      request->startSynchronous();
      // 1,024 is the length of page.html as the fixture makes it, so a refusal page of another
      // length does not pass for the page.
      if (request->error() || request->responseData().size() != 1024) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kDigestRequests);
}

void BM_DigestGETs_CurlEasy(benchmark::State& state) {
  auto& f = digestFixture();
  CURL* easy = curl_easy_init();
  for (auto _ : state) {
    for (int i = 0; i < kDigestRequests; ++i) {
      size_t received = 0;
      curl_easy_setopt(easy, CURLOPT_URL, f.url.c_str());
      // curl_easy_setopt is variadic and reads this option as a long, so the argument has to be
      // given that type here.
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST));
      curl_easy_setopt(easy, CURLOPT_USERPWD, "walker:secret");
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
      long status = 0;
      // Perform reports CURLE_OK for a 401 as well, since the transfer itself went through, so the
      // status has to be asked for separately.
      if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
          status != 200 || received != 1024) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kDigestRequests);
}

void BM_DigestGETs_CurlTool(benchmark::State& state) {
  auto& f = digestFixture();
  std::string config = (f.sandbox.home() / "urls.curlrc").string();
  {
    // The enclosing block closes the file, and so flushes it, before curl is started to read it.
    std::ofstream out(config);
    // Each url is paired with an output of its own; a url without one would have its page written
    // to standard output.
    for (int i = 0; i < kDigestRequests; ++i) out << "url = \"" << f.url << "\"\noutput = \"/dev/null\"\n";
  }
  // One process fetches all 1,000 pages, so its start-up is spread over them, unlike in the upload
  // run, which starts curl once per file.
  std::string command = "curl --silent --fail --digest --user walker:secret --config '" + config + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDigestRequests);
}

}  // namespace

// UseRealTime bases the rates on elapsed time. Much of a transfer is spent waiting for the server,
// which this process's CPU time would not show. The pair has the same iteration count, so both
// move the same amount.
BENCHMARK(BM_Download1GiB_Request)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Download1GiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Upload100MB_FormRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The curl tool works in a child process, so only elapsed time covers what it does.
BENCHMARK(BM_Upload100MB_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallGETs_SharedQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmallGETs_CurlMulti4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmallGETs_Synchronous)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmallGETs_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Without UseRealTime the rate comes from CPU time, which suits work that waits for no server.
BENCHMARK(BM_Inflate100MB_Decompressor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Inflate100MB_Zlib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DigestGETs_Request)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DigestGETs_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DigestGETs_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The download cache and the page archiver, on nginx on 127.0.0.1:
//   - cache hits: 10,000 stored entries (1 KB bodies, fresh for an hour),
//     each asked for by a new request that the cache answers without a
//     connection; the floor beside it reads the same header and body files
//     straight from disk;
//   - a page with 50 resources (2 style sheets with 4 images each, 10
//     scripts, 30 images) saved with every resource embedded as a data URI,
//     against wget --page-requisites fetching the same page into a folder.
namespace {
namespace archive {

constexpr int kCachedEntries = 10000;
// A resource takes its place in the page or in a sheet: 2 sheets, 10 scripts and 30 images make 42
// references in the page, and the sheets name 4 images each.
constexpr int kPageScripts = 10, kPageImages = 30, kSheets = 2, kSheetImages = 4;
// What the page itself refers to, and everything fetched for it.
constexpr size_t kPageReferences = kSheets + kPageScripts + kPageImages;
// 2 * (1 + 4) + 10 + 30 = 50: the 42 references of the page and the 8 images reached only through
// the style sheets.
constexpr int kPageResources = kSheets * (1 + kSheetImages) + kPageScripts + kPageImages;

// The same seed gives the same bytes, so the page's images do not change from run to run.
std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A type of its own beside the outer Fixture, with its own nginx. Inside this namespace, the plain
// names Fixture and fixture() mean these.
struct Fixture {
  Leftovers leftovers;  // first: let go of last
  testsupport::ScopedSandbox sandbox;
  std::unique_ptr<testsupport::RealServer> nginx;
  // Shared by the cache-hit runs and the archiver, which keep apart by storage policy: permanent
  // for the stored entries, session for what the archiver clears.
  std::shared_ptr<NRDownloadCache> cache = std::make_shared<NRDownloadCache>();
  // Filled by storeEntries. While it is empty, nothing has been stored yet.
  std::vector<platform::URL> cachedURLs;

  // Builds the page text and the files it names in the same loops, so that each reference has its
  // file, and hands them all to nginx at once.
  Fixture() {
    leftovers.addFolder(sandbox.home());
    std::vector<std::pair<std::string, std::string>> files = {{"html/1k.bin", std::string(kSmallSize, 'c')}};
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Turisthytter</title>\n";
    uint64_t seed = 1;
    for (int s = 0; s < kSheets; ++s) {
      std::string sheet;
      for (int i = 0; i < kSheetImages; ++i) {
        std::string name = "bg" + std::to_string(s) + "-" + std::to_string(i) + ".png";
        // Relative to the sheet, not to the page: from /css/s0.css, ../img/bg0-3.png leads to
        // /img/bg0-3.png.
        sheet += ".b" + std::to_string(i) + " { background: url(\"../img/" + name + "\") }\n";
        // Advancing the seed gives each image its own content: the sheets' images use seeds 1 to
        // 8, the page's own images 9 to 38.
        files.emplace_back("html/img/" + name, randomBytes(8 << 10, seed++));
      }
      files.emplace_back("html/css/s" + std::to_string(s) + ".css", sheet);
      page += "<link rel=\"stylesheet\" href=\"css/s" + std::to_string(s) + ".css\">\n";
    }
    for (int i = 0; i < kPageScripts; ++i) {
      files.emplace_back("html/js/m" + std::to_string(i) + ".js",
                         "var m" + std::to_string(i) + " = '" + std::string(4 << 10, 'j') + "';\n");
      page += "<script src=\"js/m" + std::to_string(i) + ".js\"></script>\n";
    }
    page += "</head><body><h1>Turisthytter i Jotunheimen</h1>\n";
    for (int i = 0; i < kPageImages; ++i) {
      files.emplace_back("html/img/p" + std::to_string(i) + ".png", randomBytes(16 << 10, seed++));
      page += "<p>Hytte " + std::to_string(i) + "</p><img src=\"img/p" + std::to_string(i) + ".png\">\n";
    }
    page += "</body></html>\n";
    files.emplace_back("html/page.html", page);
    // expires 1h makes nginx send a max-age of 3,600 seconds, which keeps stored entries fresh
    // through the run. The types block gives each kind of file its content type.
    nginx = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Nginx,
        testsupport::RealServer::Options{
            .config = "types { text/html html; text/css css; image/png png; application/javascript js; }\n"
                      "keepalive_requests 100000; access_log off; expires 1h;",
            .files = files});
    leftovers.addServer(*nginx);
    cache->setStoragePath((sandbox.home() / "cache").string());
  }

  // The entries the cache-hit runs ask for, fetched and stored once.
  void storeEntries() {
    // Both cache-hit benchmarks call this, in whichever order they run; only the first call
    // fetches.
    if (!cachedURLs.empty()) return;
    int done = 0;
    for (int i = 0; i < kCachedEntries; ++i) {
      // The query gives one file on disk 10,000 addresses, from /1k.bin?0 to /1k.bin?9999, and so
      // 10,000 cache entries.
      cachedURLs.push_back(nginx->url("/1k.bin?" + std::to_string(i)));
      auto request = NRHTTPRequest::requestWithURL(cachedURLs.back());
      request->setDownloadCache(cache);
      // Not the session policy, whose entries the archiver benchmark clears from this same cache
      // before each pass.
      request->setCacheStoragePolicy(kNRCacheStoragePermanent);
      request->setCompletionBlock([&done] { ++done; });
      // A failed fetch counts as done too, so that the wait ends; the missing entry then shows in
      // the checks of the benchmarks.
      request->setFailureBlock([&done] { ++done; });
      request->startAsynchronous();
    }
    platform::RunLoop::main().runUntil([&] { return done == kCachedEntries; }, std::chrono::minutes(5));
  }
};

// The fixture goes at the end of the run, before the globals it uses.
Fixture& fixture() {
  static const auto f = std::make_unique<Fixture>();
  return *f;
}

void BM_CacheHits10000_Request(benchmark::State& state) {
  auto& f = fixture();
  f.storeEntries();
  for (auto _ : state) {
    for (const auto& url : f.cachedURLs) {
      auto request = NRHTTPRequest::requestWithURL(url);
      request->setDownloadCache(f.cache);
      request->setCacheStoragePolicy(kNRCacheStoragePermanent);
      request->startSynchronous();
      // The size alone would not do: nginx would answer with the same 1,024 bytes if the cache
      // were passed over.
      if (!request->didUseCachedResponse() || request->responseData().size() != kSmallSize) {
        state.SkipWithError("not answered from the cache");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCachedEntries);
}

void BM_CacheHits10000_FileRead(benchmark::State& state) {
  auto& f = fixture();
  f.storeEntries();
  std::vector<std::pair<std::string, std::string>> paths;
  // Looked up before the timed loop, so that only opening and reading the files is measured. Both
  // paths are dereferenced unchecked, so each entry has to be stored by now.
  for (const auto& url : f.cachedURLs)
    paths.emplace_back(*f.cache->pathToCachedResponseHeadersForURL(url), *f.cache->pathToCachedResponseDataForURL(url));
  // At 64 KiB it is far larger than a 1 KB body or its headers, so one fread takes a whole file.
  std::string buffer(64 << 10, '\0');
  for (auto _ : state) {
    for (const auto& [headers, body] : paths) {
      size_t read = 0;
      // Goes over pointers, so the two path strings are not copied in the timed loop.
      for (const auto* path : {&headers, &body}) {
        FILE* file = std::fopen(path->c_str(), "rb");
        if (!file) {
          state.SkipWithError("stored file missing");
          return;
        }
        read += std::fread(buffer.data(), 1, buffer.size(), file);
        std::fclose(file);
      }
      benchmark::DoNotOptimize(read);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCachedEntries);
}

// Saves the page with its resources embedded, then checks the result. Clearing up between passes
// is kept out of the timing.
void BM_ArchivePage50_Archiver(benchmark::State& state) {
  auto& f = fixture();
  const platform::URL url = f.nginx->url("/page.html");
  std::string destination = (f.sandbox.home() / "page-saved.html").string();
  for (auto _ : state) {
    // Each run starts from empty folders, as wget's does.
    state.PauseTiming();
    // Names the session policy only; the 10,000 entries of storeEntries are permanent and are
    // still needed by the cache-hit runs, which may come later.
    f.cache->clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
    // Removing a file that is not there is no error, so the first pass needs no special case.
    std::filesystem::remove(destination);
    state.ResumeTiming();
    auto page = NRWebPageRequest::requestWithURL(url);
    page->addRequestHeader("User-Agent", "Ysportal bench");
    page->setDownloadDestinationPath(destination);
    page->setDownloadCache(f.cache);
    page->setCachePolicy(kNRCacheNeverReadStoredData);  // fetched anew each time, as wget does
    page->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
    page->setShouldIgnoreExternalResourceErrors(false);
    page->startAsynchronous();
    // Turns the main run loop until the page is finished, for two minutes at most; a page still
    // unfinished then fails the check below.
    platform::RunLoop::main().runUntil([&] { return page->isFinished(); }, std::chrono::minutes(2));
    // Compared with 42, the references in the page itself, not with 50: the 8 images named in the
    // style sheets are not expected in the page's own list.
    if (!page->isFinished() || page->error() || page->resourceList().size() != kPageReferences) {
      state.SkipWithError("the page was not saved");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPageResources);
}

// The peer fetches the same page into a folder. It starts a wget process in each pass, and that
// start-up is timed. Turning robots off keeps wget from asking for robots.txt.
void BM_ArchivePage50_Wget(benchmark::State& state) {
  auto& f = fixture();
  std::string folder = (f.sandbox.home() / "wget").string();
  std::string command =
      "wget --quiet --page-requisites --execute robots=off --user-agent='Ysportal bench' "
      "--directory-prefix='" +
      folder + "' '" + f.nginx->url("/page.html").absoluteString() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    // Done with the timer paused, so deleting the last pass's files is not charged to wget.
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
    if (testsupport::runCommand(command).second != 0) {
      state.SkipWithError("wget failed");
      return;
    }
  }
  // The loop clears the folder only before a pass, so the last pass's files are removed here.
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(state.iterations() * kPageResources);
}

}  // namespace archive
}  // namespace

// The registered names carry the prefix, as in archive::BM_CacheHits10000_Request, which matters
// for a filter anchored at the start of the name.
BENCHMARK(archive::BM_CacheHits10000_Request)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(archive::BM_CacheHits10000_FileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(archive::BM_ArchivePage50_Archiver)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(archive::BM_ArchivePage50_Wget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
