// The crash-time writer: live reports of this process (several threads, deep
// stacks) decoded by our decoder and, independently, by protoc; frames left
// out to fit a size limit; a report written from a fatal signal's handler;
// the crash-time facts; and the writer's stack use.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReportSupport.h"
#include "crashcapture/CXCrashReport.h"
#include "platform/system/HostInfo.h"
#include "platform/system/ProcessInfo.h"
#include "platform/text/StringEncoding.h"

namespace {

using namespace crashtest;

// ---- threads parked at the bottom of a recursion ----

struct Gate {
  // Guards open, and is held while arrived is raised.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the ParkedThreads constructor polls it without taking the mutex.
  std::atomic<int> arrived{0};
};

// Kept out of line so that each level has a frame of its own. A call with depth d leaves d + 1
// frames of this function on the stack, so depth 3 shows up as 4 in a report.
__attribute__((noinline)) int workerDescend(int depth, Gate* gate) {
  if (depth == 0) {
    std::unique_lock<std::mutex> lock(gate->m);
    // Counted at depth 0, so once a thread has been counted its whole recursion is already on its
    // stack, even if it has not yet gone to sleep in the wait below.
    gate->arrived.fetch_add(1);
    // The predicate covers spurious wakeups and a gate opened before the wait begins.
    gate->cv.wait(lock, [gate] { return gate->open; });
    return 0;
  }
  int r = workerDescend(depth - 1, gate);
  // Work left to do after the call, here and in the addition below, keeps the recursion from
  // becoming a loop or a tail call, which would take away the frames the tests count.
  asm volatile("" ::: "memory");
  return r + 1;
}

// Holds one thread per requested depth at the bottom of workerDescend for as long as the object
// lives. The constructor returns only when all of them have arrived, so a report written
// afterwards sees complete recursions.
class ParkedThreads {
 public:
  explicit ParkedThreads(const std::vector<int>& depths) {
    // Each thread keeps a pointer to this object through its capture, so the object must stay
    // where it is until the destructor has joined them. The depth is copied because the loop
    // variable ends with its iteration.
    for (int d : depths) threads_.emplace_back([this, d] { workerDescend(d, &gate_); });
    while (gate_.arrived.load() < static_cast<int>(depths.size())) std::this_thread::yield();
  }
  ~ParkedThreads() {
    {
      // The flag changes under the mutex, so a worker that has tested the predicate but not yet
      // gone to sleep cannot miss the notification.
      std::lock_guard<std::mutex> lock(gate_.m);
      gate_.open = true;
    }
    gate_.cv.notify_all();
    // Joining comes before the members are destroyed: the workers still use the gate on their way
    // out, and destroying a joinable std::thread ends the process.
    for (std::thread& t : threads_) t.join();
  }

 private:
  Gate gate_;
  std::vector<std::thread> threads_;
};

// Writes a live report from the bottom of a recursion of the calling thread.
__attribute__((noinline)) WrittenReport callerDescend(int depth, cx::crash_log_writer* writer, uint64_t limit) {
  // The report is written while every level of the recursion is still live, so depth 20 puts 21
  // callerDescend frames on the calling thread.
  if (depth == 0) return writeLiveReport(writer, limit);
  WrittenReport r = callerDescend(depth - 1, writer, limit);
  asm volatile("" ::: "memory");
  return r;
}

// Frames whose symbol holds part (or, with prefix, begins with it).
size_t framesNamed(const CXCrashReportThreadInfo& thread, std::string_view part, bool prefix = false) {
  size_t n = 0;
  for (const auto& f : thread.stackFrames()) {
    // Frames without a symbol are passed over, so the result can be smaller than the number of
    // frames.
    if (!f->symbolInfo()) continue;
    size_t at = f->symbolInfo()->symbolName().find(part);
    // find gives npos when the part is missing, which fails the prefix test as well. With prefix
    // set, a symbol that merely mentions the function further inside its mangled name is not
    // counted.
    if (prefix ? at == 0 : at != std::string::npos) ++n;
  }
  return n;
}

// The two recursions' symbols, as the report keeps them (with the leading "_").
constexpr std::string_view kWorkerDescend = "__ZN12_GLOBAL__N_113workerDescend";
// The mangled names stop before the parameter types, so they have to be matched as prefixes. The
// 12 and 13 are the lengths of the identifiers that follow them, so renaming either function means
// changing its constant and perhaps its length.
constexpr std::string_view kCallerDescend = "__ZN12_GLOBAL__N_113callerDescend";

// A failed decode is recorded as a non-fatal failure and gives back null, so callers assert on the
// pointer before they use it.
std::shared_ptr<CXCrashReport> decode(const WrittenReport& r) {
  platform::ErrorPtr error;
  auto report = CXCrashReport::create(spanOf(r.bytes), &error);
  EXPECT_TRUE(report) << (error ? error->localizedDescription() : "");
  return report;
}

std::string hexOf(const std::string& bytes) {
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Gives each test a prepared writer that asks for symbol table lookup. A test that needs other
// arguments disposes of this writer and prepares it again, and TearDown then disposes of whichever
// one is current.
class CrashLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument comes back as user_requested in the report: true here, false in the signal
    // test.
    ASSERT_EQ(cx::crash_writer_prepare(&writer, "org.example.Fjelltur", "2.1", cx::kSymbolStrategySymbolTable, true),
              cx::status_ok);
  }
  void TearDown() override { cx::crash_writer_dispose(&writer); }
  cx::crash_log_writer writer;
};

// ---- a live report of this process, read three ways ----

TEST_F(CrashLogWriterTest, LiveReportOfThisProcessAsOurDecoderAndProtocReadIt) {
  // Depths 40, 12 and 3 must come back as 41, 13 and 4 worker frames.
  ParkedThreads parked({40, 12, 3});
  WrittenReport written = callerDescend(20, &writer, cx::kCrashReportSizeLimit);
  ASSERT_EQ(written.status, cx::status_ok);
  // The length is given explicitly so that exactly eight bytes are compared: seven letters and a
  // byte of value 1.
  ASSERT_EQ(written.bytes.substr(0, 8), std::string("cxcrash\1", 8));
  auto report = decode(written);
  ASSERT_TRUE(report);

  // Threads: the caller crashed, with its registers; the parked ones below
  // their recursions.
  ASSERT_GE(report->threads().size(), 4u);
  std::vector<size_t> workerDepths;
  int crashedCount = 0;
  for (size_t i = 0; i < report->threads().size(); ++i) {
    const auto& t = *report->threads()[i];
    EXPECT_EQ(t.threadNumber(), static_cast<int64_t>(i));
    // Only threads with at least one worker frame add an entry, so the caller and unrelated
    // threads do not disturb the comparison of depths below.
    if (size_t n = framesNamed(t, kWorkerDescend, true)) workerDepths.push_back(n);
    if (!t.crashed()) {
      EXPECT_TRUE(t.registers().empty());
      continue;
    }
    ++crashedCount;
    EXPECT_EQ(framesNamed(t, kCallerDescend, true), 21u);
    EXPECT_EQ(framesNamed(t, "LiveReportOfThisProcess"), 1u);
    ASSERT_EQ(t.registers().size(), 18u);
    EXPECT_EQ(t.registers()[0]->registerName(), "rip");
    EXPECT_EQ(t.registers()[17]->registerName(), "rflags");
    ASSERT_FALSE(t.stackFrames().empty());
    // The innermost frame must be the captured state itself, so its address equals rip, the first
    // register.
    EXPECT_EQ(t.stackFrames()[0]->instructionPointer(), t.registers()[0]->registerValue());
  }
  EXPECT_EQ(crashedCount, 1);
  // The order of threads in the report need not be the order in which they were started, so the
  // depths are sorted before they are compared.
  std::sort(workerDepths.begin(), workerDepths.end());
  EXPECT_EQ(workerDepths, (std::vector<size_t>{4, 13, 41}));

  // The rest of the report.
  EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
  EXPECT_EQ(report->signalInfo()->code(), "TRAP_TRACE");
  EXPECT_FALSE(report->machExceptionInfo());
  EXPECT_FALSE(report->hasExceptionInfo());
  EXPECT_TRUE(report->uuidRef());
  EXPECT_EQ(report->systemInfo()->operatingSystem(), CXCrashReportOperatingSystemiPhoneOS);
  EXPECT_EQ(report->systemInfo()->architecture(), CXCrashReportArchitectureUnknown);
  ASSERT_TRUE(report->systemInfo()->timestamp());
  // The report's time is taken a little before this check, so a minute of difference is allowed.
  EXPECT_NEAR(report->systemInfo()->timestamp()->secondsSince1970(), platform::Date::now().secondsSince1970(), 60);
  EXPECT_GT(report->systemInfo()->memoryUsage(), 0u);
  EXPECT_GT(report->systemInfo()->freeDiskSpace(), 0u);
  ASSERT_TRUE(report->hasMachineInfo());
  EXPECT_EQ(report->machineInfo()->modelName(), platform::HostInfo::machine());
  EXPECT_EQ(report->machineInfo()->processorInfo()->type(), 0x01000007u);
  EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "org.example.Fjelltur");
  EXPECT_EQ(report->applicationInfo()->applicationVersion(), "2.1");
  ASSERT_TRUE(report->hasProcessInfo());
  EXPECT_EQ(report->processInfo()->processID(), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(report->processInfo()->parentProcessID(), static_cast<uint64_t>(getppid()));
  EXPECT_EQ(report->processInfo()->processPath(), platform::ProcessInfo::executablePath());
  EXPECT_EQ(report->processInfo()->processName(), platform::ProcessInfo::processName());
  ASSERT_FALSE(report->images().empty());
  EXPECT_EQ(report->images()[0]->imageName(), platform::ProcessInfo::executablePath());
  for (const auto& image : report->images()) {
    ASSERT_TRUE(image->codeType());
    EXPECT_EQ(image->codeType()->type(), 0x01000007u);
  }

  // protoc, with the schema: the same threads, frames, registers and images.
  TextNode text = protocDecode(written.bytes, false);
  EXPECT_EQ(text.child("report_info")->get("user_requested"), "true");
  std::vector<const TextNode*> threads = text.all("threads");
  ASSERT_EQ(threads.size(), report->threads().size());
  for (size_t i = 0; i < threads.size(); ++i) {
    // Threads, and the frames, registers and images below, are paired by position, which also
    // checks that both decoders keep the order in the file.
    const auto& ours = *report->threads()[i];
    EXPECT_EQ(threads[i]->number("thread_number"), static_cast<uint64_t>(ours.threadNumber()));
    EXPECT_EQ(threads[i]->get("crashed") == "true", ours.crashed());
    std::vector<const TextNode*> frames = threads[i]->all("frames");
    ASSERT_EQ(frames.size(), ours.stackFrames().size());
    for (size_t k = 0; k < frames.size(); ++k) {
      const auto& f = *ours.stackFrames()[k];
      EXPECT_EQ(frames[k]->number("pc"), f.instructionPointer());
      const TextNode* symbol = frames[k]->child("symbol");
      // Fatal on disagreement, because the next block uses both symbols after testing only one of
      // them.
      ASSERT_EQ(symbol != nullptr, f.symbolInfo() != nullptr);
      if (symbol) {
        EXPECT_EQ(symbol->get("name"), f.symbolInfo()->symbolName());
        EXPECT_EQ(symbol->number("start_address"), f.symbolInfo()->startAddress());
      }
    }
    std::vector<const TextNode*> registers = threads[i]->all("registers");
    ASSERT_EQ(registers.size(), ours.registers().size());
    for (size_t k = 0; k < registers.size(); ++k) {
      EXPECT_EQ(registers[k]->get("name"), ours.registers()[k]->registerName());
      EXPECT_EQ(registers[k]->number("value"), ours.registers()[k]->registerValue());
    }
  }
  std::vector<const TextNode*> images = text.all("binary_images");
  ASSERT_EQ(images.size(), report->images().size());
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& ours = *report->images()[i];
    EXPECT_EQ(images[i]->number("base_address"), ours.imageBaseAddress());
    EXPECT_EQ(images[i]->number("size"), ours.imageSize());
    EXPECT_EQ(images[i]->get("name"), ours.imageName());
    EXPECT_EQ(images[i]->child("uuid") != nullptr, ours.hasImageUUID());
    if (ours.hasImageUUID()) {
      // protoc yields the raw UUID bytes while our decoder gives hexadecimal text, so the bytes
      // are converted before comparing.
      EXPECT_EQ(hexOf(images[i]->get("uuid")), *ours.imageUUID());
    }
    EXPECT_EQ(images[i]->child("code_type")->get("encoding"), "TYPE_ENCODING_MACH");
  }

  // protoc, raw: the fields in the writer's order.
  TextNode raw = protocDecode(written.bytes, true);
  // Collects the top-level field numbers with runs of the same digit collapsed. Fields 9 1 8 2 7 3
  // 3 3 4 4 6 become 91827346, so the expected string does not depend on how many threads or
  // images there are.
  std::string order;
  for (const TextNode& c : raw.children) {
    if (order.empty() || order.back() != c.name.back() || c.name.size() > 1) order += c.name;
  }
  EXPECT_EQ(order,
            "9182734"
            "6");
  for (const TextNode* image : raw.all("4")) {
    std::string fields;
    for (const TextNode& c : image->children) fields += c.name;
    // Field 4 is the only one an image may leave out; the others must be there, with 2 ahead of 1.
    EXPECT_TRUE(fields == "21345" || fields == "2135") << fields;
  }
  for (const TextNode* thread : raw.all("3")) {
    std::string fields;
    for (const TextNode& c : thread->children) fields += c.name;
    bool crashed = thread->get("3") == "1";
    // A thread is written as fields 1 and 3, then its registers as field 4 if it crashed, then its
    // frames as field 2. A crashed thread with three frames gives 13, eighteen 4s and 222.
    std::string expected = crashed ? "13" + std::string(18, '4') : "13";
    EXPECT_EQ(fields.substr(0, expected.size()), expected);
    // Starts just past the expected head, so anything but frames in the rest of the thread is
    // caught. A thread without frames passes, since nothing is left to search.
    EXPECT_EQ(fields.find_first_not_of('2', expected.size()), std::string::npos) << fields;
    for (const TextNode* frame : thread->all("2")) {
      std::string f;
      for (const TextNode& c : frame->children) f += c.name;
      EXPECT_TRUE(f == "3" || f == "36") << f;
    }
  }
}

TEST_F(CrashLogWriterTest, ARecursionDeeperThan512FramesKeeps512) {
  // 601 callerDescend frames alone exceed the cap. A limit of 0 turns the size limit off, so the
  // cut to 512 can only come from the frame cap.
  WrittenReport written = callerDescend(600, &writer, 0);
  ASSERT_EQ(written.status, cx::status_ok);
  auto report = decode(written);
  ASSERT_TRUE(report);
  for (const auto& t : report->threads()) {
    if (t->crashed()) {
      EXPECT_EQ(t->stackFrames().size(), 512u);
    }
  }
}

TEST_F(CrashLogWriterTest, StrategyZeroLooksNoSymbolUp) {
  cx::crash_writer_dispose(&writer);
  ASSERT_EQ(cx::crash_writer_prepare(&writer, "org.example.Fjelltur", "2.1", 0, false), cx::status_ok);
  auto report = decode(writeLiveReport(&writer));
  ASSERT_TRUE(report);
  size_t frames = 0;
  for (const auto& t : report->threads()) {
    for (const auto& f : t->stackFrames()) {
      ++frames;
      EXPECT_FALSE(f->symbolInfo());
    }
  }
  // Without this the loop above would also pass on a report that holds no frames at all.
  EXPECT_GT(frames, 3u);
}

// Must stay out of line: inlined, it would give the return address of the calling test rather than
// an address inside that test.
__attribute__((noinline)) uint64_t returnAddressHere() {
  return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}

TEST_F(CrashLogWriterTest, AnUncaughtExceptionIsWrittenWithItsFramesAndOnlyThen) {
  uint64_t inTest = returnAddressHere();
  // The address lies in this test's own body, so the symbol looked up for each exception frame
  // must carry the test's name.
  std::vector<uint64_t> stack = {inTest, inTest};
  cx::cxcrash_log_writer_set_exception(&writer, "NSRangeException", "index 3 beyond bounds [0 .. 2]", stack);
  WrittenReport written = writeLiveReport(&writer);
  auto report = decode(written);
  ASSERT_TRUE(report && report->hasExceptionInfo());
  EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSRangeException");
  EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "index 3 beyond bounds [0 .. 2]");
  ASSERT_TRUE(report->exceptionInfo()->stackFrames());
  ASSERT_EQ(report->exceptionInfo()->stackFrames()->size(), 2u);
  const auto& frame = *(*report->exceptionInfo()->stackFrames())[0];
  EXPECT_EQ(frame.instructionPointer(), inTest);
  ASSERT_TRUE(frame.symbolInfo());
  EXPECT_NE(frame.symbolInfo()->symbolName().find("AnUncaughtExceptionIsWritten"), std::string::npos);
  EXPECT_TRUE(protocDecode(written.bytes, true).child("5"));

  // A second writer is needed because the fixture's writer already holds an exception. Field 5
  // must be absent when none was set.
  cx::crash_log_writer plain;
  ASSERT_EQ(cx::crash_writer_prepare(&plain, "org.example.Fjelltur", "2.1", 1, true), cx::status_ok);
  WrittenReport without = writeLiveReport(&plain);
  EXPECT_FALSE(protocDecode(without.bytes, true).child("5"));
  cx::crash_writer_dispose(&plain);
}

// ---- signals ----

TEST(CrashLogWriterNames, SignalAndCodeNames) {
  struct Case {
    int32_t signo, code;
    const char* name;
    const char* codeName;
  };
  const Case cases[] = {
      {SIGABRT, 0, "SIGABRT", "#0"},  // never SIGIOT
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"},
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {SIGILL, ILL_ILLOPC, "SIGILL", "ILL_ILLOPC"},
      {SIGILL, 0, "SIGILL", "ILL_NOOP"},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGTRAP, TRAP_BRKPT, "SIGTRAP", "TRAP_BRKPT"},
      {SIGTRAP, 0, "SIGTRAP", nullptr},
      {SIGUSR2, 0, "SIGUSR2", nullptr},
      {40, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    const char* name = cx::signal_name_for_number(c.signo);
    const char* code = cx::signal_code_name(c.signo, c.code);
    EXPECT_STREQ(name, c.name);
    // EXPECT_STREQ takes two null pointers as equal, so a null in the table means that the lookup
    // must find no name.
    EXPECT_STREQ(code, c.codeName);
  }
}

TEST_F(CrashLogWriterTest, UnnamedNumbersAndAMachExceptionAreWritten) {
  uint64_t codes[] = {1, 0x10};
  // Holds the type, a pointer to the codes and their count, so the codes array has to outlive
  // every write below.
  cx::crash_mach_exception_info mach = {1, codes, 2};
  // A number without a name is written as # and its decimal value. INT_MIN is the hard case for
  // that, because its magnitude does not fit in an int.
  const struct {
    cx::crash_signal_info info;
    const char* name;
    const char* code;
  } cases[] = {
      {{INT_MIN, INT_MIN, 0x10, &mach}, "#-2147483648", "#-2147483648"},
      {{SIGABRT, -6, 0, nullptr}, "SIGABRT", "#-6"},  // abort() on this system: SI_TKILL
      {{40, 7, 0, nullptr}, "#40", "#7"},
  };
  for (const auto& c : cases) {
    auto report = decode(writeLiveReport(&writer, cx::kCrashReportSizeLimit, &c.info));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo()->name(), c.name);
    EXPECT_EQ(report->signalInfo()->code(), c.code);
    EXPECT_EQ(report->signalInfo()->address(), c.info.address);
    EXPECT_EQ(report->machExceptionInfo() != nullptr, c.info.mach_exception != nullptr);
    if (report->machExceptionInfo()) {
      EXPECT_EQ(report->machExceptionInfo()->type(), 1u);
      EXPECT_EQ(report->machExceptionInfo()->codes(), (std::vector<uint64_t>{1, 0x10}));
    }
  }
}

// ---- the size limit ----

TEST_F(CrashLogWriterTest, ASizeLimitDropsTheDeepestFramesOfOtherThreadsFirstAndARefusedWriteIsAnError) {
  ParkedThreads parked({40, 30});
  std::shared_ptr<CXCrashReport> whole;
  uint64_t size = 0;
  // One flag for each stage the shrinking limit must pass through: other threads cut, the crashed
  // thread cut, the write refused. All three are required at the end, so the loop cannot pass by
  // stopping early.
  bool othersCut = false, crashedCut = false, refused = false;
  uint64_t smallest = UINT64_MAX;
  // The first round has no limit; then each round's limit is 4/5 of the last.
  for (uint64_t limit = 0; limit == 0 || limit > 200; limit = limit == 0 ? size * 4 / 5 : limit * 4 / 5) {
    SCOPED_TRACE(limit);
    WrittenReport r = callerDescend(10, &writer, limit);
    if (limit == 0) {
      ASSERT_EQ(r.status, cx::status_ok);
      whole = decode(r);
      ASSERT_TRUE(whole);
      // Has to be set before continue, because the loop's step derives the first real limit from
      // it: a report of 100000 bytes is followed by limits of 80000, 64000, 51200 and so on.
      size = r.bytes.size();
      continue;
    }
    if (r.status != cx::status_ok) {
      EXPECT_EQ(r.status, cx::status_output_error);
      // A refusal is right only if the limit is below every report that was written, since a
      // report of the smallest size seen would otherwise have fitted.
      EXPECT_LT(limit, smallest);
      refused = true;
      break;
    }
    ASSERT_LE(r.bytes.size(), limit);
    smallest = std::min<uint64_t>(smallest, r.bytes.size());
    auto report = decode(r);
    ASSERT_TRUE(report);
    // Threads are never dropped to save space; one that has lost all its frames is still listed.
    ASSERT_EQ(report->threads().size(), whole->threads().size());
    bool crashedShort = false, othersEmpty = true;
    for (size_t i = 0; i < report->threads().size(); ++i) {
      const auto& t = *report->threads()[i];
      const auto& w = *whole->threads()[i];
      ASSERT_LE(t.stackFrames().size(), w.stackFrames().size());
      // What is left is the innermost part.
      for (size_t k = 0; k < t.stackFrames().size(); ++k) {
        // The addresses can be compared between rounds because the workers stay parked and
        // callerDescend is called from the same place each time.
        ASSERT_EQ(t.stackFrames()[k]->instructionPointer(), w.stackFrames()[k]->instructionPointer()) << i << " " << k;
      }
      if (t.crashed()) {
        // The registers stay complete however many frames the crashed thread loses.
        EXPECT_EQ(t.registers().size(), 18u);
        crashedShort = t.stackFrames().size() < w.stackFrames().size();
      } else {
        // Stays true only while every other thread seen has no frames left. It is tested after the
        // loop because the crashed thread may come before some of them.
        othersEmpty = othersEmpty && t.stackFrames().empty();
        othersCut = othersCut || t.stackFrames().size() < w.stackFrames().size();
      }
    }
    if (crashedShort) {
      EXPECT_TRUE(othersEmpty) << "the crashed thread lost frames while other threads kept some";
      crashedCut = true;
    }
  }
  EXPECT_TRUE(othersCut);
  EXPECT_TRUE(crashedCut);
  EXPECT_TRUE(refused);
}

// ---- the crash-time facts ----

// Runs f with standard error going into a pipe; returns what was written.
template <class F>
std::string captureStandardError(F f) {
  // Nothing reads the pipe until f returns, so f must write less than the pipe can hold or it
  // would block forever.
  int pipes[2];
  EXPECT_EQ(pipe(pipes), 0);
  int saved = dup(STDERR_FILENO);
  dup2(pipes[1], STDERR_FILENO);
  close(pipes[1]);
  f();
  // Restoring the descriptor also closes this process's last write end, so the read below can
  // reach the end of the data.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // If another process still holds a copy of the write end, read fails instead of waiting, and the
  // loop ends either way.
  fcntl(pipes[0], F_SETFL, O_NONBLOCK);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipes[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipes[0]);
  return out;
}

uint64_t freeBytes(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) return 0;
  // Both factors are widened before multiplying so that large disks do not overflow, and f_bsize
  // stands in when f_frsize is zero.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
}

TEST_F(CrashLogWriterTest, FreeDiskSpaceCountsOneFileSystemOnceAndAFailedQueryGivesZeroWithErrno) {
  // The path is heap memory released with free, so its replacement comes from strdup.
  std::free(writer.data_path);
  writer.data_path = strdup("/");
  auto same = decode(writeLiveReport(&writer));
  ASSERT_TRUE(same);
  uint64_t root = freeBytes("/");
  // Other processes may change the free space meanwhile, so a quarter either way is accepted.
  // Counting the same file system twice would give about double and fail.
  EXPECT_NEAR(static_cast<double>(same->systemInfo()->freeDiskSpace()), static_cast<double>(root),
              static_cast<double>(root) / 4);

  std::free(writer.data_path);
  writer.data_path = strdup("/nonexistent-crash-data");
  std::shared_ptr<CXCrashReport> failed;
  std::string err = captureStandardError([&] { failed = decode(writeLiveReport(&writer)); });
  ASSERT_TRUE(failed);
  // A failed query does not fail the report: the field is 0, and the reason, errno 2 for a missing
  // path, goes to standard error.
  EXPECT_EQ(failed->systemInfo()->freeDiskSpace(), 0u);
  EXPECT_NE(err.find("[CXCrashReport] Failed to fetch statvfs file system stats for '/nonexistent-crash-data': "
                     "errno 2\n"),
            std::string::npos)
      << err;
}

uint64_t meminfoKB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  // Reads triples of name, number and unit, so a key must include its colon and come before the
  // first line without a unit, where the triples fall out of step. A key that is not found gives
  // 0.
  while (in >> name >> value >> unit) {
    if (name == key) return value;
  }
  return 0;
}

TEST_F(CrashLogWriterTest, MemoryInUseIsActiveAndUnevictableMemory) {
  // The file counts in units of 1024 bytes. The sample is taken before the report, so a fifth of
  // difference is allowed for memory that moves in between.
  uint64_t before = (meminfoKB("Active:") + meminfoKB("Unevictable:")) * 1024;
  auto report = decode(writeLiveReport(&writer));
  ASSERT_TRUE(report);
  EXPECT_NEAR(static_cast<double>(report->systemInfo()->memoryUsage()), static_cast<double>(before),
              static_cast<double>(before) / 5);
}

TEST_F(CrashLogWriterTest, StringsAreWrittenCutToTheirValidUTF8Prefix) {
  cx::crash_writer_dispose(&writer);
  // The identifier ends in a lead byte with nothing after it, which is cut. In the version, the
  // invalid byte ends the prefix, so the valid 1 behind it is lost too.
  ASSERT_EQ(cx::crash_writer_prepare(&writer, "org.example.Fjellt\xC3",
                                     "2.\xFF"
                                     "1",
                                     1, true),
            cx::status_ok);
  // The reason holds one complete two-byte character, which is kept, and ends in two bytes of a
  // three-byte one, which are dropped. The literals are split because a hexadecimal escape would
  // otherwise swallow the b that follows it.
  cx::cxcrash_log_writer_set_exception(&writer, "Bre",
                                       "sn\xC3\xB8"
                                       "br\xE2\x82",
                                       {});
  WrittenReport written = writeLiveReport(&writer);
  auto report = decode(written);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "org.example.Fjellt");
  EXPECT_EQ(report->applicationInfo()->applicationVersion(), "2.");
  EXPECT_EQ(report->exceptionInfo()->exceptionReason(),
            "sn\xC3\xB8"
            "br");
  // An empty stack is read back as no list at all, not as a list of length zero.
  EXPECT_FALSE(report->exceptionInfo()->stackFrames());
  TextNode text = protocDecode(written.bytes, false);
  EXPECT_EQ(text.child("application_info")->get("identifier"), "org.example.Fjellt");
}

// ---- a report written from a fatal signal's handler ----

cx::crash_log_writer gCrashWriter;
// The handler receives only the signal's own arguments, so the writer, the images and the path
// reach it through globals that the child fills in before it faults.
cx::image_list* gCrashImages = nullptr;
char gCrashPath[512];

void crashHandler(int signo, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  cx::thread_state state;
  // The state comes from the interrupted context, so the report starts at the faulting instruction
  // and not inside the handler.
  cx::thread_state_from_mcontext(&state, &uc->uc_mcontext);
  cx::crash_signal_info crash = {signo, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), nullptr};
  int fd = open(gCrashPath, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) _exit(20);
  cx::buffered_file file;
  cx::buffered_file_init(&file, fd, cx::kCrashReportSizeLimit);
  cx::async_status st =
      cx::crash_writer_write_report(&gCrashWriter, cx::current_thread_port(), gCrashImages, &file, &crash, &state);
  cx::crash_writer_close(&gCrashWriter);
  // A failed close turns even a successful write into an error, so the parent does not go on to
  // read an incomplete file.
  if (!cx::buffered_file_close(&file)) st = cx::status_internal;
  // Leaves without returning, since a return would run the faulting store again. The exit code
  // tells the parent what happened: 0 for success, 10 plus the status for a failed write, 20 for a
  // file that could not be opened.
  _exit(st == cx::status_ok ? 0 : 10 + st);
}

__attribute__((noinline)) void faultHere() {
  // Through a volatile pointer, so the compiler neither sees the address
  // nor drops the store.
  volatile int* volatile target = reinterpret_cast<volatile int*>(0x10);
  *target = 1;
  asm volatile("" ::: "memory");
}

TEST(CrashLogWriterSignal, AReportWrittenFromAFatalSignalsHandler) {
  testsupport::TempDir dir("crash-signal");
  std::string path = dir.file("live_report.cxcrash").string();
  // Only the calling thread exists in the child after fork, which is why the report must hold
  // exactly one thread.
  pid_t child = fork();
  if (child == 0) {
    std::snprintf(gCrashPath, sizeof gCrashPath, "%s", path.c_str());
    // Made before the fault, so the handler only has to use the list.
    gCrashImages = reportImages();
    if (cx::crash_writer_prepare(&gCrashWriter, "org.example.Fjelltur", "2.1", 1, false) != cx::status_ok) _exit(30);
    // Static, so the memory stays valid while the handler runs on it. Its 65536 bytes leave 16384
    // beyond the 48 KiB that the stack test at the end allows the writer.
    static std::vector<char> alternate(65536);  // the signal handler's alternate stack
    stack_t ss = {};
    ss.ss_sp = alternate.data();
    ss.ss_size = alternate.size();
    sigaltstack(&ss, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = crashHandler;
    // SA_ONSTACK is what moves the handler to the alternate stack, and SA_SIGINFO is what supplies
    // the fault address and the context.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    faultHere();
    // Reached only if the store did not fault; 31 tells that apart from the handler's own codes.
    _exit(31);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::ErrorPtr error;
  auto report = CXCrashReport::create(spanOf(bytes), &error);
  ASSERT_TRUE(report) << error->localizedDescription();
  EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
  EXPECT_EQ(report->signalInfo()->code(), "SEGV_MAPERR");
  EXPECT_EQ(report->signalInfo()->address(), 0x10u);
  EXPECT_EQ(report->processInfo()->processID(), static_cast<uint64_t>(child));
  ASSERT_EQ(report->threads().size(), 1u);
  const auto& t = *report->threads()[0];
  EXPECT_TRUE(t.crashed());
  ASSERT_EQ(t.registers().size(), 18u);
  ASSERT_GE(t.stackFrames().size(), 2u);
  EXPECT_EQ(t.stackFrames()[0]->instructionPointer(), t.registers()[0]->registerValue());
  ASSERT_TRUE(t.stackFrames()[0]->symbolInfo());
  EXPECT_NE(t.stackFrames()[0]->symbolInfo()->symbolName().find("faultHere"), std::string::npos);
  // The walk must get from the faulting function back into the body of this test.
  EXPECT_EQ(framesNamed(t, "AReportWrittenFromAFatalSignal"), 1u);
  EXPECT_EQ(protocDecode(bytes, false).child("report_info")->get("user_requested"), "false");
}

// ---- stack use ----

struct StackProbe {
  LiveWrite* write;
  // Address of a local in the thread's first function, the mark from which the writer's use is
  // measured.
  uint64_t entry;
};

void* probe(void* context) {
  auto* p = static_cast<StackProbe*>(context);
  // Volatile, so that it really has a place on the stack.
  volatile char marker = 0;
  p->entry = reinterpret_cast<uint64_t>(&marker);
  cx::capture_current_thread_state(writeFromCapture, p->write);
  return nullptr;
}

// Bytes of stack the writer used: it writes a live report on a painted stack
// of its own (everything else it needs is made before).
uint64_t writerStackUse(cx::crash_log_writer* writer, cx::async_status* status) {
  cx::image_list* images = reportImages();
  // An in-memory file, so the measurement needs no path on disk.
  int fd = memfd_create("report", MFD_CLOEXEC);
  cx::buffered_file file;
  cx::buffered_file_init(&file, fd, cx::kCrashReportSizeLimit);
  cx::crash_signal_info trap = {SIGTRAP, TRAP_TRACE, 0, nullptr};
  LiveWrite w = {writer, &file, &trap, images, cx::status_unknown};
  const size_t size = 4 << 20;
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Every byte gets a known value first, so any byte that differs later has been written by the
  // thread.
  std::memset(stack, 0xA5, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  StackProbe p = {&w, 0};
  pthread_t thread;
  pthread_create(&thread, &attr, probe, &p);
  // The thread must have ended before its stack is scanned and unmapped.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const uint8_t*>(stack);
  // The stack grows down from the high end, so the first changed byte from the low end marks the
  // deepest point reached.
  size_t lowest = 0;
  while (lowest < size && bytes[lowest] == 0xA5) ++lowest;
  munmap(stack, size);
  close(fd);
  *status = w.status;
  // Distance from the probe's local down to the deepest changed byte: with the local at offset
  // 4190000 and the first change at 4160000, the use is 30000 bytes. What the thread's start-up
  // takes above the probe is left out.
  return p.entry - (reinterpret_cast<uint64_t>(stack) + lowest);
}

TEST_F(CrashLogWriterTest, TheWriterUsesLessThan48KiBOfStack) {
  // Another thread with a deep stack is present, so the measured write has more than the calling
  // threads to record.
  ParkedThreads parked({30});
  cx::async_status status;
  uint64_t used = writerStackUse(&writer, &status);
  EXPECT_EQ(status, cx::status_ok);
  RecordProperty("writer_stack_bytes", std::to_string(used));
  std::printf("writer stack use: %llu bytes\n", static_cast<unsigned long long>(used));
  EXPECT_LT(used, 48u * 1024);
}

}  // namespace
