// The tag manager in a process of its own, for the test that kills it
// between storing hits and sending them:
//
//   tagmanager_event_writer <home> <bundle> <container server base URL>
//
// opens the events test's container from the server, pushes the events,
// waits until the hits of both tags are stored, prints "stored <tag manager
// hits> <analytics hits>" and waits to be killed. Its dispatchers run on a
// clock that never moves, so nothing is sent.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "analytics/ANL.h"
#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLSqlStore.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGManager.h"
#include "tagmanager/tests/TGEventToServerSupport.h"

namespace {

class Loaded final : public TGContainerCallback {
 public:
  void containerRefreshBegin(const std::shared_ptr<TGContainer>&, TGRefreshType) override {}
  void containerRefreshSuccess(const std::shared_ptr<TGContainer>&, TGRefreshType type) override {
    if (type == TGRefreshType::Network) loaded = true;
  }
  void containerRefreshFailure(const std::shared_ptr<TGContainer>&, TGRefreshFailure, TGRefreshType type) override {
    if (type == TGRefreshType::Network) failed = true;  // a first run has no saved resource
  }
  std::atomic<bool> loaded{false};
  std::atomic<bool> failed{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  platform::Sandbox::setHome(argv[1]);
  platform::Bundle::setMainBundlePath(argv[2]);
  auto clock = platform::VirtualClock::create();

  auto manager = TGManager::create(TGDataLayer::create(), clock);
  manager->setCtfeServerAddress(argv[3]);
  auto store = TGDataProvider::create(clock);
  manager->setDispatcher(TGDispatcher::create(store, TGNetworking::create(clock), clock));
  auto analytics = ANLBatchingDispatcher::create(
      ANLDataStore::dataStore(), clock,
      std::make_shared<ANLAnalyticsPropertiesStore>(ANLSqlStore::create(ANLSqlStore::kDatabaseName)));
  analytics->setDispatchInterval(-1);
  ANL::sharedInstance()->setDispatcher(analytics);

  auto callback = std::make_shared<Loaded>();
  if (!manager->openContainerById(tgevent::kContainerId, callback)) return 3;
  platform::RunLoop::main().runUntil([&] { return callback->loaded || callback->failed; }, std::chrono::seconds(30));
  if (!callback->loaded) return 4;

  for (const auto& event : tgevent::events()) manager->dataLayer()->push(event);
  TGDispatchUtil::background([] {}, /*wait=*/true);
  ANL::thread()->perform([] {}, /*wait=*/true);
  uint64_t tagHits = 0;
  TGDispatchUtil::background(
      [&] {
        if (store->context()) tagHits = TGDataProvider::hitCount(*store->context(), nullptr).value_or(0);
      },
      /*wait=*/true);
  std::printf("stored %llu %lld\n", static_cast<unsigned long long>(tagHits),
              static_cast<long long>(analytics->dataStore()->hitCount()));
  std::fflush(stdout);
  for (;;) pause();
}
