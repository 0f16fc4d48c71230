/*
 * Keeps exception ports for the task and for single threads, and turns fault signals into 64-bit
 * exception messages to those ports. Setting a valid port installs front_end for the matching
 * signals; on a fault it maps the signal, looks in the thread's table and then the task's, parks
 * the registers, sends the request and waits for the answer. Any answer but KERN_SUCCESS puts the
 * signal's default action back. The tables are written under gTableLock, while the handler reads
 * them without it through a sequence number. The exception_raise calls build the 32-bit-code
 * requests by hand and share the same send-and-wait step.
 */
#include "crashcapture/MachException.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "crashcapture/ThreadSuspension.h"

namespace cx {

namespace {

// Threads that can have a table of their own; a set or swap for one more answers
// KERN_RESOURCE_SHORTAGE.
constexpr uint32_t kThreadTables = 64;
// Bounds read_entry's tries: the handler may have interrupted the very thread that is changing the
// table, and then the sequence stays odd however long it waits.
constexpr uint32_t kSeqlockRetries = 1000;
// Bits 1 to EXC_TYPES_COUNT - 1. Bit 0 is cleared because exception types start at 1: a count of 4
// would give 0xF without it and 0xE with it.
constexpr exception_mask_t kValidMask = ((1u << EXC_TYPES_COUNT) - 1) & ~1u;

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return syscall(number, a, b, c, d); }
pid_t gettid_raw() { return static_cast<pid_t>(raw(SYS_gettid)); }
pid_t getpid_raw() { return static_cast<pid_t>(raw(SYS_getpid)); }

// The fields are separate atomics, so a reader can catch a mix of old and new ones; only the
// sequence of the enclosing table tells whether they belong together.
struct table_entry {
  std::atomic<uint32_t> port{MACH_PORT_NULL};
  std::atomic<int32_t> behavior{0};
  std::atomic<int32_t> flavor{0};
};

// One task's or thread's exception ports by exception type. Changed under
// gTableLock; read at crash time through the sequence number (odd while a
// change is being made).
struct exception_table {
  std::atomic<uint32_t> sequence{0};
  // Indexed directly by exception type, so entry 0 stays empty.
  table_entry entries[EXC_TYPES_COUNT];
};

struct thread_table {
  // 0 marks a free slot; a compare-and-swap from 0 claims it, so the handler can search the slots
  // meanwhile.
  std::atomic<pid_t> tid{0};
  exception_table table;
};

// A plain copy of one entry, so that deliver works with values that a later change of the table
// cannot alter.
struct entry_value {
  mach_port_t port;
  exception_behavior_t behavior;
  thread_state_flavor_t flavor;
};

// Held by the get, set and swap calls. front_end must not take it: the thread it interrupted may
// be the holder, and would then wait for itself.
std::mutex gTableLock;
exception_table gTaskTable;
thread_table gThreadTables[kThreadTables];
// Null until install_front_end first needs it. Without it deliver sends without parking, and
// thread_get_state finds no registers.
std::atomic<thread_suspension*> gSuspension{nullptr};
// Indexed by signal number, 1 to 64. Used under gTableLock, since install_front_end is called from
// change alone.
bool gFrontEndInstalled[65] = {};

// Accepts a copy only when the sequence was even before it and unchanged after it. 4 and 4 is
// taken; 5 means a change is under way, and 4 then 6 means one went through in between, so both
// are tried again. On false, out may hold a mixed entry and must not be used.
bool read_entry(const exception_table* table, exception_type_t type, entry_value* out) {
  for (uint32_t attempt = 0; attempt < kSeqlockRetries; ++attempt) {
    uint32_t before = table->sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    // Acquire loads keep the second reading of the sequence after them.
    out->port = table->entries[type].port.load(std::memory_order_acquire);
    out->behavior = table->entries[type].behavior.load(std::memory_order_acquire);
    out->flavor = table->entries[type].flavor.load(std::memory_order_acquire);
    if (table->sequence.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// Searches for the thread's slot before claiming a free one, and claims only when create is set,
// which front_end's lookup does not do. Callers that create hold gTableLock, so two of them cannot
// claim two slots for one thread. Null means no slot was found or none was free.
exception_table* thread_table_for(pid_t tid, bool create) {
  for (thread_table& t : gThreadTables) {
    if (t.tid.load(std::memory_order_acquire) == tid) return &t.table;
  }
  if (!create) return nullptr;
  for (thread_table& t : gThreadTables) {
    pid_t expected = 0;
    if (t.tid.compare_exchange_strong(expected, tid)) return &t.table;
  }
  return nullptr;
}

// The port that takes this thread's exception of that type: the thread's
// own, else the task's.
bool find_port(pid_t tid, exception_type_t type, entry_value* out) {
  // read_entry uses the type as an index without a test of its own, so the range is settled here.
  if (type <= 0 || static_cast<uint32_t>(type) >= EXC_TYPES_COUNT) return false;
  if (const exception_table* t = thread_table_for(tid, false)) {
    // A thread table with no port for this type, or one that could not be read in time, still
    // falls through to the task's port.
    if (read_entry(t, type, out) && MACH_PORT_VALID(out->port)) return true;
  }
  return read_entry(&gTaskTable, type, out) && MACH_PORT_VALID(out->port);
}

// ---- the signal front end ----

void put32(uint8_t* buffer, size_t at, uint32_t value) { std::memcpy(buffer + at, &value, sizeof value); }
// Copied bytewise because the buffer promises no alignment for a 32-bit read.
uint32_t get32(const uint8_t* buffer, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, buffer + at, sizeof value);
  return value;
}

// COPY_SEND leaves the sender's own right in place. A descriptor takes 12 bytes, which is why
// put_identity puts its two at 28 and 40.
void put_descriptor(uint8_t* buffer, size_t at, mach_port_t name) {
  mach_msg_port_descriptor_t d = {name, 0, 0, static_cast<uint8_t>(MACH_MSG_TYPE_COPY_SEND), 0};
  std::memcpy(buffer + at, &d, sizeof d);
}

// The local port goes out as a send-once right made from its receive right, so it can be answered
// just once. Callers here pass MACH_PORT_NULL for it, and call puts the reply port in before
// sending.
void put_header(uint8_t* buffer, mach_msg_bits_t complex, uint32_t size, mach_port_t remote, mach_port_t local,
                mach_msg_id_t id) {
  mach_msg_header_t h = {
      complex | MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), size, remote, local, 0, id};
  std::memcpy(buffer, &h, sizeof h);
}

// After the header of a complex request: the thread's and the task's ports;
// answers where the rest begins.
uint32_t put_identity(uint8_t* request, mach_port_t thread, mach_port_t task) {
  // The descriptor count sits right after the 24-byte header; two descriptors from 28 on end at
  // 52.
  put32(request, 24, 2);
  put_descriptor(request, 28, thread);
  put_descriptor(request, 40, task);
  return 52;
}

// From `at`: the NDR record, the exception's type and its `count` codes of
// `code_size` bytes each; answers where the rest begins.
uint32_t put_exception(uint8_t* request, uint32_t at, exception_type_t type, const void* codes, uint32_t count,
                       uint32_t code_size) {
  // The NDR record takes 8 bytes, the type and the count 4 each, so the codes begin at at + 16.
  // From 52, deliver's two 8-byte codes end at 52 + 16 + 16 = 84.
  std::memcpy(request + at, &NDR_record, sizeof NDR_record);
  put32(request, at + 8, static_cast<uint32_t>(type));
  put32(request, at + 12, count);
  if (count > 0) std::memcpy(request + at + 16, codes, size_t{count} * code_size);
  return at + 16 + count * code_size;
}

// Sends the request (its header's local port set to a fresh reply port) and
// waits for the answer in reply (room bytes). The answer's return code, or
// the message error; received gets the answer's size.
kern_return_t call(uint8_t* request, uint8_t* reply, uint32_t room, uint32_t* received) {
  // A receive right for this call alone keeps answers to other threads' calls from arriving here.
  // It is destroyed below whether or not the exchange worked.
  mach_port_t reply_port = MACH_PORT_NULL;
  kern_return_t kr = mach_port_allocate(MACH_PORT_RIGHT_RECEIVE, &reply_port);
  if (kr != KERN_SUCCESS) return kr;
  // The request is a byte buffer, so its header is copied out, changed and copied back. The copy
  // also keeps the id that the answer is checked against.
  mach_msg_header_t head;
  std::memcpy(&head, request, sizeof head);
  head.msgh_local_port = reply_port;
  std::memcpy(request, &head, sizeof head);
  mach_msg_return_t mr = mach_msg_send(reinterpret_cast<const mach_msg_header_t*>(request));
  if (mr == MACH_MSG_SUCCESS) {
    // There is no time limit: the calling thread, which may be the faulting one, waits here for as
    // long as the receiver takes.
    mr = mach_msg_receive(reinterpret_cast<mach_msg_header_t*>(reply), 0, room, reply_port, MACH_MSG_TIMEOUT_NONE);
  }
  mach_port_destroy(reply_port);
  if (mr != MACH_MSG_SUCCESS) return mr;
  mach_msg_header_t answer;
  std::memcpy(&answer, reply, sizeof answer);
  *received = answer.msgh_size;
  // A matching answer carries the request's id plus kReplyIdOffset. The length is tested before
  // the return code is read at 32, behind the 24-byte header and the 8-byte NDR record.
  if (answer.msgh_id != head.msgh_id + kReplyIdOffset || answer.msgh_size < sizeof(mach_exception_reply)) {
    return MIG_REPLY_MISMATCH;
  }
  return static_cast<kern_return_t>(get32(reply, 32));
}

// Sends the 64-bit-code request for the fault and waits for the answer.
kern_return_t deliver(const entry_value& target, pid_t tid, exception_type_t type,
                      const mach_exception_data_type_t codes[2], ucontext_t* uc) {
  // The set calls also accept the forms with a state and those with 32-bit codes.
  // EXCEPTION_DEFAULT with MACH_EXCEPTION_CODES passes here; EXCEPTION_DEFAULT alone, or
  // EXCEPTION_STATE with the flag, is refused, and the signal then takes its default action.
  if ((target.behavior & ~MACH_EXCEPTION_CODES) != EXCEPTION_DEFAULT || (target.behavior & MACH_EXCEPTION_CODES) == 0) {
    return KERN_FAILURE;  // the front end speaks the 64-bit default form only
  }
  thread_suspension* s = gSuspension.load(std::memory_order_acquire);
  // The fault's registers wait in a prepared slot: a report writer counts
  // this thread as stopped there.
  thread_slot* parked = s != nullptr ? thread_park_prepare(s, &uc->uc_mcontext) : nullptr;
  mach_exception_raise_request request;
  std::memset(&request, 0, sizeof request);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&request);
  put_header(bytes, MACH_MSGH_BITS_COMPLEX, sizeof request, target.port, MACH_PORT_NULL, kMachExceptionRaiseId);
  // The thread id and the process id serve as port names; thread_get_state and the thread table
  // calls turn a thread's name back into its id by a cast.
  uint32_t at = put_identity(bytes, static_cast<mach_port_t>(tid), static_cast<mach_port_t>(getpid_raw()));
  put_exception(bytes, at, type, codes, 2, sizeof(mach_exception_data_type_t));
  uint8_t reply[64];
  uint32_t received = 0;
  kern_return_t kr = call(bytes, reply, sizeof reply, &received);
  // Left only after the answer, because the receiver may ask for the registers through
  // thread_get_state while this thread waits. Without a slot the request goes out all the same.
  if (parked != nullptr) thread_park_leave(s, parked);
  return kr;
}

// Runs on the faulting thread in signal context. answer starts as KERN_FAILURE, so an unmapped
// signal, a missing port, a port this thread itself receives on and a refused request all end in
// the default action. On KERN_SUCCESS the handler just returns, and the thread resumes from the
// signal context.
void front_end(int signo, siginfo_t* info, void* context) {
  int saved = errno;
  auto* uc = static_cast<ucontext_t*>(context);
  pid_t tid = gettid_raw();
  exception_type_t type = 0;
  mach_exception_data_type_t codes[2] = {0, 0};
  kern_return_t answer = KERN_FAILURE;
  entry_value target = {};
  if (signal_to_mach_exception(signo, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), &type, codes) &&
      find_port(tid, type, &target)) {
    // The thread that receives on the port cannot answer its own fault.
    if (mach_port_receiver(target.port) != tid) answer = deliver(target, tid, type, codes, uc);
  }
  if (answer != KERN_SUCCESS) {
    restore_default_signal_action(signo);
    // A fault comes back when the instruction runs again; a trap or a sent
    // signal would not, so it is raised now (it stays pending until return).
    if (signo == SIGTRAP || info->si_code <= 0) raw(SYS_tgkill, getpid_raw(), tid, signo);
  }
  errno = saved;
}

// Installs the handler once per signal, and only for types in the mask. EXC_BAD_ACCESS has two
// rows, so its bit alone brings in both SIGSEGV and SIGBUS. When sigaction fails the flag stays
// false, and a later set tries again.
void install_front_end(exception_mask_t mask) {
  static const struct {
    exception_type_t type;
    int signo;
  } kSignals[] = {{EXC_BAD_ACCESS, SIGSEGV},
                  {EXC_BAD_ACCESS, SIGBUS},
                  {EXC_BAD_INSTRUCTION, SIGILL},
                  {EXC_ARITHMETIC, SIGFPE},
                  {EXC_BREAKPOINT, SIGTRAP}};
  for (const auto& row : kSignals) {
    if ((mask & (1u << row.type)) == 0 || gFrontEndInstalled[row.signo]) continue;
    // Stored before the first handler goes in, so a fault that comes at once finds it and nothing
    // has to be set up in signal context.
    if (gSuspension.load() == nullptr) gSuspension.store(thread_suspension_shared(), std::memory_order_release);
    struct sigaction action = {};
    action.sa_sigaction = front_end;
    // SA_SIGINFO supplies the code, address and registers that front_end reads. SA_ONSTACK uses
    // the thread's alternate stack if it has set one, without which an overflowed stack leaves no
    // room for the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(row.signo, &action, nullptr) == 0) gFrontEndInstalled[row.signo] = true;
  }
}

// ---- tables ----

bool valid_behavior(exception_behavior_t behavior) {
  // The 64-bit-code flag may go with each base form, so it is taken off before the range test; 0
  // or the flag alone is refused.
  exception_behavior_t base = behavior & ~MACH_EXCEPTION_CODES;
  return base >= EXCEPTION_DEFAULT && base <= EXCEPTION_STATE_IDENTITY;
}

// Hands out the entries of the mask's types, joined by (port, behavior,
// flavor). With `move` the table's own send rights go to the caller (one
// per distinct port; the rest are given back), else each handed-out port
// gets a new one.
void collect(exception_table* table, exception_mask_t mask, bool move, exception_mask_t* masks, uint32_t* count,
             mach_port_t* ports, exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  // count brings in the capacity of the arrays and takes out the rows filled. With null or 0 no
  // row is written, so the arrays may then be null.
  uint32_t room = count != nullptr ? *count : 0;
  uint32_t filled = 0;
  for (uint32_t type = 1; type < EXC_TYPES_COUNT; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    table_entry& e = table->entries[type];
    mach_port_t port = e.port.load();
    exception_behavior_t behavior = e.behavior.load();
    thread_state_flavor_t flavor = e.flavor.load();
    bool joined = false;
    for (uint32_t i = 0; i < filled; ++i) {
      // Types 1 and 2 with the same port, behavior and flavor give one row with mask 6; a
      // different flavor would start a second row.
      if (ports[i] == port && behaviors[i] == behavior && flavors[i] == flavor) {
        masks[i] |= 1u << type;
        joined = true;
        break;
      }
    }
    bool handed_out = false;
    if (!joined && filled < room) {
      masks[filled] = 1u << type;
      ports[filled] = port;
      behaviors[filled] = behavior;
      flavors[filled] = flavor;
      ++filled;
      handed_out = true;
    }
    // Null ports get rows as well, but there is no right to move or add for them.
    if (!MACH_PORT_VALID(port)) continue;
    // Each type's entry owns one right, and the caller takes only the one that goes with a new
    // row. Three types on one port give one row, and the other two rights are dropped here, as is
    // the right of an entry that found no room.
    if (move && !handed_out) mach_port_deallocate(port);
    // The table keeps its own rights, so the caller owns this extra one and has to release it.
    if (!move && handed_out) mach_port_mod_refs(port, MACH_PORT_RIGHT_SEND, 1);
  }
  if (count != nullptr) *count = filled;
}

// Does the work of the set and swap calls, under gTableLock: check, take the new rights, hand out
// or drop the old ones, write the entries, install the handlers. A failed check or right returns
// before the table is touched. The arrays matter only when swap is true.
kern_return_t change(exception_table* table, exception_mask_t mask, mach_port_t port, exception_behavior_t behavior,
                     thread_state_flavor_t flavor, bool swap, exception_mask_t* masks, uint32_t* count,
                     mach_port_t* ports, exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  // The behavior is checked for a null port too, so clearing ports also needs a valid one.
  if ((mask & ~kValidMask) != 0 || !valid_behavior(behavior)) return KERN_INVALID_ARGUMENT;
  uint32_t types = 0;
  for (uint32_t type = 1; type < EXC_TYPES_COUNT; ++type) types += (mask >> type) & 1;
  // The table's rights on the new port come first, so that replacing a
  // port by itself never lets it hang up.
  if (MACH_PORT_VALID(port) && types > 0) {
    // One right per type in the mask, since collect later gives them up type by type: a mask of
    // 0b1010 takes two.
    kern_return_t kr = mach_port_mod_refs(port, MACH_PORT_RIGHT_SEND, static_cast<int32_t>(types));
    if (kr != KERN_SUCCESS) return KERN_INVALID_CAPABILITY;
  }
  // For a plain set collect sees no room, and so gives back every old right instead of handing it
  // out.
  uint32_t none = 0;
  collect(table, mask, true, masks, swap ? count : &none, ports, behaviors, flavors);
  // Makes the number odd, so read_entry tries again instead of using half-written entries. From 4
  // it goes to 5 during the stores and to 6 after them.
  table->sequence.fetch_add(1, std::memory_order_acq_rel);
  for (uint32_t type = 1; type < EXC_TYPES_COUNT; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    table->entries[type].port.store(port, std::memory_order_relaxed);
    table->entries[type].behavior.store(behavior, std::memory_order_relaxed);
    table->entries[type].flavor.store(flavor, std::memory_order_relaxed);
  }
  // Release order keeps the stores above ahead of the even number: a reader that sees it also sees
  // the new entries.
  table->sequence.fetch_add(1, std::memory_order_release);
  // Comes last, so the handler finds the port as soon as it is in place. A null port leaves
  // earlier handlers installed; with no port in either table, front_end falls back to the default
  // action.
  if (MACH_PORT_VALID(port)) install_front_end(mask);
  return KERN_SUCCESS;
}

kern_return_t get(exception_table* table, exception_mask_t mask, exception_mask_t* masks, uint32_t* count,
                  mach_port_t* ports, exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  if ((mask & ~kValidMask) != 0 || count == nullptr) return KERN_INVALID_ARGUMENT;
  if (table == nullptr) {
    // A thread that never had ports: every entry is empty.
    uint32_t room = *count;
    *count = 0;
    // The types asked for share the same empty values and so make one row, as collect would join
    // them for an untouched table.
    if (mask != 0 && room > 0) {
      masks[0] = mask;
      ports[0] = MACH_PORT_NULL;
      behaviors[0] = 0;
      flavors[0] = 0;
      *count = 1;
    }
    return KERN_SUCCESS;
  }
  collect(table, mask, false, masks, count, ports, behaviors, flavors);
  return KERN_SUCCESS;
}

// Replies of the three 32-bit-code forms with a state: the state after the
// return code.
void read_state_reply(const uint8_t* reply, uint32_t received, thread_state_flavor_t* flavor, uint32_t* new_state,
                      uint32_t* new_count) {
  // Without a count the caller wants no state, and flavor is left alone too.
  if (new_count == nullptr) return;
  uint32_t room = *new_count;
  *new_count = 0;
  // Behind the return code at 32 come the flavor at 36, the word count at 40 and the state from
  // 44. A shorter reply is no error: the caller just gets 0 words.
  if (received < 44) return;
  *flavor = static_cast<thread_state_flavor_t>(get32(reply, 36));
  uint32_t n = get32(reply, 40);
  // n comes from the message, so it must fit both the caller's room and the bytes received; 2
  // words need 52 bytes. The sum is made in 64 bits so that a huge n cannot wrap it. On a misfit
  // new_count stays 0, though flavor is already updated.
  if (n > room || 44 + uint64_t{n} * 4 > received) return;
  if (new_state != nullptr) std::memcpy(new_state, reply + 44, size_t{n} * 4);
  *new_count = n;
}

constexpr uint32_t kStateReplyRoom = 44 + kThreadStateMaxWords * 4;

// The end of the two 32-bit-code forms with a state: the old state from
// `at`, the header, the call, and the new state from the reply.
kern_return_t raise_with_state(uint8_t* request, uint32_t at, mach_msg_bits_t complex, mach_port_t port,
                               mach_msg_id_t id, thread_state_flavor_t* flavor, const uint32_t* old_state,
                               uint32_t old_count, uint32_t* new_state, uint32_t* new_count) {
  // Flavor and count take 8 bytes, then come the words. Nothing is bounded here: callers must have
  // limited old_count to kThreadStateMaxWords and sized request for it.
  put32(request, at, static_cast<uint32_t>(*flavor));
  put32(request, at + 4, old_count);
  if (old_count > 0) std::memcpy(request + at + 8, old_state, size_t{4} * old_count);
  put_header(request, complex, at + 8 + 4 * old_count, port, MACH_PORT_NULL, id);
  uint8_t reply[kStateReplyRoom];
  uint32_t received = 0;
  kern_return_t kr = call(request, reply, sizeof reply, &received);
  // After any other code, flavor, new_state and new_count keep what the caller put there.
  if (kr == KERN_SUCCESS) read_state_reply(reply, received, flavor, new_state, new_count);
  return kr;
}

}  // namespace

kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask, exception_mask_t* masks, uint32_t* count,
                                       mach_port_t* ports, exception_behavior_t* behaviors,
                                       thread_state_flavor_t* flavors) {
  // The task table describes the calling process alone, so another task is refused.
  if (task != task_self()) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  return get(&gTaskTable, mask, masks, count, ports, behaviors, flavors);
}

kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor) {
  if (task != task_self()) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  return change(&gTaskTable, mask, port, behavior, flavor, false, nullptr, nullptr, nullptr, nullptr, nullptr);
}

kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, uint32_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  // count is required because collect takes null for no room, and the old ports would be dropped
  // without the caller seeing them.
  if (task != task_self() || count == nullptr) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  return change(&gTaskTable, mask, port, behavior, flavor, true, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_get_exception_ports(thread_port_t thread, exception_mask_t mask, exception_mask_t* masks,
                                         uint32_t* count, mach_port_t* ports, exception_behavior_t* behaviors,
                                         thread_state_flavor_t* flavors) {
  if (!MACH_PORT_VALID(thread)) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  // Looks without creating, so that a mere question does not use up a slot; get answers for the
  // missing table.
  return get(thread_table_for(static_cast<pid_t>(thread), false), mask, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_set_exception_ports(thread_port_t thread, exception_mask_t mask, mach_port_t port,
                                         exception_behavior_t behavior, thread_state_flavor_t flavor) {
  if (!MACH_PORT_VALID(thread)) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  exception_table* table = thread_table_for(static_cast<pid_t>(thread), true);
  // Every slot already belongs to another thread.
  if (table == nullptr) return KERN_RESOURCE_SHORTAGE;
  return change(table, mask, port, behavior, flavor, false, nullptr, nullptr, nullptr, nullptr, nullptr);
}

kern_return_t thread_swap_exception_ports(thread_port_t thread, exception_mask_t mask, mach_port_t port,
                                          exception_behavior_t behavior, thread_state_flavor_t flavor,
                                          exception_mask_t* masks, uint32_t* count, mach_port_t* ports,
                                          exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  if (!MACH_PORT_VALID(thread) || count == nullptr) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(gTableLock);
  exception_table* table = thread_table_for(static_cast<pid_t>(thread), true);
  if (table == nullptr) return KERN_RESOURCE_SHORTAGE;
  return change(table, mask, port, behavior, flavor, true, masks, count, ports, behaviors, flavors);
}

bool signal_to_mach_exception(int signo, int code, uint64_t address, exception_type_t* type,
                              mach_exception_data_type_t codes[2]) {
  // Each signal's exception, with the code it carries: a fixed one, or the signal's own.
  struct Mapping {
    int signo;
    exception_type_t type;
    bool ownCode;
    mach_exception_data_type_t code;
  };
  static constexpr Mapping kMappings[] = {
      {SIGSEGV, EXC_BAD_ACCESS, false, KERN_INVALID_ADDRESS},
      {SIGBUS, EXC_BAD_ACCESS, false, KERN_PROTECTION_FAILURE},
      {SIGILL, EXC_BAD_INSTRUCTION, true, 0},
      {SIGFPE, EXC_ARITHMETIC, true, 0},
      {SIGTRAP, EXC_BREAKPOINT, true, 0},
  };
  for (const Mapping& m : kMappings) {
    if (m.signo != signo) continue;
    *type = m.type;
    // A SIGFPE with FPE_INTDIV, which is 1, gives 1 and the address; a SIGSEGV gives
    // KERN_INVALID_ADDRESS whatever its own code was.
    codes[0] = m.ownCode ? code : m.code;
    codes[1] = static_cast<mach_exception_data_type_t>(address);
    return true;
  }
  // type and codes are left untouched for a signal without a row.
  return false;
}

kern_return_t thread_get_state(thread_port_t thread, thread_state_flavor_t flavor, uint32_t* state, uint32_t* count) {
  // count comes in as the room in 32-bit words; the 21 registers of 64 bits need 42.
  if (flavor != x86_THREAD_STATE64 || count == nullptr || *count < x86_THREAD_STATE64_COUNT) {
    return KERN_INVALID_ARGUMENT;
  }
  thread_suspension* s = gSuspension.load(std::memory_order_acquire);
  // The registers come from a park slot such as the one deliver prepares, so a thread with no slot
  // to be found is refused.
  const thread_slot* slot = s != nullptr ? thread_park_find(s, static_cast<pid_t>(thread)) : nullptr;
  if (slot == nullptr) return KERN_INVALID_ARGUMENT;
  const greg_t* g = slot->gregs;
  // Linux packs 16-bit selectors here: cs lowest, then gs, then fs. The state wants cs, fs, gs, so
  // bits 32 to 47 are taken before bits 16 to 31. 0x002b000000000033 gives 0x33, 0 and 0.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  // The order is that of the Mach 64-bit thread state, not of gregs, so each register is picked by
  // its index.
  const uint64_t words[21] = {
      static_cast<uint64_t>(g[REG_RAX]),
      static_cast<uint64_t>(g[REG_RBX]),
      static_cast<uint64_t>(g[REG_RCX]),
      static_cast<uint64_t>(g[REG_RDX]),
      static_cast<uint64_t>(g[REG_RDI]),
      static_cast<uint64_t>(g[REG_RSI]),
      static_cast<uint64_t>(g[REG_RBP]),
      static_cast<uint64_t>(g[REG_RSP]),
      static_cast<uint64_t>(g[REG_R8]),
      static_cast<uint64_t>(g[REG_R9]),
      static_cast<uint64_t>(g[REG_R10]),
      static_cast<uint64_t>(g[REG_R11]),
      static_cast<uint64_t>(g[REG_R12]),
      static_cast<uint64_t>(g[REG_R13]),
      static_cast<uint64_t>(g[REG_R14]),
      static_cast<uint64_t>(g[REG_R15]),
      static_cast<uint64_t>(g[REG_RIP]),
      static_cast<uint64_t>(g[REG_EFL]),
      csgsfs & 0xFFFF,
      (csgsfs >> 32) & 0xFFFF,
      (csgsfs >> 16) & 0xFFFF,
  };
  // state is an array of 32-bit words and may not be aligned for 64-bit stores.
  std::memcpy(state, words, sizeof words);
  *count = x86_THREAD_STATE64_COUNT;
  return KERN_SUCCESS;
}

kern_return_t exception_raise(mach_port_t port, thread_port_t thread, task_t task, exception_type_t type,
                              const exception_data_type_t* codes, uint32_t code_count) {
  // Two 4-byte codes fill the buffer exactly: 52 + 16 + 8 = 76.
  if (code_count > 2) return MIG_ARRAY_TOO_LARGE;
  uint8_t request[76];
  uint32_t at = put_identity(request, thread, static_cast<mach_port_t>(task));
  uint32_t size = put_exception(request, at, type, codes, code_count, 4);
  // The header goes in after the body because it carries the full size, 68 bytes without codes and
  // 76 with two.
  put_header(request, MACH_MSGH_BITS_COMPLEX, size, port, MACH_PORT_NULL, kExceptionRaiseId);
  uint8_t reply[64];
  uint32_t received = 0;
  return call(request, reply, sizeof reply, &received);
}

kern_return_t exception_raise_state(mach_port_t port, exception_type_t type, const exception_data_type_t* codes,
                                    uint32_t code_count, thread_state_flavor_t* flavor, const uint32_t* old_state,
                                    uint32_t old_count, uint32_t* new_state, uint32_t* new_count) {
  if (code_count > 2 || old_count > kThreadStateMaxWords) return MIG_ARRAY_TOO_LARGE;
  // There are no descriptors in this form, so two codes put from 24 end at 48; flavor and count
  // add 8 before the state.
  uint8_t request[48 + 8 + kThreadStateMaxWords * 4];
  uint32_t at = put_exception(request, 24, type, codes, code_count, 4);
  return raise_with_state(request, at, 0, port, kExceptionRaiseStateId, flavor, old_state, old_count, new_state,
                          new_count);
}

kern_return_t exception_raise_state_identity(mach_port_t port, thread_port_t thread, task_t task, exception_type_t type,
                                             const exception_data_type_t* codes, uint32_t code_count,
                                             thread_state_flavor_t* flavor, const uint32_t* old_state,
                                             uint32_t old_count, uint32_t* new_state, uint32_t* new_count) {
  if (code_count > 2 || old_count > kThreadStateMaxWords) return MIG_ARRAY_TOO_LARGE;
  // The descriptor count and the two descriptors take 28 bytes more than in exception_raise_state,
  // hence 76 in place of 48.
  uint8_t request[76 + 8 + kThreadStateMaxWords * 4];
  uint32_t at = put_identity(request, thread, static_cast<mach_port_t>(task));
  at = put_exception(request, at, type, codes, code_count, 4);
  return raise_with_state(request, at, MACH_MSGH_BITS_COMPLEX, port, kExceptionRaiseStateIdentityId, flavor, old_state,
                          old_count, new_state, new_count);
}

void restore_default_signal_action(int signo) {
  // Laid out as the x86-64 kernel takes it, which differs from the C library's struct sigaction.
  struct {
    uint64_t handler;
    uint64_t flags;
    uint64_t restorer;
    uint64_t mask;
  } action = {0, 0, 0, 0};  // SIG_DFL, no flags, empty mask
  // The last argument must be the size of the kernel's mask, 8 bytes; the kernel refuses the C
  // library's larger sigset_t size.
  raw(SYS_rt_sigaction, signo, reinterpret_cast<long>(&action), 0, sizeof action.mask);
}

// Gives back one reference to the right in the remote port field, send-once or send as the
// header's bits say. A null port or another disposition changes nothing.
void mach_msg_destroy(const mach_msg_header_t* message) {
  uint32_t disposition = MACH_MSGH_BITS_REMOTE(message->msgh_bits);
  if (!MACH_PORT_VALID(message->msgh_remote_port)) return;
  if (disposition == MACH_MSG_TYPE_PORT_SEND_ONCE) {
    mach_port_mod_refs(message->msgh_remote_port, MACH_PORT_RIGHT_SEND_ONCE, -1);
  } else if (disposition == MACH_MSG_TYPE_PORT_SEND) {
    mach_port_mod_refs(message->msgh_remote_port, MACH_PORT_RIGHT_SEND, -1);
  }
}

}  // namespace cx
