/*
 * Compares what ProcessInfo and HostInfo report with the same facts taken straight from Linux
 * through /proc, uname, sysconf, sched_getaffinity and statvfs. The helpers in the unnamed
 * namespace parse the /proc tables on their own, so a parsing mistake in the tested code is not
 * repeated in the expected value. Ids, names and processor counts must match exactly, while start
 * times, memory and disk space get a margin because they are rounded or move between two readings.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/HostInfo.h"
#include "platform/system/ProcessInfo.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;

namespace {

std::string slurp(const std::string& path) {
  // Files in /proc report a size of zero, so the text is streamed to its end instead of being
  // sized first. A file that cannot be opened gives an empty string.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after `key` in a /proc table, read independently of the code under test.
long long procTable(const std::string& path, const std::string& key) {
  std::istringstream in(slurp(path));
  std::string line;
  // The key must start the line and include its separator. For "VmRSS:   1234 kB" the rest is "
  // 1234 kB", and stoll skips the blanks and stops at the unit, giving 1234; callers multiply by
  // 1024 to get bytes.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  // No line had the key, or the file could not be read.
  return -1;
}

// Our start time as /proc/stat's boot time plus /proc/self/stat's start ticks.
double procStartTime() {
  std::string stat = slurp("/proc/self/stat");
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // counting starts after the last one. Adding 2 skips it and the space behind it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The first word read is field 3 of the line, so the twentieth is field 22, the start time in
  // clock ticks since boot.
  for (int i = 0; i < 20; ++i) fields >> field;
  // With 100 ticks per second, 12345 ticks after a boot at 1000000 gives 1000123.45.
  return static_cast<double>(procTable("/proc/stat", "btime ")) +
         std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(ProcessInfo, DescribesThisProcessAsTheKernelDoes) {
  auto me = ProcessInfo::current();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->processID, getpid());
  EXPECT_EQ(me->parentProcessID, getppid());
  EXPECT_EQ(ProcessInfo::processID(), getpid());
  EXPECT_EQ(ProcessInfo::parentProcessID(), getppid());
  std::string comm = slurp("/proc/self/comm");
  // The kernel ends comm with a newline, which the reported name leaves out.
  EXPECT_EQ(me->name + "\n", comm);
  EXPECT_EQ(ProcessInfo::processName(), me->name);
  EXPECT_EQ(ProcessInfo::executablePath(), std::filesystem::read_symlink("/proc/self/exe").string());
  // The boot time in /proc/stat is whole seconds.
  EXPECT_NEAR(me->startTime().secondsSince1970(), procStartTime(), 1.5);
  EXPECT_LE(me->startTime(), Date::now());
  EXPECT_GE(me->startMicroseconds, 0);
  EXPECT_LT(me->startMicroseconds, 1000000);
  // TracerPid is 0 when nobody traces the process, so the test also holds when it is run under a
  // debugger.
  bool traced = procTable("/proc/self/status", "TracerPid:") > 0;
  EXPECT_EQ(me->traced, traced);
  EXPECT_EQ(ProcessInfo::isDebuggerAttached(), traced);

  auto parent = ProcessInfo::record(me->parentProcessID);
  ASSERT_TRUE(parent);
  EXPECT_FALSE(parent->name.empty());
  EXPECT_LE(parent->startTime(), me->startTime());
}

TEST(ProcessInfo, SeesATracedChildAndNothingOnceItIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // A traced child that stops itself stays stopped until its parent acts, so it cannot exit
    // while its record is being read.
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  // WUNTRACED lets the wait return for a stop as well as for an exit.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  // An exit instead of a stop means the child left through the ptrace refusal, as some containers
  // cause, so there is nothing to observe.
  if (WIFEXITED(status)) GTEST_SKIP() << "tracing is not permitted here (ptrace refused)";
  ASSERT_TRUE(WIFSTOPPED(status));

  auto record = ProcessInfo::record(child);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->traced);
  EXPECT_EQ(record->parentProcessID, getpid());
  // No exec follows the fork, so the child still carries this process's name.
  EXPECT_EQ(record->name, ProcessInfo::processName());

  kill(child, SIGKILL);
  // Reaping has to come before the next check: a killed child that nobody has waited for remains
  // as a zombie with its own /proc entry.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessInfo::record(child));
  EXPECT_FALSE(ProcessInfo::record(0));
  EXPECT_FALSE(ProcessInfo::record(-1));
}

TEST(ProcessInfo, ResidentMemoryFollowsWhatIsTouched) {
  auto before = ProcessInfo::residentMemory();
  ASSERT_TRUE(before);
  long long rss = procTable("/proc/self/status", "VmRSS:") * 1024;
  // The two readings are taken one after the other and memory may move between them, hence 16 MiB
  // of room.
  EXPECT_NEAR(static_cast<double>(*before), static_cast<double>(rss), 16.0 * 1024 * 1024);
  std::vector<char> block(64 << 20);
  // Memory counts as resident once its pages are touched, and a step of 4096 writes to every page
  // of that size or larger.
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  auto after = ProcessInfo::residentMemory();
  ASSERT_TRUE(after);
  // Asks for 48 of the 64 MiB, leaving room for other pages the system takes back meanwhile.
  EXPECT_GE(*after, *before + (48u << 20));
}

TEST(HostInfo, NamesTheMachineAsUnameDoes) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(HostInfo::machine(), u.machine);
  EXPECT_EQ(HostInfo::osRelease(), u.release);
  EXPECT_EQ(HostInfo::osBuild(), u.version);
  // Lookup by name must agree with the typed accessors above.
  EXPECT_EQ(HostInfo::string("hw.machine"), std::string(u.machine));
  EXPECT_EQ(HostInfo::string("kern.osrelease"), std::string(u.release));
  EXPECT_EQ(HostInfo::string("kern.osversion"), std::string(u.version));

  std::string machine = u.machine;
  // On other machines the processor type goes unchecked.
  if (machine == "x86_64") {
    EXPECT_EQ(HostInfo::int32("hw.cputype"), 0x01000007);
    EXPECT_EQ(HostInfo::int32("hw.cpusubtype"), 3);
  } else if (machine == "aarch64") {
    EXPECT_EQ(HostInfo::int32("hw.cputype"), 0x0100000C);
    EXPECT_EQ(HostInfo::int32("hw.cpusubtype"), 0);
  }
  EXPECT_EQ(HostInfo::int32("sysctl.proc_native"), 1);
}

TEST(HostInfo, CountsProcessors) {
  int32_t logical = HostInfo::logicalCPUCount();
  // Counts configured processors, including any that are offline or closed to this thread.
  EXPECT_EQ(logical, sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(HostInfo::int32("hw.logicalcpu_max"), logical);
  int32_t physical = HostInfo::physicalCPUCount();
  EXPECT_GE(physical, 1);
  // Cores that run several threads make the logical count the larger one; without them the two are
  // equal.
  EXPECT_LE(physical, logical);
  EXPECT_EQ(HostInfo::int32("hw.physicalcpu_max"), physical);
}

TEST(HostInfo, CountsTheProcessorsTheThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // A pid of 0 means the calling thread, so this is the set the next call should count.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(HostInfo::usableCPUCount(), CPU_COUNT(&all));
  // Narrowed as taskset narrows it, on a thread of its own (the test's keeps its set).
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  // On a machine with one allowed processor both sizes are 1, which keeps the index into allowed
  // within range.
  for (size_t n : {size_t{1}, std::min<size_t>(2, allowed.size())}) {
    // Joined before the next round, so the captured references stay valid and the narrowed set
    // ends with its thread.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(HostInfo::usableCPUCount(), static_cast<int32_t>(n));
      EXPECT_EQ(HostInfo::logicalCPUCount(), sysconf(_SC_NPROCESSORS_CONF)) << "the machine's count stays";
    }).join();
  }
}

TEST(HostInfo, UnknownNamesAnswerNothing) {
  // hw.cputype exists but holds a number, so asking for it as a string gives nothing; the next
  // loop does the reverse with hw.machine. The names with extra letters at the end would catch a
  // lookup that matches by prefix.
  for (const char* name : {"hw.cputype", "kern.nothing", "", "hw.machine.x"})
    EXPECT_FALSE(HostInfo::string(name)) << name;
  for (const char* name : {"hw.machine", "kern.nothing", "", "hw.logicalcpu_maxx"})
    EXPECT_FALSE(HostInfo::int32(name)) << name;
}

TEST(HostInfo, MemoryInUseLiesBetweenNothingAndAll) {
  auto used = HostInfo::memoryInUse();
  ASSERT_TRUE(used);
  long long total = procTable("/proc/meminfo", "MemTotal:") * 1024;
  EXPECT_GT(*used, 0u);
  EXPECT_LE(*used, static_cast<unsigned long long>(total));
}

TEST(HostInfo, FreeDiskSpaceAsStatvfsReportsIt) {
  testsupport::ScopedSandbox sandbox;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(sandbox.home().c_str(), &vfs), 0);
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 bytes make 4096000 bytes.
  double expected = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
  auto home = HostInfo::sandboxFreeDiskSpace();
  auto tmp = HostInfo::temporaryFreeDiskSpace();
  ASSERT_TRUE(home);
  ASSERT_TRUE(tmp);
  // Other work on the machine writes meanwhile.
  EXPECT_NEAR(static_cast<double>(*home), expected, 256.0 * 1024 * 1024);
  // Compared with the same figure as home, which relies on the sandbox keeping both folders on one
  // file system.
  EXPECT_NEAR(static_cast<double>(*tmp), expected, 256.0 * 1024 * 1024);

  // Cleared first, so the ENOENT checked below can come only from the failing call.
  errno = 0;
  EXPECT_FALSE(HostInfo::freeDiskSpace("/no/such/folder/anywhere"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(HostInfo::freeDiskSpace(nullptr));
}
