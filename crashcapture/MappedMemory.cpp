/*
 * Copies a range of a task's memory into a local anonymous mapping and gives out pointers into it
 * after range checks. task_map_memory rounds the range out to whole pages, fills the copy and
 * records the bounds that the other functions rely on. The typed reads go through
 * mapped_memory_remap, which translates a target address and has mapped_memory_verify check the
 * local range. Pointers obtained this way end with mapped_memory_free.
 */
#include "crashcapture/MappedMemory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crashcapture/internal/TaskMemory.h"

namespace cx {

namespace {

// Results from -4095 to -1 are errors and become null, so the caller tests for null and not for
// MAP_FAILED.
void* raw_mmap(uint64_t size) {
  long r = syscall(SYS_mmap, 0UL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1L, 0L);
  if (r < 0 && r > -4096) return nullptr;
  return reinterpret_cast<void*>(r);
}

}  // namespace

async_status task_map_memory(mapped_memory* mapping, task_t task, uint64_t target_address, uint64_t length,
                             bool require_full) {
  const uint64_t page = internal::page_size();
  uint64_t start = target_address & ~(page - 1);
  uint64_t end;
  if (__builtin_add_overflow(target_address, length, &end)) return status_invalid_argument;
  // Rounding end up to a page below must not wrap past 2^64.
  if (end > UINT64_MAX - (page - 1)) return status_invalid_argument;
  // With 4 KiB pages, target 0x1ffc and length 8 give start 0x1000, end 0x2004 and size 0x2000:
  // two pages for eight bytes.
  uint64_t size = ((end + page - 1) & ~(page - 1)) - start;
  if (size == 0) return status_no_memory;

  void* local = raw_mmap(size);
  if (local == nullptr) return status_internal;

  // Copy page by page until the first page that cannot be read.
  uint64_t copied = 0;
  while (copied < size) {
    uint64_t chunk = size - copied < 64 * page ? size - copied : 64 * page;
    if (task_read_raw(task, start + copied, static_cast<uint8_t*>(local) + copied, chunk) == 0) {
      copied += chunk;
      continue;
    }
    // Find the readable prefix of this chunk.
    uint64_t ok = 0;
    // The failed read covered up to 64 pages, so it is repeated one page at a time to keep the
    // pages before the gap.
    while (ok < chunk &&
           task_read_raw(task, start + copied + ok, static_cast<uint8_t*>(local) + copied + ok, page) == 0) {
      ok += page;
    }
    copied += ok;
    break;
  }
  // mapping is still unwritten here, so after a failure the caller has nothing to free.
  if (copied < size && (require_full || copied == 0)) {
    syscall(SYS_munmap, local, size);
    return status_no_memory;
  }
  syscall(SYS_mprotect, local, size, PROT_READ);

  uint64_t pageOffset = target_address - start;
  mapping->task = task;
  mapping->address = static_cast<const uint8_t*>(local) + pageOffset;
  mapping->target_address = target_address;
  // The copy starts at the page boundary, so the bytes before the target do not count. With target
  // 0x1ffc and one 4 KiB page copied, 0x1000 - 0xffc leaves 4 usable bytes.
  uint64_t usable = copied > pageOffset ? copied - pageOffset : 0;
  mapping->length = length < usable ? length : usable;
  mapping->delta = target_address - reinterpret_cast<uint64_t>(mapping->address);
  mapping->vm_address = local;
  mapping->vm_size = size;
  return status_ok;
}

// Clearing vm_address makes a second call do nothing, and a length of 0 makes later remaps of one
// or more bytes fail.
void mapped_memory_free(mapped_memory* mapping) {
  if (mapping->vm_address != nullptr) syscall(SYS_munmap, mapping->vm_address, mapping->vm_size);
  mapping->vm_address = nullptr;
  mapping->vm_size = 0;
  mapping->length = 0;
}

bool mapped_memory_verify(const mapped_memory* mapping, const void* pointer, int64_t offset, uint64_t length) {
  uint64_t begin;
  if (!checkedAddressAdd(reinterpret_cast<uint64_t>(pointer), offset, &begin)) return false;
  uint64_t base = reinterpret_cast<uint64_t>(mapping->address);
  if (begin < base) return false;
  uint64_t end;
  if (__builtin_add_overflow(begin, length, &end)) return false;
  // With 16 usable bytes, offset 8 and length 8 pass while length 9 fails; an empty range right at
  // the end passes.
  return end <= base + mapping->length;
}

const void* mapped_memory_remap(const mapped_memory* mapping, uint64_t target_address, int64_t offset,
                                uint64_t length) {
  // target_address - delta, done in unsigned arithmetic (delta may be "negative").
  uint64_t local = target_address - mapping->delta;
  // The target range must not wrap either.
  uint64_t targetBegin;
  if (!checkedAddressAdd(target_address, offset, &targetBegin)) return nullptr;
  if (targetBegin < mapping->target_address) return nullptr;
  const void* pointer = reinterpret_cast<const void*>(local);
  // The unshifted pointer is passed because mapped_memory_verify adds offset itself; adding it
  // here too would count it twice.
  if (!mapped_memory_verify(mapping, pointer, offset, length)) return nullptr;
  return reinterpret_cast<const uint8_t*>(local) + offset;
}

async_status mapped_memory_read_u8(const mapped_memory* m, uint64_t target_address, int64_t offset, uint8_t* result) {
  const void* p = mapped_memory_remap(m, target_address, offset, 1);
  if (p == nullptr) return status_invalid_argument;
  *result = *static_cast<const uint8_t*>(p);
  return status_ok;
}

namespace {

// Copies before converting, so p need not be aligned for T. *result is left alone when the range
// is outside.
template <class T>
async_status read_converted(const mapped_memory* m, T (*convert)(T), uint64_t target_address, int64_t offset,
                            T* result) {
  const void* p = mapped_memory_remap(m, target_address, offset, sizeof(T));
  if (p == nullptr) return status_invalid_argument;
  T v;
  safe_memcpy(&v, p, sizeof(T));
  *result = convert(v);
  return status_ok;
}

}  // namespace

async_status mapped_memory_read_u16(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint16_t* result) {
  return read_converted(m, order->swap16, target_address, offset, result);
}

async_status mapped_memory_read_u32(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint32_t* result) {
  return read_converted(m, order->swap32, target_address, offset, result);
}

async_status mapped_memory_read_u64(const mapped_memory* m, const byte_order_ops* order, uint64_t target_address,
                                    int64_t offset, uint64_t* result) {
  return read_converted(m, order->swap64, target_address, offset, result);
}

}  // namespace cx
