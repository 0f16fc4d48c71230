/*
 * Reads a process's memory through the kernel, so that a bad address gives a status instead of a
 * signal, and adds the string, memory and output loops that crash-time code needs. The checked
 * reads compute the address with checkedAddressAdd and copy through copy_from_task, which tries
 * process_vm_readv first and falls back to a pipe. gUsePipe remembers a refusal for the whole
 * process. A buffered_file must be initialised first; its appends then gather in the buffer and
 * leave through write_all.
 */
#include "crashcapture/AsyncSafe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crashcapture/internal/TaskMemory.h"
#include "platform/system/HostInfo.h"

namespace cx {

namespace {

// Indexed by the status value itself, so the order must follow the status enum, from 0 to
// status_invalid_data.
const char* const kStatusMessages[] = {
    "No error",
    "Unknown error",
    "Output file can not be opened (or written to)",
    "No memory available",
    "Operation not supported",
    "Invalid argument",
    "Internal error",
    "Access denied",
    "Not found",
    "The input data is in an unknown or invalid format.",
};

uint16_t same16(uint16_t v) { return v; }
uint32_t same32(uint32_t v) { return v; }
uint64_t same64(uint64_t v) { return v; }
// Reverses the bytes: 0x1234 becomes 0x3412.
uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// Constant tables need no run-time initialisation, so they are ready whenever a crash occurs.
constexpr byte_order_ops kNative = {same16, same32, same64};
constexpr byte_order_ops kSwapped = {swap16, swap32, swap64};

// Read once during static initialisation, so the copy routines make no sysconf call. Their mask
// arithmetic relies on the size being a power of two.
const uint64_t kPageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// 0: process_vm_readv; 1: a pipe (the kernel refused process_vm_readv, or a
// test asked for it).
std::atomic<int> gUsePipe{0};

// Remote ranges are handed to the kernel one page per element, so a partial
// copy always ends at a page boundary.
constexpr size_t kPagesPerCall = 64;

// Copies what it can from the start of the range; returns the bytes copied and
// leaves errno set when that is less than asked.
uint64_t copy_with_vm_readv(pid_t pid, uint64_t address, uint8_t* out, uint64_t length, bool* refused) {
  uint64_t done = 0;
  while (done < length) {
    iovec remote[kPagesPerCall];
    size_t n = 0;
    uint64_t batch = 0;
    uint64_t at = address + done;
    // Splits the rest of the range at page ends. With 4096-byte pages, address 0x1ff0 and length
    // 0x20 give two pieces of 16 bytes, one on each side of 0x2000.
    while (n < kPagesPerCall && done + batch < length) {
      uint64_t pageEnd = (at & ~(kPageSize - 1)) + kPageSize;
      uint64_t piece = pageEnd - at;
      if (piece > length - done - batch) piece = length - done - batch;
      remote[n].iov_base = reinterpret_cast<void*>(at);
      remote[n].iov_len = piece;
      ++n;
      batch += piece;
      at += piece;
    }
    iovec local = {out + done, batch};
    ssize_t got = syscall(SYS_process_vm_readv, pid, &local, 1UL, remote, n, 0UL);
    if (got < 0) {
      // Nothing was added to done, so the same batch is built and tried again.
      if (errno == EINTR) continue;
      // Only these two errors mean that the call itself is unavailable; copy_from_task then turns
      // to the pipe. Other errors concern this one read and go back through errno.
      if (errno == ENOSYS || errno == EPERM) *refused = true;
      return done;
    }
    done += static_cast<uint64_t>(got);
    // A partial copy counts as success for the system call and sets no errno, so the reason is
    // supplied here for the callers that read it.
    if (static_cast<uint64_t>(got) < batch) {
      errno = EFAULT;
      return done;
    }
  }
  return done;
}

// The kernel reads the source of a write() into a pipe itself, so an address
// that cannot be read fails with EFAULT instead of a signal.
uint64_t copy_with_pipe(uint64_t address, uint8_t* out, uint64_t length) {
  int fds[2];
  // Non-blocking ends keep a full or empty pipe from hanging the caller. When no pipe can be made,
  // errno tells why and 0 bytes are reported.
  if (syscall(SYS_pipe2, fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  uint64_t done = 0;
  while (done < length) {
    uint64_t at = address + done;
    // Each write stops at a page end, so an unreadable page does not cost the readable bytes
    // before it.
    uint64_t pageEnd = (at & ~(kPageSize - 1)) + kPageSize;
    uint64_t piece = pageEnd - at;
    if (piece > length - done) piece = length - done;
    ssize_t wrote = syscall(SYS_write, fds[1], reinterpret_cast<const void*>(at), piece);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EFAULT;
      break;
    }
    // Empties the pipe before the next write, so it holds at most one page at a time.
    uint64_t got = 0;
    while (got < static_cast<uint64_t>(wrote)) {
      ssize_t r = syscall(SYS_read, fds[0], out + done + got, static_cast<uint64_t>(wrote) - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    done += got;
    // Covers both a short write and a read that stopped early; neither needs to have set errno.
    if (got < piece) {
      errno = EFAULT;
      break;
    }
  }
  // Closing may change errno, which the caller still needs as the reason for a short copy.
  int saved = errno;
  syscall(SYS_close, fds[0]);
  syscall(SYS_close, fds[1]);
  errno = saved;
  return done;
}

// Returns the number of bytes copied from the start of the range; errno has a meaning only when
// that is less than length. After a refusal the whole range is copied again through the pipe, and
// later calls go to the pipe directly.
uint64_t copy_from_task(pid_t pid, uint64_t address, void* destination, uint64_t length) {
  auto* out = static_cast<uint8_t*>(destination);
  if (length == 0) return 0;
  if (gUsePipe.load(std::memory_order_relaxed) == 0) {
    bool refused = false;
    uint64_t done = copy_with_vm_readv(pid, address, out, length, &refused);
    if (!refused) return done;
    gUsePipe.store(1, std::memory_order_relaxed);
  }
  // The pipe route reads the address in the calling process, so for another process it would copy
  // the wrong memory.
  if (pid != static_cast<pid_t>(syscall(SYS_getpid))) {
    errno = EPERM;
    return 0;
  }
  return copy_with_pipe(address, out, length);
}

}  // namespace

namespace internal {
uint64_t page_size() { return kPageSize; }
void task_memory_use_pipe(bool on) { gUsePipe.store(on ? 1 : 0, std::memory_order_relaxed); }
}  // namespace internal

const char* status_message(async_status status) {
  // The status is a signed integer, so negative values must be turned away too before it is used
  // as an index.
  if (status < 0 || status > status_invalid_data) return "Unhandled error code";
  return kStatusMessages[status];
}

const byte_order_ops* byte_order_native() { return &kNative; }
const byte_order_ops* byte_order_swapped() { return &kSwapped; }

task_t task_self() { return static_cast<task_t>(syscall(SYS_getpid)); }

int task_read_raw(task_t task, uint64_t address, void* destination, uint64_t length) {
  // The caller may have interrupted code that is about to look at errno, so its value is put back
  // before returning.
  int saved = errno;
  uint64_t done = copy_from_task(task, address, destination, length);
  // Falls back to EFAULT so that a short copy can not be returned as 0, which means success.
  int result = done == length ? 0 : (errno != 0 ? errno : EFAULT);
  errno = saved;
  return result;
}

bool checkedAddressAdd(uint64_t base, int64_t offset, uint64_t* result) {
  uint64_t sum;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<uint64_t>(offset), &sum)) return false;
  } else {
    // Negating the smallest int64_t directly would overflow. Adding 1 first gives 2^63 - 1, and
    // the unsigned + 1 then gives 2^63. With base 16, offset -16 yields 0 and offset -17 is
    // refused.
    uint64_t magnitude = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (magnitude > base) return false;
    sum = base - magnitude;
  }
  if (result != nullptr) *result = sum;
  return true;
}

async_status task_memcpy_checked(task_t task, uint64_t base, int64_t offset, void* destination, uint64_t length) {
  uint64_t address;
  if (!checkedAddressAdd(base, offset, &address)) return status_no_memory;
  // Must come before length - 1, which would wrap for 0. An overflowing base + offset is still
  // reported for an empty read.
  if (length == 0) return status_ok;
  uint64_t last;
  // Tests the last byte and not the end, so a range that finishes exactly at 2^64 - 1 is accepted.
  if (__builtin_add_overflow(address, length - 1, &last)) return status_no_memory;
  int saved = errno;
  uint64_t done = copy_from_task(task, address, destination, length);
  async_status result = status_ok;
  if (done != length) {
    int err = errno;
    // Other errors say nothing about whether the address is mapped.
    if (err != EFAULT) {
      result = status_unknown;
    } else if (task == task_self()) {
      // Unmapped or merely unreadable: mincore answers only for mapped pages.
      uint64_t page = (address + done) & ~(kPageSize - 1);
      // mincore writes one byte per page, and just one page is asked about: the one with the first
      // byte that was not copied.
      unsigned char residency[1];
      long r = syscall(SYS_mincore, page, kPageSize, residency);
      result = (r != 0 && errno == ENOMEM) ? status_not_found : status_access_denied;
    } else {
      // mincore sees only the calling process, so for another task the two cases can not be told
      // apart.
      result = status_not_found;
    }
  }
  errno = saved;
  return result;
}

async_status task_read_u8(task_t task, uint64_t base, int64_t offset, uint8_t* destination) {
  return task_memcpy_checked(task, base, offset, destination, 1);
}

// The two bytes are copied as they lie in memory and converted afterwards. On a little-endian host
// the bytes 12 34 read as 0x3412, which the swapped table turns into 0x1234.
async_status task_read_u16(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint16_t* destination) {
  async_status st = task_memcpy_checked(task, base, offset, destination, 2);
  *destination = order->swap16(*destination);
  return st;
}

async_status task_read_u32(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint32_t* destination) {
  async_status st = task_memcpy_checked(task, base, offset, destination, 4);
  *destination = order->swap32(*destination);
  return st;
}

async_status task_read_u64(task_t task, const byte_order_ops* order, uint64_t base, int64_t offset,
                           uint64_t* destination) {
  async_status st = task_memcpy_checked(task, base, offset, destination, 8);
  *destination = order->swap64(*destination);
  return st;
}

pid_t current_thread_port() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int safe_strcmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (*x != *y) return static_cast<int>(*x) - static_cast<int>(*y);
    // Both bytes are equal here, so one test finds the end of both strings.
    if (*x == 0) return 0;
  }
}

int safe_strncmp(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
    if (x[i] == 0) return 0;
  }
  return 0;
}

void safe_memcpy(void* destination, const void* source, size_t length) {
  // The volatile destination keeps the compiler from replacing the loop with a call to memcpy.
  // Copying runs upwards, so overlapping ranges come out right only when the destination lies
  // below the source.
  auto* d = static_cast<volatile uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < length; ++i) d[i] = s[i];
}

void* safe_memset(void* destination, int value, size_t length) {
  auto* d = static_cast<volatile uint8_t*>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(value);
  return destination;
}

size_t safe_strlen(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A short write moves p on: if 60 of 100 bytes are taken, the next call asks for 40. After a
// failure, part of the data may already be written. A length of 0 returns 0 without a system call.
ssize_t write_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    ssize_t n = syscall(SYS_write, fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(length);
}

void buffered_file_init(buffered_file* file, int fd, uint64_t limit) {
  file->fd = fd;
  file->limit = limit;
  file->total = 0;
  file->buffered = 0;
}

bool buffered_file_append(buffered_file* file, const void* data, size_t length) {
  if (file->limit != 0) {
    // The first test keeps limit - length from wrapping. With limit 100 and total 90, 10 more
    // bytes are accepted and 11 are refused.
    if (length > file->limit || file->total > file->limit - length) return false;
    file->total += length;
  }
  // Earlier bytes must leave first to keep the output in order. With 200 bytes buffered, an append
  // of 100 flushes and is then gathered.
  if (file->buffered + length > buffered_file::buffer_size) {
    if (!buffered_file_flush(file)) return false;
  }
  // The buffer is empty if the flush ran, so this holds only for data longer than the whole
  // buffer.
  if (file->buffered + length > buffered_file::buffer_size) {
    return write_all(file->fd, data, length) >= 0;
  }
  safe_memcpy(file->buffer + file->buffered, data, length);
  file->buffered += length;
  return true;
}

bool buffered_file_flush(buffered_file* file) {
  if (file->buffered == 0) return true;
  bool ok = write_all(file->fd, file->buffer, file->buffered) >= 0;
  // Emptied even after a failed write, so the same bytes are not sent twice.
  file->buffered = 0;
  return ok;
}

bool buffered_file_close(buffered_file* file) {
  if (!buffered_file_flush(file)) return false;
  return syscall(SYS_close, file->fd) == 0;
}

size_t utf8_valid_prefix_length(const char* text, size_t length) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  if (length >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) i = 3;
  while (i < length) {
    uint8_t c = s[i];
    if (c == 0) break;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
    } else {
      break;
    }
    // A sequence cut off by the end is left out whole: "abc" followed by the bytes E2 82 gives 3.
    if (length - i - 1 < more) break;
    bool ok = true;
    for (size_t k = 1; k <= more; ++k) {
      uint8_t t = s[i + k];
      if (t == 0 || (t & 0xC0) != 0x80) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    i += more + 1;
  }
  return i;
}

size_t utf8_valid_prefix_length_cstr(const char* text) { return utf8_valid_prefix_length(text, safe_strlen(text)); }

char* sysctl_string_copy(const char* name) {
  std::optional<std::string> value = platform::HostInfo::string(name);
  if (!value) {
    errno = ENOENT;
    return nullptr;
  }
  char* copy = static_cast<char*>(std::malloc(value->size() + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The extra byte is the terminating NUL that c_str() guarantees.
  std::memcpy(copy, value->c_str(), value->size() + 1);
  return copy;
}

bool sysctl_int32(const char* name, int32_t* destination) {
  std::optional<int32_t> value = platform::HostInfo::int32(name);
  if (!value) {
    errno = ENOENT;
    return false;
  }
  *destination = *value;
  return true;
}

}  // namespace cx
