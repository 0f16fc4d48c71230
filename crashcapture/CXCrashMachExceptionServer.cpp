/*
 * Receives exception messages on a background thread, answers them with a callback's result, and
 * wraps exception ports, sets of them and their registration. create builds a shared context with
 * its ports, starts receive_loop and waits until the thread reports in; from then on requests pass
 * through handle_request to the callback and back through reply. The destructor sends a stop
 * message and frees the context once the loop has confirmed it. One lock and one condition serve
 * both hand-shakes. The functions at the end translate an exception into signal information or
 * forward it to a recorded port.
 */
#include "crashcapture/CXCrashMachExceptionServer.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>

#include "crashcapture/CXCrashReporterError.h"
#include "platform/core/Log.h"

using platform::ErrorPtr;

namespace {

using namespace cx;

// The stop message's id, sent to the notify port.
constexpr mach_msg_id_t kStopMessageId = static_cast<mach_msg_id_t>(0xdeadbeef);
// The smallest request: the 64-bit form with one code's room.
constexpr uint32_t kMinimumRequestSize = 76;
// The codes follow the 32-bit count at offset 64. One 8-byte code from here ends at 76, the
// minimum above.
constexpr uint32_t kCodesOffset = 68;

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The caller must have checked that the message reaches at + 4.
uint32_t get32(const uint8_t* buffer, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, buffer + at, sizeof value);
  return value;
}

// Rounds up to whole pages: with 4096-byte pages, 76 becomes 4096 and 4097 becomes 8192.
size_t page_round(size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (size + p - 1) / p * p;
}

// The memory must be released with munmap and the same size, which is why receive_loop keeps the
// size beside the pointer.
void* allocate_buffer(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Answers a request: the request's reply right, its id + 100, the code.
void reply(const mach_msg_header_t* request, kern_return_t code) {
  mach_exception_reply r;
  // Clears the padding and any field not set below, so no stray stack bytes go out with the
  // message.
  std::memset(&r, 0, sizeof r);
  r.head.msgh_bits = MACH_MSGH_BITS_REMOTE(request->msgh_bits);
  r.head.msgh_size = sizeof r;
  // In a received message the remote port is the one to answer to, so it becomes the reply's
  // destination, with the right type taken from the request's bits.
  r.head.msgh_remote_port = request->msgh_remote_port;
  r.head.msgh_local_port = MACH_PORT_NULL;
  r.head.msgh_id = request->msgh_id + kReplyIdOffset;
  r.ndr = NDR_record;
  r.return_code = code;
  // A reply that could not be sent leaves the request's rights unused, so they are released here.
  if (mach_msg_send(&r.head) != MACH_MSG_SUCCESS) mach_msg_destroy(request);
}

// Checks the message's size, picks out its fields, runs the callback and sends its result back.
// The callback runs on the server thread without the context's lock held, and the messages behind
// this one wait until it returns.
void handle_request(cxcrash_exception_server_context* context, mach_msg_header_t* request) {
  auto* bytes = reinterpret_cast<uint8_t*>(request);
  uint32_t size = request->msgh_size;
  // This has to precede the reads below: they reach up to offset 68, and a shorter message would
  // leave them with bytes from an earlier one.
  if (size < kMinimumRequestSize) {
    reply(request, KERN_FAILURE);
    return;
  }
  // The count comes from the sender and must be held against the size before use. A message of 84
  // bytes has room for two codes (68 + 16); a count of 3 would need 92 and is refused.
  uint32_t count = get32(bytes, 64);
  // A count that the message does not hold is answered like a short
  // message: its sender waits for an answer.
  if (kCodesOffset + uint64_t{count} * sizeof(mach_exception_data_type_t) > size) {
    reply(request, KERN_FAILURE);
    return;
  }
  // These offsets all lie below 68, within what the size test has covered.
  auto thread = static_cast<thread_port_t>(get32(bytes, 28));
  auto task = static_cast<task_t>(get32(bytes, 40));
  auto type = static_cast<exception_type_t>(get32(bytes, 60));
  mach_msg_header_t head = *request;
  // The codes move onto an 8-byte boundary (over the count, read above).
  std::memmove(bytes + 64, bytes + kCodesOffset, size_t{count} * sizeof(mach_exception_data_type_t));
  // The codes stay in the receive buffer, so the pointer holds only during the callback; the next
  // receive overwrites them.
  const auto* codes = reinterpret_cast<const mach_exception_data_type_t*>(bytes + 64);
  kern_return_t code = context->callback(task, thread, type, codes, count, context->callback_context);
  reply(&head, code);
}

// The server thread's body. It reports its start, then receives from the port set until the
// destructor's stop message arrives. It owns the receive buffer, which is replaced by a larger one
// when a message does not fit.
void* receive_loop(void* argument) {
  auto* context = static_cast<cxcrash_exception_server_context*>(argument);
  // The thread id and the started flag are written together under the lock, so when create sees
  // started it can rely on the id as well.
  pthread_mutex_lock(&context->lock);
  context->server_thread = static_cast<thread_port_t>(syscall(SYS_gettid));
  context->started = true;
  pthread_cond_broadcast(&context->stop_condition);
  pthread_mutex_unlock(&context->lock);

  size_t size = page_round(kMinimumRequestSize);
  auto* buffer = static_cast<mach_msg_header_t*>(allocate_buffer(size));
  if (buffer == nullptr) {
    std::fprintf(stderr, "Unexpected error in vm_allocate(): %x\n", static_cast<unsigned>(KERN_NO_SPACE));
    return nullptr;
  }
  for (;;) {
    // With MACH_RCV_LARGE, a message that does not fit stays in the queue and its header reports
    // the size needed, so nothing is lost when the buffer is too small.
    mach_msg_return_t mr = mach_msg_receive(buffer, MACH_RCV_LARGE, static_cast<mach_msg_size_t>(size),
                                            context->port_set, MACH_MSG_TIMEOUT_NONE);
    if (mr == MACH_RCV_TOO_LARGE) {
      // The needed size stands in the old buffer, so it must be read before that buffer is
      // unmapped.
      size_t needed = page_round(buffer->msgh_size);
      munmap(buffer, size);
      size = needed;
      buffer = static_cast<mach_msg_header_t*>(allocate_buffer(size));
      if (buffer == nullptr) {
        std::fprintf(stderr, "Unexpected error in vm_allocate(): 0x%x\n", static_cast<unsigned>(KERN_NO_SPACE));
        return nullptr;
      }
      // Goes back to receive the same message, now with enough room.
      continue;
    }
    // Any other receive error leaves no message to handle, so the loop simply tries again.
    if (mr != MACH_MSG_SUCCESS) continue;
    // Both ports feed one set; the local port tells which of them the message came in on.
    if (buffer->msgh_local_port == context->notify_port) {
      // Losing the last sender does not end the server, because new send rights can still be made.
      // Only the stop message ends it.
      if (buffer->msgh_id == MACH_NOTIFY_NO_SENDERS) continue;
      // The id alone is not enough: the destructor sets stop_requested before it sends, so a
      // message that merely carries this id does not end the thread.
      if (buffer->msgh_id == kStopMessageId && context->stop_requested.load() != 0) {
        // After the unlock the destructor may free the context at any moment, so nothing below may
        // touch it. Only the thread's own buffer is left to release.
        pthread_mutex_lock(&context->lock);
        context->stopped = true;
        pthread_cond_broadcast(&context->stop_condition);
        pthread_mutex_unlock(&context->lock);
        munmap(buffer, size);
        return nullptr;
      }
    }
    handle_request(context, buffer);
  }
}

// Frees what set-up made before it failed (no thread was started).
void free_context(cxcrash_exception_server_context* context, bool lock, bool condition) {
  // The destructor calls this too, once the thread has confirmed its stop. Ports that set-up did
  // not reach are skipped by the validity test.
  if (MACH_PORT_VALID(context->port_set)) mach_port_destroy(context->port_set);
  if (MACH_PORT_VALID(context->server_port)) mach_port_destroy(context->server_port);
  if (MACH_PORT_VALID(context->notify_port)) mach_port_destroy(context->notify_port);
  // The two flags say what was initialised; destroying a mutex or condition that was never set up
  // is undefined.
  if (condition) pthread_cond_destroy(&context->stop_condition);
  if (lock) pthread_mutex_destroy(&context->lock);
  delete context;
}

// Drops one reference to a port right. Null and dead names are ignored, so callers can pass
// whatever a port array holds. A failure is only logged, as callers could do nothing about it.
void give_back(mach_port_t port) {
  if (!MACH_PORT_VALID(port)) return;
  kern_return_t kr = mach_port_deallocate(port);
  if (kr != KERN_SUCCESS) platform::log("Unexpected error decrementing mach port reference: %d", kr);
}

// Gathers the kernel's four parallel arrays into one record. The count must not exceed
// EXC_TYPES_COUNT, since the loop does not check it. Ports are copied as plain names without a new
// reference, so whoever takes the record takes over the rights that came with them.
cxcrash_mach_exception_port_set record_of(uint32_t count, const exception_mask_t* masks, const mach_port_t* ports,
                                          const exception_behavior_t* behaviors, const thread_state_flavor_t* flavors) {
  cxcrash_mach_exception_port_set record;
  std::memset(&record, 0, sizeof record);
  record.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    record.masks[i] = masks[i];
    record.ports[i] = ports[i];
    record.behaviors[i] = behaviors[i];
    record.flavors[i] = flavors[i];
  }
  return record;
}

}  // namespace

// ---- ports ----

CXCrashMachExceptionPort::CXCrashMachExceptionPort(mach_port_t port, exception_mask_t mask,
                                                   exception_behavior_t behavior, thread_state_flavor_t flavor)
    : port_(port), mask_(mask), behavior_(behavior), flavor_(flavor) {
  // A null or dead port is a valid value here: the object keeps the name but holds no reference.
  if (!MACH_PORT_VALID(port_)) return;
  // Takes a reference of its own, so the caller keeps its right and must still give it back.
  kern_return_t kr = mach_port_mod_refs(port_, MACH_PORT_RIGHT_SEND, 1);
  if (kr != KERN_SUCCESS) {
    platform::log("Unexpected error incrementing mach port reference: %d", kr);
    port_ = MACH_PORT_NULL;  // holds no right, so gives none back
  }
}

// Balances the reference taken in the constructor; after a failed constructor step the port is
// null and nothing happens.
CXCrashMachExceptionPort::~CXCrashMachExceptionPort() { give_back(port_); }

namespace {

using PortsReader = kern_return_t (*)(mach_port_t, exception_mask_t, exception_mask_t*, uint32_t*, mach_port_t*,
                                      exception_behavior_t*, thread_state_flavor_t*);

// Shared by the task and thread queries, which differ only in the function that asks the kernel.
// On failure it returns null and fills error if there is one.
std::shared_ptr<CXCrashMachExceptionPortSet> read_ports(PortsReader reader, mach_port_t target, exception_mask_t mask,
                                                        ErrorPtr* error) {
  exception_mask_t masks[EXC_TYPES_COUNT];
  mach_port_t ports[EXC_TYPES_COUNT];
  exception_behavior_t behaviors[EXC_TYPES_COUNT];
  thread_state_flavor_t flavors[EXC_TYPES_COUNT];
  // Goes in as the room in the arrays and comes back as the number of entries filled.
  uint32_t count = EXC_TYPES_COUNT;
  kern_return_t kr = reader(target, mask, masks, &count, ports, behaviors, flavors);
  if (kr != KERN_SUCCESS) {
    if (error) *error = CXCrashReporterMakeMachError("Failed to fetch mach exception ports", kr);
    return nullptr;
  }
  // The reader returned a send right with each port; the set's constructor takes them over, so
  // they are not given back here.
  return std::make_shared<CXCrashMachExceptionPortSet>(record_of(count, masks, ports, behaviors, flavors));
}

// Adapts the task call, whose first parameter is a task_t, to the PortsReader signature. The
// thread call already fits and is passed directly.
kern_return_t task_reader(mach_port_t task, exception_mask_t mask, exception_mask_t* masks, uint32_t* count,
                          mach_port_t* ports, exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  return task_get_exception_ports(static_cast<task_t>(task), mask, masks, count, ports, behaviors, flavors);
}

}  // namespace

std::shared_ptr<CXCrashMachExceptionPortSet> CXCrashMachExceptionPort::exceptionPortsForTask(task_t task,
                                                                                             exception_mask_t mask,
                                                                                             ErrorPtr* error) {
  return read_ports(task_reader, static_cast<mach_port_t>(task), mask, error);
}

std::shared_ptr<CXCrashMachExceptionPortSet> CXCrashMachExceptionPort::exceptionPortsForThread(thread_port_t thread,
                                                                                               exception_mask_t mask,
                                                                                               ErrorPtr* error) {
  return read_ports(thread_get_exception_ports, thread, mask, error);
}

namespace {

using PortsSwapper = kern_return_t (*)(mach_port_t, exception_mask_t, mach_port_t, exception_behavior_t,
                                       thread_state_flavor_t, exception_mask_t*, uint32_t*, mach_port_t*,
                                       exception_behavior_t*, thread_state_flavor_t*);

// Adapts the task call to PortsSwapper, as task_reader does for reading.
kern_return_t task_swapper(mach_port_t task, exception_mask_t mask, mach_port_t port, exception_behavior_t behavior,
                           thread_state_flavor_t flavor, exception_mask_t* masks, uint32_t* count, mach_port_t* ports,
                           exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  return task_swap_exception_ports(static_cast<task_t>(task), mask, port, behavior, flavor, masks, count, ports,
                                   behaviors, flavors);
}

// Registers the port and fetches the earlier registrations in one kernel call, so no other
// registration can slip in between. On failure previous is left as it was.
bool swap_ports(PortsSwapper swapper, mach_port_t target, const CXCrashMachExceptionPort& port,
                std::shared_ptr<CXCrashMachExceptionPortSet>* previous, ErrorPtr* error) {
  exception_mask_t masks[EXC_TYPES_COUNT];
  mach_port_t ports[EXC_TYPES_COUNT];
  exception_behavior_t behaviors[EXC_TYPES_COUNT];
  thread_state_flavor_t flavors[EXC_TYPES_COUNT];
  uint32_t count = EXC_TYPES_COUNT;
  kern_return_t kr = swapper(target, port.mask(), port.server_port(), port.behavior(), port.flavor(), masks, &count,
                             ports, behaviors, flavors);
  if (kr != KERN_SUCCESS) {
    if (error) *error = CXCrashReporterMakeMachError("Failed to swap mach exception ports", kr);
    return false;
  }
  // The old ports come back with send rights that someone must own. A caller who wants them gets a
  // set that takes them over; otherwise they are released one by one, or they would leak.
  if (previous != nullptr) {
    *previous = std::make_shared<CXCrashMachExceptionPortSet>(record_of(count, masks, ports, behaviors, flavors));
  } else {
    for (uint32_t i = 0; i < count; ++i) give_back(ports[i]);
  }
  return true;
}

}  // namespace

bool CXCrashMachExceptionPort::registerForTask(task_t task, std::shared_ptr<CXCrashMachExceptionPortSet>* previous,
                                               ErrorPtr* error) {
  return swap_ports(task_swapper, static_cast<mach_port_t>(task), *this, previous, error);
}

bool CXCrashMachExceptionPort::registerForThread(thread_port_t thread,
                                                 std::shared_ptr<CXCrashMachExceptionPortSet>* previous,
                                                 ErrorPtr* error) {
  return swap_ports(thread_swap_exception_ports, thread, *this, previous, error);
}

// ---- port sets ----

CXCrashMachExceptionPortSet::CXCrashMachExceptionPortSet(Ports set) : set_(std::move(set)) {
  // This also sets the count to 0, which the loop below uses as its running index.
  std::memset(&record_, 0, sizeof record_);
  if (set_.size() > EXC_TYPES_COUNT) {
    platform::log("Set size of %lu exceeds EXC_TYPES_COUNT (%lu)", static_cast<unsigned long>(set_.size()),
                  static_cast<unsigned long>(EXC_TYPES_COUNT));
    assert(false && "more exception ports than exception types");
  }
  for (const auto& port : set_) {
    // Where assert is compiled out, surplus ports stay in set_ but are left out of the record,
    // whose arrays are full.
    if (record_.count >= EXC_TYPES_COUNT) break;
    uint32_t i = record_.count++;
    record_.masks[i] = port->mask();
    // The record takes no reference of its own; its names hold because set_ keeps the port objects
    // alive for as long as the record exists.
    record_.ports[i] = port->server_port();
    record_.behaviors[i] = port->behavior();
    record_.flavors[i] = port->flavor();
  }
}

// Builds port objects from a raw record and takes over the send rights in it. The caller must not
// release those ports afterwards.
CXCrashMachExceptionPortSet::CXCrashMachExceptionPortSet(const cxcrash_mach_exception_port_set& record)
    : record_(record) {
  if (record_.count > EXC_TYPES_COUNT) {
    platform::log("Count of %lu exceeds EXC_TYPES_COUNT (%lu)", static_cast<unsigned long>(record_.count),
                  static_cast<unsigned long>(EXC_TYPES_COUNT));
    assert(false && "more exception ports than exception types");
    // Cut before the loop, which would otherwise run past the record's arrays.
    record_.count = EXC_TYPES_COUNT;
  }
  for (uint32_t i = 0; i < record_.count; ++i) {
    // The order matters: the port object adds its reference before the record's own is given back.
    // A right held once goes to two references and back to one; the other way round it could
    // vanish in between.
    set_.push_back(std::make_shared<CXCrashMachExceptionPort>(record_.ports[i], record_.masks[i], record_.behaviors[i],
                                                              record_.flavors[i]));
    give_back(record_.ports[i]);  // the port object holds its own now
  }
}

// ---- the server ----

std::shared_ptr<CXCrashMachExceptionServer> CXCrashMachExceptionServer::create(CXCrashMachExceptionCallback callback,
                                                                               void* context, ErrorPtr* error) {
  auto* c = new (std::nothrow) cxcrash_exception_server_context();
  if (c == nullptr) {
    if (error) *error = CXCrashReporterMakePOSIXError("Failed to allocate exception server's context", ENOMEM);
    return nullptr;
  }
  c->callback = callback;
  c->callback_context = context;
  // The common way out for each failure after the context exists. The flags tell free_context
  // whether the mutex and the condition were already initialised.
  auto fail = [&](ErrorPtr e, bool lock, bool condition) -> std::shared_ptr<CXCrashMachExceptionServer> {
    if (error) *error = std::move(e);
    free_context(c, lock, condition);
    return nullptr;
  };
  if (int rc = pthread_mutex_init(&c->lock, nullptr); rc != 0) {
    return fail(CXCrashReporterMakePOSIXError("Mutex initialization failed", rc), false, false);
  }
  if (int rc = pthread_cond_init(&c->stop_condition, nullptr); rc != 0) {
    return fail(CXCrashReporterMakePOSIXError("Condition initialization failed", rc), true, false);
  }
  kern_return_t kr = mach_port_allocate(MACH_PORT_RIGHT_RECEIVE, &c->server_port);
  // The second port is tried only when the first succeeded, so kr holds the first failure and one
  // test serves both.
  if (kr == KERN_SUCCESS) kr = mach_port_allocate(MACH_PORT_RIGHT_RECEIVE, &c->notify_port);
  if (kr != KERN_SUCCESS)
    return fail(CXCrashReporterMakeMachError("Failed to allocate exception server's port", kr), true, true);
  // The destructor sends its stop message by copying a send right to this port, so one has to
  // exist from the start.
  kr = mach_port_insert_right(c->notify_port, MACH_MSG_TYPE_MAKE_SEND);
  if (kr != KERN_SUCCESS) {
    return fail(CXCrashReporterMakeMachError("Failed to add send right to exception server's port", kr), true, true);
  }
  mach_port_t previous = MACH_PORT_NULL;
  // Notices that no sender is left on the server port go to the notify port, where receive_loop
  // passes over them.
  kr = mach_port_request_notification(c->server_port, MACH_NOTIFY_NO_SENDERS, 1, c->notify_port,
                                      MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
  if (kr != KERN_SUCCESS) {
    return fail(
        CXCrashReporterMakeMachError("Failed to request MACH_NOTIFY_NO_SENDERS on the exception server's port", kr),
        true, true);
  }
  // The set lets the single thread wait on requests and on the stop message with one receive call.
  kr = mach_port_allocate(MACH_PORT_RIGHT_PORT_SET, &c->port_set);
  if (kr != KERN_SUCCESS) {
    return fail(CXCrashReporterMakeMachError("Failed to allocate exception server's port set", kr), true, true);
  }
  kr = mach_port_move_member(c->server_port, c->port_set);
  if (kr != KERN_SUCCESS) {
    return fail(CXCrashReporterMakeMachError("Failed to add exception server port to port set", kr), true, true);
  }
  kr = mach_port_move_member(c->notify_port, c->port_set);
  if (kr != KERN_SUCCESS) {
    return fail(CXCrashReporterMakeMachError("Failed to add exception server notify port to port set", kr), true, true);
  }
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) {
    return fail(CXCrashReporterMakePOSIXError("Failed to initialize pthread_attr", rc), true, true);
  }
  // Nobody joins the thread. The stopped flag in the context takes the place of a join.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // From a successful start on, the thread uses the context too, so the fail path must not be
  // taken any more.
  int rc = pthread_create(&thread, &attributes, receive_loop, c);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return fail(CXCrashReporterMakePOSIXError("Failed to create exception server thread", rc), true, true);
  // Waits for the thread to report in, so serverThread has a real id as soon as create returns.
  // The condition is shared with stopping and may also wake without cause, hence the loop on the
  // flag.
  pthread_mutex_lock(&c->lock);
  while (!c->started) pthread_cond_wait(&c->stop_condition, &c->lock);
  pthread_mutex_unlock(&c->lock);
  // The server object now owns the context; its destructor releases it.
  return std::make_shared<CXCrashMachExceptionServer>(Private{}, c);
}

// Stops the thread and frees the context. It waits for a callback in progress to finish, so it
// must not run on the server thread itself: that thread would wait for its own confirmation.
CXCrashMachExceptionServer::~CXCrashMachExceptionServer() {
  cxcrash_exception_server_context* c = context_;
  if (c == nullptr) return;
  uint32_t expected = 0;
  // Set before the message goes out, because receive_loop accepts the stop message only when this
  // flag is already up.
  c->stop_requested.compare_exchange_strong(expected, 1);
  mach_msg_header_t stop;
  std::memset(&stop, 0, sizeof stop);
  // Copying the send right leaves the one made in create in place until the port is destroyed.
  stop.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  stop.msgh_size = sizeof stop;
  stop.msgh_remote_port = c->notify_port;
  stop.msgh_local_port = MACH_PORT_NULL;
  stop.msgh_id = kStopMessageId;
  mach_msg_return_t mr = mach_msg_send(&stop);
  if (mr != MACH_MSG_SUCCESS) {
    // The thread may still be reading the context: it is left in place.
    platform::log("Unexpected error sending termination message to background thread: %d", mr);
    return;
  }
  // The context may be freed only after the thread has set stopped, which is its last use of it.
  pthread_mutex_lock(&c->lock);
  while (!c->stopped) pthread_cond_wait(&c->stop_condition, &c->lock);
  pthread_mutex_unlock(&c->lock);
  free_context(c, true, true);
}

// Makes a new send right to the server port and hands it to the caller, who must release it.
// Returns MACH_PORT_NULL, with error filled if given, when that fails.
mach_port_t CXCrashMachExceptionServer::copySendRightForServer(ErrorPtr* error) {
  pthread_mutex_lock(&context_->lock);
  kern_return_t kr = mach_port_insert_right(context_->server_port, MACH_MSG_TYPE_MAKE_SEND);
  mach_port_t port = kr == KERN_SUCCESS ? context_->server_port : MACH_PORT_NULL;
  pthread_mutex_unlock(&context_->lock);
  if (kr != KERN_SUCCESS && error) *error = CXCrashReporterMakeMachError("Failed to insert Mach send right", kr);
  return port;
}

std::shared_ptr<CXCrashMachExceptionPort> CXCrashMachExceptionServer::exceptionPortWithMask(exception_mask_t mask,
                                                                                            ErrorPtr* error) {
  mach_port_t port = copySendRightForServer(error);
  // The error was already filled in by copySendRightForServer.
  if (port == MACH_PORT_NULL) return nullptr;
  // Asks for 64-bit codes, the form that handle_request takes apart as 8-byte values.
  auto result = std::make_shared<CXCrashMachExceptionPort>(port, mask, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, 1);
  // The port object took its own reference, so the one from copySendRightForServer is surplus now.
  give_back(port);
  return result;
}

thread_port_t CXCrashMachExceptionServer::serverThread() const {
  assert(context_ != nullptr && "No handler registered!");
  // The server thread writes the id under this lock, so it is read under it as well.
  pthread_mutex_lock(&context_->lock);
  thread_port_t thread = context_->server_thread;
  pthread_mutex_unlock(&context_->lock);
  return thread;
}

// ---- exceptions as signals ----

bool mach_exception_to_signal(exception_type_t type, const mach_exception_data_type_t* codes, uint32_t code_count,
                              uint32_t, siginfo_t* info) {
  // codes[0] gives the reason and codes[1] the address, so both must be there. When false is
  // returned, info has not been touched.
  if (code_count < 2 || type < EXC_BAD_ACCESS || type > EXC_BREAKPOINT) return false;
  int signo = 0;
  switch (type) {
    // An unmapped address becomes SIGSEGV; every other bad access, a protection failure included,
    // becomes SIGBUS.
    case EXC_BAD_ACCESS: signo = codes[0] == KERN_INVALID_ADDRESS ? SIGSEGV : SIGBUS; break;
    case EXC_BAD_INSTRUCTION: signo = SIGILL; break;
    case EXC_ARITHMETIC: signo = SIGFPE; break;
    case EXC_EMULATION:
#ifdef SIGEMT
      signo = SIGEMT;
      break;
#else
      return false;  // this host has no signal for it
#endif
    case EXC_SOFTWARE:
      switch (codes[0]) {
        case EXC_UNIX_BAD_SYSCALL: signo = SIGSYS; break;
        case EXC_UNIX_BAD_PIPE: signo = SIGPIPE; break;
        case EXC_UNIX_ABORT: signo = SIGABRT; break;
        case EXC_SOFT_SIGNAL: signo = SIGKILL; break;
        // An unknown software reason is treated like an abort.
        default: signo = SIGABRT; break;
      }
      break;
    // The range test above leaves only EXC_BREAKPOINT for this case.
    default: signo = SIGTRAP; break;
  }
  // Signals without a matching case below keep the code 0.
  int code = 0;
  if (signo == SIGSEGV) {
    code = codes[0] == KERN_INVALID_ADDRESS ? SEGV_MAPERR : codes[0] == KERN_PROTECTION_FAILURE ? SEGV_ACCERR : 0;
  } else if (signo == SIGBUS) {
    code = BUS_ADRERR;
  } else if (signo == SIGTRAP) {
    code = TRAP_BRKPT;
  }
  std::memset(info, 0, sizeof *info);
  info->si_signo = signo;
  info->si_code = code;
  // For example, EXC_BAD_ACCESS with the codes KERN_INVALID_ADDRESS and 0x10 gives SIGSEGV,
  // SEGV_MAPERR and the address 0x10.
  info->si_addr = reinterpret_cast<void*>(codes[1]);
  return true;
}

// Sends the exception to the first recorded port that accepts its type, in the form that port was
// registered for, and returns the receiver's answer. KERN_FAILURE also stands for the case that no
// port fits.
kern_return_t cxcrash_mach_exception_forward(const cxcrash_mach_exception_port_set* ports, task_t task,
                                             thread_port_t thread, exception_type_t type,
                                             const mach_exception_data_type_t* codes, uint32_t code_count) {
  // Keeps the shift below within the 32 bits of a mask.
  if (type < 0 || type >= 32) return KERN_FAILURE;
  // Limits the search to the record's arrays, whatever count it carries.
  uint32_t n = ports->count < EXC_TYPES_COUNT ? ports->count : EXC_TYPES_COUNT;
  uint32_t found = n;
  for (uint32_t i = 0; i < n; ++i) {
    // Each type has its own bit: type 1 is tested against 0x2. The first valid port that matches
    // wins, even if later entries match too.
    if (MACH_PORT_VALID(ports->ports[i]) && (ports->masks[i] & (1u << type)) != 0) {
      found = i;
      break;
    }
  }
  if (found == n) return KERN_FAILURE;
  mach_port_t port = ports->ports[found];
  exception_behavior_t behavior = ports->behaviors[found];
  bool wants_64_bit_codes = (behavior & MACH_EXCEPTION_CODES) != 0;
  // Separates the flag from the form: EXCEPTION_DEFAULT with MACH_EXCEPTION_CODES set leaves
  // EXCEPTION_DEFAULT here.
  exception_behavior_t base = behavior & ~MACH_EXCEPTION_CODES;
  // The 32-bit forms carry at most two codes, each cut to 32 bits.
  exception_data_type_t codes32[2] = {0, 0};
  uint32_t count32 = code_count < 2 ? code_count : 2;
  // Only the low 32 bits survive: 0x100000010 arrives as 0x10.
  for (uint32_t i = 0; i < count32; ++i) codes32[i] = static_cast<exception_data_type_t>(codes[i]);

  if (base == EXCEPTION_DEFAULT) {
    if (wants_64_bit_codes) return KERN_FAILURE;
    return exception_raise(port, thread, task, type, codes32, count32);
  }
  uint32_t state[kThreadStateMaxWords];
  // Goes in as the room in words and comes back as the words filled, which the calls below pass
  // on.
  uint32_t state_count = kThreadStateMaxWords;
  thread_state_flavor_t flavor = ports->flavors[found];
  // The remaining forms carry the thread's registers, read in the flavor recorded with the port.
  // When they can not be read, the error is returned and nothing is sent.
  kern_return_t kr = thread_get_state(thread, flavor, state, &state_count);
  if (kr != KERN_SUCCESS) return kr;
  if (wants_64_bit_codes) return KERN_FAILURE;
  uint32_t new_state[kThreadStateMaxWords];
  uint32_t new_count = kThreadStateMaxWords;
  if (base == EXCEPTION_STATE) {
    return exception_raise_state(port, type, codes32, count32, &flavor, state, state_count, new_state, &new_count);
  }
  if (base == EXCEPTION_STATE_IDENTITY) {
    return exception_raise_state_identity(port, thread, task, type, codes32, count32, &flavor, state, state_count,
                                          new_state, &new_count);
  }
  // Reached for a behavior that is none of the three forms.
  return KERN_FAILURE;
}
