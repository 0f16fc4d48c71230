#pragma once
// Shared pieces of the request tests: a delegate that records what it hears,
// a fixture that puts every request on a virtual clock inside a sandbox, and
// waiting on the main run loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/net/ProxySettings.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

namespace nrtest {

/// Records every callback in order ("started", "headers", "finished", "failed", "data <n>").
class RecordingDelegate : public NRHTTPRequestDelegate, public NRProgressDelegate {
 public:
  bool takesData = false;
  std::vector<std::string> events;
  std::string data;
  int64_t bytesReceived = 0, bytesSent = 0, downloadSize = 0, uploadSize = 0;
  std::vector<float> fractions;
  platform::Dictionary headers;

  bool implements(NRHTTPRequestDelegate::Callback c) const override {
    return c == NRHTTPRequestDelegate::Callback::ReceivedData ? takesData : NRHTTPRequestDelegate::implements(c);
  }
  void requestStarted(NRHTTPRequest&) override { note("started"); }
  void requestDidReceiveResponseHeaders(NRHTTPRequest&, const platform::Dictionary& h) override {
    headers = h;
    note("headers");
  }
  void requestFinished(NRHTTPRequest&) override { note("finished"); }
  void requestFailed(NRHTTPRequest&) override { note("failed"); }
  void requestDidReceiveData(NRHTTPRequest&, const platform::Data& d) override {
    data.append(d.view());
    note("data " + std::to_string(d.size()));
  }
  void setProgress(float f) override { fractions.push_back(f); }
  void requestDidReceiveBytes(NRHTTPRequest&, int64_t n) override { bytesReceived += n; }
  void requestDidSendBytes(NRHTTPRequest&, int64_t n) override { bytesSent += n; }
  void requestIncrementDownloadSizeBy(NRHTTPRequest&, int64_t n) override { downloadSize += n; }
  void requestIncrementUploadSizeBy(NRHTTPRequest&, int64_t n) override { uploadSize += n; }

  void note(std::string e) {
    EXPECT_TRUE(platform::Thread::isMainThread()) << e;
    events.push_back(std::move(e));
  }
  size_t count(std::string_view e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }
  bool ended() const { return count("finished") + count("failed") > 0; }
};

/// Pumps the main loop until the condition holds (10 s at most).
inline bool waitFor(const std::function<bool()>& condition) {
  return platform::RunLoop::main().runUntil(condition, waiting::kTimeout);
}

/// Waits for the condition as long as `progress` keeps moving: only a wait of
/// kTimeout in which it stood still fails, so a large job on a loaded machine
/// is not taken for a hang.
inline bool waitWhileProgressing(const std::function<bool()>& condition, const std::function<uint64_t()>& progress) {
  for (uint64_t last = progress();;) {
    if (!platform::RunLoop::main().runUntil([&] { return condition() || progress() != last; }, waiting::kTimeout))
      return false;
    if (condition()) return true;
    last = progress();
  }
}

/// Pumps the main loop a little, for deliveries that may still be on their way.
inline void drainMainLoop() {
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
}

/// Lets the network thread finish the turns that were due (timers included).
inline void settleNetworkThread() {
  auto probe = NRHTTPRequest::requestWithURL(std::nullopt);
  for (int i = 0; i < 3; ++i) NRHTTPRequest::threadForRequest(*probe)->perform([] {}, true);
}

/// Every request of the test on a virtual clock (nothing times out unless
/// the test moves it), with the application's folders in a sandbox.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = platform::VirtualClock::create();
    NRHTTPRequest::setClock(clock);
    // Requests go direct whatever proxies the environment names.
    platform::setSystemProxySettings(platform::ProxySettings{});
  }
  void TearDown() override {
    drainMainLoop();
    NRHTTPRequest::setClock(nullptr);
    platform::setSystemProxySettings(std::nullopt);
  }

  /// Starts the request asynchronously and waits until it reports its end.
  void run(const NRHTTPRequestPtr& request, const std::shared_ptr<RecordingDelegate>& delegate) {
    request->setDelegate(delegate);
    request->startAsynchronous();
    ASSERT_TRUE(waitFor([&] { return delegate->ended(); })) << "the request never ended";
  }

  std::string tmpFile(const std::string& name) const { return (sandbox.home() / name).string(); }

  std::shared_ptr<platform::VirtualClock> clock;
  testsupport::ScopedSandbox sandbox;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// Files in the sandbox's temporary folder (left-overs show up here).
inline std::vector<std::string> temporaryFiles(const testsupport::ScopedSandbox& sandbox) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.home() / "tmp", ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace nrtest
