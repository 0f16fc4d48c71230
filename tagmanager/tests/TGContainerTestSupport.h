/*
 * Builds container resources in memory, wraps them in the served or the saved form, and drives
 * real containers through the manager against them. A test opens a container through the fixture,
 * pumps the main run loop until the recording callback has enough outcomes, then compares the
 * recorded list with expected entries. Time comes from the virtual clock, so refresh schedules
 * move only when a test advances it. Teardown closes what was opened and lets the loop run before
 * the shared preview and bundle state is reset.
 */
#pragma once
// What the container, loading, manager and opener tests share: resources
// built in code, a callback that records what it hears, and a fixture with a
// sandbox, an empty main bundle, a virtual clock, a manager on it and a
// loopback container server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "tagmanager/TGContainer.h"
#include "tagmanager/TGManager.h"
#include "tagmanager/TGPreviewManager.h"
#include "tagmanager/TGResourceLoader.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "testsupport/ContainerServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

namespace tgtest {

/// A resource of constant macros: name → text.
inline TGPResource constantResource(const std::vector<std::pair<std::string, std::string>>& macros,
                                    const std::string& version) {
  // Keys, values and properties refer to each other by index, so the order of the add calls fixes
  // every number below. Value 0 and property 0 hold the function that the macros share.
  TGPResource resource;
  resource.add_key("function");       // 0
  resource.add_key("instance_name");  // 1
  resource.add_key("value");          // 2
  auto* function = resource.add_value();
  function->set_type(TGPValue::FunctionId);
  function->set_function_id("_c");
  auto* functionProperty = resource.add_property();
  functionProperty->set_key(0);
  functionProperty->set_value(0);
  for (const auto& [name, text] : macros) {
    // The sizes are read before adding, so they are the indexes of the entries about to be made.
    // The first macro gets values 1 and 2 and properties 1 and 2, the second gets 3 and 4 of both.
    const int nameIndex = resource.value_size();
    auto* nameValue = resource.add_value();
    nameValue->set_type(TGPValue::String);
    nameValue->set_string(name);
    auto* textValue = resource.add_value();
    textValue->set_type(TGPValue::String);
    textValue->set_string(text);
    const int propertyIndex = resource.property_size();
    auto* nameProperty = resource.add_property();
    nameProperty->set_key(1);
    nameProperty->set_value(nameIndex);
    auto* valueProperty = resource.add_property();
    valueProperty->set_key(2);
    valueProperty->set_value(nameIndex + 1);
    auto* macro = resource.add_macro();
    macro->set_function(0);
    macro->add_property(0);
    macro->add_property(propertyIndex);
    macro->add_property(propertyIndex + 1);
    macro->set_name(nameIndex);
  }
  resource.set_version(version);
  return resource;
}

/// What the server answers: the resource with a fingerprint.
inline std::string servedBytes(const TGPResource& resource, const std::string& fingerprint) {
  TGPSupplementedResource message;
  *message.mutable_resource() = resource;
  // An empty fingerprint leaves the field unset, which differs from setting it to an empty string.
  if (!fingerprint.empty()) message.set_fingerprint(fingerprint);
  return message.SerializeAsString();
}

/// A saved file's bytes: the time stamp and the resource in the supplemented resource.
inline std::string savedBytes(const TGPResource& resource, int64_t timeStamp, const std::string& fingerprint) {
  TGPResourceWithMetadata message;
  message.set_time_stamp(timeStamp);
  // The call alone marks the outer resource as present, though empty. The real one goes into the
  // supplemented resource below.
  message.mutable_resource();
  *message.mutable_supplemented_resource()->mutable_resource() = resource;
  message.mutable_supplemented_resource()->set_fingerprint(fingerprint);
  return message.SerializeAsString();
}

// Replaces what the file held. The stream does not create folders, so the parent must already
// exist.
inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One report the container callback heard.
struct Heard {
  enum Kind { Begin, Success, Failure } kind;
  TGRefreshType type;
  // Stays -1 for begin and success, so that the defaulted comparison can match whole entries.
  int failure = -1;
  bool operator==(const Heard&) const = default;
};

// Reports and reads may come from different threads, so both go through the mutex.
class RecordingCallback final : public TGContainerCallback {
 public:
  void containerRefreshBegin(const std::shared_ptr<TGContainer>&, TGRefreshType type) override {
    add({Heard::Begin, type});
  }
  void containerRefreshSuccess(const std::shared_ptr<TGContainer>&, TGRefreshType type) override {
    add({Heard::Success, type});
  }
  void containerRefreshFailure(const std::shared_ptr<TGContainer>&, TGRefreshFailure failure,
                               TGRefreshType type) override {
    add({Heard::Failure, type, failure});
  }
  std::vector<Heard> heard() const {
    // A copy leaves the lock with the caller. outcomes() filters that copy without locking, as the
    // mutex is not recursive.
    std::lock_guard lock(mutex_);
    return heard_;
  }
  /// The reports other than begin.
  std::vector<Heard> outcomes() const {
    std::vector<Heard> result;
    for (const Heard& h : heard())
      if (h.kind != Heard::Begin) result.push_back(h);
    return result;
  }
  size_t outcomeCount() const { return outcomes().size(); }

 private:
  void add(Heard h) {
    std::lock_guard lock(mutex_);
    heard_.push_back(h);
  }
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
};

inline Heard success(TGRefreshType type) { return {Heard::Success, type}; }
inline Heard failure(int code, TGRefreshType type) { return {Heard::Failure, type, code}; }

class ContainerTest : public CapturingLogTest {
 protected:
  void SetUp() override {
    CapturingLogTest::SetUp();
    // The bundle path and the preview manager are shared by the whole process, so they are put in
    // a known state before the manager is made.
    platform::Bundle::setMainBundlePath(bundle.path().string());
    TGPreviewManager::instance()->clear();
    manager = TGManager::create(TGDataLayer::create(), clock);
    manager->setCtfeServerAddress(server.baseURL());
  }
  void TearDown() override {
    for (const auto& id : opened)
      if (auto container = manager->getContainerById(id)) container->close();
    // Work left over from closing runs here, while the manager, the server and the sandbox still
    // exist.
    drain();
    TGPreviewManager::instance()->clear();
    platform::Bundle::setMainBundlePath("");
    CapturingLogTest::TearDown();
  }

  /// Opens the container with a recording callback.
  std::shared_ptr<TGContainer> open(const std::string& id, const std::shared_ptr<RecordingCallback>& callback) {
    // Noted before the call, so that teardown looks the id up whatever comes of the opening.
    opened.push_back(id);
    return manager->openContainerById(id, callback);
  }
  static bool pump(const std::function<bool()>& condition) {
    return platform::RunLoop::main().runUntil(condition, std::chrono::seconds(20));
  }
  /// Lets background saves and main-loop work finish.
  static void drain() {
    // More than one pass, since work done in one may post more to the main loop.
    for (int i = 0; i < 3; ++i)
      platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, std::chrono::milliseconds(20));
  }
  /// Milliseconds until the container's next network load.
  double nextLoadIn(const std::shared_ptr<TGContainer>& container) const {
    // Gives -1 when there is no scheduler or no pending load. A load due 1.5 seconds from the
    // clock's now gives 1500.
    auto scheduler = container->networkLoadScheduler();
    if (!scheduler) return -1;
    auto date = scheduler->pendingFireDate();
    if (!date) return -1;
    return std::chrono::duration<double, std::milli>(*date - clock->now()).count();
  }
  double nowMs() const { return clock->date().secondsSince1970() * 1000.0; }
  std::filesystem::path savedPath(const std::string& id) const {
    return std::filesystem::path(TGResourceStorageImpl::dataPath()) / ("resource_" + id);
  }

  // Members are destroyed in reverse order: the fixture lets go of the manager before the server
  // stops and the clock, bundle and sandbox go.
  testsupport::ScopedSandbox sandbox;
  testsupport::TempDir bundle;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  testsupport::ContainerServer server;
  std::shared_ptr<TGManager> manager;
  std::vector<std::string> opened;
};

}  // namespace tgtest
