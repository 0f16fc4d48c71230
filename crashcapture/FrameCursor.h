#pragma once
// Walks a thread's stack one frame at a time. Frame 0 is the state the walk
// starts from; each later frame comes from the first frame reader that
// knows the current one: the compact unwind table (Mach-O images), DWARF
// call-frame information, then the frame-pointer chain.
//
//   cx::frame_cursor cursor;
//   cx::frame_cursor_init(&cursor, cx::task_self(), &state, &images, cache);
//   while (frames < 512 && cx::frame_cursor_next(&cursor) == cx::frame_success) {
//     uint64_t pc, lookup;
//     cx::frame_cursor_get_reg(&cursor, cx::kRegPC, &pc);       // what the report writes
//     cx::frame_cursor_get_lookup_pc(&cursor, &lookup);        // where to look its symbol up
//   }
//   cx::frame_cursor_free(&cursor);
//
// A caller frame's pc is a return address; its code (unwind entry, symbol) is
// looked up at pc - 1, since after a call that never returns the return
// address is already the next function's first byte. The innermost frame and
// the frame a signal interrupted use their pc as it is.
//
// Crash-safe; the memory cache is optional (see MemoryCache.h) and makes a
// walk many times cheaper.

#include <cstdint>

#include "crashcapture/ImageList.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/ThreadState.h"
#include "crashcapture/ThreadSuspension.h"

namespace cx {

/// A frame reader: the caller's frame of current (previous is the frame
/// before current, or null at depth 1), or a status.
using frame_reader = frame_status (*)(const task_memory* memory, image_list* images, const thread_state* current,
                                      const thread_state* previous, thread_state* next);

struct frame_cursor {
  task_memory memory;
  image_list* images;
  /// Frames returned so far.
  uint32_t depth;
  thread_state previous_frame;
  thread_state current_frame;
};

/// Starts at state (frame 0); reads go through cache when one is given.
/// Without an image list only the frame-pointer chain can be followed. 0.
frame_status frame_cursor_init(frame_cursor* cursor, task_t task, const thread_state* state, image_list* images,
                               memory_cache* cache = nullptr);
/// The same from a parked thread's registers: 6 when the slot holds none.
frame_status frame_cursor_thread_init(frame_cursor* cursor, task_t task, const thread_slot* thread, image_list* images,
                                      memory_cache* cache = nullptr);

/// The next frame with the default readers: 0; 2 at the end of the stack
/// (no pc, or a pc at 0x4000 or below); 3 when the walk makes no progress
/// (the same pc and stack pointer again); else the last reader's status.
frame_status frame_cursor_next(frame_cursor* cursor);
frame_status frame_cursor_next_with_readers(frame_cursor* cursor, const frame_reader* readers, uint32_t count);

/// 4 when the register is not known in the current frame.
frame_status frame_cursor_get_reg(const frame_cursor* cursor, uint32_t index, uint64_t* value);
/// Where the current frame's code is: pc - 1 for a caller frame, else pc.
frame_status frame_cursor_get_lookup_pc(const frame_cursor* cursor, uint64_t* value);
const char* frame_cursor_get_regname(const frame_cursor* cursor, uint32_t index);
uint32_t frame_cursor_get_regcount(const frame_cursor* cursor);
void frame_cursor_free(frame_cursor* cursor);

/// The last reader: the frame pointer and return address saved at the frame
/// pointer. 3 when the frame pointer is unknown, lies below the previous
/// frame's (the stack grows down) or its words cannot be read; 2 when it is
/// 0. The new frame knows pc and the frame pointer, and on x86-64 also the
/// stack pointer (frame pointer + 16, where the standard frame puts it).
frame_status frame_pointer_reader(const task_memory* memory, image_list* images, const thread_state* current,
                                  const thread_state* previous, thread_state* next);

}  // namespace cx
