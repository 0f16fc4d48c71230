#pragma once
// What the crash client's tests share: an engine that records what the
// client's parts tell it, the loopback crash service with the JSON library
// as its reader, a main bundle the test writes, and waiting on the main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crashclient/CRVigilDelegate.h"
#include "json/JsonParser.h"
#include "platform/core/Value.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "testsupport/CrashServiceServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

namespace crtest {

/// Records every call the client's parts make on their engine.
class RecordingEngine : public CRVigilDelegate {
 public:
  void cr_logVigilError(const platform::NamedException& e) override { add("error " + e.name() + ": " + e.reason()); }
  void clearUserMetadataDirty() override { add("metadata clean"); }
  void setInternalExceptionReporting(bool on) override { add(std::string("internal ") + (on ? "on" : "off")); }
  void receivedSettings(const platform::Dictionary& s) override {
    add("settings");
    std::lock_guard lock(mutex_);
    settings = platform::Value(s);
  }
  void handleRateMeAlert(const platform::Value& v) override {
    add("rate");
    std::lock_guard lock(mutex_);
    rate = v;
  }
  void useStoredSettings() override { add("stored settings"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  /// The last settings and rate-prompt settings handed over.
  platform::Value settings, rate;

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// The JSON library's reader, quiet about text that is not JSON.
inline platform::Value readJSON(std::string_view text) { return JsonParser().objectWithString(text, nullptr); }

/// The loopback crash service, decoding with the JSON library.
class Service : public testsupport::CrashServiceServer {
 public:
  Service() : CrashServiceServer(readJSON) {}
};

/// Runs the main loop until `done` holds (at most `timeout`).
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return platform::RunLoop::main().runUntil(done, timeout);
}

/// A fresh sandbox (and standard user defaults) and a main bundle with the
/// information list the test gives; both go back afterwards.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }
  void setInfo(const platform::Dictionary& info) {
    ASSERT_TRUE(platform::PropertyList::writeFile(platform::Value(info), bundle_.file("Info.plist").string(),
                                                  platform::PropertyListFormat::XML, true));
    platform::Bundle::setMainBundlePath(bundle_.path().string());
  }

  testsupport::ScopedSandbox sandbox_;
  testsupport::TempDir bundle_{"crashclient-bundle"};
};

}  // namespace crtest
