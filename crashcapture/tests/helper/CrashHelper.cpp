// A program that crashes on purpose, for the tests and the benchmark of the
// crash reporter.
//
//   crashcapture_crash_helper crash <handler> <scenario> [options]
//   crashcapture_crash_helper pending
//
// "crash" enables a reporter (handler type 0 or 1; "none" enables nothing),
// parks a few threads, climbs through the test library (helper_climb ->
// trail_relay -> helper_climb ...) and faults at the top by the scenario:
// segv, bus, ill, fpe, trap, abort, exception (an uncaught exception) or
// kill (SIGSEGV sent to itself). Its crash callback writes
// "crash callback: signal <n>" to standard error.
//
// Options:
//   --threads N         threads parked before the fault (3)
//   --time-fd FD        the monotonic clock in nanoseconds (8 bytes) is
//                       written to FD just before the fault, and again by
//                       the crash callback (the report is written then)
//   --callback-fault    the crash callback faults (SIGSEGV) after its line
//   --second-crash      another thread faults (SIGSEGV) while the report is
//                       being written (it keeps the threads' stop signal
//                       blocked, so it runs on while the report is written)
//   --previous success  (type 1) an exception handler installed before the
//                       reporter answers every exception with success
//   --previous codes    (type 1) one that asks for 64-bit codes
//
// "pending" makes the same reporter, prints "pending <bytes>" and
// "purged" when the last run left a report (else "none").
//
//   crashcapture_crash_helper enable <type>...
//
// "enable" enables one reporter of each handler type in turn and prints for
// each "enable <type>: yes" or "enable <type>: no <error code>", then
// ", SIGSEGV default" or ", SIGSEGV caught" (what that signal's action is
// afterwards).
//
//   crashcapture_crash_helper build
//
// "build" prints "address sanitizer" when the helper is instrumented by it,
// else "plain".
//
// The sandbox's home comes from YSPORTAL_HOME. No core file is written.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crashcapture/CXCrashMachExceptionServer.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "crashcapture/MachException.h"
#include "platform/core/Error.h"
#include "platform/core/Sanitizers.h"

extern "C" int trail_relay(int (*next)(int), int legs);

namespace {

constexpr const char* kIdentifier = "org.example.Fjelltur";
constexpr int kClimbLegs = 3;

std::string gScenario;
int gTimeFd = -1;
bool gCallbackFault = false;
int gBusFd = -1;
void* gBusPage = nullptr;

// Crash-safe: the monotonic clock to the time descriptor.
void stamp_time() {
  if (gTimeFd < 0) return;
  timespec ts = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  (void)!write(gTimeFd, &ns, sizeof ns);
}

// Crash-safe: "crash callback: signal <n>\n".
void crash_callback(siginfo_t* info, ucontext_t*, void*) {
  stamp_time();
  char line[64] = "crash callback: signal ";
  size_t at = strlen(line);
  int n = info->si_signo;
  char digits[12];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (d > 0) line[at++] = digits[--d];
  line[at++] = '\n';
  (void)!write(STDERR_FILENO, line, at);
  if (gCallbackFault) asm volatile("movl $1, 0x18" ::: "memory");
}

}  // namespace

// The faults. Each is its own frame, under helper_fault.
extern "C" {

__attribute__((noinline)) void helper_fault_segv() { asm volatile("movl $1, 0x10" ::: "memory"); }

__attribute__((noinline)) void helper_fault_bus() {
  // A page of an empty file: reading it faults with SIGBUS.
  asm volatile("movl (%0), %%eax" : : "r"(gBusPage) : "eax", "memory");
}

__attribute__((noinline)) void helper_fault_ill() { asm volatile("ud2" ::: "memory"); }

__attribute__((noinline)) void helper_fault_fpe() {
  asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
}

__attribute__((noinline)) void helper_fault_trap() { asm volatile("int3" ::: "memory"); }

__attribute__((noinline)) void helper_fault_abort() { std::abort(); }

__attribute__((noinline)) void helper_fault_exception() {
  throw platform::NamedException("HelperTrailClosed", "the ridge path is closed for the winter");
}

__attribute__((noinline)) void helper_fault_kill() {
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSEGV);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int helper_fault() {
  stamp_time();
  if (gScenario == "segv")
    helper_fault_segv();
  else if (gScenario == "bus")
    helper_fault_bus();
  else if (gScenario == "ill")
    helper_fault_ill();
  else if (gScenario == "fpe")
    helper_fault_fpe();
  else if (gScenario == "trap")
    helper_fault_trap();
  else if (gScenario == "abort")
    helper_fault_abort();
  else if (gScenario == "exception")
    helper_fault_exception();
  else if (gScenario == "kill")
    helper_fault_kill();
  asm volatile("" ::: "memory");
  return 1;
}

__attribute__((noinline)) int helper_climb(int legs) {
  if (legs == 0) return helper_fault() + 1;
  return trail_relay(helper_climb, legs - 1) + 1;
}

}  // extern "C"

namespace {

// A thread that waits for ever (until the process ends).
void park() {
  for (;;) pause();
}

// Faults once the report file exists, while it is being written; the
// threads' stop signal stays blocked, so it is not stopped for the report.
std::atomic<bool> gSecondReady{false};

void second_crash(const std::string& path) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMAX - 2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  gSecondReady.store(true);
  while (access(path.c_str(), F_OK) != 0) sched_yield();
  helper_fault_segv();
}

// An exception handler of type 1's predecessors: a port and a thread that
// answers the 32-bit default form with success and says so.
void previous_handler(cx::mach_port_t port) {
  alignas(8) uint8_t buffer[512];
  auto* head = reinterpret_cast<cx::mach_msg_header_t*>(buffer);
  for (;;) {
    if (cx::mach_msg_receive(head, 0, sizeof buffer, port, cx::MACH_MSG_TIMEOUT_NONE) != cx::MACH_MSG_SUCCESS) continue;
    char line[64];
    int n = snprintf(line, sizeof line, "previous handler: %d\n", head->msgh_id);
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    cx::mach_exception_reply reply = {};
    reply.head.msgh_bits = cx::MACH_MSGH_BITS_REMOTE(head->msgh_bits);
    reply.head.msgh_size = sizeof reply;
    reply.head.msgh_remote_port = head->msgh_remote_port;
    reply.head.msgh_id = head->msgh_id + cx::kReplyIdOffset;
    reply.ndr = cx::NDR_record;
    reply.return_code = cx::KERN_SUCCESS;
    cx::mach_msg_send(&reply.head);
  }
}

void install_previous(const std::string& kind) {
  cx::mach_port_t port = cx::MACH_PORT_NULL;
  cx::mach_port_allocate(cx::MACH_PORT_RIGHT_RECEIVE, &port);
  cx::mach_port_insert_right(port, cx::MACH_MSG_TYPE_MAKE_SEND);
  cx::exception_behavior_t behavior =
      kind == "codes" ? cx::EXCEPTION_DEFAULT | cx::MACH_EXCEPTION_CODES : cx::EXCEPTION_DEFAULT;
  cx::task_set_exception_ports(cx::task_self(), cx::EXC_MASK_BREAKPOINT | cx::EXC_MASK_BAD_ACCESS, port, behavior,
                               cx::x86_THREAD_STATE64);
  cx::mach_port_deallocate(port);  // the table keeps its own
  std::thread(previous_handler, port).detach();
}

int pending() {
  CXCrashReporter reporter(kIdentifier, "7.4.1", CXCrashReporterConfig());
  if (!reporter.hasPendingCrashReport()) {
    std::printf("none\n");
    return 0;
  }
  platform::ErrorPtr error;
  std::optional<platform::Data> data = reporter.loadPendingCrashReportData(&error);
  if (!data) {
    std::printf("unreadable %s\n", error->localizedDescription().c_str());
    return 1;
  }
  std::printf("pending %zu\n", data->size());
  if (!CXCrashReport::create(*data, &error)) std::printf("undecodable %s\n", error->localizedDescription().c_str());
  if (reporter.purgePendingCrashReport(&error)) std::printf("purged\n");
  return 0;
}

int enable(int argc, char** argv) {
  std::vector<std::shared_ptr<CXCrashReporter>> kept;
  struct sigaction initial = {};
  sigaction(SIGSEGV, nullptr, &initial);
  for (int i = 2; i < argc; ++i) {
    uint64_t type = std::strtoull(argv[i], nullptr, 10);
    auto reporter = std::make_shared<CXCrashReporter>(kIdentifier, "7.4.1", CXCrashReporterConfig(type, 0));
    kept.push_back(reporter);
    platform::ErrorPtr error;
    bool enabled = reporter->enableCrashReporter(&error);
    struct sigaction action = {};
    sigaction(SIGSEGV, nullptr, &action);
    // Against the action the process started with: a sanitizer's run-time may
    // already have a handler of its own there.
    bool caught = action.sa_handler != initial.sa_handler;
    std::printf("enable %s: %s", argv[i], enabled ? "yes" : "no");
    if (!enabled) std::printf(" %ld", error ? error->code() : -1L);
    std::printf(", SIGSEGV %s\n", caught ? "caught" : "default");
  }
  return 0;
}

int crash(int argc, char** argv) {
  std::string handler = argv[2];
  gScenario = argv[3];
  int threads = 3;
  bool secondCrash = false;
  std::string previous;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--threads" && i + 1 < argc) {
      threads = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (option == "--time-fd" && i + 1 < argc) {
      gTimeFd = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (option == "--callback-fault") {
      gCallbackFault = true;
    } else if (option == "--second-crash") {
      secondCrash = true;
    } else if (option == "--previous" && i + 1 < argc) {
      previous = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (gScenario == "bus") {
    gBusFd = memfd_create("empty", MFD_CLOEXEC);
    gBusPage = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, gBusFd, 0);
  }
  if (!previous.empty()) install_previous(previous);

  CXCrashReporter reporter(
      kIdentifier, "7.4.1",
      CXCrashReporterConfig(handler == "1" ? 1 : 0, CXCrashReporterSymbolicationStrategySymbolTable));
  if (handler != "none") {
    CXCrashReporterCallbacks callbacks;
    callbacks.handleSignal = crash_callback;
    reporter.setCrashCallbacks(&callbacks);
    platform::ErrorPtr error;
    if (!reporter.enableCrashReporter(&error)) {
      std::fprintf(stderr, "enable failed: %s\n", error->localizedDescription().c_str());
      return 3;
    }
  }

  std::atomic<int> started{0};
  for (int i = 0; i < threads; ++i) {
    std::thread([&started] {
      started.fetch_add(1);
      park();
    }).detach();
  }
  while (started.load() < threads) sched_yield();
  if (secondCrash) {
    unlink(reporter.crashReportPath().c_str());  // it faults once the report appears
    std::thread(second_crash, reporter.crashReportPath()).detach();
    while (!gSecondReady.load()) sched_yield();
  }

  int result = helper_climb(kClimbLegs);
  // Only a trap that a handler answered with success comes back here.
  std::printf("resumed after the fault (%d)\n", result);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The "exception" scenario lets its exception escape on purpose.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (argc >= 2 && std::string(argv[1]) == "pending") return pending();
  if (argc >= 2 && std::string(argv[1]) == "enable") return enable(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "build") {
#ifdef YS_ADDRESS_SANITIZER
    std::printf("address sanitizer\n");
#else
    std::printf("plain\n");
#endif
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "crash") return crash(argc, argv);
  std::fprintf(stderr, "usage: %s crash <0|1|none> <scenario> [options] | pending | enable <type>... | build\n",
               argv[0]);
  return 2;
}
