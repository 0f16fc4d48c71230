// The crash reporter end to end: a helper program enables it, parks three
// threads, climbs through the test library and crashes; the report it leaves
// must decode, name the crashed thread and the signal and hold the helper's
// call chain, and the next start must read it back and purge it. Both
// handler types, every way of crashing, and the crashes that go wrong: an
// unwritable report, a crash callback that faults, a second crash while the
// report is written, and exception handlers installed before the reporter.
//
// The helper runs with the sanitizer's handlers of the fatal signals turned
// off (ASAN_OPTIONS, see ChildProcess.h): under the sanitizer build it is an
// instrumented program that still reports.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "platform/core/Sanitizers.h"
#include "platform/files/Sandbox.h"
#include "testsupport/TempDir.h"

namespace {

using namespace crashtest;
namespace fs = std::filesystem;

// Relative to the helper's home. The last component is the application identifier that the
// helper's report must also carry, so a change of one has to be made to the other.
constexpr const char* kReportFolder = "Library/Caches/org.quorvale.crashcapture.data/org.example.Fjelltur";

// One way for the helper to crash. The name is passed to the helper as its argument and also ends
// the test's name, so it has to stay within letters, digits and underscores.
struct Scenario {
  const char* name;
  int signo;
  const char* signalName;
  /// The frame the chain starts at.
  const char* faultFunction;
};

// Two rows need care. "exception" ends in SIGABRT just as "abort" does, but its report must also
// describe the exception. "kill" ends in SIGSEGV without a faulting address to check, which is why
// the test tells it from "segv" by name and not by signal.
const Scenario kScenarios[] = {
    {"segv", SIGSEGV, "SIGSEGV", "helper_fault_segv"},
    {"bus", SIGBUS, "SIGBUS", "helper_fault_bus"},
    {"ill", SIGILL, "SIGILL", "helper_fault_ill"},
    {"fpe", SIGFPE, "SIGFPE", "helper_fault_fpe"},
    {"trap", SIGTRAP, "SIGTRAP", "helper_fault_trap"},
    {"abort", SIGABRT, "SIGABRT", "helper_fault_abort"},
    {"exception", SIGABRT, "SIGABRT", "helper_fault_exception"},
    {"kill", SIGSEGV, "SIGSEGV", "helper_fault_kill"},
};

/// A home of its own for the helper, with the report's place in it.
class HelperHome {
 public:
  // Each object gets a directory of its own, so a report left by one test is not pending in
  // another.
  HelperHome() : dir_("crash-helper") {}
  std::string home() const { return dir_.path().string(); }
  fs::path reportFolder() const { return dir_.path() / kReportFolder; }
  fs::path reportPath() const { return reportFolder() / "live_report.cxcrash"; }

  // The helper learns its home from YSPORTAL_HOME. Runs on the same HelperHome share the report
  // folder, which is how a "pending" run finds what an earlier "crash" run left.
  ChildEnd run(const std::vector<std::string>& arguments) const {
    return runProgram(CRASHCAPTURE_CRASH_HELPER, arguments, {{"YSPORTAL_HOME", home()}}, home());
  }
  // A report that is missing or cannot be opened comes back as an empty string, not as an error.
  // The caller notices when the report fails to decode.
  std::string report() const {
    std::ifstream in(reportPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testsupport::TempDir dir_;
};

// Drops one leading underscore at most: "_main" becomes "main", "main" stays as it is and "__x"
// becomes "_x". The expected names can then be written without regard to the symbol prefix.
std::string plain(const std::string& symbol) { return !symbol.empty() && symbol[0] == '_' ? symbol.substr(1) : symbol; }

// A frame without a symbol becomes "?" and is not left out. Positions in the result therefore
// match the frames, and a gap in the chain shows up as a mismatch.
std::vector<std::string> frameNames(const CXCrashReportThreadInfo& thread) {
  std::vector<std::string> names;
  for (const auto& f : thread.stackFrames())
    names.push_back(f->symbolInfo() ? plain(f->symbolInfo()->symbolName()) : "?");
  return names;
}

// Returns null both when no thread is marked as crashed and when more than one is, so a caller's
// check for null is a check for exactly one.
std::shared_ptr<const CXCrashReportThreadInfo> crashedThread(const CXCrashReport& report) {
  std::shared_ptr<const CXCrashReportThreadInfo> crashed;
  int count = 0;
  for (const auto& t : report.threads()) {
    if (t->crashed()) {
      crashed = t;
      ++count;
    }
  }
  return count == 1 ? crashed : nullptr;
}

/// The helper's chain from the fault function down to the first climb, with
/// nothing left out, and main below it.
void expectHelperChain(const std::vector<std::string>& names, const std::string& faultFunction) {
  // Innermost frame first, nine entries in all: the fault function, helper_fault, then four climbs
  // with a relay between each two.
  const std::vector<std::string> chain = {faultFunction, "helper_fault", "helper_climb", "trail_relay", "helper_climb",
                                          "trail_relay", "helper_climb", "trail_relay",  "helper_climb"};
  // The chain need not begin at the top of the stack: when the signal is raised through a library
  // call, that library's frames lie above the fault function.
  auto start = std::find(names.begin(), names.end(), faultFunction);
  ASSERT_NE(start, names.end()) << ::testing::PrintToString(names);
  // Must come before the comparison, which builds a range of nine names from start and would run
  // past the end of a shorter stack. A failed ASSERT here leaves this function but not the test
  // that called it.
  ASSERT_GE(names.end() - start, static_cast<long>(chain.size())) << ::testing::PrintToString(names);
  EXPECT_EQ(std::vector<std::string>(start, start + static_cast<long>(chain.size())), chain)
      << ::testing::PrintToString(names);
  // Searched for and not compared by position, so frames between the first climb and main do no
  // harm.
  EXPECT_NE(std::find(start, names.end(), "main"), names.end()) << ::testing::PrintToString(names);
}

std::string describe(const ChildEnd& end) {
  return "signal " + std::to_string(end.signal) + ", exit " + std::to_string(end.exitCode) +
         (end.timedOut ? ", timed out" : "") + "\n" + end.err;
}

// The parameter is the handler type, 0 or 1, together with the way of crashing.
class CrashScenario : public ::testing::TestWithParam<std::tuple<int, Scenario>> {};

TEST_P(CrashScenario, DiesBySignalWithDecodableReportAndNextStartPurgesIt) {
  auto [type, scenario] = GetParam();
  HelperHome home;
  ChildEnd end = home.run({"crash", std::to_string(type), scenario.name});
  // Checked first and fatally: a helper that ended in another way explains each failure that would
  // follow, and describe adds its stderr.
  ASSERT_EQ(end.signal, scenario.signo) << describe(end);
  EXPECT_NE(end.err.find("crash callback: signal " + std::to_string(scenario.signo)), std::string::npos) << end.err;

  std::string bytes = home.report();
  platform::ErrorPtr error;
  auto report = CXCrashReport::create(spanOf(bytes), &error);
  // The error may still be unset here, so it is tested before its description is read.
  ASSERT_TRUE(report) << (error ? error->localizedDescription() : "no report file");
  EXPECT_EQ(report->signalInfo()->name(), scenario.signalName);
  EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "org.example.Fjelltur");
  auto crashed = crashedThread(*report);
  ASSERT_TRUE(crashed) << "exactly one crashed thread";
  EXPECT_FALSE(crashed->registers().empty());
  expectHelperChain(frameNames(*crashed), scenario.faultFunction);

  // Every other thread was stopped and walked: the three parked ones at least.
  int parked = 0;
  for (const auto& t : report->threads()) {
    // A parked thread is recognised by a pause frame anywhere on its stack. This needs both the
    // unwinding and the symbols of threads other than the crashed one to work.
    auto names = frameNames(*t);
    if (std::find(names.begin(), names.end(), "pause") != names.end()) ++parked;
  }
  EXPECT_EQ(parked, 3);

  // Signal number alone cannot separate the rows: "segv" and "kill" share SIGSEGV. This is true
  // for segv, bus, ill, fpe and trap.
  bool hardware = scenario.signo != SIGABRT && std::string(scenario.name) != "kill";
  // Exception details are expected for type 1 alone, and not for the two SIGABRT rows. "kill" does
  // come this way, so it is held to having two codes but not to their values.
  if (type == 1 && std::string(scenario.name) != "abort" && std::string(scenario.name) != "exception") {
    ASSERT_TRUE(report->machExceptionInfo()) << "came through the exception server";
    EXPECT_EQ(report->machExceptionInfo()->codes().size(), 2u);
    // The fault address 0x10 has to appear twice, as the second exception code and as the signal's
    // address. A difference between them would mean that the translation from exception to signal
    // lost it.
    if (scenario.signo == SIGSEGV && hardware) {
      EXPECT_EQ(report->machExceptionInfo()->type(), 1u);
      EXPECT_EQ(report->machExceptionInfo()->codes()[0], 1u);
      EXPECT_EQ(report->machExceptionInfo()->codes()[1], 0x10u);
      EXPECT_EQ(report->signalInfo()->code(), "SEGV_MAPERR");
      EXPECT_EQ(report->signalInfo()->address(), 0x10u);
    }
  } else {
    EXPECT_FALSE(report->machExceptionInfo());
  }
  // The exception carries a backtrace of its own, separate from the crashed thread's. The fault
  // function is searched for in it because frames of the throwing machinery may come first.
  if (std::string(scenario.name) == "exception") {
    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "HelperTrailClosed");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "the ridge path is closed for the winter");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    std::vector<std::string> thrown;
    for (const auto& f : *report->exceptionInfo()->stackFrames()) {
      thrown.push_back(f->symbolInfo() ? plain(f->symbolInfo()->symbolName()) : "?");
    }
    EXPECT_NE(std::find(thrown.begin(), thrown.end(), "helper_fault_exception"), thrown.end())
        << ::testing::PrintToString(thrown);
  } else {
    EXPECT_FALSE(report->hasExceptionInfo());
  }

  // The next start reads the report back and purges it.
  ChildEnd next = home.run({"pending"});
  EXPECT_EQ(next.exitCode, 0) << describe(next);
  // The size printed by the next start must equal the size of the file read above, so a report
  // that was cut short on reading back is noticed.
  EXPECT_EQ(next.out, "pending " + std::to_string(bytes.size()) + "\npurged\n");
  EXPECT_FALSE(fs::exists(home.reportPath()));
  EXPECT_TRUE(fs::is_directory(home.reportFolder() / "queued_reports"));
  // A third start finds nothing, which shows that the purge lasts beyond the process that did it.
  EXPECT_EQ(home.run({"pending"}).out, "none\n");
}

// Gives names such as "type0_segv" and "type1_kill". They must be unique, and are, since no two
// rows share a name.
std::string scenarioName(const ::testing::TestParamInfo<std::tuple<int, Scenario>>& info) {
  return std::string("type") + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// Two handler types times eight rows make sixteen tests.
INSTANTIATE_TEST_SUITE_P(BothHandlerTypes, CrashScenario,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kScenarios)), scenarioName);

class CrashGoingWrong : public ::testing::TestWithParam<int> {};

TEST_P(CrashGoingWrong, UnwritableReportLeavesNoReportRunsNoCallbackAndStillDies) {
  HelperHome home;
  // A folder where the report file would go: opening it for writing fails.
  fs::create_directories(home.reportPath());
  ChildEnd end = home.run({"crash", std::to_string(GetParam()), "segv"});
  // Failing to write the report must not swallow the crash: the process still ends by the original
  // signal.
  EXPECT_EQ(end.signal, SIGSEGV) << describe(end);
  EXPECT_EQ(end.err.find("crash callback"), std::string::npos) << end.err;
  EXPECT_TRUE(fs::is_directory(home.reportPath()));
}

TEST_P(CrashGoingWrong, FolderThatCannotBeMadeFailsTheEnable) {
  HelperHome home;
  // Only Library/Caches is made as a folder. The next statement puts a plain file where the data
  // folder belongs, so creating anything below it fails. The stream is a temporary and is closed
  // before the helper starts.
  fs::create_directories(home.reportFolder().parent_path().parent_path());
  std::ofstream(home.reportFolder().parent_path()) << "a file where the folder belongs";
  ChildEnd end = home.run({"crash", std::to_string(GetParam()), "segv"});
  // The helper gives up with exit code 3 when the enable fails and does not go on to crash, so no
  // signal is expected.
  EXPECT_EQ(end.exitCode, 3) << describe(end);
  EXPECT_NE(end.err.find("enable failed"), std::string::npos) << end.err;
}

TEST_P(CrashGoingWrong, FaultInTheCrashCallbackEndsTheProcessByThatFault) {
  // Type 1 runs the callback on the exception server's own thread: its fault
  // must not wait for the server.
  HelperHome home;
  ChildEnd end = home.run({"crash", std::to_string(GetParam()), "ill", "--callback-fault"});
  // The process ends by the callback's own fault, SIGSEGV, while the report and the callback's
  // message still speak of the first crash, SIGILL, which is signal 4.
  EXPECT_EQ(end.signal, SIGSEGV) << describe(end);
  EXPECT_NE(end.err.find("crash callback: signal 4"), std::string::npos) << end.err;
  std::string bytes = home.report();
  auto report = CXCrashReport::create(spanOf(bytes));
  ASSERT_TRUE(report) << "the report was complete before the callback ran";
  EXPECT_EQ(report->signalInfo()->name(), "SIGILL");
}

TEST_P(CrashGoingWrong, SecondCrashDuringTheWriteWaitsForTheFirstOnesEnd) {
  HelperHome home;
  ChildEnd end = home.run({"crash", std::to_string(GetParam()), "ill", "--second-crash"});
  // Signal, report and call chain must all belong to the first crash. Finding exactly one crashed
  // thread shows that the second one did not get into the report.
  EXPECT_EQ(end.signal, SIGILL) << describe(end);
  std::string bytes = home.report();
  auto report = CXCrashReport::create(spanOf(bytes));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signalInfo()->name(), "SIGILL");
  auto crashed = crashedThread(*report);
  ASSERT_TRUE(crashed);
  expectHelperChain(frameNames(*crashed), "helper_fault_ill");
}

INSTANTIATE_TEST_SUITE_P(BothHandlerTypes, CrashGoingWrong, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "type" + std::to_string(info.param); });

TEST(CrashReporterEnable, UnknownHandlerTypeInstallsNothingAndLeavesTheEnableToAKnownOne) {
  HelperHome home;
  // All four enables happen in one process, in this order, so each line of output depends on the
  // ones before it. The refusal of 7 leaves SIGSEGV at its default and 0 can still succeed; after
  // that both types are refused, including the one already enabled.
  ChildEnd end = home.run({"enable", "7", "0", "1", "0"});
  EXPECT_EQ(end.exitCode, 0) << describe(end);
  EXPECT_EQ(end.out,
            "enable 7: no 0, SIGSEGV default\n"
            "enable 0: yes, SIGSEGV caught\n"
            "enable 1: no 3, SIGSEGV caught\n"
            "enable 0: no 3, SIGSEGV caught\n");
}

TEST(CrashReporterEnable, HelperIsInstrumentedLikeTheTests) {
  // Under the sanitizer build every crash above ran an instrumented helper.
  HelperHome home;
#ifdef YS_ADDRESS_SANITIZER
  EXPECT_EQ(home.run({"build"}).out, "address sanitizer\n");
#else
  EXPECT_EQ(home.run({"build"}).out, "plain\n");
#endif
}

/// The crashed thread's stack pointer.
uint64_t crashedStackPointer(const CXCrashReport& report) {
  // Returns 0 for a missing thread or register, a value that fails the range checks of the
  // callers. The register is looked up by its x86-64 name.
  auto crashed = crashedThread(report);
  if (!crashed) return 0;
  for (const auto& r : crashed->registers()) {
    if (r->registerName() == "rsp") return r->registerValue();
  }
  return 0;
}

TEST(CrashReporterLive, ReportsOfTheCallingThreadAndOfAnotherOneLeaveNoFileBehind) {
  testsupport::TempDir home("crash-live");
  platform::Sandbox::setHome(home.path().string());
  // The home is set for the whole process, so it is put back even when an ASSERT leaves the test
  // early. Being declared after the directory, this runs before the directory is destroyed.
  struct RestoreHome {
    ~RestoreHome() { platform::Sandbox::setHome(""); }
  } restore;
  CXCrashReporter reporter("org.example/Fjelltur/beta", "7.4.1",
                           CXCrashReporterConfig(0, CXCrashReporterSymbolicationStrategySymbolTable));
  // The slashes of the identifier become underscores in the folder name, otherwise they would make
  // nested folders. The report itself keeps the identifier unchanged.
  EXPECT_EQ(reporter.crashReportDirectory(),
            (home.path() / "Library/Caches/org.quorvale.crashcapture.data/org.example_Fjelltur_beta").string());
  EXPECT_FALSE(reporter.hasPendingCrashReport());

  // The calling thread: its own stack pointer, SIGTRAP with TRAP_TRACE, and
  // asked for.
  platform::ErrorPtr error;
  std::optional<platform::Data> data = reporter.generateLiveReport(&error);
  ASSERT_TRUE(data) << error->localizedDescription();
  // A copy, because data is assigned again for the second report.
  std::string bytes(data->view());
  auto report = CXCrashReport::create(spanOf(bytes), &error);
  ASSERT_TRUE(report) << error->localizedDescription();
  EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
  EXPECT_EQ(report->signalInfo()->code(), "TRAP_TRACE");
  EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "org.example/Fjelltur/beta");
  auto here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  uint64_t sp = crashedStackPointer(*report);
  // The stack grows downwards and the state is captured in a deeper call, so the pointer lies
  // below this frame, but by less than 1 MiB.
  EXPECT_LT(sp, here);
  EXPECT_GT(sp + (1u << 20), here);
  EXPECT_EQ(protocDecode(bytes, false).child("report_info")->get("user_requested"), "true");

  // Another thread, waiting: the crashed one is on its stack.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  uint64_t stackLow = 0, stackHigh = 0;
  std::thread other([&] {
    pthread_attr_t attributes;
    void* base = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    stackLow = reinterpret_cast<uint64_t>(base);
    stackHigh = stackLow + size;
    // Stored last on purpose: the main thread reads the two stack bounds, which are plain
    // variables, only after it has seen a tid other than zero.
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!done.load()) sched_yield();
  });
  while (tid.load() == 0) sched_yield();
  data = reporter.generateLiveReportWithThread(static_cast<cx::mach_port_t>(tid.load()), &error);
  // The thread is released and joined before the result is asserted. An ASSERT that returned
  // earlier would destroy a joinable std::thread, which terminates the program.
  done.store(true);
  other.join();
  ASSERT_TRUE(data) << error->localizedDescription();
  std::string otherBytes(data->view());
  auto otherReport = CXCrashReport::create(spanOf(otherBytes), &error);
  ASSERT_TRUE(otherReport) << error->localizedDescription();
  sp = crashedStackPointer(*otherReport);
  EXPECT_GE(sp, stackLow);
  EXPECT_LT(sp, stackHigh);

  // Both files were removed before the calls returned.
  int left = 0;
  // Counts by the prefix of the name, so other files in the temporary directory are ignored.
  for (const auto& entry : fs::directory_iterator(platform::Sandbox::temporaryDirectory())) {
    if (entry.path().filename().string().rfind("live_crash_report.", 0) == 0) ++left;
  }
  EXPECT_EQ(left, 0);
}

TEST(CrashReplacedExceptionHandlers, OneThatHandlesTheExceptionSuppressesTheReport) {
  HelperHome home;
  ChildEnd end = home.run({"crash", "1", "trap", "--previous", "success"});
  // The earlier handler claims the exception, so the program carries on after the fault and exits
  // normally; the absent report shows that the reporter stood back.
  EXPECT_EQ(end.exitCode, 0) << describe(end);
  EXPECT_NE(end.out.find("resumed after the fault"), std::string::npos);
  EXPECT_NE(end.err.find("previous handler: 2401"), std::string::npos) << end.err;
  EXPECT_FALSE(fs::exists(home.reportPath()));
}

TEST(CrashReplacedExceptionHandlers, OneThatAsksFor64BitCodesIsNeverCalled) {
  HelperHome home;
  ChildEnd end = home.run({"crash", "1", "trap", "--previous", "codes"});
  // With this handler passed over, the crash takes the ordinary course: death by the signal and a
  // complete report.
  EXPECT_EQ(end.signal, SIGTRAP) << describe(end);
  EXPECT_EQ(end.err.find("previous handler"), std::string::npos) << end.err;
  std::string bytes = home.report();
  auto report = CXCrashReport::create(spanOf(bytes));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
  EXPECT_EQ(report->signalInfo()->code(), "TRAP_BRKPT");
}

}  // namespace
