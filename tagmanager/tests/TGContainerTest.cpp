// The resource storage, the container and its loading against the loopback
// container server, on the virtual clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "tagmanager/TGResourceStorage.h"
#include "tagmanager/tests/TGContainerTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"
#include "testsupport/Command.h"

namespace {

using tgtest::ContainerTest;
using tgtest::failure;
using tgtest::Heard;
using tgtest::RecordingCallback;
using tgtest::success;

// Checks how a container gets its content: from a default in the bundle, from the file saved by an
// earlier run, or from the network, and when it asks again. The storage tests write and read files
// directly, while the container tests watch the outcomes a callback records, the requests the
// server received and the lines logged. A load from disk is reported first, then the network load
// if one is due: twelve hours after the last good one, an hour after a failed one. The clock is
// virtual, so times can be compared exactly, but answers travel over a real socket and have to be
// pumped for. The constant is in milliseconds; clock->advance takes seconds.
constexpr double kHour = 3'600'000;

// load() makes a new storage object on each call, so what it returns comes from the disk and not
// from the object that did the saving.
class TGResourceStorageTest : public ContainerTest {
 protected:
  // Loads on the calling thread, as the background queue would.
  TGTypeOrFailure load(const std::string& id) { return TGResourceStorageImpl(id).loadResourceFromDisk(); }
};

TEST_F(TGResourceStorageTest, SavedFileRoundTripsAndDecodesWithProtoc) {
  EXPECT_EQ(load("KTR-A1").failure(), kTGLoadFailureNotAvailable);
  EXPECT_EQ(logged("RuleTagManager debug: Resource not on disk"), 1u);

  TGResourceStorageImpl storage("KTR-A1");
  TGPResourceWithMetadata message;
  message.set_time_stamp(1767225600123);
  // Calling the accessor marks the field as set and leaves it empty. That is why protoc prints it
  // as an empty block further down.
  message.mutable_resource();
  *message.mutable_supplemented_resource()->mutable_resource() = tgtest::constantResource({{"hilsen", "Hei"}}, "7");
  message.mutable_supplemented_resource()->set_fingerprint("fp-7");
  ASSERT_TRUE(storage.saveResourceToDisk(message));

  TGTypeOrFailure loaded = load("KTR-A1");
  ASSERT_TRUE(loaded.type());
  EXPECT_TRUE(TGPIsEqual(*loaded.type(), message));

  // protoc reads the file on its own, which shows that it holds the bare serialized message with
  // nothing around it. The file name is quoted because its path can contain spaces.
  const std::string decoded =
      tgtest::run(std::string(YS_PROTOC) + " -I" + YS_SOURCE_DIR + " --decode=TGPResourceWithMetadata " +
                  YS_SOURCE_DIR + "/tagmanager/proto/ResourceWithMetadata.proto < '" + storage.resourceFilename() + "'")
          .first;
  EXPECT_NE(decoded.find("time_stamp: 1767225600123"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("resource {\n}"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("fingerprint: \"fp-7\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("string: \"Hei\""), std::string::npos) << decoded;
}

TEST_F(TGResourceStorageTest, FileCutAtEveryOffsetFailsWithoutCrashing) {
  const std::string bytes = tgtest::savedBytes(tgtest::constantResource({{"a", "b"}}, "1"), 1767225600000, "fp");
  TGResourceStorageImpl storage("KTR-CUT");
  // Runs from the empty file up to one byte short of the whole, so the complete message is never
  // among the cases.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    tgtest::writeBytes(storage.resourceFilename(), bytes.substr(0, cut));
    TGTypeOrFailure loaded = load("KTR-CUT");
    // Some prefixes are complete messages of their own (a whole field ends there).
    if (!loaded.type()) {
      EXPECT_EQ(loaded.failure(), kTGLoadFailureIOError) << cut;
    }
  }
  // Which of the two lines is logged depends on where the cut falls, so their counts are added
  // together.
  EXPECT_GT(logged("Resource from disk not initialized.") + logged("Error reading resource from disk"), 0u);
}

TEST_F(TGResourceStorageTest, FailedSaveKeepsTheLastGoodFile) {
  TGResourceStorageImpl storage("KTR-KEEP");
  TGPResourceWithMetadata first;
  first.set_time_stamp(1);
  first.mutable_resource();
  ASSERT_TRUE(storage.saveResourceToDisk(first));
  // A file-size limit below the new message makes its write fail (root included).
  TGPResourceWithMetadata second = first;
  // Differs from the first message in its time stamp, which tells afterwards whose file is on the
  // disk.
  second.set_time_stamp(2);
  *second.mutable_supplemented_resource()->mutable_resource() =
      tgtest::constantResource({{"lang", std::string(4096, 'x')}}, "2");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // A copy, so that the hard limit stays as it was; lowering that too could make it impossible to
  // restore the old limit.
  struct rlimit small = old;
  // 1024 bytes is well below the 4096 characters in the new resource, so the write must run into
  // the limit.
  small.rlim_cur = 1024;
  // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored,
  // the write returns an error for the storage to handle.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, so that the limit and the signal handler are restored
  // before an assertion could return from the test or write output of its own.
  const bool saved = storage.saveResourceToDisk(second);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(saved);
  EXPECT_EQ(logged("Error writing resource to disk. Removing resource from disk."), 1u);
  TGTypeOrFailure loaded = load("KTR-KEEP");
  ASSERT_TRUE(loaded.type());
  // Time stamp 1 belongs to the first message: whatever the log line says of removal, the earlier
  // file is still there and readable.
  EXPECT_EQ(static_cast<const TGPResourceWithMetadata&>(*loaded.type()).time_stamp(), 1);
  // No temporary file is left beside it.
  EXPECT_EQ(platform::FileManager::contentsOfDirectory(TGResourceStorageImpl::dataPath())->size(), 1u);
}

TEST_F(TGResourceStorageTest, KillingTheWriterMidSaveLeavesAWholeFile) {
  // A process saving ~1 MB files in a loop is killed after a few saves; the
  // file it leaves is always one whole save, never a cut one.
  const std::string home = sandbox.home().string();
  for (int saves : {1, 3, 6}) {
    const std::string id = "KTR-KILL";
    // A separate process, because killing it must not take the test along. It gets the sandbox's
    // home and the id so that it writes the file load() will read.
    testsupport::PipedProcess writer({YS_TG_RESOURCE_WRITER, home, id});
    ASSERT_TRUE(writer.started());
    int done = 0;
    // Each line that begins with a dot counts as a finished save. The loop also ends when readLine
    // gives nothing, so a writer that stops early does not hang the test; the check of `done`
    // after the kill reports it.
    for (std::optional<std::string> line; done < saves && (line = writer.readLine());)
      if (line->starts_with('.')) ++done;
    writer.kill();
    ASSERT_EQ(done, saves);
    TGTypeOrFailure loaded = load(id);
    ASSERT_TRUE(loaded.type()) << saves;
    const auto& message = static_cast<const TGPResourceWithMetadata&>(*loaded.type());
    // The writer carries on until the kill arrives, so it may have got further than the dots read
    // here. The stamp is therefore a lower bound and not an exact number.
    EXPECT_GE(message.time_stamp(), saves);
    // The full number of keys shows that the message is complete and not a prefix that happens to
    // parse.
    EXPECT_EQ(message.supplemented_resource().resource().key_size(), 2000);
  }
}

TEST_F(TGResourceStorageTest, DataDirectoryIsMadeOnEveryUseOrRefused) {
  TGResourceStorageImpl storage("KTR-DIR");
  TGPResourceWithMetadata message;
  message.set_time_stamp(5);
  message.mutable_resource();
  ASSERT_TRUE(storage.saveResourceToDisk(message));
  // Removed behind its back: the next save makes it again.
  std::filesystem::remove_all(TGResourceStorageImpl::dataPath());
  ASSERT_TRUE(storage.saveResourceToDisk(message));
  EXPECT_TRUE(load("KTR-DIR").type());

  // A file where a folder must go: the directory cannot be made.
  const std::filesystem::path support =
      std::filesystem::path(platform::Sandbox::libraryDirectory()) / "Application Support";
  std::filesystem::remove_all(support);
  // An ordinary file now has the name of the parent folder, so creating the data directory below
  // it must fail.
  tgtest::writeBytes(support, "not a folder");
  try {
    TGResourceStorageImpl::dataPath();
    ADD_FAILURE() << "no exception";
  } catch (const platform::NamedException& e) {
    // dataPath() itself throws. The load and the save further down must turn the same trouble into
    // an ordinary failure result.
    EXPECT_EQ(e.name(), "UnableToCreateDataDirectory");
  }
  EXPECT_EQ(logged("RuleTagManager error: Create directory error: "), 1u);
  // Loading and saving answer as for a missing file; nothing escapes.
  EXPECT_EQ(load("KTR-DIR").failure(), kTGLoadFailureNotAvailable);
  EXPECT_FALSE(storage.saveResourceToDisk(message));
  EXPECT_EQ(logged("Error writing resource to disk. Removing resource from disk."), 1u);
  // The obstacle is left as it was: the storage does not delete a file to make room for its
  // folder.
  EXPECT_EQ(tgtest::readFile(support), "not a folder");
}

TEST_F(TGResourceStorageTest, BundleDefaultsInTheirThreeFormsAndGarbage) {
  TGResourceStorageImpl storage("KTR-B");
  const auto bundlePath = bundle.path();
  // The binary form has the bare id as its file name; the other two add an extension. All three
  // lie side by side here, and each loader must pick its own.
  tgtest::writeBytes(bundlePath / "KTR-B", tgtest::constantResource({{"k", "fra-fil"}}, "3").SerializeAsString());
  tgtest::writeBytes(
      bundlePath / "KTR-B.plist",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>fra-plist</string></dict></plist>");
  tgtest::writeBytes(bundlePath / "KTR-B.json", R"({"k": "fra-json"})");
  EXPECT_TRUE(storage.loadResourceFromContainerFile("KTR-B"));
  EXPECT_TRUE(storage.loadExpandedResourceFromPlistFile("KTR-B"));
  EXPECT_TRUE(storage.loadExpandedResourceFromJsonFile("KTR-B"));

  // A bare JSON value parses; the conversion makes an empty resource of it.
  tgtest::writeBytes(bundlePath / "KTR-S.json", R"("bare text")");
  auto bare = storage.loadExpandedResourceFromJsonFile("KTR-S");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->allMacros().empty());

  // Garbage in each form: nothing, with a warning.
  tgtest::writeBytes(bundlePath / "KTR-G", std::string("\xff\xff\xff\x0f garbage", 12));
  tgtest::writeBytes(bundlePath / "KTR-G.plist", "<plist><dict><key>");
  tgtest::writeBytes(bundlePath / "KTR-G.json", "{\"k\": ");
  EXPECT_FALSE(storage.loadResourceFromContainerFile("KTR-G"));
  EXPECT_FALSE(storage.loadExpandedResourceFromPlistFile("KTR-G"));
  EXPECT_FALSE(storage.loadExpandedResourceFromJsonFile("KTR-G"));
  EXPECT_EQ(logged("Error reading resource from binary container file: "), 1u);
  EXPECT_EQ(logged("Error reading resource from plist file: "), 1u);
  EXPECT_EQ(logged("Error reading resource from json file: "), 1u);

  // A missing file gets a different log line from an unreadable one, though both return nothing.
  EXPECT_FALSE(storage.loadResourceFromContainerFile("KTR-NONE"));
  EXPECT_EQ(logged("Cannot find binary resource file 'KTR-NONE'."), 1u);
  EXPECT_FALSE(storage.loadExpandedResourceFromPlistFile("KTR-NONE"));
  EXPECT_EQ(logged("Cannot find resource file 'KTR-NONE.plist'."), 1u);
  EXPECT_FALSE(storage.loadExpandedResourceFromJsonFile("KTR-NONE"));
  EXPECT_EQ(logged("Cannot find resource file 'KTR-NONE.json'."), 1u);
}

class TGContainerTest : public ContainerTest {};

TEST_F(TGContainerTest, DefaultsInOrderAndTheEmptyContainer) {
  tgtest::writeBytes(
      bundle.path() / "KTR-P.plist",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>fra-plist</string></dict></plist>");
  tgtest::writeBytes(bundle.path() / "KTR-P.json", R"({"k": "fra-json"})");
  // Both the plist and the JSON file exist for this id, and the plist wins.
  auto plist = manager->containerById("KTR-P");
  EXPECT_EQ(plist->stringForKey("k"), "fra-plist");
  EXPECT_TRUE(plist->isDefault());

  tgtest::writeBytes(bundle.path() / "KTR-R",
                     tgtest::constantResource({{"k", "fra-fil"}, {"tall", "42"}}, "3").SerializeAsString());
  auto message = manager->containerById("KTR-R");
  EXPECT_EQ(message->stringForKey("k"), "fra-fil");
  // The value is stored as the text "42" and converted on lookup, so the same key answers as an
  // integer and as a double.
  EXPECT_EQ(message->int64ForKey("tall"), 42);
  EXPECT_EQ(message->doubleForKey("tall"), 42.0);
  EXPECT_EQ(message->resourceVersion(), "3");

  // No file in any form exists for this id. The caller still gets a usable container, whose
  // lookups give an empty string or false.
  auto empty = manager->containerById("KTR-E");
  EXPECT_EQ(logged("No default container found; creating an empty container."), 1u);
  EXPECT_EQ(empty->stringForKey("k"), "");
  EXPECT_FALSE(empty->booleanForKey("k"));

  message->close();
  // After the close each getter is called exactly once and returns its zero value, so the loop
  // below expects one error line per getter.
  EXPECT_FALSE(message->booleanForKey("k"));
  EXPECT_EQ(message->doubleForKey("tall"), 0.0);
  EXPECT_EQ(message->int64ForKey("tall"), 0);
  EXPECT_EQ(message->stringForKey("k"), "");
  for (const char* name : {"booleanForKey", "doubleForKey", "int64ForKey", "stringForKey"})
    EXPECT_EQ(logged(std::string("RuleTagManager error: ") + name + " called for closed container"), 1u) << name;
  message->refresh();
  EXPECT_EQ(logged("refresh called for closed container"), 1u);
  plist->close();
  empty->close();
}

TEST_F(TGContainerTest, TokenBucket) {
  // Not loading: an accepted refresh schedules nothing, so only the bucket shows.
  auto container = manager->containerById("KTR-T");
  struct Step {
    double at;  // ms after the first call
    bool accepted;
    // What is left once the step is over, an accepted refresh having paid for itself. A refused
    // one takes nothing.
    uint64_t tokensAfter;
  };
  // 30 refreshes 5 s apart empty the bucket; the 31st waits for 15 minutes
  // after the last accepted one, which earns a single token; 15 hours fill
  // the bucket to 30, never more.
  std::vector<Step> steps = {{0, true, 29}, {4'999, false, 29}};
  // The run goes from i = 1 at 5,000 ms, leaving 28, to i = 29 at 145,000 ms, leaving 0.
  for (int i = 1; i < 30; ++i) steps.push_back({i * 5'000.0, true, static_cast<uint64_t>(29 - i)});
  const double last = 29 * 5'000.0;
  // Five seconds have passed, so the spacing is fine, but the bucket is empty.
  steps.push_back({last + 5'000, false, 0});
  steps.push_back({last + 899'999, false, 0});
  // A millisecond after the refusal at 899,999 one token has been earned, and this refresh spends
  // it at once, so the count is 0 again.
  steps.push_back({last + 900'000, true, 0});
  // At one token per 15 minutes, 15 hours would bring 60. The bucket stops at 30, and this refresh
  // takes one, leaving 29.
  steps.push_back({last + 900'000 + 15 * kHour, true, 29});
  double now = 0;
  size_t accepted = 0;
  for (const Step& step : steps) {
    // Steps hold times from the start in milliseconds, so the clock moves by the difference,
    // converted to seconds.
    clock->advance((step.at - now) / 1000.0);
    now = step.at;
    container->refresh();
    if (step.accepted) ++accepted;
    EXPECT_EQ(logged("Container refresh requested."), accepted) << step.at;
    EXPECT_EQ(container->numTokens(), step.tokensAfter) << step.at;
  }
  // 35 steps, 32 accepted, leaves three refusals: one for spacing and two for the empty bucket.
  EXPECT_EQ(logged("Container refresh was called too often. Ignored."), steps.size() - accepted);
  container->close();
}

TEST_F(TGContainerTest, LoadingTwiceAndDefaultContainerMode) {
  manager->setRefreshMode(TGRefreshMode::DefaultContainer);
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-D", callback);
  ASSERT_TRUE(container);
  EXPECT_EQ(logged("Container is in DEFAULT_CONTAINER mode. Use default container."), 1u);
  try {
    // Opening has already loaded the container, so a second load must throw, even in a mode where
    // the first one fetched nothing.
    container->loadWithCallback(callback);
    ADD_FAILURE() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "ContainerAlreadyLoadedException");
    EXPECT_EQ(e.reason(), "Container already loaded: container Id:KTR-D");
  }
  container->refresh();
  EXPECT_EQ(logged("Container is in DEFAULT_CONTAINER mode. Refresh request is ignored."), 1u);
  // A refresh ignored because of the mode takes no token.
  EXPECT_EQ(container->numTokens(), 30u);
  // Thirteen hours goes past the twelve-hour period, so a load scheduled in spite of the mode
  // would show up as a request or a callback.
  clock->advance(13 * 3600.0);
  drain();
  EXPECT_TRUE(callback->heard().empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TGContainerTest, FirstRunLoadsFromTheNetworkAndSaves) {
  const auto resource = tgtest::constantResource({{"hilsen", "Hei fra nett"}}, "9");
  server.setResource("KTR-N", tgtest::servedBytes(resource, "fp-9"), "fp-9");
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-N", callback);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  // With no saved file the disk load fails first, and only then does the network answer.
  EXPECT_EQ(callback->outcomes(),
            (std::vector<Heard>{failure(0, TGRefreshType::Saved), success(TGRefreshType::Network)}));
  EXPECT_EQ(container->stringForKey("hilsen"), "Hei fra nett");
  // An exact comparison works because the virtual clock stands still unless a test advances it.
  EXPECT_EQ(container->lastRefreshTime(), nowMs());
  EXPECT_NEAR(nextLoadIn(container), 12 * kHour, 1);
  const auto request = server.requests().at(0);
  // There is no "pv" in the first query, as the container has no fingerprint to send yet.
  EXPECT_EQ(request.query, "id=KTR-N&v=i92886563");
  // The file can appear after the callback has been told, so the test waits for it instead of
  // checking at once.
  ASSERT_TRUE(pump([&] { return std::filesystem::exists(savedPath("KTR-N")); }));

  // Twelve hours later the fingerprint asks whether anything changed: no.
  clock->advance(12 * 3600.0);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 3; }));
  EXPECT_EQ(server.requests().at(1).value("pv"), "fp-9");
  EXPECT_TRUE(server.requests().at(1).noChange);
  EXPECT_EQ(callback->outcomes().back(), success(TGRefreshType::Network));
  EXPECT_EQ(logged("No change for container: KTR-N"), 1u);
  EXPECT_EQ(container->stringForKey("hilsen"), "Hei fra nett");
  // An answer of no change still counts as a refresh: the time moves on and the next load is
  // twelve hours away, while the content stays.
  EXPECT_EQ(container->lastRefreshTime(), nowMs());
  EXPECT_NEAR(nextLoadIn(container), 12 * kHour, 1);
  // Saved again with the new time and the resource kept.
  ASSERT_TRUE(pump([&] {
    TGPResourceWithMetadata saved;
    // All conditions are polled together, because until the second save is through the old file is
    // still there and parses perfectly well.
    return saved.ParseFromString(tgtest::readFile(savedPath("KTR-N"))) &&
           saved.time_stamp() == static_cast<int64_t>(nowMs()) &&
           saved.supplemented_resource().resource().version() == "9";
  }));
}

TEST_F(TGContainerTest, RefreshFromAThreadWithoutARunLoopStillLoads) {
  server.setResource("KTR-TR", tgtest::servedBytes(tgtest::constantResource({{"k", "1"}}, "1"), "fp-1"), "fp-1");
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-TR", callback);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  server.setResource("KTR-TR", tgtest::servedBytes(tgtest::constantResource({{"k", "2"}}, "2"), "fp-2"), "fp-2");
  // The thread has ended by the time join returns, so it cannot run the load it asked for; that
  // must happen on a loop which is still alive.
  std::thread([&] { container->refresh(); }).join();
  EXPECT_EQ(logged("Container refresh requested."), 1u);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 3; }));
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(container->stringForKey("k"), "2");
  EXPECT_NEAR(nextLoadIn(container), 12 * kHour, 1);
}

TEST_F(TGContainerTest, MacroHandlerAnswersValueLookups) {
  // The macro "vaer" calls the host's function-call macro "hent-vaer".
  TGPResource resource;
  resource.add_key("function");                  // 0
  resource.add_key("instance_name");             // 1
  resource.add_key("function_call_macro_name");  // 2
  auto* function = resource.add_value();
  function->set_type(TGPValue::FunctionId);
  // This is value 0; the loop below adds "vaer" as 1 and "hent-vaer" as 2. Keys are numbered in
  // the same order, so property i can pair key i with value i.
  function->set_function_id("_func");
  for (const char* text : {"vaer", "hent-vaer"}) {
    auto* value = resource.add_value();
    value->set_type(TGPValue::String);
    value->set_string(text);
  }
  for (int i = 0; i < 3; ++i) {
    auto* property = resource.add_property();
    property->set_key(i);
    property->set_value(i);
  }
  auto* macro = resource.add_macro();
  // Refers to property 0, the pair that holds the function id.
  macro->set_function(0);
  for (int i = 0; i < 3; ++i) macro->add_property(i);
  macro->set_name(1);
  resource.set_version("1");
  tgtest::writeBytes(bundle.path() / "KTR-MH", resource.SerializeAsString());

  class Answer final : public TGMacroCallHandler {
   public:
    explicit Answer(std::string text) : text_(std::move(text)) {}
    platform::Value valueForMacro(std::string_view name, const platform::Dictionary& parameters) override {
      names.emplace_back(name);
      // The resource's own entries, such as the function and the macro name, are not passed on as
      // parameters. This macro has no others, so the dictionary is empty.
      EXPECT_TRUE(parameters.empty());
      return platform::Value(text_);
    }
    std::vector<std::string> names;

   private:
    std::string text_;
  };
  auto container = manager->containerById("KTR-MH");
  // Without a handler the lookup gives an empty string. That answer must not stick, since the same
  // key is asked for again after the registration.
  EXPECT_EQ(container->stringForKey("vaer"), "");
  auto sun = std::make_shared<Answer>("sol");
  container->registerFunctionCallMacroHandler(sun, "hent-vaer");
  EXPECT_EQ(container->functionCallMacroHandlerForMacro("hent-vaer"), sun);
  EXPECT_EQ(container->stringForKey("vaer"), "sol");
  // One lookup makes one call, and the handler is given the function-call name, not the key that
  // was looked up.
  EXPECT_EQ(sun->names, std::vector<std::string>{"hent-vaer"});
  auto rain = std::make_shared<Answer>("regn");
  container->registerFunctionCallMacroHandler(rain, "hent-vaer");
  EXPECT_EQ(container->stringForKey("vaer"), "regn");
  // The new handler took the old one's place: the first has heard nothing more since its single
  // call.
  EXPECT_EQ(sun->names.size(), 1u);
  container->close();
}

TEST_F(TGContainerTest, RestartWithASavedFileByAge) {
  struct Case {
    double age;         // hours
    double nextLoadIn;  // hours; 0: at once
  };
  // The period is twelve hours. A file two hours old leaves ten to wait; one of thirteen hours is
  // overdue, so its network load starts at once.
  for (const Case& c : {Case{2, 10}, Case{13, 0}}) {
    SCOPED_TRACE(c.age);
    const std::string id = "KTR-AGE" + std::to_string(static_cast<int>(c.age));
    const double stamp = nowMs() - c.age * kHour;
    tgtest::writeBytes(savedPath(id), tgtest::savedBytes(tgtest::constantResource({{"k", "lagret"}}, "4"),
                                                         static_cast<int64_t>(stamp), "fp-4"));
    server.setResource(id, tgtest::servedBytes(tgtest::constantResource({{"k", "ny"}}, "5"), "fp-5"), "fp-5");
    auto callback = std::make_shared<RecordingCallback>();
    auto container = open(id, callback);
    ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 1; }));
    EXPECT_EQ(callback->outcomes().at(0), success(TGRefreshType::Saved));
    // The file stores whole milliseconds, so the expected time is cut down in the same way before
    // the two are compared.
    EXPECT_EQ(container->lastRefreshTime(), static_cast<double>(static_cast<int64_t>(stamp)));
    if (c.nextLoadIn > 0) {
      EXPECT_EQ(container->stringForKey("k"), "lagret");
      EXPECT_NEAR(nextLoadIn(container), c.nextLoadIn * kHour, 1);
    } else {
      ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
      EXPECT_EQ(container->stringForKey("k"), "ny");
      // The saved file's fingerprint goes into the request. It differs from the server's, so the
      // new content is sent.
      EXPECT_EQ(server.requests().back().value("pv"), "fp-4");
    }
  }
}

TEST_F(TGContainerTest, SavedFileOfTheOlderFormIsReadBack) {
  // The resource in "resource" and no supplemented resource: its version becomes the fingerprint.
  TGPResourceWithMetadata older;
  // One hour old, which leaves eleven of the twelve before the next load.
  older.set_time_stamp(static_cast<int64_t>(nowMs() - kHour));
  *older.mutable_resource() = tgtest::constantResource({{"k", "eldre"}}, "v-eldre");
  tgtest::writeBytes(savedPath("KTR-OLD"), older.SerializeAsString());
  server.setResource("KTR-OLD", tgtest::servedBytes(tgtest::constantResource({{"k", "ny"}}, "2"), "fp-2"), "fp-2");
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-OLD", callback);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 1; }));
  EXPECT_EQ(callback->outcomes().at(0), success(TGRefreshType::Saved));
  EXPECT_EQ(container->stringForKey("k"), "eldre");
  EXPECT_EQ(container->lastLoadedSupplementedResource().fingerprint(), "v-eldre");
  EXPECT_NEAR(nextLoadIn(container), 11 * kHour, 1);
  clock->advance(11 * 3600.0);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  // The version that stood in for a fingerprint is also what the server is asked about.
  EXPECT_EQ(server.requests().at(0).value("pv"), "v-eldre");
  EXPECT_EQ(container->stringForKey("k"), "ny");
}

TEST_F(TGContainerTest, NetworkFailuresMapAndRetryInAnHour) {
  struct Case {
    testsupport::HTTPTestResponse answer;
    int refreshFailure;
    const char* line;
  };
  // The length is given so that exactly these four raw bytes are sent.
  auto garbage = testsupport::HTTPTestResponse::text(std::string("\x0a\xff\xff\xff", 4), "application/octet-stream");
  auto huge = testsupport::HTTPTestResponse::text("x");
  // The header announces 2 to the power of 31 bytes, while the body has one. The load has to be
  // refused by the announced size, as that much data never arrives.
  huge.header("Content-Length", "2147483648");
  const std::vector<Case> cases = {
      {testsupport::HTTPTestResponse::withStatus(500), 3, "status code = 500"},
      {testsupport::HTTPTestResponse::withStatus(404), 4, "Make sure container_id:KTR-F is correct."},
      {garbage, 4, "the answer is not a container resource"},
      {huge, 3, "the answer is larger than"},
      {testsupport::HTTPTestResponse::redirect(302, "/r?id=KTR-F"), 2, "Error when loading resources from url: "},
  };
  server.setResource("KTR-F", tgtest::servedBytes(tgtest::constantResource({{"k", "v"}}, "1"), ""));
  auto callback = std::make_shared<RecordingCallback>();
  // The redirect loops: every answer of the last case is the redirect.
  for (const Case& c : cases) server.answerNext(c.answer);
  // Following a redirect uses up a queued answer, so the queue needs enough of them to outlast the
  // loader's patience.
  for (int i = 0; i < 20; ++i) server.answerNext(cases.back().answer);
  auto container = open("KTR-F", callback);
  // Starts at one for the failed load from disk, which comes before the first network case.
  size_t expected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ++expected;
    ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= expected; }));
    EXPECT_EQ(callback->outcomes().back(), failure(c.refreshFailure, TGRefreshType::Network));
    EXPECT_GE(logged(c.line), 1u);
    // After a failure the next try comes in one hour instead of twelve. The advance at the end of
    // the round uses this to start the next case.
    EXPECT_NEAR(nextLoadIn(container), kHour, 1);
    EXPECT_TRUE(container->isDefault());
    clock->advance(3600.0);
  }
  EXPECT_FALSE(std::filesystem::exists(savedPath("KTR-F")));
}

TEST_F(TGContainerTest, InvalidNetworkResourceIsNotTakenInAnyWay) {
  TGPResource broken = tgtest::constantResource({{"k", "v"}}, "2");
  // The message still parses, so the fault can be found only by checking the indexes inside the
  // resource.
  broken.mutable_property(1)->set_value(999);  // no such value
  server.setResource("KTR-I", tgtest::servedBytes(broken, "fp-broken"));
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-I", callback);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  EXPECT_EQ(callback->outcomes().back(), failure(4, TGRefreshType::Network));
  EXPECT_EQ(logged("Not loading resource: "), 1u);
  EXPECT_TRUE(container->isDefault());
  // Nothing of the refused resource is kept. Were its fingerprint held, the next request would
  // send it and the server could answer that nothing had changed.
  EXPECT_FALSE(container->lastLoadedSupplementedResource().has_resource());
  EXPECT_NEAR(nextLoadIn(container), kHour, 1);
  clock->advance(3600.0);
  ASSERT_TRUE(pump([&] { return server.requestCount() >= 2; }));
  // The retry carries no fingerprint, so the server must send a whole resource again.
  EXPECT_FALSE(server.requests().at(1).value("pv"));
  drain();
  EXPECT_FALSE(std::filesystem::exists(savedPath("KTR-I")));
}

TEST_F(TGContainerTest, FingerprintsInTheRequest) {
  struct Case {
    std::string fingerprint;
    // Empty when no "pv" may be sent at all, as for a fingerprint of blanks.
    std::optional<std::string> sentAs;  // the query's "pv" as sent, still escaped
  };
  const std::vector<Case> cases = {
      {"  ", std::nullopt},
      {"abc-123_x.y~", "abc-123_x.y~"},
      {"a b&c#d", "a%20b%26c%23d"},
      {"bjørn", "bj%C3%B8rn"},
  };
  for (const Case& c : cases) {
    TGResourceLoader loader("KTR-X", nullptr);
    // No request is made; the test only reads the URL that the loader would use.
    loader.setCtfeServerAddress("http://127.0.0.1:1");
    loader.setPreviousVersion(c.fingerprint);
    const std::string base = "http://127.0.0.1:1/r?id=KTR-X&v=i92886563";
    // Escaping keeps "&" and "#" from ending the value early. The letter "ø" is two bytes in UTF-8
    // and so becomes two escapes, %C3%B8.
    EXPECT_EQ(loader.ctfeUrl(), c.sentAs ? base + "&pv=" + *c.sentAs : base) << c.fingerprint;
  }
}

TEST_F(TGContainerTest, LateAnswerAfterCloseIsIgnored) {
  auto slow = testsupport::HTTPTestResponse::text(
      tgtest::servedBytes(tgtest::constantResource({{"k", "sent"}}, "1"), "fp"), "application/octet-stream");
  slow.delay = std::chrono::milliseconds(300);
  server.answerNext(slow);
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-L", callback);
  // Waiting until the request has reached the server puts the close between the question and its
  // delayed answer.
  ASSERT_TRUE(pump([&] { return server.requestCount() >= 1; }));
  container->close();
  EXPECT_FALSE(manager->getContainerById("KTR-L"));
  // The condition is never true, so the loop runs for the full 600 ms of real time, twice the
  // server's delay. An answer that still had an effect would show in the checks below.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_EQ(callback->outcomes(), (std::vector<Heard>{failure(0, TGRefreshType::Saved)}));
  EXPECT_TRUE(container->isDefault());
  EXPECT_FALSE(std::filesystem::exists(savedPath("KTR-L")));
}

TEST_F(TGContainerTest, StalledServerTimesOutOnTheClock) {
  auto stalled = testsupport::HTTPTestResponse::silent();
  server.answerNext(stalled);
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-H", callback);
  ASSERT_TRUE(pump([&] { return server.requestCount() >= 1; }));
  drain();
  // The server takes the request and says nothing, so just the clock can end the load. No real
  // minute passes.
  clock->advance(61.0);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  EXPECT_EQ(callback->outcomes().back(), failure(2, TGRefreshType::Network));
}

TEST_F(TGContainerTest, PreviewLoadsThePreviewVersionAndSavesNothing) {
  server.setResource("KTR-V", tgtest::servedBytes(tgtest::constantResource({{"k", "publisert"}}, "1"), "fp-1"), "fp-1");
  server.setPreviewResource("KTR-V", tgtest::servedBytes(tgtest::constantResource({{"k", "utkast"}}, "2"), "fp-2"));
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-V", callback);
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  // The published version has to be on disk before the copy is taken, or its late save would look
  // like one made by the preview.
  ASSERT_TRUE(pump([&] { return std::filesystem::exists(savedPath("KTR-V")); }));
  const auto savedBefore = tgtest::readFile(savedPath("KTR-V"));

  auto enter = platform::URL::parse("tagmanager.c.no.fjell.app://preview/p?id=KTR-V&rtm_auth=hemmelig&rtm_preview=3");
  ASSERT_TRUE(enter);
  // The container is already open, so entering preview makes it load again, this time with the two
  // preview parameters in its request.
  EXPECT_TRUE(manager->previewWithUrl(&*enter));
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 3; }));
  EXPECT_EQ(container->stringForKey("k"), "utkast");
  const auto previewRequest = server.requests().back();
  EXPECT_TRUE(previewRequest.preview);
  EXPECT_EQ(previewRequest.value("rtm_auth"), "hemmelig");
  EXPECT_EQ(previewRequest.value("rtm_preview"), "3");
  drain();
  EXPECT_EQ(tgtest::readFile(savedPath("KTR-V")), savedBefore);

  // A leave URL of another container is not ours.
  auto other = platform::URL::parse("tagmanager.c.no.fjell.app://preview/p?id=KTR-ANNEN&rtm_preview=");
  // An empty rtm_preview asks to leave, but the id is not that of the container being previewed,
  // so the URL is refused and the preview goes on.
  EXPECT_FALSE(manager->previewWithUrl(&*other));
  EXPECT_EQ(logged("Not a tag manager Preview Url = tagmanager.c.no.fjell.app://preview/p?id=KTR-ANNEN&rtm_preview="),
            1u);
  auto letters = platform::URL::parse("tagmanager.c.no.fjell.app://preview/p?id=KTR-V&rtm_auth=x&rtm_preview=abc");
  // The preview value has to be a number; letters are refused.
  EXPECT_FALSE(manager->previewWithUrl(&*letters));
  EXPECT_FALSE(manager->previewWithUrl(nullptr));

  // Leaving goes back to the published version once the bucket allows a refresh.
  auto leave = platform::URL::parse("tagmanager.c.no.fjell.app://preview/p?id=KTR-V&rtm_preview=");
  // Refreshes must be at least five seconds apart, and entering the preview came just before.
  clock->advance(5.0);
  EXPECT_TRUE(manager->previewWithUrl(&*leave));
  // The preview manager still names the container right after leaving, while its requests are
  // already the ordinary ones again.
  EXPECT_EQ(TGPreviewManager::instance()->containerId(), "KTR-V");
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 4; }));
  EXPECT_FALSE(server.requests().back().preview);
  EXPECT_EQ(container->stringForKey("k"), "publisert");
}

TEST_F(TGContainerTest, PreviewOfAContainerNotYetOpenStartsItThere) {
  server.setPreviewResource("KTR-LATER", tgtest::servedBytes(tgtest::constantResource({{"k", "utkast"}}, "2"), ""));
  tgtest::writeBytes(savedPath("KTR-LATER"), tgtest::savedBytes(tgtest::constantResource({{"k", "lagret"}}, "1"),
                                                                static_cast<int64_t>(nowMs()), "fp-1"));
  const std::string saved = tgtest::readFile(savedPath("KTR-LATER"));
  auto enter = platform::URL::parse("tagmanager.c.no.fjell.app://preview/p?id=KTR-LATER&rtm_auth=a1&rtm_preview=9");
  // Accepted although no such container is open. The request is kept for later, and nothing is
  // sent until the container opens.
  EXPECT_TRUE(manager->previewWithUrl(&*enter));
  EXPECT_EQ(server.requestCount(), 0u);
  auto callback = std::make_shared<RecordingCallback>();
  auto container = open("KTR-LATER", callback);
  // The saved file is skipped while previewing, and the preview version loads.
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  // The saved file was stamped with the present time and would normally be used with no load due.
  // The preview makes it count as not available.
  EXPECT_EQ(callback->outcomes().at(0), failure(0, TGRefreshType::Saved));
  EXPECT_EQ(container->stringForKey("k"), "utkast");
  EXPECT_TRUE(server.requests().at(0).preview);
  drain();
  EXPECT_EQ(tgtest::readFile(savedPath("KTR-LATER")), saved);
}

TEST_F(TGContainerTest, OddPreviewUrlsAreRefusedQuickly) {
  const std::string scheme = "tagmanager.c.no.fjell.app://preview/p?";
  const std::string huge(200'000, 'a');
  const std::vector<std::string> urls = {
      scheme + "id=" + huge + "&rtm_auth=" + huge + "&rtm_preview=9x",
      scheme + "id=KTR-V&rtm_auth=" + huge + "&rtm_auth=" + huge + "&rtm_preview=",
      scheme + "id=" + std::string(20'000, '&') + "rtm_auth=&rtm_preview=",
      scheme + "id=&rtm_auth=&rtm_preview=1",
      scheme + "rtm_auth=a&id=KTR-V&rtm_preview=1%00",
      "tagmanager.c.x://preview/q?id=KTR-V&rtm_auth=a&rtm_preview=1",
  };
  for (const std::string& text : urls) {
    auto url = platform::URL::parse(text);
    // A URL that the parser already turns down never reaches the manager, which is just as good
    // here.
    if (!url) continue;
    // Real time and not the test's clock, as this measures the work of matching the URL. Five
    // seconds is generous for a slow machine but still catches a match whose cost explodes with
    // the length.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->previewWithUrl(&*url)) << text.substr(0, 120);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << text.substr(0, 120);
  }
  // None of the refused URLs may have switched the mode, not even in part.
  EXPECT_EQ(TGPreviewManager::instance()->previewMode(), TGPreviewMode::Off);
  // A huge query that is a preview URL still enters preview.
  auto big = platform::URL::parse(scheme + "id=KTR-BIG&rtm_auth=" + huge + "&rtm_preview=12");
  ASSERT_TRUE(big);
  EXPECT_TRUE(manager->previewWithUrl(&*big));
  EXPECT_TRUE(TGPreviewManager::instance()->isPreviewingContainer("KTR-BIG"));
}

TEST_F(TGContainerTest, ServerAddressOverrideAppliesToContainersOpenedAfter) {
  manager->setCtfeServerAddress(std::nullopt);
  auto before = manager->containerById("KTR-O");
  // With no address set on the manager, the container has none either.
  EXPECT_FALSE(before->ctfeServerAddress());
  manager->setCtfeServerAddress(server.baseURL());
  auto callback = std::make_shared<RecordingCallback>();
  auto after = open("KTR-O2", callback);
  // The container made after the change carries the new address, and the request below shows that
  // it was used.
  EXPECT_EQ(after->ctfeServerAddress(), server.baseURL());
  ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
  EXPECT_EQ(server.requests().at(0).value("id"), "KTR-O2");
  // This container came from containerById and not from the fixture's open(), so the test closes
  // it itself.
  before->close();
}

}  // namespace
