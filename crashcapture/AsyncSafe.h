#pragma once
// The small set of routines that crash-time code may call: status codes, byte
// order, checked reads of a task's memory, string and memory loops, an
// unbuffered write loop and a small buffered file writer, UTF-8 prefix
// checking, and the system-information readers (the last two for ordinary
// times only).
//
// Crash-safe here means: raw system calls only (process_vm_readv, mincore,
// pipe2, read, write, close, gettid), no allocation, no lock, no stdio, no
// strerror. Everything in this header is crash-safe unless it says otherwise.
//
//   uint32_t word = 0;
//   cx::async_status st = cx::task_read_u32(cx::task_self(), cx::byte_order_native(), address, 0, &word);
//   if (st != cx::status_ok) log(cx::status_message(st));
//
// A task is a process, named by its id; crash capture reads its own process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace cx {

/// Status of every crash-safe routine below the object layer; 0 is success.
using async_status = int32_t;
enum : async_status {
  status_ok = 0,
  status_unknown = 1,
  status_output_error = 2,
  status_no_memory = 3,
  status_not_supported = 4,
  status_invalid_argument = 5,
  status_internal = 6,
  status_access_denied = 7,
  status_not_found = 8,
  status_invalid_data = 9,
};

/// The text of a status ("Unhandled error code" above 9).
const char* status_message(async_status status);

/// Conversion of foreign multi-byte fields to host order.
struct byte_order_ops {
  uint16_t (*swap16)(uint16_t);
  uint32_t (*swap32)(uint32_t);
  uint64_t (*swap64)(uint64_t);
};
/// Each operation returns its argument.
const byte_order_ops* byte_order_native();
/// Each operation reverses the bytes.
const byte_order_ops* byte_order_swapped();

/// A process whose memory is read. Crash capture reads its own.
using task_t = pid_t;
/// The calling process.
task_t task_self();

/// Copies `length` bytes at `address` of the task into `destination` in one
/// go. Returns 0, or the errno of the failure (EFAULT when part of the range
/// cannot be read). Never faults: the kernel copies.
int task_read_raw(task_t task, uint64_t address, void* destination, uint64_t length);

/// base + offset (offset signed). False, writing nothing, when the sum would
/// leave 0 ... 2^64 - 1; otherwise stores it (when result is not null).
bool checkedAddressAdd(uint64_t base, int64_t offset, uint64_t* result);

/// Reads `length` bytes at base + offset: 0; 3 when the addition overflows;
/// 8 when a page of the range is not mapped; 7 when it is mapped but cannot
/// be read (protected, or a file page past the file's end); 1 otherwise.
async_status task_memcpy_checked(task_t task, uint64_t base, int64_t offset, void* destination, uint64_t length);

async_status task_read_u8(task_t task, uint64_t base, int64_t offset, uint8_t* destination);
/// Read 2, 4 or 8 bytes, then convert them with the byte order (the
/// conversion is applied whatever the read's status).
async_status task_read_u16(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint16_t* destination);
async_status task_read_u32(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint32_t* destination);
async_status task_read_u64(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint64_t* destination);

/// The calling thread's kernel id, to recognise the crashing or calling
/// thread.
pid_t current_thread_port();

/// Byte-wise unsigned comparison up to and including the first NUL.
int safe_strcmp(const char* a, const char* b);
/// The same over at most n bytes (0 when n is 0).
int safe_strncmp(const char* a, const char* b, size_t n);
void safe_memcpy(void* destination, const void* source, size_t length);
void* safe_memset(void* destination, int value, size_t length);
/// Length of a NUL-terminated string.
size_t safe_strlen(const char* text);

/// Writes every byte, retrying on EINTR. Negative on failure, not negative on
/// success.
ssize_t write_all(int fd, const void* data, size_t length);

/// A crash-safe buffered output to one descriptor, kept on the caller's
/// stack. `limit` caps the bytes ever appended (0: no cap).
struct buffered_file {
  static constexpr size_t buffer_size = 256;
  int fd;
  uint64_t limit;
  uint64_t total;
  uint64_t buffered;
  uint8_t buffer[buffer_size];
};
void buffered_file_init(buffered_file* file, int fd, uint64_t limit);
/// False when the limit would be passed (nothing appended, total unchanged)
/// or a write fails. Up to 256 bytes are gathered; larger appends go straight
/// to the descriptor after the buffer.
bool buffered_file_append(buffered_file* file, const void* data, size_t length);
bool buffered_file_flush(buffered_file* file);
/// Flushes, then closes the descriptor; true only when both succeed.
bool buffered_file_close(buffered_file* file);

/// How many leading bytes of `text` are valid UTF-8: a leading byte-order
/// mark counts, a NUL ends the scan, and a sequence is taken only when all of
/// its continuation bytes are there (overlong forms are not checked).
size_t utf8_valid_prefix_length(const char* text, size_t length);
size_t utf8_valid_prefix_length_cstr(const char* text);

/// Ordinary times only (they allocate). The system fact of that name
/// ("hw.machine", "kern.osrelease", "kern.osversion") as a malloc'd string
/// the caller frees, or null with errno ENOENT.
char* sysctl_string_copy(const char* name);
/// The number fact of that name ("hw.cputype", "hw.cpusubtype",
/// "hw.physicalcpu_max", "hw.logicalcpu_max", "sysctl.proc_native").
bool sysctl_int32(const char* name, int32_t* destination);

}  // namespace cx
