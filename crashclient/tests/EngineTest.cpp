// The engine end to end: a child process starts the client and crashes; the
// next start (this process) finds the report, archives it and uploads it to
// the loopback crash service. Also the app-load settings, opt-out, user
// metadata, handled exceptions, the rate prompt and the lifecycle phases.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "CrashClientTestSupport.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "crashclient/CRAppRater.h"
#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRCrashArchive.h"
#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRExceptionHandler.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRPluginException.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/CRTransaction.h"
#include "crashclient/CRTransactionReporter.h"
#include "crashclient/CRTransactionSender.h"
#include "crashclient/Vigil.h"
#include "crashclient/VigilImpl.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/Clock.h"
#include "platform/system/NetworkReachability.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"

// Drives the whole client against a loopback service, with a spawned child process where a real
// crash is needed. SetUp prepares the bundle, device and network, then resetProcess rebuilds the
// shared parts and the engine as a new launch would; tests call it again between launches, and
// files in the sandbox carry state across. After enable, a test pumps the main loop until the
// service has seen the request or the engine has handled the answer, and only then asserts. The
// facade tests reuse this setup but work on the shared engine.
extern char** environ;

namespace {

using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;
using testsupport::HTTPTestResponse;

// 24 characters long. The refusal test drops the first one to get an invalid ID of 23.
constexpr const char* kAppID = "6e96f88da8a3b9f5b3c14674";

class EngineTest : public crtest::ClientTest {
 protected:
  // The service's own entries come first and the app's identity is added to them. The versions 2.1
  // and 345 reappear in the crash metadata as "2.1 (345)".
  void SetUp() override {
    Dictionary::Entry extra[] = {{"CFBundleIdentifier", "org.example.Fjelltur"},
                                 {"CFBundleVersion", "345"},
                                 {"CFBundleShortVersionString", "2.1"}};
    platform::DictionaryBuilder info(service.infoDictionary());
    for (const auto& [k, v] : extra) info.set(k, v);
    setInfo(info.build());
    platform::DeviceInfo device = platform::Device::current();
    // Only the system version is replaced; the other device values stay as they were. 17.2 is
    // above the 5.0 that the engine asks for.
    device.systemVersion = "17.2";
    platform::Device::setCurrent(device);
    platform::NetworkReachability::setProvider(network);
    // Comes last because it creates the crash reporter from the main bundle and an engine, which
    // should find the bundle, device and network set above.
    resetProcess();
  }
  // The engine goes first so that it starts nothing new, then live connections drain, and only
  // after that are the shared parts they may use taken away. The base class puts the main bundle
  // back at the end.
  void TearDown() override {
    engine.reset();
    // Uploads still under way end against the live service.
    EXPECT_TRUE(crtest::pumpUntil([] { return CRConnectionHandler::liveCount() == 0; }));
    CRCrashHandler::setSharedCrashReporter(nullptr);
    CRTransactionReporter::setSharedInstance(nullptr);
    CRTransactionSender::setSharedInstance(nullptr);
    CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, nullptr);
    // An empty function takes the internal error reporter out, so that no later test reports into
    // an engine that is gone.
    cr_setInternalErrorReporter({});
    platform::NetworkReachability::setProvider(nullptr);
    cr_resetReachabilityFlags();
    platform::Device::reset();
    ClientTest::TearDown();
  }

  // What a new process would start with: settings read from disk, fresh
  // shared parts, a new engine.
  void resetProcess() {
    // Dropped before anything is replaced, so the old engine ends while the shared parts it worked
    // with are still in place.
    engine.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    // One tree over the caches directory serves the breadcrumbs, the sender and the transaction
    // reporter. The objects are new but the directory is not, so whatever an earlier start or the
    // child left there is found again.
    auto tree = std::make_shared<CRDirectoryTree>(platform::Sandbox::cachesDirectory());
    CRNewBreadcrumbs::setSharedStores(std::make_shared<CRNewBreadcrumbs>("userBreadcrumbs", tree),
                                      std::make_shared<CRNewBreadcrumbs>("systemBreadcrumbs", tree),
                                      std::make_shared<CRNewBreadcrumbs>("networkBreadcrumbs", tree));
    // The sender has to exist before the transaction reporter, which is created with it.
    auto sender = CRTransactionSender::create(tree, service.baseURL(CrashService::Txn));
    CRTransactionSender::setSharedInstance(sender);
    CRTransactionReporter::setSharedInstance(CRTransactionReporter::create(tree, sender));
    CRCrashHandler::setSharedCrashReporter(std::make_shared<CXCrashReporter>(
        platform::Bundle::mainBundle(),
        CXCrashReporterConfig(CXCrashReporterSignalHandlerTypeBSD, CXCrashReporterSymbolicationStrategyNone)));
    // Static state of the engine class would outlast the engine object, so it is reset separately,
    // with the present moment as the new start time.
    VigilImpl::resetProcessState(platform::Date::now().secondsSinceReferenceDate());
    engine = std::make_shared<VigilImpl>();
  }

  // The config is taken by value, so switching service monitoring off does not touch the caller's
  // copy. A failing ASSERT ends this helper alone; the calling test carries on with the failure
  // recorded.
  void enable(VigilConfig config = VigilConfig::defaultConfig()) {
    config.enableServiceMonitoring = false;
    engine->enableWithAppID(std::string(kAppID), config);
    ASSERT_TRUE(engine->isReady());
  }

  // Runs the child with the scenario; its standard output.
  std::string runChild(const std::string& scenario, int* status) {
    // Standard output goes to a file and not a pipe, so the parent can simply wait for the child
    // and read everything afterwards, without having to drain it meanwhile.
    std::string out = bundle_.file("child.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The two variables set below are first filtered out of the inherited environment, because
    // with two entries of one name it is open which of them the child would see.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("YSPORTAL_HOME=") && !entry.starts_with("ASAN_OPTIONS=")) env.push_back(entry);
    }
    // Child and test share one sandbox home. The report, settings and breadcrumbs the child writes
    // are therefore the ones the next resetProcess picks up here.
    env.push_back("YSPORTAL_HOME=" + platform::Sandbox::home());
    // The sanitizer leaves the fatal signals to the crash reporter.
    env.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "allow_user_segv_handler=1:handle_abort=0");
    // These pointers lead into the strings held by env, so env must not change from here on: a
    // reallocation would leave them dangling. The closing null pointer marks the end of the list
    // for posix_spawn.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bundle = bundle_.path().string();
    std::string child = CRASHCLIENT_VIGIL_CHILD;
    // The first entry is the program's own path by convention; the child then gets the bundle
    // path, the app ID and the scenario. The casts are there because posix_spawn takes pointers to
    // non-const characters.
    std::vector<char*> argv = {child.data(), bundle.data(), const_cast<char*>(kAppID),
                               const_cast<char*>(scenario.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Blocks until the child has ended, so its output is complete when read. The status is the raw
    // wait status, to be taken apart with WIFSIGNALED and WTERMSIG.
    waitpid(pid, status, 0);
    // A file that cannot be read counts as empty output.
    return std::string(platform::FileManager::contentsOfFile(out).value_or(platform::Data()).view());
  }

  // Counts since the service was created. resetProcess does not clear it, so tests with several
  // starts compare against an earlier count.
  size_t requests(std::string_view endpoint) { return service.requests(endpoint).size(); }

  crtest::Service service;
  std::shared_ptr<VigilImpl> engine;
  // Every host and network reachable until a test says otherwise.
  std::shared_ptr<platform::FixedReachabilityProvider> network =
      std::make_shared<platform::FixedReachabilityProvider>(platform::kReachabilityReachable);
};

TEST_F(EngineTest, ACrashIsFoundAtTheNextStartArchivedAndUploadedUntilTheServiceAcceptsIt) {
  int status = 0;
  // The line shows that the client was up before the crash, so a missing report could not be put
  // down to a failed start.
  EXPECT_EQ(runChild("segv", &status), "enabled\n");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Capturing the report must not swallow the crash: the child still has to die of the original
  // signal.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  resetProcess();
  ASSERT_TRUE(CRCrashHandler::crashAvailable());

  // The service fails at first: the report is kept and goes again at the
  // next start, until an answer of 200.
  struct Attempt {
    // The answer the service gives to one start, and whether the pair must still be in the archive
    // once that answer has been handled.
    HTTPTestResponse answer;
    bool kept;
  } attempts[] = {
      {HTTPTestResponse::withStatus(500), true},
      {[] {
         // The body has 64 characters and dropAfter is 3, so this answer breaks off. It counts as
         // a failure like the 500 does, and the report stays.
         HTTPTestResponse dropped = HTTPTestResponse::text(std::string(64, 'x'));
         dropped.dropAfter = 3;
         return dropped;
       }(),
       true},
      {HTTPTestResponse::withStatus(201), true},  // only a 200 deletes it
      {HTTPTestResponse::withStatus(200), false},
  };
  size_t sent = 0;
  for (const Attempt& attempt : attempts) {
    // Set before enable, since enabling is what starts the upload of the stored report.
    service.answer("/ios_v3/crash/", attempt.answer);
    enable();
    // The report has left crash capture for the archive.
    EXPECT_FALSE(CRCrashHandler::crashAvailable());
    ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/ios_v3/crash/") == sent + 1; }));
    ++sent;
    // The service sees a request before the client has dealt with the answer. Whether the pair is
    // deleted is settled only when nothing is being sent any more.
    ASSERT_TRUE(crtest::pumpUntil([&] { return engine->crashArchive()->sendingCount() == 0; }));
    EXPECT_EQ(engine->crashArchive()->pendingCrashReports().size(), attempt.kept ? 1u : 0u) << attempt.answer.status;
    // Each attempt is a start of its own. The first takes the report out of crash capture; the
    // later ones find it in the archive.
    resetProcess();
  }
  auto uploads = service.requests("/ios_v3/crash/");
  ASSERT_EQ(uploads.size(), 4u);
  // Four attempts, four uploads, all with the same content: a retry sends the stored pair and does
  // not collect the metadata anew.
  for (const auto& upload : uploads) {
    ASSERT_EQ(upload.error, "");
    ASSERT_EQ(upload.parts.size(), 2u);
    EXPECT_EQ(upload.parts[0].json, uploads[0].parts[0].json);  // the same report each time
    EXPECT_EQ(upload.parts[1].data, uploads[0].parts[1].data);
  }
  const auto& info = uploads[0].parts[0];
  EXPECT_EQ(info.name, "crash_info");
  EXPECT_EQ(info.filename, "crash_info.json");
  const Value& meta = info.json;
  EXPECT_EQ(meta["exception_name"], Value("SIGSEGV"));
  EXPECT_EQ(meta["exception_reason"], Value("SEGV_MAPERR"));
  EXPECT_EQ(meta["binary_image_architecture"], Value("x86_64"));
  EXPECT_EQ(meta["binary_image_name"], Value("crashclient_vigil_child"));
  EXPECT_EQ(meta["app_id"], Value(kAppID));
  EXPECT_EQ(meta["library_version"], Value("5.1.3"));
  EXPECT_EQ(meta["app_state"]["app_version"], Value("2.1 (345)"));  // the crashed run's version
  EXPECT_EQ(meta["app_state"]["platform"], Value("x86_64"));        // the crashed run's device
  // Only the type is checked, because the value depends on what the child recorded about its own
  // network.
  EXPECT_TRUE(meta["app_state"]["online"].isBoolean());
  EXPECT_EQ(meta["transactions"][size_t{0}][size_t{0}], Value("Checkout"));
  const Value& crashed = meta["breadcrumbs"]["crashed_session"];
  ASSERT_TRUE(crashed.isArray());
  // The crumbs are in the order they were left, so the last one of the crashed session is the one
  // nearest to the crash. Its first element is the text.
  EXPECT_EQ(crashed[crashed.asArray()->size() - 1][size_t{0}], Value("about to crash"));
  // The bytes are the report itself, readable by crash capture.
  auto binary = uploads[0].parts[1];
  EXPECT_EQ(binary.name, "binary_crash_log");
  // Parsing the uploaded bytes again proves that they arrived whole. The metadata must also agree
  // with them: its UUID is that of the first image in the report.
  auto report = CXCrashReport::create(binary.data);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
  EXPECT_EQ(meta["binary_image_uuid"], Value(*report->images()[0]->imageUUID()));
}

TEST_F(EngineTest, AnUnreadableReportIsDroppedAndAReadableOneWaitsForTheArchive) {
  // A report cut short: removed at once, nothing archived.
  int status = 0;
  runChild("segv", &status);
  resetProcess();
  auto reporter = CRCrashHandler::sharedCrashReporter();
  std::string path = reporter->crashReportPath();
  auto bytes = platform::FileManager::contentsOfFile(path);
  ASSERT_TRUE(bytes);
  // Keeps the first third, so 3000 bytes would become 1000. The file still exists and is still
  // found, but it no longer parses.
  ASSERT_TRUE(platform::FileManager::writeFile(path, bytes->view().substr(0, bytes->size() / 3), false));
  enable();
  // Left in place, the broken report would be found again at every start. It must be gone from
  // crash capture without having reached the archive.
  EXPECT_FALSE(CRCrashHandler::crashAvailable());
  EXPECT_TRUE(engine->crashArchive()->pendingCrashReports().empty());

  // A readable one whose archive cannot be written stays in crash capture
  // for the next start.
  runChild("segv", &status);
  resetProcess();
  std::string caches = platform::Sandbox::cachesDirectory();
  // Without write permission no new entry can be created in the caches directory, so archiving
  // fails while reading still works.
  ASSERT_EQ(::chmod(caches.c_str(), 0555), 0);
  // access succeeds for the superuser despite mode 0555. Archiving may then go through, so the
  // check that the report stayed behind applies only when the directory really was closed.
  bool writable = ::access(caches.c_str(), W_OK) == 0;  // the superuser writes anyway
  enable();
  // Opened again before any check of the result, so a failure below cannot leave the sandbox with
  // a directory that resists writing.
  ASSERT_EQ(::chmod(caches.c_str(), 0755), 0);
  if (!writable) {
    EXPECT_TRUE(CRCrashHandler::crashAvailable());
  }
  resetProcess();
  enable();
  EXPECT_FALSE(CRCrashHandler::crashAvailable());
  // Exactly one pair either way: archived by this start if the directory was closed, or by the one
  // before if it was not. The main loop has not been run since enable, so no answer has removed it
  // yet.
  EXPECT_EQ(engine->crashArchive()->pendingCrashReports().size(), 1u);
}

// The events among the system crumbs, in order.
std::vector<std::string> events() {
  std::vector<std::string> out;
  // A system crumb is an array with its kind at index 1 and its details at index 2. Kind 3 carries
  // an event name; kind 4, read in the network test, is a change of reachability.
  for (const Value& crumb : CRNewBreadcrumbs::systemBreadcrumbs()->recentBreadcrumbs()) {
    if (crumb[size_t{1}] == Value(3)) out.push_back(std::string(crumb[size_t{2}]["event"].stringView()));
  }
  return out;
}

TEST_F(EngineTest, TheAppLoadAnswerSetsSamplingAndAStartWithoutAUsableAnswerUsesTheStoredSettings) {
  service.answer("/v0/appload", HTTPTestResponse::text(
                                    R"({"internalExceptionReporting": true,
                                        "apm": {"net": {"enabled": true, "interval": 0, "persist": true, "kill": true}},
                                        "txnConfig": {"enabled": true, "interval": -5, "defaultTimeout": 60000,
                                                      "transactions": {"Checkout": {"timeout": 30}}}})",
                                    "application/json"));
  enable();
  auto reporter = engine->transactionReporter();
  // The service gives milliseconds and the reporter holds seconds, so 60000 becomes 60. Reaching
  // that value also shows that the answer has been processed, which the checks below rely on.
  ASSERT_TRUE(crtest::pumpUntil([&] { return reporter->defaultTimeout() == 60; }));
  // The interval of -5 is not taken over, and 20 remains in force.
  EXPECT_EQ(reporter->interval(), 20);  // not above 0
  EXPECT_TRUE(VigilImpl::internalExceptionReporting());
  auto prefs = engine->preferences();
  // The answer's kill flag is stored under "necare" and its enabled flag under "sampling_enabled".
  EXPECT_EQ(prefs->getValueWithKey("necare", "apm"), Value(true));
  EXPECT_EQ(prefs->getValueWithKey("sampling_enabled", "apm"), Value(true));
  // Stored after conversion, in seconds. A later start can use the value as it is and must not
  // divide it again.
  EXPECT_EQ(prefs->getValueWithKey("defaultTimeout", "txnConfig"), Value(60.0));
  const Value load = service.requests("/v0/appload")[0].body;
  EXPECT_EQ(load[size_t{0}]["appLoads"]["appID"], Value(kAppID));
  EXPECT_EQ(load[size_t{0}]["count"], Value(1));

  // The next start: a 304 leaves the stored settings in force; a time-out
  // given as text counts as an hour.
  struct Case {
    // The reporter is new in each round. The 60 after a 304 can therefore only come from the
    // settings the first start stored, while the text "60000" is not read as a number and gives
    // 3600.
    HTTPTestResponse answer;
    double timeout;
  } cases[] = {
      {HTTPTestResponse::withStatus(304), 60},
      {HTTPTestResponse::text(R"({"apm": {"net": {}}, "txnConfig": {"enabled": true, "defaultTimeout": "60000"}})"),
       3600},
  };
  for (const Case& c : cases) {
    resetProcess();
    service.answer("/v0/appload", c.answer);
    // The service keeps the requests of earlier starts, so the wait below is for one more than
    // there were.
    size_t before = requests("/v0/appload");
    enable();
    reporter = engine->transactionReporter();
    ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v0/appload") == before + 1; }));
    ASSERT_TRUE(crtest::pumpUntil([&] { return reporter->defaultTimeout() == c.timeout; })) << c.answer.status;
  }
  // "kill" was stored as YES by the first answer and NO by the last.
  EXPECT_TRUE(
      crtest::pumpUntil([&] { return engine->preferences()->getValueWithKey("necare", "apm") == Value(false); }));
}

TEST_F(EngineTest, HostileSettingsChangeNothingAndBreakNothing) {
  // Wrong types at each level: text or a number where an object belongs, null, an array or null as
  // the whole answer, negative counts, and an interval of 1e308, which is valid JSON but far
  // beyond any usable time.
  const char* answers[] = {
      R"({"apm": "on", "txnConfig": [1], "rateMyApp": "yes", "internalExceptionReporting": "maybe"})",
      R"({"apm": {"net": 5}, "txnConfig": {"enabled": "yes", "interval": "abc", "defaultTimeout": true,
          "transactions": "none"}})",
      R"({"apm": {"net": null}, "rateMyApp": {"storeID": "x", "title": 3, "rateAfterLoadNum": -1}})",
      R"([{"apm": 1}])",
      "null",
      "{\"apm\": {\"net\": {\"enabled\": true, \"interval\": 1e308}}}",
  };
  for (const char* answer : answers) {
    resetProcess();
    service.answer("/v0/appload", HTTPTestResponse::text(answer, "application/json"));
    size_t before = requests("/v0/appload");
    enable();
    ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v0/appload") == before + 1; })) << answer;
    // Seeing the request does not mean that the answer has been read. Another 20 ms on the main
    // loop let the client work through it before the checks.
    crtest::pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_TRUE(engine->isReady()) << answer;
    // The rate settings above have no usable store ID or title, so no prompt may appear.
    EXPECT_EQ(platform::AlertPresenter::shared().visibleAlert(), nullptr) << answer;
  }
}

TEST_F(EngineTest, AnOptedOutUserSendsNothingAndTheirCrashIsNotStored) {
  enable();
  // Waits for the load request of the opted-in start, so that it cannot arrive later and be taken
  // for one sent after opting out.
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v0/appload") == 1; }));
  engine->setOptOutStatus(true);
  EXPECT_TRUE(engine->getOptOutStatus());
  int status = 0;
  EXPECT_EQ(runChild("segv", &status), "enabled\n");  // the child reads the same settings
  resetProcess();
  // Opting out does not switch crash capture off in the child. The report is there, and it is the
  // next start that has to discard it.
  ASSERT_TRUE(CRCrashHandler::crashAvailable());
  // Taken before the opted-out start, so the comparison below covers everything that start sends,
  // its app load included.
  size_t before = service.requests().size();
  enable();
  engine->leaveBreadcrumb("ignored");
  // Not sent now, but kept: this is the value uploaded as soon as the user opts in again.
  engine->setValueForKey("Kari", "username");
  EXPECT_FALSE(engine->logHandledException(platform::NamedException("Boom", "ignored")));
  crtest::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(service.requests().size(), before);
  // The crash did happen, yet for an opted-out user the engine answers as if there had been none.
  EXPECT_FALSE(engine->didCrashOnLastLoad());
  EXPECT_TRUE(engine->crashArchive()->pendingCrashReports().empty());
  // Opting in again uploads the metadata kept meanwhile.
  engine->setOptOutStatus(false);
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/feedback/update_user_metadata/") == 1; }));
  // The metadata travels as JSON text inside a string field, not as a nested object, so the
  // comparison is with the exact text.
  EXPECT_EQ(service.requests("/feedback/update_user_metadata/")[0].body["metadata"], Value(R"({"username":"Kari"})"));
}

TEST_F(EngineTest, UserMetadataIsSentOncePerChangeAndAgainAfterARefusal) {
  service.answer("/feedback/update_user_metadata/", HTTPTestResponse::withStatus(500));
  enable();
  engine->setValueForKey("Kari", "username");
  // The same key and value again is no change and must not cause a second request.
  engine->setValueForKey("Kari", "username");
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/feedback/update_user_metadata/") == 1; }));
  // Time for a superfluous request or an immediate retry after the 500 to show up.
  crtest::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(requests("/feedback/update_user_metadata/"), 1u);
  Value form = service.requests("/feedback/update_user_metadata/")[0].body;
  EXPECT_EQ(form["did"], Value(engine->getUserUUID()));
  EXPECT_EQ(form["device_name"], Value("iphone"));
  EXPECT_EQ(form["lib_version"], Value("5.1.3"));
  // The 500 left it dirty: the next start sends it again, and a 200 cleans it.
  EXPECT_EQ(engine->preferences()->getValueWithKey("dirty", "user_metadata_cache"), Value(true));
  resetProcess();
  service.answer("/feedback/update_user_metadata/", HTTPTestResponse::withStatus(200));
  enable();
  // Two in all: the refused request of the first start and this one, sent without any new call to
  // setValueForKey.
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/feedback/update_user_metadata/") == 2; }));
  // The flag is cleared when the 200 has been handled, which is after the service counted the
  // request, so it needs a wait of its own.
  ASSERT_TRUE(crtest::pumpUntil(
      [&] { return engine->preferences()->getValueWithKey("dirty", "user_metadata_cache") == Value(false); }));
}

TEST_F(EngineTest, HandledExceptionsGoInBatchesAtMostOnceAMinute) {
  // Time moves only through advance, so the minute between two posts costs no real waiting. The
  // batcher is built directly and the engine is not enabled.
  auto clock = platform::VirtualClock::create();
  CRExceptionHandler batcher(kAppID, "5.1.3", "device", {}, service.baseURL(CrashService::Api), clock);
  platform::Dictionary state{{"app_version", "2.1"}};
  // True means that a post went out with this call, false that the exception was put aside or
  // dropped.
  EXPECT_TRUE(batcher.logHandledException(platform::NamedException("First", "at once"), Value(), state));
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(batcher.logHandledException(platform::NamedException("Waits", std::to_string(i)), Value(), state));
  }
  EXPECT_EQ(batcher.batchedCount(), 5u);  // the sixth was dropped
  // 61 seconds, just over the minute, so the next exception may trigger a post again.
  clock->advance(61);
  EXPECT_TRUE(batcher.logHandledException(platform::NamedException("Late", ""), Value(), state));
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/ios_v3/handled_exceptions/") == 2; }));
  auto batches = service.requests("/ios_v3/handled_exceptions/");
  // Both posts are on their way at once: they may reach the service in either order.
  if (batches[0].body["exceptions"].asArray()->size() != 1u) std::swap(batches[0], batches[1]);
  EXPECT_EQ(batches[0].body["exceptions"].asArray()->size(), 1u);
  EXPECT_EQ(batches[1].body["exceptions"].asArray()->size(), 5u);  // the sixth waiting one was dropped
  const Value& record = batches[0].body["exceptions"][size_t{0}];
  EXPECT_EQ(record["exception_name"], Value("First"));
  EXPECT_EQ(record["state"], Value(state));
  EXPECT_FALSE(record["unsymbolized_stacktrace"].asArray()->empty());
  EXPECT_EQ(batches[0].body["binary_image_architecture"], Value("x86_64"));
}

TEST_F(EngineTest, PluginExceptionsAreThrottledAndSentByKind) {
  auto clock = platform::VirtualClock::create();
  // Five events in 60 seconds come to one token every 12. It starts with a single token and not
  // with five, which is why the second call fails straight away and succeeds after 12 seconds.
  CRThrottle throttle(5, 60, clock);
  EXPECT_TRUE(throttle.tryEvent());
  EXPECT_FALSE(throttle.tryEvent());
  clock->advance(12);
  EXPECT_TRUE(throttle.tryEvent());
  // 600 seconds would earn 50 tokens, but the store is capped at 5, so a long quiet spell allows a
  // burst of five and no more.
  clock->advance(600);
  int burst = 0;
  while (throttle.tryEvent()) ++burst;
  EXPECT_EQ(burst, 5);

  CRPluginException error("NullReference", "x was null", "Trail.Load (at Trail.cs:12)\n\nMap.Draw (at Map.cs:3)\n", 2,
                          7);
  // The blank line is dropped and the space before the bracket goes. Of the frames, the first
  // alone gets "at " in front.
  EXPECT_EQ(error.stackframes(),
            platform::Array({Value("at Trail.Load(at Trail.cs:12)"), Value("Map.Draw(at Map.cs:3)")}));
  enable();
  engine->logPluginException(error);
  engine->logPluginException(CRPluginException("Crash", "fatal", "Main (at Main.cs:1)", 1, 0));  // refused: one token
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v1/errors") == 1; }));
  Value body = service.requests("/v1/errors")[0].body;
  EXPECT_EQ(body["platform"]["subplatform"], Value("unknown"));
  EXPECT_EQ(body["platform"]["os_name"], Value("wp"));
  EXPECT_EQ(body["error"]["name"], Value("NullReference"));
  EXPECT_EQ(requests("/v1/crashes"), 0u);
}

TEST_F(EngineTest, TheRatePromptIsAnsweredThroughTheAlertPresenter) {
  service.answer("/v0/appload", HTTPTestResponse::text(
                                    R"({"rateMyApp": {"storeID": 5, "rateAfterLoadNum": 1, "remindAfterLoadNum": 4,
                                                      "title": "Liker du Fjelltur?", "message": "Gi oss en vurdering"}})",
                                    "application/json"));
  // With rateAfterLoadNum at 1 the very first load is due, so a single start brings up the prompt.
  enable();
  auto& presenter = platform::AlertPresenter::shared();
  ASSERT_TRUE(crtest::pumpUntil([&] { return presenter.visibleAlert() != nullptr; }));
  auto alert = presenter.visibleAlert();
  EXPECT_EQ(alert->title(), "Liker du Fjelltur?");
  // The buttons are told apart by index: 0 declines, 1 asks to be reminded and 2 rates. The index
  // is also what the service receives, as text.
  EXPECT_EQ(alert->buttonTitleAtIndex(2), "Rate This App");
  ASSERT_TRUE(presenter.pressButton(1));  // "Ask Me Later"
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/feedback/notification_response/") == 1; }));
  Value form = service.requests("/feedback/notification_response/")[0].body;
  EXPECT_EQ(form["alert_type"], Value("rate_my_app"));
  EXPECT_EQ(form["button_index"], Value("1"));
  // The answer is stored as well as sent, because the next starts decide from the preferences
  // whether to ask again. The store ID is kept there too, as itunes_id.
  EXPECT_EQ(engine->preferences()->getValueWithKey("should_remind_later", "session"), Value(true));
  EXPECT_EQ(engine->preferences()->getValueWithKey("itunes_id", "rate_my_app"), Value(5));
  EXPECT_EQ(presenter.visibleAlert(), nullptr);
}

TEST_F(EngineTest, LifecyclePhasesBecomeAppLoadsAndEventCrumbs) {
  // Enabled before the launch, so the first app load comes from enabling, and the launch phases
  // that follow must add no event crumb.
  enable();
  auto app = platform::Application::sharedApplication();
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v0/appload") == 1; }));
  app->launch();  // finished launching, the window, active: the first phase is the launch
  EXPECT_TRUE(events().empty());
  app->setState(platform::ApplicationState::Background);
  app->setState(platform::ApplicationState::Active);
  // One crumb for each direction, and none left over from the launch.
  EXPECT_EQ(events(), (std::vector<std::string>{"backgrounded", "foregrounded"}));
  // Coming back to the foreground reports a load (not a launch).
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/v0/appload") == 2; }));
  // A resign without the window going starts no background phase.
  platform::NotificationCenter::defaultCenter().post(std::string(platform::kApplicationWillResignActiveNotification),
                                                     Value(app));
  // Still the two from before: losing the active state alone, as this notification reports it, is
  // not a move to the background.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(EngineTest, TheEngineRefusesOldSystemsAndBadIdsAndAnswersBeforeItIsReady) {
  platform::LogCapture log(false);
  // The facade turns a nil exception away itself, with a warning and a false result, though no
  // engine has been enabled yet.
  EXPECT_FALSE(Vigil::logHandledException(nullptr));
  EXPECT_TRUE(log.contains("[Vigil] warn: -[Vigil logHandledException:] given nil 'exception' parameter"));
  // One reason for refusal per row: a system below 5.0, no app ID, and an ID one character short.
  // The latter two use version 17.2 so that the system check does not get in first.
  struct Case {
    std::string systemVersion;
    std::optional<std::string> appID;
    const char* line;
  } cases[] = {
      {"4.3", kAppID, "Vigil requires - iOS >= 5.0, Vigil will not be enabled"},
      {"17.2", std::nullopt, "App ID required, Vigil will not be enabled"},
      {"17.2", std::string(kAppID).substr(1), "is invalid. Vigil will not be enabled"},
  };
  for (const Case& c : cases) {
    platform::DeviceInfo device = platform::Device::current();
    device.systemVersion = c.systemVersion;
    platform::Device::setCurrent(device);
    // The same engine goes through all three refusals, and none of them may leave it partly
    // started.
    engine->enableWithAppID(c.appID, VigilConfig::defaultConfig());
    EXPECT_FALSE(engine->isReady());
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  engine->leaveBreadcrumb("early");
  EXPECT_FALSE(engine->logHandledException(platform::NamedException("Early", "")));
  engine->setOptOutStatus(true);
  // Before the engine is ready there is no archive to ask, so the answer is 0, a value the archive
  // itself would refuse as a limit.
  EXPECT_EQ(engine->maxOfflineCrashReports(), 0u);
  for (const char* line :
       {"leaveBreadcrumb: Vigil not yet initialized.", "logHandledException: Vigil not yet initialized.",
        "Cannot set Vigil opt out status. Vigil is not yet initialized.",
        "Cannot get Vigil maxOfflineCrashReports. Vigil is not yet initialized"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

// The facade forwards to the shared engine.
class FacadeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The shared instances are dropped after the base setup, so the facade gets a new engine that
    // sees the bundle, device and network prepared there. These tests leave the fixture's own
    // engine alone.
    VigilImpl::resetSharedInstance();
    Vigil::resetSharedVigil();
  }
  void TearDown() override {
    // Dropped before the base teardown, which waits for live connections to end, so uploads of the
    // shared engine are waited for as well.
    Vigil::resetSharedVigil();
    VigilImpl::resetSharedInstance();
    EngineTest::TearDown();
  }
};

TEST_F(FacadeTest, NetworkCallArgumentsAreCheckedBeforeTheyGoOn) {
  platform::LogCapture log(false);
  struct Case {
    // Only a missing method or URL makes the call fail. A value out of range gets a warning and
    // the call still returns true, and lower-case "get" passes without a line. 599 is the last
    // status inside the range and 99 the first below it.
    std::optional<std::string> method, url;
    double latency;
    int64_t status;
    bool withError;
    bool result;
    const char* line;  // nullptr: no line at all
  } cases[] = {
      {"get", "https://trails.example/a", 0.2, 200, false, true, nullptr},
      {"GET", "https://trails.example/a", 0.2, 599, false, true, nullptr},
      {"GET", "https://trails.example/a", 0.2, 99, false, true,
       "[Vigil] warn: responseCode == 99 should be inside 100-599"},
      {"FETCH", "https://trails.example/a", 0.2, 200, false, true,
       "[Vigil] warn: method == FETCH should be an HTTP verb"},
      {"GET", "https://trails.example/a", -1, 200, false, true, "[Vigil] warn: latency == -1 should be >= 0"},
      {"GET", "https://trails.example/a", 0.2, 404, true, true,
       "[Vigil] warn: responseCode == 404 should be 0 for error != nil"},
      {std::nullopt, "https://trails.example/a", 0.2, 200, false, false,
       "[Vigil] error: method == (null) should be a NSString"},
      {"GET", std::nullopt, 0.2, 200, false, false, "[Vigil] error: url == (null) should be a NSURL"},
  };
  for (const Case& c : cases) {
    // Without this a line logged by an earlier row could satisfy the check of a later one, and the
    // rows expecting no line at all would fail.
    log.clear();
    // An error and a status exclude each other: with an error given, the status is expected to be
    // 0, so 404 draws the warning.
    platform::ErrorPtr error = c.withError ? platform::Error::make("NSURLErrorDomain", -1004) : nullptr;
    EXPECT_EQ(Vigil::logNetworkRequest(c.method, c.url, c.latency, 10, 20, c.status, error), c.result);
    if (c.line == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << c.method.value_or("nil");
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

TEST_F(FacadeTest, StartsFromTheConfigFileOnlyWhenItIsComplete) {
  platform::LogCapture log(false);
  std::string file = bundle_.file("vigil_config.json").string();
  // Three ways to be incomplete: disable_apm missing, an app_id that is a number, and text that is
  // not JSON.
  const char* configs[] = {"{\"app_id\": \"6e96f88da8a3b9f5b3c14674\"}", "{\"app_id\": 5, \"disable_apm\": true}",
                           "not json"};
  for (const char* config : configs) {
    ASSERT_TRUE(platform::FileManager::writeFile(file, std::string_view(config), false));
    Vigil::enableFromConfigFile();
    EXPECT_FALSE(VigilImpl::sharedInstance()->isReady()) << config;
  }
  // Every refused file logs that the client will not be enabled, while the line about an invalid
  // file comes for two of the three.
  EXPECT_EQ(log.count("[Vigil] warn: Vigil will not be enabled"), 3u);
  EXPECT_EQ(log.count("[Vigil] warn: Vigil config file invalid"), 2u);
  ASSERT_TRUE(platform::FileManager::writeFile(
      file, std::string_view(R"({"app_id": "6e96f88da8a3b9f5b3c14674", "disable_apm": true})"), false));
  // The earlier refusals do not use up the start: the same shared engine becomes ready once the
  // file is complete.
  Vigil::enableFromConfigFile();
  EXPECT_TRUE(VigilImpl::sharedInstance()->isReady());
  EXPECT_EQ(VigilImpl::sharedInstance()->netCollector(), nullptr);  // monitoring off
  EXPECT_FALSE(Vigil::getUserUUID().empty());
}

TEST_F(FacadeTest, TransactionsByNameAndTheirLimit) {
  Vigil::enableWithAppID(std::string(kAppID), std::weak_ptr<VigilDelegate>(), {}, true);
  ASSERT_TRUE(VigilImpl::sharedInstance()->isReady());
  platform::LogCapture log(false);
  // One more than allowed. T0 to T49 fill the 50 places, so T50 is the one turned away, with a log
  // line and no transaction created.
  for (size_t i = 0; i < Vigil::kMaxConcurrentTransactions + 1; ++i) Vigil::beginTransaction("T" + std::to_string(i));
  EXPECT_TRUE(log.contains("Ignoring Vigil.beginTransaction() call for T50."));
  EXPECT_EQ(CRTransaction::transactionForName("T50"), nullptr);
  // Begins even though all 50 places are taken, which shows that a transaction given a value does
  // not fall under the limit.
  Vigil::beginTransaction("Valued", 7);  // not counted
  EXPECT_EQ(Vigil::valueForTransaction("Valued"), 7);
  Vigil::setValueForTransaction(9, "Valued");
  EXPECT_EQ(Vigil::valueForTransaction("Valued"), 9);
  Vigil::endTransaction("Valued");
  // An unknown name gives 0, the same as a transaction worth nothing would; the logged error is
  // what tells them apart.
  EXPECT_EQ(Vigil::valueForTransaction("Nope"), 0);
  EXPECT_TRUE(log.contains("[Vigil] error: Can't find transaction named \"Nope\""));
  // Transactions are looked up by name across the process, so the fifty still open are ended here
  // and do not reach into other tests.
  for (size_t i = 0; i < Vigil::kMaxConcurrentTransactions; ++i) Vigil::failTransaction("T" + std::to_string(i));
  Vigil::setUsername(std::nullopt);
  EXPECT_TRUE(log.contains("[Vigil] warn: -[Vigil setUsername:] given nil 'username' parameter"));
}

TEST_F(EngineTest, InternalErrorsAreReportedAtMostThreeTimesAProcess) {
  enable();
  engine->setInternalExceptionReporting(true);
  platform::LogCapture log(false);
  // The counter runs on past the limit: after four errors it stands at 4, while the fourth finds
  // it at 3 and is logged instead of reported.
  for (int i = 0; i < 4; ++i) engine->cr_logVigilError(platform::NamedException("Internal", std::to_string(i)));
  EXPECT_EQ(VigilImpl::internalExceptionCount(), 4);
  EXPECT_TRUE(log.contains("cr_isInternalExceptionReportingCount == 3"));
  // One post for three reported errors: the first goes at once and the others fall within the same
  // minute, so they wait in the batch.
  ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/ios_v3/handled_exceptions/") == 1; }));
  Value batch = service.requests("/ios_v3/handled_exceptions/")[0].body;
  // Internal errors go out under the client's own app ID and not the app's, and both version
  // fields of the state hold the library version.
  EXPECT_EQ(batch["app_id"], Value("8a90c6a9d98e6c7d90694278"));
  EXPECT_EQ(batch["exceptions"][size_t{0}]["state"],
            Value(Dictionary{{"app_version", "5.1.3"}, {"marketing_version", "5.1.3"}}));
}

TEST_F(EngineTest, TheRatePromptIsDueByLoadsOfOneBundleVersion) {
  auto prefs = std::make_shared<CRPreferences>(kAppID);
  auto rater = CRAppRater::create(prefs, {});
  Dictionary settings{
      {"storeID", 5}, {"rateAfterLoadNum", 3}, {"remindAfterLoadNum", 4}, {"title", "T"}, {"message", "M"}};
  // Asks whether the prompt is due without showing it, so the test can put the question after each
  // load.
  auto due = [&] { return rater->shouldDisplayRateMeAlertWithDict(Value(settings)); };
  // Stands in for a tap on the prompt: 0 is "No Thanks" and 1 is "Ask Me Later".
  auto answer = [&](long index) {
    rater->alertViewClickedButtonAtIndex(std::make_shared<CRRateAppAlert>("T", "M", rater, std::nullopt), index);
  };
  std::vector<bool> seen;
  for (int load = 1; load <= 9; ++load) {
    rater->appLoadedWithLaunch(true);
    seen.push_back(due());
    if (load == 5) answer(1);  // "Ask Me Later"
  }
  // Due from load 3 and, while unanswered, at 4 and 5 too. The fifth is noted before the answer is
  // given, so it still reads true. The reminder then counts 4 loads from there: 6, 7 and 8 are not
  // due, 9 is.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, true, false, false, false, true}));
  answer(0);  // "No Thanks": never again for this version
  rater->appLoadedWithLaunch(true);
  EXPECT_FALSE(due());
  // A new bundle version counts from 1 and forgets the answer.
  Dictionary::Entry newer[] = {{"CFBundleIdentifier", "org.example.Fjelltur"}, {"CFBundleVersion", "346"}};
  platform::DictionaryBuilder info(service.infoDictionary());
  for (const auto& [k, v] : newer) info.set(k, v);
  setInfo(info.build());
  rater->appLoadedWithLaunch(true);
  // Ten loads were counted under version 345. The change to 346 starts again, so this load is
  // number 1.
  EXPECT_EQ(rater->appLoadCount(), 1u);
  EXPECT_EQ(prefs->getValueWithKey("has_rated", "session"), Value(false));
  // No store ID: nothing stored, nothing due.
  settings = Dictionary{{"storeID", 0}, {"rateAfterLoadNum", 0}, {"title", "T"}, {"message", "M"}};
  // Cleared first, so that finding nil at the end shows that handling these settings stored no
  // store ID.
  prefs->clearValueForKey("itunes_id", "rate_my_app");
  rater->handleRateMeSettings(Value(settings));
  EXPECT_FALSE(due());
  EXPECT_TRUE(prefs->getValueWithKey("itunes_id", "rate_my_app").isNil());
}

TEST_F(EngineTest, TheNetworkComingBackSendsStoredCrashesAndLeavesReachabilityCrumbs) {
  // Set before enable, so the engine starts offline and records numeric zeros, which differ from
  // entries that were never written.
  network->setFlags(0u);
  service.answer("/ios_v3/crash/", HTTPTestResponse::withStatus(500));
  enable();
  auto prefs = engine->preferences();
  EXPECT_EQ(prefs->getValueWithKey("internet", "Vigilability"), Value(0));
  EXPECT_EQ(prefs->getValueWithKey("host", "Vigilability"), Value(0));
  ASSERT_TRUE(engine->crashArchive()->saveCrashInfo(Dictionary{{"n", 1}}, platform::Data::fromString("report")));
  // Changed before the network returns, since the flag change below is what sets off the sending
  // of stored reports.
  service.answer("/ios_v3/crash/", HTTPTestResponse::withStatus(200));
  network->setFlags(platform::kReachabilityReachable);
  // The pair disappears only after a 200, so an empty list means that the upload was accepted.
  ASSERT_TRUE(crtest::pumpUntil([&] { return engine->crashArchive()->pendingCrashReports().empty(); }));
  EXPECT_EQ(requests("/ios_v3/crash/"), 1u);
  ASSERT_TRUE(crtest::pumpUntil([&] { return prefs->getValueWithKey("internet", "Vigilability") == Value(1); }));
  std::vector<Value> changes;
  for (const Value& crumb : CRNewBreadcrumbs::systemBreadcrumbs()->recentBreadcrumbs()) {
    if (crumb[size_t{1}] == Value(4)) changes.push_back(crumb[size_t{2}]);
  }
  // Offline at the start, then the way back online.
  ASSERT_EQ(changes.size(), 3u) << Value(CRNewBreadcrumbs::systemBreadcrumbs()->recentBreadcrumbs()).description();
  // A change of 1 stands for going offline and 0 for being online again, the reverse of the
  // internet entry in the preferences.
  EXPECT_EQ(changes[0]["change"], Value(1));
  EXPECT_EQ(changes[2]["change"], Value(0));
  // The short form of the state leaves out entries such as the orientation.
  EXPECT_EQ(engine->getStateWithFullState(true)["online"], Value(true));
  EXPECT_FALSE(engine->getStateWithFullState(false).contains("orientation"));
}

}  // namespace
