// The manager's registry and events, and opening containers through openers
// and futures, against the loopback container server on the virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tagmanager/TGContainerOpener.h"
#include "tagmanager/tests/TGContainerTestSupport.h"

namespace {

using tgtest::ContainerTest;
using tgtest::RecordingCallback;

// Exercises the manager's registry of open containers, the route from a data layer push to the
// tags it fires, and the ways an opener reports its container: through a notifier or through a
// future. A test first places its content, on the loopback server or as a file on disk, then opens
// a container, and pumps the loop until a condition holds. Time-outs and ages run on the virtual
// clock, so a test has to advance it for them to fall due. The recorder classes below guard their
// state with a mutex and hand out copies. The constant is in milliseconds, whereas the clock is
// advanced in seconds.
constexpr double kHour = 3'600'000;

class CountingNotifier final : public TGContainerOpenerNotifier {
 public:
  void containerAvailable(const std::shared_ptr<TGContainer>& container) override {
    // The count and the container change under one lock, so a test that has seen calls() reach 1
    // will also get the container that came with that call.
    std::lock_guard lock(mutex_);
    ++calls_;
    container_ = container;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::shared_ptr<TGContainer> container() const {
    std::lock_guard lock(mutex_);
    return container_;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  // Stays null until the first call, and keeps its container alive for as long as the notifier
  // lives.
  std::shared_ptr<TGContainer> container_;
};

class TGManagerTest : public ContainerTest {};

TEST_F(TGManagerTest, RegistryRefusesOpenIdsAndIdsThatAreNoFileName) {
  auto callback = std::make_shared<RecordingCallback>();
  server.setResource("KTR-M", tgtest::servedBytes(tgtest::constantResource({{"k", "v"}}, "1"), ""));
  auto first = open("KTR-M", callback);
  ASSERT_TRUE(first);
  // The id is still in use, so this open returns null and leaves the first container registered.
  EXPECT_FALSE(manager->openContainerById("KTR-M", callback));
  EXPECT_EQ(logged("RuleTagManager error: Container id: KTR-M has already been opened"), 1u);
  EXPECT_EQ(manager->getContainerById("KTR-M"), first);
  // Two outcomes are due on a first run: the saved file is missing, then the network load
  // succeeds.
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  // Closing gives the id back to the registry. The test still holds `first`, so the next container
  // cannot reuse its address and the comparison of pointers below means something.
  first->close();
  auto again = open("KTR-M", std::make_shared<RecordingCallback>());
  EXPECT_TRUE(again);
  EXPECT_NE(again, first);

  // The length 3 for the last id is needed: without it the string would end at the embedded zero
  // byte and become the plain id "a".
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                 std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(manager->openContainerById(bad, callback)) << bad;
  }
  // Six ids were tried above, the empty one included, and each logs one line.
  EXPECT_EQ(logged("Container id is not valid"), 6u);
}

TEST_F(TGManagerTest, SharedInstanceAndClear) {
  // The shared instance belongs to the whole process, so an earlier test may have left one behind.
  TGManager::clearManagerInstance();
  auto one = TGManager::instance();
  EXPECT_EQ(TGManager::instance(), one);
  TGManager::clearManagerInstance();
  auto two = TGManager::instance();
  // `one` is still held here, so the second manager must have an address of its own. The data
  // layers are compared for the same reason: a new manager starts with a new one.
  EXPECT_NE(two, one);
  EXPECT_NE(two->dataLayer(), one->dataLayer());
  TGManager::clearManagerInstance();
}

// Records the name passed with each call. names() returns a copy, so a test can sort its list
// without touching the recorder.
class EventRecorder final : public TGTagCallHandler {
 public:
  void execute(std::string_view name, const platform::Dictionary&) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// A resource with one function-call tag named `tag` that every event fires.
TGPResource taggingResource(const std::string& tag) {
  TGPResource resource = tgtest::constantResource({{"event", "x"}}, "1");
  // The index 3 relies on constantResource having added exactly three keys. The second property
  // below refers to this key by that number.
  resource.add_key("function_call_macro_name");  // 3
  // Read before anything is added, so it is the index of the function value; the tag's name, added
  // next, gets functionValue + 1. The property index further down is taken in the same way.
  const int functionValue = resource.value_size();
  auto* function = resource.add_value();
  function->set_type(TGPValue::FunctionId);
  function->set_function_id("_func");
  auto* name = resource.add_value();
  name->set_type(TGPValue::String);
  name->set_string(tag);
  const int property = resource.property_size();
  auto* p0 = resource.add_property();
  p0->set_key(0);
  p0->set_value(functionValue);
  auto* p1 = resource.add_property();
  p1->set_key(3);
  p1->set_value(functionValue + 1);
  auto* call = resource.add_tag();
  call->set_function(property);
  call->add_property(property);
  call->add_property(property + 1);
  // The rule carries no condition, just the tag to add, which is why any event fires it. The 0 is
  // the index of the tag.
  resource.add_rule()->add_add_tag(0);
  return resource;
}

TEST_F(TGManagerTest, DataLayerEventsFireTagsInEveryOpenContainer) {
  auto recorder = std::make_shared<EventRecorder>();
  std::vector<std::shared_ptr<TGContainer>> containers;
  for (const std::string id : {"KTR-E1", "KTR-E2"}) {
    // Written into the bundle, the resource serves as the container's default, so in
    // DefaultContainer mode the tags are there without a network load.
    tgtest::writeBytes(bundle.path() / id, taggingResource("tag-" + id).SerializeAsString());
    manager->setRefreshMode(TGRefreshMode::DefaultContainer);
    auto container = open(id, std::make_shared<RecordingCallback>());
    container->registerFunctionCallTagHandler(recorder, "tag-" + id);
    containers.push_back(container);
  }
  // The event's value is a number here, and it still counts as an event. The next push has no
  // "event" key and must fire nothing, so two names are expected and not four.
  manager->dataLayer()->push(platform::Dictionary({{"event", platform::Value(7)}}));
  manager->dataLayer()->push(platform::Dictionary({{"annet", platform::Value(1)}}));
  auto names = recorder->names();
  // Sorted because the test makes no demand on which container hears the event first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tag-KTR-E1", "tag-KTR-E2"}));

  // A tag that closes its own container while the event goes round.
  class Closer final : public TGTagCallHandler {
   public:
    // A weak pointer, so that a handler registered in a container does not itself keep that
    // container alive.
    explicit Closer(std::weak_ptr<TGContainer> c) : container_(std::move(c)) {}
    void execute(std::string_view, const platform::Dictionary&) override {
      if (auto c = container_.lock()) c->close();
    }
    std::weak_ptr<TGContainer> container_;
  };
  // Registering under the same tag name replaces the recorder for KTR-E1, so from here on the
  // recorder hears KTR-E2 alone.
  containers[0]->registerFunctionCallTagHandler(std::make_shared<Closer>(containers[0]), "tag-KTR-E1");
  manager->dataLayer()->push(platform::Dictionary({{"event", platform::Value("kjop")}}));
  EXPECT_FALSE(manager->getContainerById("KTR-E1"));
  // Two names from the first event and one from KTR-E2 now: a container closing in the middle of
  // the round does not stop the event from reaching the other.
  EXPECT_EQ(recorder->names().size(), 3u);
}

class TGContainerOpenerTest : public ContainerTest {};

TEST_F(TGContainerOpenerTest, ArgumentChecksAndTimeouts) {
  EXPECT_FALSE(
      TGContainerOpener::openContainerWithId(std::nullopt, manager, TGOpenType::PreferNonDefault, std::nullopt));
  EXPECT_EQ(logged("RuleTagManager error: containerId must be non-nil"), 1u);
  EXPECT_FALSE(TGContainerOpener::openContainerWithId("KTR-1", nullptr, TGOpenType::PreferNonDefault, std::nullopt));
  EXPECT_EQ(logged("RuleTagManager error: tagManager must be non-nil"), 1u);
  // This overload takes a notifier and gives back no future, so the log line is the sign of
  // refusal.
  TGContainerOpener::openContainerWithId("KTR-1", manager, TGOpenType::PreferNonDefault, std::nullopt, nullptr);
  EXPECT_EQ(logged("RuleTagManager error: notifier must be non-nil"), 1u);
  EXPECT_FALSE(manager->getContainerById("KTR-1"));

  // Without a time-out given, 2.0 seconds apply. A value of 150.0 is kept as it stands; it merely
  // earns a warning, as it looks like milliseconds.
  EXPECT_EQ(TGContainerOpener("KTR-1", manager, std::nullopt, nullptr).timeout(), 2.0);
  EXPECT_EQ(TGContainerOpener("KTR-1", manager, 150.0, nullptr).timeout(), 150.0);
  EXPECT_EQ(logged("Excessive timeout detected (150.000000). Timeout should be in seconds."), 1u);
}

TEST_F(TGContainerOpenerTest, TwoOpenersShareOneOpenAndAThirdIsToldAtOnce) {
  server.setResource("KTR-S", tgtest::servedBytes(tgtest::constantResource({{"k", "nett"}}, "1"), ""));
  auto a = std::make_shared<CountingNotifier>();
  auto b = std::make_shared<CountingNotifier>();
  TGContainerOpener::openContainerWithId("KTR-S", manager, TGOpenType::PreferNonDefault, std::nullopt, a);
  // The loop has not run since the first call, so this opener joins an open that is still under
  // way. The single server request below shows that no second load was started.
  TGContainerOpener::openContainerWithId("KTR-S", manager, TGOpenType::PreferNonDefault, std::nullopt, b);
  // The test did not go through the fixture's open(), so the id is added to its list by hand.
  opened.push_back("KTR-S");
  ASSERT_TRUE(pump([&] { return a->calls() == 1 && b->calls() == 1; }));
  EXPECT_EQ(a->container(), b->container());
  EXPECT_EQ(a->container()->stringForKey("k"), "nett");
  EXPECT_EQ(server.requestCount(), 1u);

  auto c = std::make_shared<CountingNotifier>();
  TGContainerOpener::openContainerWithId("KTR-S", manager, TGOpenType::PreferNonDefault, std::nullopt, c);
  // Checked without pumping in between: for a loaded container the notifier is called before
  // openContainerWithId returns.
  EXPECT_EQ(c->calls(), 1);
  EXPECT_EQ(c->container(), a->container());
  clock->advance(3.0);  // the first opener's time-out finds the notification done
  drain();
  EXPECT_EQ(a->calls(), 1);
  EXPECT_EQ(b->calls(), 1);
}

TEST_F(TGContainerOpenerTest, PreferFreshBySavedAge) {
  // One age on either side of the twelve-hour limit. The age also goes into the id, so the two
  // rounds use separate saved files.
  for (double age : {1.0, 13.0}) {
    SCOPED_TRACE(age);
    const std::string id = "KTR-FRESH" + std::to_string(static_cast<int>(age));
    tgtest::writeBytes(savedPath(id), tgtest::savedBytes(tgtest::constantResource({{"k", "lagret"}}, "1"),
                                                         static_cast<int64_t>(nowMs() - age * kHour), "fp"));
    // The server holds the answer back until told, so the order shows.
    auto held = testsupport::HTTPTestResponse::text(
        tgtest::servedBytes(tgtest::constantResource({{"k", "nett"}}, "2"), "fp-2"), "application/octet-stream");
    held.delay = std::chrono::milliseconds(200);
    // Both rounds queue the same content, so it makes no difference which of the two answers the
    // server hands out.
    server.answerNext(held);
    auto notifier = std::make_shared<CountingNotifier>();
    TGContainerOpener::openContainerWithId(id, manager, TGOpenType::PreferFresh, std::nullopt, notifier);
    opened.push_back(id);
    ASSERT_TRUE(pump([&] { return notifier->calls() == 1; }));
    // One hour old: fresh at once from the file. Thirteen: after the network load.
    EXPECT_EQ(notifier->container()->stringForKey("k"), age < 12 ? "lagret" : "nett");
  }
}

TEST_F(TGContainerOpenerTest, DefaultContainerModeIsNotifiedByTheTimeout) {
  manager->setRefreshMode(TGRefreshMode::DefaultContainer);
  auto notifier = std::make_shared<CountingNotifier>();
  TGContainerOpener::openContainerWithId("KTR-DM", manager, TGOpenType::PreferNonDefault, 5.0, notifier);
  opened.push_back("KTR-DM");
  drain();
  // 4.9 seconds is just short of the 5.0 asked for; the further 0.2 makes 5.1 and passes it. In
  // this mode no load runs that could notify earlier.
  clock->advance(4.9);
  drain();
  EXPECT_EQ(notifier->calls(), 0);
  clock->advance(0.2);
  ASSERT_TRUE(pump([&] { return notifier->calls() == 1; }));
  EXPECT_TRUE(notifier->container()->isDefault());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TGContainerOpenerTest, FutureGetRunsTheLoopWhileTheLoadRuns) {
  server.setResource("KTR-FUT", tgtest::servedBytes(tgtest::constantResource({{"k", "nett"}}, "1"), ""));
  auto future = TGContainerOpener::openContainerWithId("KTR-FUT", manager, TGOpenType::PreferNonDefault, std::nullopt);
  opened.push_back("KTR-FUT");
  ASSERT_TRUE(future);
  // The load needs the run loop, which has not turned yet, so the future cannot be done.
  EXPECT_FALSE(future->isDone());
  // There is no pump here: get() has to run the loop itself, or the wait on this thread would hold
  // up the very load it waits for.
  auto container = future->get();
  ASSERT_TRUE(container);
  EXPECT_TRUE(future->isDone());
  EXPECT_EQ(container->stringForKey("k"), "nett");
}

TEST_F(TGContainerOpenerTest, RefusedOpenCompletesTheFutureWithNil) {
  // Opened directly through the manager: the opener finds it registered and
  // no waiting list, and is told at once.
  auto direct = open("KTR-DIR", std::make_shared<RecordingCallback>());
  auto future = TGContainerOpener::openContainerWithId("KTR-DIR", manager, TGOpenType::PreferNonDefault, std::nullopt);
  ASSERT_TRUE(future->isDone());
  EXPECT_EQ(future->get(), direct);

  // An ID the manager refuses: the time-out notifies nil, and the future is done.
  auto refused = TGContainerOpener::openContainerWithId("a/b", manager, TGOpenType::PreferNonDefault, 1.0);
  drain();
  clock->advance(1.1);
  ASSERT_TRUE(pump([&] { return refused->isDone(); }));
  EXPECT_EQ(refused->get(), nullptr);
}

TEST_F(TGContainerOpenerTest, OpenerOnAnotherThreadWhileLoadCallbacksRun) {
  // Callbacks are told after the container's lock is let go: an opener on
  // another thread that joins meanwhile never waits for ever.
  server.setResource("KTR-THR", tgtest::servedBytes(tgtest::constantResource({{"k", "nett"}}, "1"), ""));
  auto first = std::make_shared<CountingNotifier>();
  TGContainerOpener::openContainerWithId("KTR-THR", manager, TGOpenType::PreferNonDefault, std::nullopt, first);
  opened.push_back("KTR-THR");
  std::atomic<bool> stop{false};
  std::atomic<int> joined{0};
  // The thread uses the test's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread other([&] {
    while (!stop.load()) {
      TGContainerOpener::openContainerWithId("KTR-THR", manager, TGOpenType::PreferNonDefault, std::nullopt,
                                             std::make_shared<CountingNotifier>());
      ++joined;
    }
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that can still be joined, and
  // that ends the process. More than ten joins make sure the other thread really ran alongside the
  // load.
  EXPECT_TRUE(pump([&] { return first->calls() == 1 && joined.load() > 10; }));
  // Set before the join, since the thread's loop has no other way out.
  stop = true;
  other.join();
}

}  // namespace
