#pragma once
// The process's memory allocator: how many arenas it keeps for its threads.
//
// The C library's allocator gives a thread an arena of its own at its first
// allocation, up to eight per core, and keeps what a thread frees in that
// thread's arena for the arena's later use. Pictures decoded and drawn on
// many worker threads (map tiles) then leave their freed pixels spread over
// dozens of arenas where no other thread reuses them, and the process grows
// by hundreds of megabytes that are free. A few arenas serve the threads
// that draw at once with little waiting, and what one thread frees the next
// one reuses. What a burst of work leaves free in them is still held, in
// pages scattered between blocks in use: giveBackFreeMemory() hands those
// pages back.
//
//   int main(int argc, char** argv) {
//     platform::boundAllocatorArenas();  // first, before any thread starts
//     ...

#include <cstddef>
#include <optional>

namespace platform {

/// The arenas the application's allocator keeps at most.
inline constexpr int kAllocatorArenas = 2;

/// Bounds the allocator's arenas to kAllocatorArenas, unless the
/// environment names a bound of its own (MALLOC_ARENA_MAX). Arenas made
/// before stay: call it first in main. False where the allocator takes no
/// such bound (a sanitizer's allocator).
bool boundAllocatorArenas();

struct AllocatorFigures {
  size_t arenas = 0;    // arenas made so far (the main one included)
  size_t inUse = 0;     // bytes handed out and not freed
  size_t freeHeld = 0;  // bytes freed and kept in the arenas
  size_t mapped = 0;    // bytes of large blocks mapped apart (given back when freed)
};

/// The allocator's figures now; nothing where it gives none (a sanitizer's allocator).
std::optional<AllocatorFigures> allocatorFigures();

/// Gives the whole free pages that the arenas hold back to the system, when
/// they hold more than `above` bytes free: they stay the allocator's to use
/// again, but cost no memory until then. Answers whether pages were given
/// back (never where the allocator keeps no arenas). Takes each arena's
/// lock in turn for as long as its walk: call it when a burst of work has
/// settled, or now and then during a long one, not in a tight loop.
bool giveBackFreeMemory(size_t above = 0);

}  // namespace platform
