#pragma once
// A read-only local copy of a range of a task's memory, with range-checked
// access. Crash-time code turns a target address into something it
// dereferences only through mapped_memory_remap.
//
//   cx::mapped_memory m;
//   if (cx::task_map_memory(&m, task, address, length, true) == cx::status_ok) {
//     const void* p = cx::mapped_memory_remap(&m, address, 16, 8);   // null when outside
//     cx::mapped_memory_free(&m);
//   }
//
// The copy lives in an anonymous mapping filled by the checked reads of
// AsyncSafe.h (never a file page read in place, which could raise SIGBUS).
// Pages are the host's pages. Crash-safe: mmap, mprotect and munmap are raw
// system calls.

#include <cstdint>

#include "crashcapture/AsyncSafe.h"

namespace cx {

struct mapped_memory {
  task_t task;
  /// Local address of target_address.
  const uint8_t* address;
  uint64_t target_address;
  /// Usable bytes from address: the requested length, cut to what was mapped.
  uint64_t length;
  /// target_address - address.
  uint64_t delta;
  void* vm_address;
  uint64_t vm_size;
};

/// Copies length bytes at target_address. With require_full, every page must
/// be readable (else 3); without, the copy stops at the first unreadable page
/// and length is cut to what was copied (3 when not even the first page is
/// readable). 5 when the range wraps past 2^64, 6 when no local memory is
/// left.
async_status task_map_memory(mapped_memory* mapping, task_t task, uint64_t target_address, uint64_t length,
                             bool require_full);
void mapped_memory_free(mapped_memory* mapping);

inline task_t mapped_memory_task(const mapped_memory* m) { return m->task; }
inline uint64_t mapped_memory_target_address(const mapped_memory* m) { return m->target_address; }
inline uint64_t mapped_memory_length(const mapped_memory* m) { return m->length; }

/// pointer + offset ... + length lies inside the usable range, with no
/// overflow on the way.
bool mapped_memory_verify(const mapped_memory* mapping, const void* pointer, int64_t offset, uint64_t length);
/// The local pointer for target_address + offset when the whole range of
/// length bytes lies inside; null otherwise.
const void* mapped_memory_remap(const mapped_memory* mapping, uint64_t target_address, int64_t offset, uint64_t length);

/// Values read through mapped_memory_remap and converted; 5 outside.
async_status mapped_memory_read_u8(const mapped_memory* m, uint64_t target_address, int64_t offset, uint8_t* result);
async_status mapped_memory_read_u16(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint16_t* result);
async_status mapped_memory_read_u32(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint32_t* result);
async_status mapped_memory_read_u64(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint64_t* result);

}  // namespace cx
