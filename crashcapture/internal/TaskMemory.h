#pragma once
// How task memory is read, for crash capture's own code and tests.

#include <cstdint>

namespace cx::internal {

/// The host's page size, read once at load time (crash-safe afterwards).
uint64_t page_size();

/// Reads of the own process go through a pipe instead of process_vm_readv.
/// They switch by themselves when the kernel refuses process_vm_readv (a
/// sandbox); tests switch them to prove that path.
void task_memory_use_pipe(bool on);

}  // namespace cx::internal
