#pragma once
// Checked reads of a task's memory through a small cache of 4 KiB lines, for
// the stack walker: each read of the task is a system call, and one frame
// step reads the stack, an unwind table and its entries many times over.
// A line is copied whole with one checked read the first time it is touched;
// later reads of it are plain copies. A line never spans two pages, so it is
// copied whole or not at all.
//
//   cx::memory_cache* cache = cx::memory_cache_create();      // ordinary times
//   cx::task_memory memory = {cx::task_self(), cache};
//   cx::memory_cache_clear(cache);                          // before a walk: memory may have changed
//   uint64_t word;
//   cx::task_memory_read(&memory, address, &word, 8);
//
// Reads without a cache (cache null) go straight to the task. The cache is
// for memory that does not change while it is used: the stacks of suspended
// threads and the images' unwind tables; clear it between reports (or walks)
// of a changing process, and before reading another task. Crash-safe except
// create and destroy.

#include <cstdint>

#include "crashcapture/AsyncSafe.h"

namespace cx {

struct memory_cache {
  static constexpr uint32_t kLineSize = 4096;
  static constexpr uint32_t kWays = 4;
  static constexpr uint32_t kSets = 8;
  static constexpr uint32_t kNotes = 32;
  static constexpr uint32_t kNoteSize = 256;
  /// Something worked out from cached bytes (a parsed table entry), with the
  /// key it was stored under and the address range it holds for.
  struct note {
    uint64_t key;
    uint64_t low;
    uint64_t high;
    alignas(8) uint8_t data[kNoteSize];
  };
  note notes[kNotes];
  uint32_t next_note;
  /// Line address + 1 per way; 0 when the way is empty.
  uint64_t tags[kSets][kWays];
  /// The way of each set that is replaced next.
  uint8_t victim[kSets];
  /// Lines copied and reads answered, for tests and tuning.
  uint64_t misses;
  uint64_t hits;
  alignas(64) uint8_t lines[kSets][kWays][kLineSize];
};

/// Ordinary times: an empty cache in memory of its own (128 KiB); null when
/// no memory is left.
memory_cache* memory_cache_create();
void memory_cache_destroy(memory_cache* cache);
/// Forgets every line.
void memory_cache_clear(memory_cache* cache);

/// Keeps size bytes (at most kNoteSize) that hold for addresses in [low, high)
/// under key, replacing the oldest note; forgotten by memory_cache_clear.
void memory_cache_remember(memory_cache* cache, uint64_t key, uint64_t low, uint64_t high, const void* data,
                           uint64_t size);
/// Copies out the note under key whose range holds address; false when none does.
bool memory_cache_recall(const memory_cache* cache, uint64_t key, uint64_t address, void* data, uint64_t size);

/// A task and, optionally, the cache its reads go through.
struct task_memory {
  task_t task;
  memory_cache* cache;
};

/// Reads length bytes at address + offset, as task_memcpy_checked does (same
/// statuses), through the cache when there is one.
async_status task_memory_read(const task_memory* memory, uint64_t address, int64_t offset, void* destination,
                              uint64_t length);

/// The cached bytes from address to the end of its line: a local pointer and
/// in *available how many bytes follow it (at least 1); null when there is no
/// cache or the line cannot be read.
const uint8_t* task_memory_window(const task_memory* memory, uint64_t address, uint64_t* available);

}  // namespace cx
