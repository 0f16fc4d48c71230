// The exception server and the ports it runs on, in this process: messages
// too large for the receiver's buffer, the hang-up of a port's last sender,
// stale names, requests the server cannot read (each answered with a
// failure, so that the faulting thread never waits for ever), a request
// larger than the server's first buffer, and the stop handshake. The server
// in a crashing process is exercised by CrashReporterTest.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "crashcapture/CXCrashMachExceptionServer.h"
#include "crashcapture/MachException.h"
#include "crashcapture/MachPort.h"

namespace {

using namespace cx;

constexpr mach_msg_timeout_t kWaitMs = 20000;

/// A receive right destroyed when the test ends.
class Port {
 public:
  explicit Port(mach_port_right_t right = MACH_PORT_RIGHT_RECEIVE) {
    EXPECT_EQ(mach_port_allocate(right, &name_), KERN_SUCCESS);
  }
  ~Port() { mach_port_destroy(name_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  mach_port_t name() const { return name_; }

 private:
  mach_port_t name_ = MACH_PORT_NULL;
};

/// A message of `size` bytes to `port` with a copied send right (a whole
/// header in memory even when the size says less).
std::vector<uint8_t> message(mach_port_t port, uint32_t size, mach_msg_id_t id) {
  std::vector<uint8_t> bytes(std::max<size_t>(size, sizeof(mach_msg_header_t)), 0);
  mach_msg_header_t head = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), size, port, MACH_PORT_NULL, 0, id};
  std::memcpy(bytes.data(), &head, sizeof head);
  return bytes;
}

mach_msg_return_t send(std::vector<uint8_t>& bytes) {
  return mach_msg_send(reinterpret_cast<const mach_msg_header_t*>(bytes.data()));
}

TEST(MachPortTransport, TooLargeMessageIsSeenBeforeItIsTaken) {
  Port port;
  ASSERT_EQ(mach_port_insert_right(port.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  alignas(8) uint8_t small[256];
  auto* head = reinterpret_cast<mach_msg_header_t*>(small);

  // With MACH_RCV_LARGE it stays queued and the header says the room it needs.
  auto big = message(port.name(), 8192, 1234);
  big.back() = 0x5A;
  ASSERT_EQ(send(big), MACH_MSG_SUCCESS);
  ASSERT_EQ(mach_msg_receive(head, MACH_RCV_LARGE | MACH_RCV_TIMEOUT, sizeof small, port.name(), kWaitMs),
            MACH_RCV_TOO_LARGE);
  EXPECT_EQ(head->msgh_size, 8192u);
  std::vector<uint64_t> room(8192 / 8);
  auto* large = reinterpret_cast<mach_msg_header_t*>(room.data());
  ASSERT_EQ(mach_msg_receive(large, MACH_RCV_TIMEOUT, 8192, port.name(), kWaitMs), MACH_MSG_SUCCESS);
  EXPECT_EQ(large->msgh_id, 1234);
  EXPECT_EQ(large->msgh_size, 8192u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(room.data())[8191], 0x5A);

  // Without it the message is dropped: the queue is empty afterwards.
  ASSERT_EQ(send(big), MACH_MSG_SUCCESS);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof small, port.name(), kWaitMs), MACH_RCV_TOO_LARGE);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof small, port.name(), 0), MACH_RCV_TIMED_OUT);
  EXPECT_EQ(mach_port_deallocate(port.name()), KERN_SUCCESS);
}

TEST(MachPortTransport, LastSenderGoneIsTheHangUp) {
  // A port in a set, with a no-senders request: the hang-up of its last send
  // right arrives as the notification, on the notify port.
  Port set(MACH_PORT_RIGHT_PORT_SET);
  Port port;
  Port notify;
  ASSERT_EQ(mach_port_move_member(port.name(), set.name()), KERN_SUCCESS);
  ASSERT_EQ(mach_port_move_member(notify.name(), set.name()), KERN_SUCCESS);
  mach_port_t previous = MACH_PORT_DEAD;
  ASSERT_EQ(mach_port_request_notification(port.name(), MACH_NOTIFY_NO_SENDERS, 1, notify.name(),
                                           MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
            KERN_SUCCESS);
  EXPECT_EQ(previous, MACH_PORT_NULL);
  ASSERT_EQ(mach_port_insert_right(port.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  ASSERT_EQ(mach_port_insert_right(port.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  alignas(8) uint8_t buffer[128];
  auto* head = reinterpret_cast<mach_msg_header_t*>(buffer);
  ASSERT_EQ(mach_port_deallocate(port.name()), KERN_SUCCESS);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof buffer, set.name(), 0), MACH_RCV_TIMED_OUT)
      << "one sender is left";
  ASSERT_EQ(mach_port_deallocate(port.name()), KERN_SUCCESS);
  ASSERT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof buffer, set.name(), kWaitMs), MACH_MSG_SUCCESS);
  EXPECT_EQ(head->msgh_id, MACH_NOTIFY_NO_SENDERS);
  EXPECT_EQ(head->msgh_local_port, notify.name());
  EXPECT_EQ(mach_port_insert_right(port.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_INVALID_RIGHT)
      << "no sender can come after the hang-up";

  // A lone reply port whose send-once right is given back unanswered: its
  // waiter hears that the port died instead of waiting for ever.
  Port reply;
  ASSERT_EQ(mach_port_insert_right(reply.name(), MACH_MSG_TYPE_MAKE_SEND_ONCE), KERN_SUCCESS);
  ASSERT_EQ(mach_port_mod_refs(reply.name(), MACH_PORT_RIGHT_SEND_ONCE, -1), KERN_SUCCESS);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof buffer, reply.name(), kWaitMs), MACH_RCV_PORT_DIED);
}

TEST(MachPortTransport, BadSendsAndStaleNamesAreRefused) {
  mach_port_t stale = MACH_PORT_NULL;
  ASSERT_EQ(mach_port_allocate(MACH_PORT_RIGHT_RECEIVE, &stale), KERN_SUCCESS);
  ASSERT_EQ(mach_port_insert_right(stale, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  ASSERT_EQ(mach_port_destroy(stale), KERN_SUCCESS);
  Port successor;  // may take the same slot: the name must still not reach it
  auto toStale = message(stale, sizeof(mach_msg_header_t), 1);
  EXPECT_EQ(send(toStale), MACH_SEND_INVALID_DEST);
  alignas(8) uint8_t buffer[64];
  auto* head = reinterpret_cast<mach_msg_header_t*>(buffer);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof buffer, stale, 0), MACH_RCV_INVALID_NAME);
  EXPECT_EQ(mach_port_insert_right(stale, MACH_MSG_TYPE_MAKE_SEND), KERN_INVALID_NAME);

  ASSERT_EQ(mach_port_insert_right(successor.name(), MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
  auto tooShort = message(successor.name(), sizeof(mach_msg_header_t) - 1, 1);
  EXPECT_EQ(send(tooShort), MACH_SEND_MSG_TOO_SMALL);
  auto badReply = message(successor.name(), sizeof(mach_msg_header_t), 1);
  reinterpret_cast<mach_msg_header_t*>(badReply.data())->msgh_local_port = stale;
  reinterpret_cast<mach_msg_header_t*>(badReply.data())->msgh_bits =
      MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  EXPECT_EQ(send(badReply), MACH_SEND_INVALID_REPLY);
  EXPECT_EQ(mach_msg_receive(head, MACH_RCV_TIMEOUT, sizeof buffer, successor.name(), 0), MACH_RCV_TIMED_OUT)
      << "nothing refused was queued";
}

// ---- the server ----

/// What the server's callback saw.
struct Seen {
  std::atomic<int> calls{0};
  task_t task = 0;
  thread_port_t thread = 0;
  exception_type_t type = 0;
  std::vector<int64_t> codes;
  // Set by the test while the server's thread is waiting for a message.
  std::atomic<kern_return_t> answer{KERN_SUCCESS};
};

kern_return_t record(task_t task, thread_port_t thread, exception_type_t type, const mach_exception_data_type_t* codes,
                     uint32_t count, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->task = task;
  seen->thread = thread;
  seen->type = type;
  seen->codes.assign(codes, codes + count);
  seen->calls.fetch_add(1);
  return seen->answer.load();
}

struct Answer {
  mach_msg_return_t result = -1;
  mach_msg_id_t id = 0;
  uint32_t size = 0;
  kern_return_t code = -1;
};

/// An exception request of `size` bytes: 64-bit codes, thread 4242, this
/// task, the type, a code count and as many codes as fit (0, 1, 2 ...).
std::vector<uint8_t> request(mach_port_t server, uint32_t size, uint32_t count, exception_type_t type = 1) {
  auto bytes = message(server, size, kMachExceptionRaiseId);
  auto* head = reinterpret_cast<mach_msg_header_t*>(bytes.data());
  head->msgh_bits = MACH_MSGH_BITS_COMPLEX | MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  auto put = [&](size_t at, uint32_t value) {
    if (at + 4 <= size) std::memcpy(bytes.data() + at, &value, 4);
  };
  put(24, 2);
  put(28, 4242);
  put(40, static_cast<uint32_t>(getpid()));
  put(60, static_cast<uint32_t>(type));
  put(64, count);
  for (uint64_t i = 0; 68 + (i + 1) * 8 <= size; ++i) std::memcpy(bytes.data() + 68 + i * 8, &i, 8);
  return bytes;
}

/// Sends the request with a fresh reply port and waits for the answer.
Answer call(std::vector<uint8_t>& bytes) {
  Answer answer;
  Port reply;
  reinterpret_cast<mach_msg_header_t*>(bytes.data())->msgh_local_port = reply.name();
  answer.result = send(bytes);
  if (answer.result != MACH_MSG_SUCCESS) return answer;
  mach_exception_reply r = {};
  answer.result = mach_msg_receive(&r.head, MACH_RCV_TIMEOUT, sizeof r, reply.name(), kWaitMs);
  answer.id = r.head.msgh_id;
  answer.size = r.head.msgh_size;
  answer.code = r.return_code;
  return answer;
}

class ExceptionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ErrorPtr error;
    server_ = CXCrashMachExceptionServer::create(record, &seen_, &error);
    ASSERT_TRUE(server_) << error->localizedDescription();
    port_ = server_->copySendRightForServer(&error);
    ASSERT_NE(port_, MACH_PORT_NULL);
  }
  void TearDown() override {
    if (port_ != MACH_PORT_NULL) mach_port_deallocate(port_);
  }

  Seen seen_;
  std::shared_ptr<CXCrashMachExceptionServer> server_;
  mach_port_t port_ = MACH_PORT_NULL;
};

TEST_F(ExceptionServer, RequestReachesTheCallbackAndItsCodeIsTheAnswer) {
  seen_.answer = 0x1234;
  auto bytes = request(port_, sizeof(mach_exception_raise_request), 2);
  std::memcpy(bytes.data() + 68, std::vector<int64_t>{1, 0x10}.data(), 16);
  Answer answer = call(bytes);
  ASSERT_EQ(answer.result, MACH_MSG_SUCCESS);
  EXPECT_EQ(answer.id, kMachExceptionRaiseId + kReplyIdOffset);
  EXPECT_EQ(answer.size, sizeof(mach_exception_reply));
  EXPECT_EQ(answer.code, 0x1234);
  ASSERT_EQ(seen_.calls.load(), 1);
  EXPECT_EQ(seen_.thread, 4242u);
  EXPECT_EQ(seen_.task, getpid());
  EXPECT_EQ(seen_.type, 1);
  EXPECT_EQ(seen_.codes, (std::vector<int64_t>{1, 0x10}));
}

TEST_F(ExceptionServer, RequestsItCannotReadAreAnsweredWithFailure) {
  // Each sender waits for its answer: none may be dropped unanswered.
  const struct {
    const char* what;
    uint32_t size;
    uint32_t count;
  } kCases[] = {
      {"a bare header", 24, 0},
      {"one byte short of one code", 75, 1},
      {"a count one past the codes sent", 84, 3},
      {"a count that wraps in 32 bits", 84, 0x20000000},
      {"a count of all ones", 84, 0xFFFFFFFF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto bytes = request(port_, c.size, c.count);
    Answer answer = call(bytes);
    ASSERT_EQ(answer.result, MACH_MSG_SUCCESS);
    EXPECT_EQ(answer.id, kMachExceptionRaiseId + kReplyIdOffset);
    EXPECT_EQ(answer.code, KERN_FAILURE);
  }
  EXPECT_EQ(seen_.calls.load(), 0);
  // And the server still serves.
  auto good = request(port_, sizeof(mach_exception_raise_request), 2);
  EXPECT_EQ(call(good).code, KERN_SUCCESS);
  EXPECT_EQ(seen_.calls.load(), 1);
}

TEST_F(ExceptionServer, RequestLargerThanItsBufferGrowsIt) {
  // 1000 codes: about two pages, twice the first buffer.
  constexpr uint32_t kCount = 1000;
  auto bytes = request(port_, 68 + kCount * 8, kCount, 3);
  Answer answer = call(bytes);
  ASSERT_EQ(answer.result, MACH_MSG_SUCCESS);
  EXPECT_EQ(answer.code, KERN_SUCCESS);
  ASSERT_EQ(seen_.calls.load(), 1);
  EXPECT_EQ(seen_.type, 3);
  ASSERT_EQ(seen_.codes.size(), kCount);
  EXPECT_EQ(seen_.codes.front(), 0);
  EXPECT_EQ(seen_.codes.back(), kCount - 1);
}

TEST_F(ExceptionServer, FreeingItAfterItsLastSenderWentStopsTheThreadAndItsPorts) {
  thread_port_t thread = server_->serverThread();
  ASSERT_NE(thread, 0u);
  EXPECT_NE(thread, static_cast<thread_port_t>(gettid()));
  mach_port_t stale = port_;
  auto bytes = request(port_, sizeof(mach_exception_raise_request), 2);
  EXPECT_EQ(call(bytes).code, KERN_SUCCESS);
  // The only sender goes: the server is told no one is left, and carries on
  // until it is stopped.
  ASSERT_EQ(mach_port_deallocate(port_), KERN_SUCCESS);
  port_ = MACH_PORT_NULL;

  server_.reset();  // returns once the thread said it stopped
  struct stat info;
  std::string task = "/proc/self/task/" + std::to_string(thread);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stat(task.c_str(), &info) == 0 && std::chrono::steady_clock::now() < deadline) sched_yield();
  EXPECT_NE(stat(task.c_str(), &info), 0) << "the server thread ended";
  auto late = request(stale, sizeof(mach_exception_raise_request), 2);
  EXPECT_EQ(call(late).result, MACH_SEND_INVALID_DEST);
}

// ---- exception-port tables and the signal front end ----

TEST(ExceptionPortTables, ThreadsOwnPortComesBeforeTheTasksAndSwapsHandBackWhatWasThere) {
  // In a child: registering a port installs the front end for the process.
  crashtest::ChildEnd end = crashtest::runInChild([] {
    Seen forTask, forThread;
    auto taskServer = CXCrashMachExceptionServer::create(record, &forTask);
    auto threadServer = CXCrashMachExceptionServer::create(record, &forThread);
    if (!taskServer || !threadServer) return 10;
    auto taskPort = taskServer->exceptionPortWithMask(EXC_MASK_BREAKPOINT);
    auto threadPort = threadServer->exceptionPortWithMask(EXC_MASK_BREAKPOINT | EXC_MASK_BAD_ACCESS);
    if (!taskPort || !threadPort) return 11;
    int32_t refs = 0;
    mach_port_get_refs(threadPort->server_port(), MACH_PORT_RIGHT_SEND, &refs);
    if (refs != 1) return 12;  // the registration's own

    std::shared_ptr<CXCrashMachExceptionPortSet> previous;
    if (!taskPort->registerForTask(task_self(), &previous)) return 13;
    const cxcrash_mach_exception_port_set& before = previous->asyncSafeRepresentation();
    if (before.count != 1 || before.ports[0] != MACH_PORT_NULL || before.masks[0] != EXC_MASK_BREAKPOINT) return 14;
    auto self = static_cast<thread_port_t>(gettid());
    if (!threadPort->registerForThread(self, nullptr)) return 15;
    mach_port_get_refs(threadPort->server_port(), MACH_PORT_RIGHT_SEND, &refs);
    if (refs != 3) return 16;  // and one per exception type of the table

    // Read back: the joined entry of the two types, as registered.
    auto current = CXCrashMachExceptionPort::exceptionPortsForThread(self, EXC_MASK_BREAKPOINT | EXC_MASK_BAD_ACCESS);
    if (!current) return 17;
    const cxcrash_mach_exception_port_set& now = current->asyncSafeRepresentation();
    if (now.count != 1 || now.ports[0] != threadPort->server_port() ||
        now.masks[0] != (EXC_MASK_BREAKPOINT | EXC_MASK_BAD_ACCESS) ||
        now.behaviors[0] != (EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES) || now.flavors[0] != 1) {
      return 18;
    }

    // A breakpoint of this thread goes to its own port and, answered with
    // success, resumes; one of another thread goes to the task's.
    asm volatile("int3" ::: "memory");
    if (forThread.calls.load() != 1 || forTask.calls.load() != 0) return 19;
    if (forThread.type != EXC_BREAKPOINT || forThread.thread != self || forThread.codes.size() != 2) return 20;
    pid_t other = 0;
    std::thread([&other] {
      other = static_cast<pid_t>(gettid());
      asm volatile("int3" ::: "memory");
    }).join();
    if (forTask.calls.load() != 1 || forThread.calls.load() != 1) return 21;
    if (forTask.thread != static_cast<thread_port_t>(other)) return 22;
    return 0;
  });
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitCode, 0);
}

// ---- exceptions and signals ----

TEST(ExceptionToSignal, MapsEveryTypeAndRefusesWhatHasNoSignal) {
  const struct {
    exception_type_t type;
    int32_t first;
    uint32_t count;
    int signo;  // 0: no mapping
    int code;
  } kCases[] = {
      {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, 2, SIGSEGV, SEGV_MAPERR},
      {EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE, 2, SIGBUS, BUS_ADRERR},
      {EXC_BAD_ACCESS, 9, 2, SIGBUS, BUS_ADRERR},
      {EXC_BAD_INSTRUCTION, 1, 2, SIGILL, 0},
      {EXC_ARITHMETIC, 1, 2, SIGFPE, 0},
      {EXC_EMULATION, 0, 2, 0, 0},             // this host has no signal for it
      {EXC_SOFTWARE, 0x10000, 2, SIGSYS, 0},   // bad system call
      {EXC_SOFTWARE, 0x10001, 2, SIGPIPE, 0},  // bad pipe
      {EXC_SOFTWARE, 0x10002, 2, SIGABRT, 0},  // abort
      {EXC_SOFTWARE, 0x10003, 2, SIGKILL, 0},  // soft signal
      {EXC_SOFTWARE, 7, 2, SIGABRT, 0},
      {EXC_BREAKPOINT, 2, 2, SIGTRAP, TRAP_BRKPT},
      {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, 1, 0, 0},  // one code only
      {EXC_GUARD, 0, 2, 0, 0},
      {0, 0, 2, 0, 0},
      {7, 0, 2, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", first code " + std::to_string(c.first) + ", " +
                 std::to_string(c.count) + " codes");
    const mach_exception_data_type_t codes[2] = {c.first, 0x7f00dead};
    siginfo_t info;
    bool mapped = mach_exception_to_signal(c.type, codes, c.count, 0, &info);
    ASSERT_EQ(mapped, c.signo != 0);
    if (!mapped) continue;
    EXPECT_EQ(info.si_signo, c.signo);
    EXPECT_EQ(info.si_code, c.code);
    EXPECT_EQ(reinterpret_cast<uint64_t>(info.si_addr), 0x7f00deadu);
  }
}

TEST(ExceptionToSignal, FrontEndsRequestMapsBackToTheHardwareSignal) {
  const struct {
    int signo;
    int code;
  } kSignals[] = {
      {SIGSEGV, SEGV_MAPERR}, {SIGBUS, BUS_ADRERR}, {SIGILL, ILL_ILLOPN}, {SIGFPE, FPE_INTDIV}, {SIGTRAP, TRAP_BRKPT}};
  for (const auto& s : kSignals) {
    SCOPED_TRACE(s.signo);
    exception_type_t type = 0;
    mach_exception_data_type_t codes[2] = {0, 0};
    ASSERT_TRUE(signal_to_mach_exception(s.signo, s.code, 0x10, &type, codes));
    EXPECT_EQ(codes[1], 0x10);
    siginfo_t info;
    ASSERT_TRUE(mach_exception_to_signal(type, codes, 2, 0, &info));
    EXPECT_EQ(info.si_signo, s.signo);
  }
  exception_type_t type = 0;
  mach_exception_data_type_t codes[2] = {0, 0};
  EXPECT_FALSE(signal_to_mach_exception(SIGABRT, 0, 0, &type, codes)) << "not a hardware exception";
}

}  // namespace
