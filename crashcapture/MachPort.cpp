/*
 * Keeps ports and port sets in one fixed table of atomic slots and moves messages through the
 * descriptors those slots hold. A name is resolved to a slot by lookup, which the public calls use
 * before touching a port's state. Allocation claims a free slot, fills in its descriptors and only
 * then publishes its kind; destruction runs the same steps backwards. Sending adjusts the right
 * counts before the datagram leaves, and receiving waits, peeks, then takes. The right counts
 * decide when the send end closes, and that closing is how a receiver learns that no sender is
 * left.
 */
#include "crashcapture/MachPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace cx {

namespace {

// A name keeps the slot index plus one in its low 16 bits, so this count must stay below 0xFFFF.
constexpr uint32_t kSlots = 1024;
// Fifteen bits keep the top bit of a name clear, so no name can equal MACH_PORT_DEAD.
constexpr uint32_t kGenerationLimit = 0x7FFF;

// A slot goes from free to busy to receive or set, then back through busy to free. Busy means one
// thread is building it up or tearing it down, and lookup refuses it.
enum slot_kind : uint32_t { kind_free = 0, kind_busy = 1, kind_receive = 2, kind_set = 3 };

struct port_slot {
  std::atomic<uint32_t> kind{kind_free};
  std::atomic<uint32_t> generation{0};
  // Receive end and send end of the socket pair (a port), or the epoll
  // descriptor in receive_fd (a set). -1 when closed.
  std::atomic<int> receive_fd{-1};
  std::atomic<int> send_fd{-1};
  // Counts for the whole process, not per holder. The send end stays open while either count is
  // above zero.
  std::atomic<int32_t> send_rights{0};
  std::atomic<int32_t> send_once_rights{0};
  // Cleared when the notification is delivered, so one request gives at most one notification.
  std::atomic<mach_port_t> no_senders_notify{MACH_PORT_NULL};
  // Holds the set's name, not a pointer, so a set destroyed in the meantime is detected by its
  // generation.
  std::atomic<mach_port_t> member_of{MACH_PORT_NULL};
  std::atomic<pid_t> receiver{0};
};

port_slot gSlots[kSlots];

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return syscall(number, a, b, c, d, e, f);
}

// The exchange lets just one caller obtain the descriptor. A second close could otherwise hit an
// unrelated file that had been given the same number.
void close_fd(std::atomic<int>& fd) {
  int old = fd.exchange(-1);
  if (old >= 0) raw(SYS_close, old);
}

pid_t gettid_raw() { return static_cast<pid_t>(raw(SYS_gettid)); }

// Slot 0 in generation 1 gives 0x00010001. The added one keeps the low half from being zero, which
// lookup treats as no slot.
mach_port_t make_name(uint32_t index, uint32_t generation) { return (generation << 16) | (index + 1); }

// The slot a name denotes, when it is live and of that kind (any live kind
// for kind_busy).
port_slot* lookup(mach_port_t name, uint32_t kind) {
  if (!MACH_PORT_VALID(name)) return nullptr;
  uint32_t index = (name & 0xFFFF);
  if (index == 0 || index > kSlots) return nullptr;
  port_slot* slot = &gSlots[index - 1];
  // The acquire pairs with the release store that publishes a live kind, so a reader that sees a
  // live kind also sees the descriptors and generation stored before it.
  uint32_t k = slot->kind.load(std::memory_order_acquire);
  if (slot->generation.load(std::memory_order_acquire) != (name >> 16)) return nullptr;
  if (kind == kind_busy ? (k != kind_receive && k != kind_set) : k != kind) return nullptr;
  return slot;
}

// Takes a free slot (marked busy) and gives it the next generation.
port_slot* claim(mach_port_t* name) {
  for (uint32_t i = 0; i < kSlots; ++i) {
    port_slot* slot = &gSlots[i];
    uint32_t expected = kind_free;
    // The exchange from free to busy gives the slot to one thread, which may then reset the fields
    // with no lock.
    if (!slot->kind.compare_exchange_strong(expected, kind_busy, std::memory_order_acq_rel)) continue;
    uint32_t generation = slot->generation.load(std::memory_order_relaxed) + 1;
    // Wraps to 1, not 0. Release also steps the generation, so slot 0 first yields 0x00010001 and,
    // after one destroy, 0x00030001.
    if (generation > kGenerationLimit) generation = 1;
    slot->generation.store(generation, std::memory_order_release);
    slot->receive_fd.store(-1);
    slot->send_fd.store(-1);
    slot->send_rights.store(0);
    slot->send_once_rights.store(0);
    slot->no_senders_notify.store(MACH_PORT_NULL);
    slot->member_of.store(MACH_PORT_NULL);
    slot->receiver.store(0);
    *name = make_name(i, generation);
    return slot;
  }
  return nullptr;
}

// The caller must already hold the slot as busy. Freeing the kind comes last, because from then on
// another thread may claim the slot and store its own descriptors.
void release(port_slot* slot) {
  close_fd(slot->receive_fd);
  close_fd(slot->send_fd);
  // A new generation first, so that the old name no longer matches.
  uint32_t generation = slot->generation.load(std::memory_order_relaxed) + 1;
  if (generation > kGenerationLimit) generation = 1;
  slot->generation.store(generation, std::memory_order_release);
  slot->kind.store(kind_free, std::memory_order_release);
}

// The last send or send-once right went: close the send end, so that the
// receiver sees the hang-up.
void hang_up_if_unsent(port_slot* slot) {
  // Runs only after a count went down. A new port also has both counts at zero, but its send end
  // must stay open for the first right to be made.
  if (slot->send_rights.load() <= 0 && slot->send_once_rights.load() <= 0) close_fd(slot->send_fd);
}

// Takes a carried right out of a sent message: what the receiver is given.
uint32_t carried(uint32_t disposition) {
  switch (disposition) {
    case MACH_MSG_TYPE_MOVE_SEND:
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MAKE_SEND: return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
    case MACH_MSG_TYPE_MAKE_SEND_ONCE: return MACH_MSG_TYPE_PORT_SEND_ONCE;
    default: return 0;
  }
}

bool is_send_disposition(uint32_t disposition) {
  // The send dispositions are the consecutive values 17 to 21; a moved receive right, 16, falls
  // outside.
  return disposition >= MACH_MSG_TYPE_MOVE_SEND && disposition <= MACH_MSG_TYPE_MAKE_SEND_ONCE;
}

// Waits until fd (a port's receive end or a set's epoll descriptor) is
// ready. Returns the ready member's name and its poll events through the
// pointers; false on time-out.
bool wait_ready(port_slot* slot, mach_port_t name, bool is_set, int timeout_ms, mach_port_t* member, uint32_t* events) {
  for (;;) {
    // Read again on each pass, so a descriptor closed during an interrupted wait ends the loop.
    int fd = slot->receive_fd.load();
    if (fd < 0) return false;
    if (is_set) {
      epoll_event event = {};
      // Asks for one event at a time. The event carries the member's name, stored there by
      // mach_port_move_member.
      long n = raw(SYS_epoll_pwait, fd, reinterpret_cast<long>(&event), 1, timeout_ms, 0, 8);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      *member = event.data.u32;
      *events = event.events;
      return true;
    }
    // POLLHUP is reported even while messages are still queued, so the caller must peek before it
    // treats the port as hung up.
    pollfd p = {fd, POLLIN, 0};
    // 2500 ms becomes 2 s and 500,000,000 ns. A negative time-out passes a null pointer instead,
    // which waits without limit.
    timespec ts = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
    long n = raw(SYS_ppoll, reinterpret_cast<long>(&p), 1, timeout_ms < 0 ? 0 : reinterpret_cast<long>(&ts), 0, 8);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *member = name;
    *events = (p.revents & POLLHUP) != 0 ? EPOLLHUP : EPOLLIN;
    return true;
  }
}

long receive_datagram(int fd, void* buffer, size_t size, int flags) {
  for (;;) {
    // Never blocks: if another thread took the datagram after the wait, this fails with EAGAIN and
    // the caller waits again.
    long n = raw(SYS_recvfrom, fd, reinterpret_cast<long>(buffer), static_cast<long>(size), flags | MSG_DONTWAIT, 0, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

kern_return_t mach_port_allocate(mach_port_right_t right, mach_port_t* name) {
  if (name == nullptr || (right != MACH_PORT_RIGHT_RECEIVE && right != MACH_PORT_RIGHT_PORT_SET)) {
    return KERN_INVALID_VALUE;
  }
  // The name is handed out only on success; on failure the caller's variable is left unchanged.
  mach_port_t allocated = MACH_PORT_NULL;
  port_slot* slot = claim(&allocated);
  if (slot == nullptr) return KERN_NO_SPACE;
  if (right == MACH_PORT_RIGHT_RECEIVE) {
    int fds[2] = {-1, -1};
    // SOCK_SEQPACKET keeps message boundaries and also reports when the other end closes, which
    // the hang-up logic depends on.
    if (raw(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reinterpret_cast<long>(fds)) != 0) {
      release(slot);
      return KERN_RESOURCE_SHORTAGE;
    }
    slot->receive_fd.store(fds[0]);
    slot->send_fd.store(fds[1]);
    // Published last: from here on lookup accepts the name, so both descriptors must already be in
    // place.
    slot->kind.store(kind_receive, std::memory_order_release);
  } else {
    long fd = raw(SYS_epoll_create1, EPOLL_CLOEXEC);
    if (fd < 0) {
      release(slot);
      return KERN_RESOURCE_SHORTAGE;
    }
    slot->receive_fd.store(static_cast<int>(fd));
    slot->kind.store(kind_set, std::memory_order_release);
  }
  *name = allocated;
  return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right(mach_port_t name, uint32_t disposition) {
  port_slot* slot = lookup(name, kind_receive);
  if (slot == nullptr) return KERN_INVALID_NAME;
  // A closed send end is not reopened, so a port that hung up takes no new rights.
  if (slot->send_fd.load() < 0) return KERN_INVALID_RIGHT;
  if (disposition == MACH_MSG_TYPE_MAKE_SEND) {
    slot->send_rights.fetch_add(1);
  } else if (disposition == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
    slot->send_once_rights.fetch_add(1);
  } else {
    return KERN_INVALID_VALUE;
  }
  return KERN_SUCCESS;
}

kern_return_t mach_port_mod_refs(mach_port_t name, mach_port_right_t right, int32_t delta) {
  if (right == MACH_PORT_RIGHT_RECEIVE || right == MACH_PORT_RIGHT_PORT_SET) {
    port_slot* slot = lookup(name, right == MACH_PORT_RIGHT_RECEIVE ? kind_receive : kind_set);
    if (slot == nullptr) return KERN_INVALID_NAME;
    // A zero delta only checks that the name is live and of the right kind.
    if (delta == 0) return KERN_SUCCESS;
    if (delta != -1) return KERN_INVALID_VALUE;
    return mach_port_destroy(name);
  }
  port_slot* slot = lookup(name, kind_receive);
  if (slot == nullptr) return KERN_INVALID_NAME;
  std::atomic<int32_t>& refs = right == MACH_PORT_RIGHT_SEND_ONCE ? slot->send_once_rights : slot->send_rights;
  // The reference above falls back to the send count for an unknown right, so this test must come
  // before the count is used.
  if (right != MACH_PORT_RIGHT_SEND && right != MACH_PORT_RIGHT_SEND_ONCE) return KERN_INVALID_VALUE;
  int32_t current = refs.load();
  do {
    // With 2 rights, a delta of -3 would give -1 and is refused with the count unchanged. A failed
    // exchange reloads current, so both tests run again on the new value.
    if (current + delta < 0) return KERN_INVALID_VALUE;
    if (delta > 0 && slot->send_fd.load() < 0) return KERN_INVALID_RIGHT;
  } while (!refs.compare_exchange_weak(current, current + delta));
  if (delta < 0) hang_up_if_unsent(slot);
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(mach_port_t name) { return mach_port_mod_refs(name, MACH_PORT_RIGHT_SEND, -1); }

kern_return_t mach_port_destroy(mach_port_t name) {
  port_slot* slot = lookup(name, kind_busy);
  if (slot == nullptr) return KERN_INVALID_NAME;
  uint32_t kind = slot->kind.load();
  // Of several threads destroying the same name, only the one that wins this exchange goes on to
  // release the slot.
  if (!slot->kind.compare_exchange_strong(kind, kind_busy)) return KERN_INVALID_NAME;
  // A destroyed set leaves its name in its members' slots. That does no harm, since lookup rejects
  // the old generation.
  if (kind == kind_receive) {
    // Out of its set first (closing would do it too, but only once every
    // copy of the descriptor is gone).
    mach_port_t set = slot->member_of.load();
    if (port_slot* s = lookup(set, kind_set)) {
      raw(SYS_epoll_ctl, s->receive_fd.load(), EPOLL_CTL_DEL, slot->receive_fd.load(), 0);
    }
  }
  release(slot);
  return KERN_SUCCESS;
}

kern_return_t mach_port_move_member(mach_port_t member, mach_port_t set) {
  port_slot* slot = lookup(member, kind_receive);
  if (slot == nullptr) return KERN_INVALID_NAME;
  mach_port_t old = slot->member_of.load();
  // The port leaves its old set before the new one is checked, so when a later step fails it
  // belongs to no set.
  if (port_slot* s = lookup(old, kind_set)) {
    raw(SYS_epoll_ctl, s->receive_fd.load(), EPOLL_CTL_DEL, slot->receive_fd.load(), 0);
    slot->member_of.store(MACH_PORT_NULL);
  }
  if (set == MACH_PORT_NULL) return KERN_SUCCESS;
  port_slot* s = lookup(set, kind_set);
  if (s == nullptr) return KERN_INVALID_NAME;
  epoll_event event = {};
  // EPOLLRDHUP has to be requested, while epoll reports EPOLLHUP unasked. The member's name
  // travels with the event, so a stale event is caught by lookup.
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u32 = member;
  if (raw(SYS_epoll_ctl, s->receive_fd.load(), EPOLL_CTL_ADD, slot->receive_fd.load(),
          reinterpret_cast<long>(&event)) != 0) {
    return KERN_RESOURCE_SHORTAGE;
  }
  slot->member_of.store(set);
  return KERN_SUCCESS;
}

kern_return_t mach_port_request_notification(mach_port_t name, mach_msg_id_t variant, uint32_t, mach_port_t notify,
                                             uint32_t disposition, mach_port_t* previous) {
  port_slot* slot = lookup(name, kind_receive);
  if (slot == nullptr) return KERN_INVALID_NAME;
  if (variant != MACH_NOTIFY_NO_SENDERS) return KERN_INVALID_VALUE;
  if (notify != MACH_PORT_NULL) {
    // The notify port is checked only at the time of the request. The disposition is validated but
    // not stored, and no right is counted on the notify port.
    if (lookup(notify, kind_receive) == nullptr) return KERN_INVALID_CAPABILITY;
    if (disposition != MACH_MSG_TYPE_MAKE_SEND_ONCE && disposition != MACH_MSG_TYPE_MOVE_SEND_ONCE) {
      return KERN_INVALID_VALUE;
    }
  }
  mach_port_t old = slot->no_senders_notify.exchange(notify);
  if (previous != nullptr) *previous = old;
  return KERN_SUCCESS;
}

kern_return_t mach_port_get_refs(mach_port_t name, mach_port_right_t right, int32_t* refs) {
  port_slot* slot = lookup(name, kind_receive);
  if (slot == nullptr) return KERN_INVALID_NAME;
  if (right == MACH_PORT_RIGHT_SEND) {
    *refs = slot->send_rights.load();
  } else if (right == MACH_PORT_RIGHT_SEND_ONCE) {
    *refs = slot->send_once_rights.load();
  } else if (right == MACH_PORT_RIGHT_RECEIVE) {
    *refs = 1;
  } else {
    return KERN_INVALID_VALUE;
  }
  return KERN_SUCCESS;
}

mach_msg_return_t mach_msg_send(const mach_msg_header_t* message) {
  // Also keeps the body length, msgh_size minus the header, from wrapping below zero.
  if (message == nullptr || message->msgh_size < sizeof(mach_msg_header_t)) return MACH_SEND_MSG_TOO_SMALL;
  uint32_t remote_disposition = MACH_MSGH_BITS_REMOTE(message->msgh_bits);
  uint32_t local_disposition = MACH_MSGH_BITS_LOCAL(message->msgh_bits);
  port_slot* destination = lookup(message->msgh_remote_port, kind_receive);
  if (destination == nullptr || !is_send_disposition(remote_disposition)) return MACH_SEND_INVALID_DEST;
  port_slot* reply = nullptr;
  if (message->msgh_local_port != MACH_PORT_NULL) {
    reply = lookup(message->msgh_local_port, kind_receive);
    if (reply == nullptr || !is_send_disposition(local_disposition)) return MACH_SEND_INVALID_REPLY;
  }
  // The right the message carries to the receiver is made before it leaves.
  if (reply != nullptr) {
    // Make and copy each add a right for the receiver. A move adds none, because the sender's
    // counted right simply changes hands.
    if (local_disposition == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
      reply->send_once_rights.fetch_add(1);
    } else if (local_disposition == MACH_MSG_TYPE_MAKE_SEND || local_disposition == MACH_MSG_TYPE_COPY_SEND) {
      reply->send_rights.fetch_add(1);
    }
  }
  // The header as the receiver gets it.
  mach_msg_header_t header = *message;
  // With remote MOVE_SEND (17) and local MAKE_SEND_ONCE (21), the receiver gets remote 18 and
  // local 17, that is 0x1112. The two halves swap because the sender's reply port is the
  // receiver's remote port.
  header.msgh_bits = (message->msgh_bits & MACH_MSGH_BITS_COMPLEX) |
                     MACH_MSGH_BITS(reply != nullptr ? carried(local_disposition) : 0, carried(remote_disposition));
  header.msgh_remote_port = message->msgh_local_port;
  header.msgh_local_port = message->msgh_remote_port;
  // The rewritten header and the caller's body go out as one datagram, without changing or copying
  // the caller's message.
  iovec parts[2] = {
      {&header, sizeof header},
      {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(message) + sizeof header),
       message->msgh_size - sizeof header},
  };
  msghdr m = {};
  m.msg_iov = parts;
  m.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
  // A moved right is used up by the send, before the message leaves: once
  // it is delivered the receiver may destroy the port and a new port take
  // its slot, so nothing of the slot is touched afterwards. The last right
  // takes the send end out of the slot and closes it after sending.
  std::atomic<int32_t>* moved = remote_disposition == MACH_MSG_TYPE_MOVE_SEND_ONCE ? &destination->send_once_rights
                                : remote_disposition == MACH_MSG_TYPE_MOVE_SEND    ? &destination->send_rights
                                                                                   : nullptr;
  int owned_fd = -1;
  if (moved != nullptr) {
    moved->fetch_sub(1);
    if (destination->send_rights.load() <= 0 && destination->send_once_rights.load() <= 0) {
      // Taking the descriptor out of the slot makes this thread its only owner, so it can still
      // send on it and then close it.
      owned_fd = destination->send_fd.exchange(-1);
    }
  }
  mach_msg_return_t result = MACH_MSG_SUCCESS;
  for (;;) {
    int fd = owned_fd >= 0 ? owned_fd : destination->send_fd.load();
    if (fd < 0) {
      result = MACH_SEND_INVALID_DEST;
      break;
    }
    // Blocks while the queue is full. MSG_NOSIGNAL turns a closed receive end into an error
    // instead of a SIGPIPE.
    long n = raw(SYS_sendmsg, fd, reinterpret_cast<long>(&m), MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    result = errno == EMSGSIZE ? MACH_SEND_TOO_LARGE : MACH_SEND_INVALID_DEST;
    break;
  }
  if (result == MACH_MSG_SUCCESS) {
    if (owned_fd >= 0) raw(SYS_close, owned_fd);  // the hang-up, behind the message
    return MACH_MSG_SUCCESS;
  }
  // Not sent: every right is as it was.
  if (moved != nullptr) {
    moved->fetch_add(1);
    int none = -1;
    // The send end goes back only if the slot still has none; otherwise this thread closes the one
    // it owns.
    if (owned_fd >= 0 && !destination->send_fd.compare_exchange_strong(none, owned_fd)) raw(SYS_close, owned_fd);
  }
  if (reply != nullptr) {
    // Mirrors the additions made before sending; a moved reply right was not counted up, so it
    // needs no undoing.
    if (local_disposition == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
      reply->send_once_rights.fetch_sub(1);
    } else if (local_disposition == MACH_MSG_TYPE_MAKE_SEND || local_disposition == MACH_MSG_TYPE_COPY_SEND) {
      reply->send_rights.fetch_sub(1);
    }
  }
  return result;
}

mach_msg_return_t mach_msg_receive(mach_msg_header_t* buffer, mach_msg_option_t options, mach_msg_size_t size,
                                   mach_port_t name, mach_msg_timeout_t timeout) {
  port_slot* slot = lookup(name, kind_busy);
  if (slot == nullptr) return MACH_RCV_INVALID_NAME;
  bool is_set = slot->kind.load() == kind_set;
  // Noted before the wait, so mach_port_receiver already names this thread while it is blocked
  // here.
  slot->receiver.store(gettid_raw());
  int timeout_ms = (options & MACH_RCV_TIMEOUT) != 0 ? static_cast<int>(timeout) : -1;
  for (;;) {
    mach_port_t member = MACH_PORT_NULL;
    uint32_t events = 0;
    if (!wait_ready(slot, name, is_set, timeout_ms, &member, &events)) {
      // A failed wait can mean a time-out or a closed descriptor; whether the name is still live
      // tells them apart.
      return lookup(name, kind_busy) == nullptr ? MACH_RCV_PORT_DIED : MACH_RCV_TIMED_OUT;
    }
    port_slot* port = lookup(member, kind_receive);
    if (port == nullptr) continue;
    int fd = port->receive_fd.load();
    if (fd < 0) continue;
    // MSG_TRUNC makes the call return the datagram's full length even when the buffer is smaller,
    // and MSG_PEEK leaves it queued.
    long n = receive_datagram(fd, buffer, size, MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return MACH_RCV_INVALID_DATA;
    }
    if (n == 0) {
      // A length of zero is either an empty datagram or the end of the stream. This read removes
      // the former and changes nothing for the latter.
      uint8_t ignored = 0;
      receive_datagram(fd, &ignored, 1, 0);
      if ((events & (EPOLLHUP | EPOLLRDHUP)) == 0) continue;  // an empty datagram
      // Hang-up: no sender is left, and none can come.
      if (is_set) {
        // A hung-up descriptor stays ready, so leaving it in the set would wake the receiver again
        // and again.
        raw(SYS_epoll_ctl, slot->receive_fd.load(), EPOLL_CTL_DEL, fd, 0);
        port->member_of.store(MACH_PORT_NULL);
      }
      // The notification is built directly in the caller's buffer and nothing is queued on the
      // notify port. The exchange clears the request, so the next receive on a lone port returns
      // MACH_RCV_PORT_DIED.
      mach_port_t notify = port->no_senders_notify.exchange(MACH_PORT_NULL);
      if (notify != MACH_PORT_NULL && size >= sizeof(mach_msg_header_t)) {
        std::memset(buffer, 0, sizeof(mach_msg_header_t));
        buffer->msgh_bits = MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND_ONCE);
        buffer->msgh_size = sizeof(mach_msg_header_t);
        buffer->msgh_local_port = notify;
        buffer->msgh_id = MACH_NOTIFY_NO_SENDERS;
        return MACH_MSG_SUCCESS;
      }
      if (!is_set) return MACH_RCV_PORT_DIED;
      continue;
    }
    if (static_cast<uint64_t>(n) < sizeof(mach_msg_header_t)) {
      uint8_t ignored[sizeof(mach_msg_header_t)];
      receive_datagram(fd, ignored, sizeof ignored, 0);  // not a message: dropped
      continue;
    }
    if (static_cast<uint64_t>(n) > size) {
      // With a 100-byte buffer and a 160-byte message, MACH_RCV_LARGE sets msgh_size to 160 and
      // keeps the message queued. Without it, reading one byte discards the whole datagram.
      if ((options & MACH_RCV_LARGE) == 0) {
        uint8_t ignored = 0;
        receive_datagram(fd, &ignored, 1, 0);
      } else if (size >= sizeof(mach_msg_header_t)) {
        buffer->msgh_size = static_cast<mach_msg_size_t>(n);
      }
      return MACH_RCV_TOO_LARGE;
    }
    long taken = receive_datagram(fd, buffer, size, 0);
    // Another receiver may have taken the message since the peek, so go back to waiting.
    if (taken < 0) continue;
    if (static_cast<uint64_t>(taken) < sizeof(mach_msg_header_t)) continue;
    buffer->msgh_size = static_cast<mach_msg_size_t>(taken);
    return MACH_MSG_SUCCESS;
  }
}

pid_t mach_port_receiver(mach_port_t name) {
  port_slot* slot = lookup(name, kind_busy);
  if (slot == nullptr) return 0;
  // A set has no member_of, so it falls through to its own receiver, as does a port whose set is
  // gone.
  if (port_slot* set = lookup(slot->member_of.load(), kind_set)) return set->receiver.load();
  return slot->receiver.load();
}

}  // namespace cx
