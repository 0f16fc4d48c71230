/*
 * Gives the calling thread its own signal stack and puts the earlier one back on destruction.
 * sigaltstack acts on the calling thread alone, so the object must be destroyed on the thread that
 * made it.
 */
#include "platform/runtime/internal/AlternateSignalStack.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/core/Log.h"

namespace platform::detail {

AlternateSignalStack::AlternateSignalStack() {
  if (::sigaltstack(nullptr, &previous_) != 0) return;
  if (!(previous_.ss_flags & SS_DISABLE) && previous_.ss_size >= kSize) return;  // big enough already
  long page = ::sysconf(_SC_PAGESIZE);
  size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
  void* mapping = ::mmap(nullptr, guard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    log("*** Thread: no alternate signal stack (%@)", strerror(errno));
    return;
  }
  ::mprotect(mapping, guard, PROT_NONE);  // an overflow of the signal stack faults
  stack_t stack{};
  // Stacks grow downwards here, so the guard takes the low end: with 4096-byte pages, the usable
  // 65536 bytes start 4096 into the mapping.
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    log("*** Thread: no alternate signal stack (%@)", strerror(errno));
    ::munmap(mapping, guard + kSize);
    return;
  }
  // Set only on success; after an early return it stays null and the destructor changes nothing.
  mapping_ = mapping;
  mappingSize_ = guard + kSize;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (!mapping_) return;
  stack_t restore = previous_;
  if (restore.ss_flags & SS_DISABLE) {
    restore = stack_t{};
    restore.ss_flags = SS_DISABLE;
  } else {
    restore.ss_flags = 0;
  }
  ::sigaltstack(&restore, nullptr);
  ::munmap(mapping_, mappingSize_);
}

}  // namespace platform::detail
