/*
 * Serves reads of a task's memory from a set-associative cache of whole lines, and keeps small
 * notes derived from those bytes. task_memory_read and task_memory_window both get their lines
 * from line_for, which copies a line from the task on a miss. Tags and notes carry no task, so
 * memory_cache_clear has to run before the cache serves another one.
 */
#include "crashcapture/MemoryCache.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cx {

namespace {

constexpr uint64_t kLine = memory_cache::kLineSize;

// The set of a line: lines next to each other go to different sets.
uint32_t set_of(uint64_t line) { return static_cast<uint32_t>((line / kLine) % memory_cache::kSets); }

// The local copy of the line that holds address, copying it on a miss; null
// when it cannot be read.
const uint8_t* line_for(memory_cache* cache, task_t task, uint64_t address) {
  uint64_t line = address & ~(kLine - 1);
  uint32_t set = set_of(line);
  // Adding 1 keeps the line at address 0 distinct from an empty way, whose tag is 0.
  uint64_t tag = line + 1;
  for (uint32_t way = 0; way < memory_cache::kWays; ++way) {
    if (cache->tags[set][way] == tag) {
      ++cache->hits;
      return cache->lines[set][way];
    }
  }
  // Ways are replaced in turn, 0, 1, 2, 3 and 0 again; a hit does not change the order.
  uint32_t way = cache->victim[set];
  cache->victim[set] = static_cast<uint8_t>((way + 1) % memory_cache::kWays);
  // The old tag goes before the copy starts, so a read that fails part way leaves an empty way and
  // not a line with mixed bytes.
  cache->tags[set][way] = 0;
  ++cache->misses;
  if (task_read_raw(task, line, cache->lines[set][way], kLine) != 0) return nullptr;
  cache->tags[set][way] = tag;
  return cache->lines[set][way];
}

}  // namespace

memory_cache* memory_cache_create() {
  void* memory = mmap(nullptr, sizeof(memory_cache), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* cache = static_cast<memory_cache*>(memory);
  memory_cache_clear(cache);
  return cache;
}

void memory_cache_destroy(memory_cache* cache) {
  if (cache != nullptr) munmap(cache, sizeof(memory_cache));
}

// Line and note bytes stay in place: a tag of 0 matches no line, and a high of 0 makes a note's
// range empty.
void memory_cache_clear(memory_cache* cache) {
  safe_memset(cache->tags, 0, sizeof cache->tags);
  safe_memset(cache->victim, 0, sizeof cache->victim);
  for (memory_cache::note& n : cache->notes) n.high = 0;
  cache->next_note = 0;
  cache->misses = 0;
  cache->hits = 0;
}

// Oversized data and empty ranges are dropped silently. The size is not stored, so a recall must
// ask for no more than was remembered, or it also copies bytes left by an older note.
void memory_cache_remember(memory_cache* cache, uint64_t key, uint64_t low, uint64_t high, const void* data,
                           uint64_t size) {
  if (size > memory_cache::kNoteSize || low >= high) return;
  memory_cache::note& n = cache->notes[cache->next_note];
  cache->next_note = (cache->next_note + 1) % memory_cache::kNotes;
  n.key = key;
  n.low = low;
  n.high = high;
  __builtin_memcpy(n.data, data, size);
}

bool memory_cache_recall(const memory_cache* cache, uint64_t key, uint64_t address, void* data, uint64_t size) {
  if (size > memory_cache::kNoteSize) return false;
  // Notes are searched in array order, so with two matches the lower index wins, even if it is the
  // older one.
  for (const memory_cache::note& n : cache->notes) {
    if (n.key == key && n.low <= address && address < n.high) {
      __builtin_memcpy(data, n.data, size);
      return true;
    }
  }
  return false;
}

async_status task_memory_read(const task_memory* memory, uint64_t address, int64_t offset, void* destination,
                              uint64_t length) {
  if (memory->cache == nullptr) return task_memcpy_checked(memory->task, address, offset, destination, length);
  uint64_t at;
  if (!checkedAddressAdd(address, offset, &at)) return status_no_memory;
  if (length == 0) return status_ok;
  uint64_t last;
  // Testing the last byte and not the end lets a range finish exactly at the top of the address
  // space.
  if (__builtin_add_overflow(at, length - 1, &last)) return status_no_memory;
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  while (done < length) {
    const uint8_t* line = line_for(memory->cache, memory->task, at + done);
    if (line == nullptr) {
      // Let the direct read say why (unmapped or protected).
      return task_memcpy_checked(memory->task, at, 0, destination, length);
    }
    uint64_t inLine = (at + done) & (kLine - 1);
    uint64_t piece = kLine - inLine;
    if (piece > length - done) piece = length - done;
    switch (piece) {  // the walker's reads are words
      case 8: __builtin_memcpy(out + done, line + inLine, 8); break;
      case 4: __builtin_memcpy(out + done, line + inLine, 4); break;
      default: __builtin_memcpy(out + done, line + inLine, piece); break;
    }
    done += piece;
  }
  return status_ok;
}

// The pointer holds until a later miss in the same set reuses the way. Address 0x1ff0 gives 16
// available bytes.
const uint8_t* task_memory_window(const task_memory* memory, uint64_t address, uint64_t* available) {
  if (memory->cache == nullptr) return nullptr;
  const uint8_t* line = line_for(memory->cache, memory->task, address);
  if (line == nullptr) return nullptr;
  uint64_t inLine = address & (kLine - 1);
  *available = kLine - inLine;
  return line + inLine;
}

}  // namespace cx
