#pragma once
// Ports and messages in the manner of a Mach kernel, carried by Linux
// primitives, for the exception server and its clients (all in this process).
//
// A port is a SOCK_SEQPACKET socket pair: its receive right reads one end,
// its send rights write the other, and one datagram is one message. A port
// set is an epoll descriptor that watches its members' receive ends. Names
// are small numbers with a generation in the high bits, so a stale name of a
// destroyed port is refused instead of reaching its successor.
//
//   cx::mach_port_t port = 0;
//   cx::mach_port_allocate(cx::MACH_PORT_RIGHT_RECEIVE, &port);
//   cx::mach_port_insert_right(port, cx::MACH_MSG_TYPE_MAKE_SEND);
//   ...one thread...
//   cx::mach_msg_send(&request.header);               // to the port, with a reply port
//   ...another thread...
//   cx::mach_msg_receive(&buffer.header, cx::MACH_RCV_LARGE, sizeof buffer, port, cx::MACH_MSG_TIMEOUT_NONE);
//
// How the kernel's rules are carried over:
// - A sent header arrives as the kernel would deliver it: remote port = the
//   sender's reply port (its disposition turned into a send or send-once
//   right), local port = the port it arrived on, size = the bytes received.
// - "Too large" is seen before a message is taken (MSG_PEEK|MSG_TRUNC); with
//   MACH_RCV_LARGE the message stays queued and the header's size says how
//   much room it needs, otherwise it is dropped.
// - When a port's last send and send-once right is given up its send end is
//   closed, and its receiver sees the hang-up: with a no-senders request the
//   receive answers a no-senders notification (id 70) on the notify port,
//   otherwise the hung-up port leaves its set (a lone port answers
//   MACH_RCV_PORT_DIED, which is how a waiter for a reply hears that the
//   reply right was destroyed unanswered). Send rights cannot be made again
//   for a port that hung up.
// - Datagrams shorter than a header are dropped by the receiver.
//
// Everything here calls raw system calls only (no allocation, no lock), so
// the signal front end and the exception server's crash path may use it.

#include <sys/types.h>

#include <cstdint>

namespace cx {

using mach_port_t = uint32_t;
using mach_port_name_t = uint32_t;
using kern_return_t = int32_t;
using mach_msg_return_t = int32_t;
using mach_msg_size_t = uint32_t;
using mach_msg_bits_t = uint32_t;
using mach_msg_id_t = int32_t;
using mach_msg_option_t = int32_t;
using mach_msg_timeout_t = uint32_t;
using mach_port_right_t = uint32_t;

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t MACH_PORT_DEAD = 0xFFFFFFFFu;
constexpr bool MACH_PORT_VALID(mach_port_t name) { return name != MACH_PORT_NULL && name != MACH_PORT_DEAD; }

// Kernel return codes.
constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
constexpr kern_return_t KERN_PROTECTION_FAILURE = 2;
constexpr kern_return_t KERN_NO_SPACE = 3;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
constexpr kern_return_t KERN_INVALID_NAME = 15;
constexpr kern_return_t KERN_INVALID_RIGHT = 17;
constexpr kern_return_t KERN_INVALID_VALUE = 18;
constexpr kern_return_t KERN_INVALID_CAPABILITY = 20;

// Message return codes.
constexpr mach_msg_return_t MACH_MSG_SUCCESS = 0;
constexpr mach_msg_return_t MACH_SEND_INVALID_DATA = 0x10000002;
constexpr mach_msg_return_t MACH_SEND_INVALID_DEST = 0x10000003;
constexpr mach_msg_return_t MACH_SEND_TIMED_OUT = 0x10000004;
constexpr mach_msg_return_t MACH_SEND_MSG_TOO_SMALL = 0x10000008;
constexpr mach_msg_return_t MACH_SEND_INVALID_REPLY = 0x10000009;
constexpr mach_msg_return_t MACH_SEND_TOO_LARGE = 0x1000000e;
constexpr mach_msg_return_t MACH_RCV_INVALID_NAME = 0x10004002;
constexpr mach_msg_return_t MACH_RCV_TIMED_OUT = 0x10004003;
constexpr mach_msg_return_t MACH_RCV_TOO_LARGE = 0x10004004;
constexpr mach_msg_return_t MACH_RCV_INTERRUPTED = 0x10004005;
constexpr mach_msg_return_t MACH_RCV_INVALID_DATA = 0x10004008;
constexpr mach_msg_return_t MACH_RCV_PORT_DIED = 0x10004009;

// Receive options and time-outs.
constexpr mach_msg_option_t MACH_SEND_MSG = 0x1;
constexpr mach_msg_option_t MACH_RCV_MSG = 0x2;
constexpr mach_msg_option_t MACH_RCV_LARGE = 0x4;
constexpr mach_msg_option_t MACH_RCV_TIMEOUT = 0x100;
constexpr mach_msg_timeout_t MACH_MSG_TIMEOUT_NONE = 0;

// Rights and dispositions.
constexpr mach_port_right_t MACH_PORT_RIGHT_SEND = 0;
constexpr mach_port_right_t MACH_PORT_RIGHT_RECEIVE = 1;
constexpr mach_port_right_t MACH_PORT_RIGHT_SEND_ONCE = 2;
constexpr mach_port_right_t MACH_PORT_RIGHT_PORT_SET = 3;
constexpr uint32_t MACH_MSG_TYPE_MOVE_RECEIVE = 16;
constexpr uint32_t MACH_MSG_TYPE_MOVE_SEND = 17;
constexpr uint32_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
constexpr uint32_t MACH_MSG_TYPE_COPY_SEND = 19;
constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND = 20;
constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
constexpr uint32_t MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;
constexpr uint32_t MACH_MSG_TYPE_PORT_SEND_ONCE = MACH_MSG_TYPE_MOVE_SEND_ONCE;
constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
constexpr mach_msg_bits_t MACH_MSGH_BITS(uint32_t remote, uint32_t local) { return remote | (local << 8); }
constexpr uint32_t MACH_MSGH_BITS_REMOTE(mach_msg_bits_t bits) { return bits & 0xFF; }
constexpr uint32_t MACH_MSGH_BITS_LOCAL(mach_msg_bits_t bits) { return (bits >> 8) & 0xFF; }

// Notifications.
constexpr mach_msg_id_t MACH_NOTIFY_NO_SENDERS = 70;

/// The fixed header of every message (24 bytes).
struct mach_msg_header_t {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};
static_assert(sizeof(mach_msg_header_t) == 24);

/// A port descriptor in a complex message's body (12 bytes).
struct mach_msg_port_descriptor_t {
  mach_port_t name;
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;
  uint8_t type;
};
static_assert(sizeof(mach_msg_port_descriptor_t) == 12);

/// The data representation record of generated interfaces (8 bytes): little
/// endian integers, ASCII, IEEE floats.
struct NDR_record_t {
  uint8_t mig_vers, if_vers, reserved1, mig_encoding, int_rep, char_rep, float_rep, reserved2;
};
constexpr NDR_record_t NDR_record = {0, 0, 0, 0, 1, 0, 0, 0};

/// A new port (MACH_PORT_RIGHT_RECEIVE) or port set (MACH_PORT_RIGHT_PORT_SET).
/// KERN_NO_SPACE when every name is taken, KERN_RESOURCE_SHORTAGE when the
/// system refuses the descriptors.
kern_return_t mach_port_allocate(mach_port_right_t right, mach_port_t* name);
/// Adds a send right (MACH_MSG_TYPE_MAKE_SEND) or a send-once right
/// (MACH_MSG_TYPE_MAKE_SEND_ONCE) to a port whose receive right we hold.
kern_return_t mach_port_insert_right(mach_port_t name, uint32_t disposition);
/// Changes the references of a right: send rights by any delta; -1 on a
/// receive right or a port set destroys it.
kern_return_t mach_port_mod_refs(mach_port_t name, mach_port_right_t right, int32_t delta);
/// Gives one send right back.
kern_return_t mach_port_deallocate(mach_port_t name);
/// Destroys a port or port set with every right to it.
kern_return_t mach_port_destroy(mach_port_t name);
/// Puts a port into a set (MACH_PORT_NULL as the set: takes it out of its set).
kern_return_t mach_port_move_member(mach_port_t member, mach_port_t set);
/// Asks for a no-senders notification (MACH_NOTIFY_NO_SENDERS) for `name`,
/// delivered to `notify`; previous gets the port asked before (or null).
kern_return_t mach_port_request_notification(mach_port_t name, mach_msg_id_t variant, uint32_t sync, mach_port_t notify,
                                             uint32_t disposition, mach_port_t* previous);
/// The send and send-once rights held on a port (for tests and checks).
kern_return_t mach_port_get_refs(mach_port_t name, mach_port_right_t right, int32_t* refs);

/// Sends the message (msgh_size bytes) to msgh_remote_port, with
/// msgh_local_port as its reply port, by the dispositions in msgh_bits.
/// Blocks while the port's queue is full.
mach_msg_return_t mach_msg_send(const mach_msg_header_t* message);
/// Receives one message from a port or port set into buffer (size bytes).
/// Options: MACH_RCV_LARGE, MACH_RCV_TIMEOUT (timeout in milliseconds).
/// The receiving thread is noted on the port or set (mach_port_receiver).
mach_msg_return_t mach_msg_receive(mach_msg_header_t* buffer, mach_msg_option_t options, mach_msg_size_t size,
                                   mach_port_t name, mach_msg_timeout_t timeout);

/// The thread that last received on the port, or on the set it belongs to
/// (0 when none): the one thread that cannot answer a message it sends
/// there itself.
pid_t mach_port_receiver(mach_port_t name);

}  // namespace cx
