// The engine end to end: a child process starts the client and crashes; the
// next start (this process) finds the report, archives it and uploads it to
// the loopback crash service. Also the app-load settings, opt-out, user
// metadata, handled exceptions, the rate prompt and the lifecycle phases.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CrashClientTestSupport.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "crashclient/CRAppRater.h"
#include "crashclient/CRCrashArchive.h"
#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/CRTransactionReporter.h"
#include "crashclient/CRTransactionSender.h"
#include "crashclient/Vigil.h"
#include "crashclient/VigilImpl.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"

extern char** environ;

namespace {

using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;
using testsupport::HTTPTestResponse;

constexpr const char* kAppID = "6e96f88da8a3b9f5b3c14674";

class EngineTest : public crtest::ClientTest {
 protected:
  void SetUp() override {
    Dictionary::Entry extra[] = {{"CFBundleIdentifier", "org.example.Fjelltur"},
                                 {"CFBundleVersion", "345"},
                                 {"CFBundleShortVersionString", "2.1"}};
    platform::DictionaryBuilder info(service.infoDictionary());
    for (const auto& [k, v] : extra) info.set(k, v);
    setInfo(info.build());
    platform::DeviceInfo device = platform::Device::current();
    device.systemVersion = "17.2";
    platform::Device::setCurrent(device);
    resetProcess();
  }
  void TearDown() override {
    engine.reset();
    CRCrashHandler::setSharedCrashReporter(nullptr);
    CRTransactionReporter::setSharedInstance(nullptr);
    CRTransactionSender::setSharedInstance(nullptr);
    CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, nullptr);
    cr_setInternalErrorReporter({});
    platform::Device::reset();
    ClientTest::TearDown();
  }

  // What a new process would start with: settings read from disk, fresh
  // shared parts, a new engine.
  void resetProcess() {
    engine.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    auto tree = std::make_shared<CRDirectoryTree>(platform::Sandbox::cachesDirectory());
    CRNewBreadcrumbs::setSharedStores(std::make_shared<CRNewBreadcrumbs>("userBreadcrumbs", tree),
                                      std::make_shared<CRNewBreadcrumbs>("systemBreadcrumbs", tree),
                                      std::make_shared<CRNewBreadcrumbs>("networkBreadcrumbs", tree));
    auto sender = CRTransactionSender::create(tree, service.baseURL(CrashService::Txn));
    CRTransactionSender::setSharedInstance(sender);
    CRTransactionReporter::setSharedInstance(CRTransactionReporter::create(tree, sender));
    CRCrashHandler::setSharedCrashReporter(std::make_shared<CXCrashReporter>(
        platform::Bundle::mainBundle(),
        CXCrashReporterConfig(CXCrashReporterSignalHandlerTypeBSD, CXCrashReporterSymbolicationStrategyNone)));
    VigilImpl::resetProcessState(platform::Date::now().secondsSinceReferenceDate());
    engine = std::make_shared<VigilImpl>();
  }

  void enable(VigilConfig config = VigilConfig::defaultConfig()) {
    config.enableServiceMonitoring = false;
    engine->enableWithAppID(std::string(kAppID), config);
    ASSERT_TRUE(engine->isReady());
  }

  // Runs the child with the scenario; its standard output.
  std::string runChild(const std::string& scenario, int* status) {
    std::string out = bundle_.file("child.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("YSPORTAL_HOME=") && !entry.starts_with("ASAN_OPTIONS=")) env.push_back(entry);
    }
    env.push_back("YSPORTAL_HOME=" + platform::Sandbox::home());
    // The sanitizer leaves the fatal signals to the crash reporter.
    env.emplace_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                     "allow_user_segv_handler=1:handle_abort=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bundle = bundle_.path().string();
    std::string child = CRASHCLIENT_VIGIL_CHILD;
    std::vector<char*> argv = {child.data(), bundle.data(), const_cast<char*>(kAppID),
                               const_cast<char*>(scenario.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    waitpid(pid, status, 0);
    return std::string(platform::FileManager::contentsOfFile(out).value_or(platform::Data()).view());
  }

  size_t requests(std::string_view endpoint) { return service.requests(endpoint).size(); }

  crtest::Service service;
  std::shared_ptr<VigilImpl> engine;
};

TEST_F(EngineTest, ACrashIsFoundAtTheNextStartArchivedAndUploadedUntilTheServiceAcceptsIt) {
  int status = 0;
  EXPECT_EQ(runChild("segv", &status), "enabled\n");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  resetProcess();
  ASSERT_TRUE(CRCrashHandler::crashAvailable());

  // The service fails at first: the report is kept and goes again at the
  // next start, until an answer of 200.
  struct Attempt {
    HTTPTestResponse answer;
    bool kept;
  } attempts[] = {
      {HTTPTestResponse::withStatus(500), true},
      {[] {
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
    service.answer("/ios_v3/crash/", attempt.answer);
    enable();
    // The report has left crash capture for the archive.
    EXPECT_FALSE(CRCrashHandler::crashAvailable());
    ASSERT_TRUE(crtest::pumpUntil([&] { return requests("/ios_v3/crash/") == sent + 1; }));
    ++sent;
    ASSERT_TRUE(crtest::pumpUntil([&] { return engine->crashArchive()->sendingCount() == 0; }));
    EXPECT_EQ(engine->crashArchive()->pendingCrashReports().size(), attempt.kept ? 1u : 0u)
        << attempt.answer.status;
    resetProcess();
  }
  auto uploads = service.requests("/ios_v3/crash/");
  ASSERT_EQ(uploads.size(), 4u);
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
  EXPECT_EQ(meta["app_state"]["platform"], Value("x86_64"));  // the crashed run's device
  EXPECT_TRUE(meta["app_state"]["online"].isBoolean());
  EXPECT_EQ(meta["transactions"][size_t{0}][size_t{0}], Value("Checkout"));
  const Value& crashed = meta["breadcrumbs"]["crashed_session"];
  ASSERT_TRUE(crashed.isArray());
  EXPECT_EQ(crashed[crashed.asArray()->size() - 1][size_t{0}], Value("about to crash"));
  // The bytes are the report itself, readable by crash capture.
  auto binary = uploads[0].parts[1];
  EXPECT_EQ(binary.name, "binary_crash_log");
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
  ASSERT_TRUE(platform::FileManager::writeFile(path, bytes->view().substr(0, bytes->size() / 3), false));
  enable();
  EXPECT_FALSE(CRCrashHandler::crashAvailable());
  EXPECT_TRUE(engine->crashArchive()->pendingCrashReports().empty());

  // A readable one whose archive cannot be written stays in crash capture
  // for the next start.
  runChild("segv", &status);
  resetProcess();
  std::string caches = platform::Sandbox::cachesDirectory();
  ASSERT_EQ(::chmod(caches.c_str(), 0555), 0);
  bool writable = ::access(caches.c_str(), W_OK) == 0;  // the superuser writes anyway
  enable();
  ASSERT_EQ(::chmod(caches.c_str(), 0755), 0);
  if (!writable) {
    EXPECT_TRUE(CRCrashHandler::crashAvailable());
  }
  resetProcess();
  enable();
  EXPECT_FALSE(CRCrashHandler::crashAvailable());
  EXPECT_EQ(engine->crashArchive()->pendingCrashReports().size(), 1u);
}

}  // namespace
