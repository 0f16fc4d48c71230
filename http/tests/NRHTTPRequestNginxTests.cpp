// The request core against nginx on 127.0.0.1: gzip in both inflation
// modes, a large download to a destination, resuming (206, and 416 at the
// full size), connection reuse seen in nginx's access log, and a
// rate-limited download for progress and time-outs.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "testsupport/RealServer.h"

using nrtest::RecordingDelegate;
using testsupport::RealServer;

namespace {

// Small generators make a repetitive text and pseudo-random bytes, and the fixture serves both
// from an nginx of its own for each test. The tests fetch them through a request and compare the
// result with the very strings that were served, so content, size and progress have one reference.
// What the client cannot see, the status sent and the connection used, is read back from the
// access log. That log may lag behind the response, so tests wait for a line before relying on it.
std::string pageText() {
  std::string text;
  for (int i = 0; i < 6000; ++i) text += "Line " + std::to_string(i) + ": trail from the hut towards the ridge\n";
  return text;
}

// The fixed seed gives the same bytes on each run. Only whole groups of 8 are filled, so a size of
// 20 would leave the last 4 bytes zero; the sizes used here are multiples of 8.
std::string binary(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The $connection numbers of the access log's lines that hold the text.
std::vector<std::string> connectionsOf(const RealServer& nginx, std::string_view text) {
  std::vector<std::string> out;
  std::istringstream log(nginx.accessLog());
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) == std::string::npos) continue;
    // The number is the first field after the last quote: a line ending in "agent" 7 yields 7.
    // Without a quote, npos + 1 wraps to 0 and the line's first field is taken.
    std::istringstream fields(line.substr(line.rfind('"') + 1));
    std::string connection;
    fields >> connection;
    out.push_back(connection);
  }
  return out;
}

class NRHTTPRequestNginxTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so nginx stays null and the test body does not run.
    if (auto why = RealServer::unavailable(RealServer::Kind::Nginx)) GTEST_SKIP() << *why;
    nrtest::RequestTest::SetUp();
    // Only text is compressed, so the .bin files arrive with their plain length. At 512 KiB per
    // second the 1 MiB file under /slow/ takes about 2 seconds of real time.
    nginx = std::make_unique<RealServer>(
        RealServer::Kind::Nginx,
        RealServer::Options{.config = R"(
    gzip on;
    gzip_min_length 0;
    gzip_types text/plain;
    keepalive_requests 100;
    location /slow/ { limit_rate 512k; }
)",
                            .files = {{"html/page.txt", page}, {"html/file.bin", file}, {"html/slow/file.bin", file}}});
  }

  NRHTTPRequestPtr request(std::string_view path) { return NRHTTPRequest::requestWithURL(nginx->url(path)); }

  const std::string page = pageText();
  const std::string file = binary(1 << 20, 11);
  std::unique_ptr<RealServer> nginx;
};

TEST_F(NRHTTPRequestNginxTest, GzipInflatedOnTheFlyOrAfterwardsIntoMemoryOrAFile) {
  struct Case {
    bool wait, toFile;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    auto r = request("/page.txt");
    r->setShouldWaitToInflateCompressedResponses(c.wait);
    // The flags become digits in the name: waiting and writing to a file gives page-11, so no case
    // finds another's output.
    std::string dest = tmpFile("page-" + std::to_string(c.wait) + std::to_string(c.toFile));
    if (c.toFile) r->setDownloadDestinationPath(dest);
    run(r, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    EXPECT_TRUE(r->isResponseCompressed());
    EXPECT_LT(r->totalBytesRead(), page.size() / 4) << "nginx did not compress";
    if (c.toFile) {
      EXPECT_EQ(nrtest::readFile(dest), page) << c.wait;
    } else {
      EXPECT_EQ(std::string(r->responseData().view()), page) << c.wait;
    }
  }
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRHTTPRequestNginxTest, ALargeDownloadReplacesTheDestination) {
  const std::string big = binary(size_t(32) << 20, 5);
  {
    // The file goes straight into the running server's directory, for this test alone. The inner
    // scope closes the stream, which flushes it before the request starts.
    std::ofstream out(nginx->path("html/big.bin"), std::ios::binary);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  std::string dest = tmpFile("big.bin");
  nrtest::writeFile(dest, "an older copy");
  auto delegate = std::make_shared<RecordingDelegate>();
  auto r = request("/big.bin");
  r->setDownloadDestinationPath(dest);
  r->setDownloadProgressDelegate(delegate);
  run(r, delegate);
  ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
  EXPECT_EQ(r->contentLength(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 32 MiB of binary.
  EXPECT_TRUE(nrtest::readFile(dest) == big);
  // Progress calls can still be queued on the main loop, so it is drained before the totals are
  // read.
  nrtest::drainMainLoop();
  EXPECT_EQ(delegate->bytesReceived, static_cast<int64_t>(big.size()));
  EXPECT_EQ(delegate->fractions.back(), 1.0f);
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRHTTPRequestNginxTest, ResumingFromThePartOnDisk) {
  struct Case {
    std::string name;
    size_t onDisk;
    int status;
  } cases[] = {{"the rest as 206", 1000, 206}, {"416 at the full size", file.size(), 416}};
  for (const auto& c : cases) {
    std::string partial = tmpFile("file.part"), dest = tmpFile("file.bin");
    // With 1000 bytes on disk the server has 1047576 left to send. With all 1048576 there is
    // nothing after the offset, and the 416 must count as a finished download, not as an error.
    nrtest::writeFile(partial, std::string_view(file).substr(0, c.onDisk));
    auto r = request("/file.bin");
    r->setAllowResumeForFileDownloads(true);
    r->setTemporaryFileDownloadPath(partial);
    r->setDownloadDestinationPath(dest);
    run(r, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(r->error()) << c.name;
    EXPECT_EQ(r->responseStatusCode(), c.status) << c.name;
    EXPECT_EQ(r->partialDownloadSize(), c.onDisk) << c.name;
    EXPECT_TRUE(nrtest::readFile(dest) == file) << c.name;
    EXPECT_TRUE(nginx->waitForLog("access.log", "\"GET /file.bin HTTP/1.1\" " + std::to_string(c.status)));
  }
}

TEST_F(NRHTTPRequestNginxTest, RequestsToOneServerShareAConnection) {
  // The query strings leave the served file the same but tell the log lines apart. Each run ends
  // before the next begins, so the first connection is free to be used again.
  for (const char* path : {"/page.txt?one", "/page.txt?two"}) run(request(path), std::make_shared<RecordingDelegate>());
  auto post = request("/page.txt?three");
  post->setRequestMethod("POST");
  run(post, std::make_shared<RecordingDelegate>());
  ASSERT_TRUE(nginx->waitForLog("access.log", "three"));
  auto one = connectionsOf(*nginx, "?one"), two = connectionsOf(*nginx, "?two"),
       three = connectionsOf(*nginx, "?three");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(one[0], two[0]);
  EXPECT_NE(two[0], three[0]);  // a POST never takes a pooled connection
}

TEST_F(NRHTTPRequestNginxTest, ASlowButSteadyDownloadReportsProgressAndNeverTimesOut) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto r = request("/slow/file.bin");
  // The limit is in virtual seconds. At 2 per step, a time-out would need about five steps, or
  // half a second of real time, without any sign of progress.
  r->setTimeOutSeconds(10);
  r->setDownloadProgressDelegate(delegate);
  r->setDelegate(delegate);
  r->startAsynchronous();
  // Virtual time runs far ahead of the bytes: 2 s for every 100 ms of real time.
  int steps = 0;
  // The cap of 200 steps ends a stuck download after about 20 seconds of real time.
  while (!delegate->ended() && steps < 200) {
    platform::RunLoop::main().runUntil([&] { return delegate->ended(); }, std::chrono::milliseconds(100));
    clock->advance(2.0);
    ++steps;
  }
  ASSERT_TRUE(delegate->ended());
  EXPECT_FALSE(r->error()) << r->error()->localizedDescription();
  // A download of about 2 seconds makes some 20 steps, or 40 virtual seconds. More than 20 means
  // that at least twice the time-out has passed.
  EXPECT_GT(steps * 2.0, 20.0) << "the download was too fast to show anything";
  nrtest::drainMainLoop();
  // Fractions on the way, rising, ending at 1.
  size_t between = 0;
  for (size_t i = 1; i < delegate->fractions.size(); ++i) {
    EXPECT_GE(delegate->fractions[i], delegate->fractions[i - 1]);
    if (delegate->fractions[i] > 0 && delegate->fractions[i] < 1) ++between;
  }
  EXPECT_GE(between, 3u);
  EXPECT_EQ(delegate->fractions.back(), 1.0f);
  EXPECT_EQ(delegate->bytesReceived, static_cast<int64_t>(file.size()));
}

}  // namespace
