/*
 * Finds each caller by offering the current registers to a row of readers, and keeps the last two
 * register states in the cursor. After an init function, the first step yields the starting state
 * itself; later steps run the readers, test the result for an end or a repeat, and only then shift
 * current into previous. The getters answer from the current state alone.
 */
#include "crashcapture/FrameCursor.h"

#include "crashcapture/CompactUnwind.h"
#include "crashcapture/DwarfUnwind.h"

namespace cx {

namespace {

constexpr uint64_t kLowestPC = 0x4000;

// Order matters: the frame-pointer reader needs only a readable pair of words, so ahead of the
// table readers it would answer in their place.
const frame_reader kDefaultReaders[] = {compact_unwind_frame_reader, dwarf_frame_reader, frame_pointer_reader};

}  // namespace

frame_status frame_cursor_init(frame_cursor* cursor, task_t task, const thread_state* state, image_list* images,
                               memory_cache* cache) {
  cursor->memory = {task, cache};
  cursor->images = images;
  cursor->depth = 0;
  thread_state_copy(&cursor->current_frame, state);
  cursor->previous_frame = thread_state{};
  return frame_success;
}

frame_status frame_cursor_thread_init(frame_cursor* cursor, task_t task, const thread_slot* thread, image_list* images,
                                      memory_cache* cache) {
  thread_state state;
  frame_status st = thread_state_from_thread(&state, thread);
  if (st != frame_success) return st;
  return frame_cursor_init(cursor, task, &state, images, cache);
}

frame_status frame_cursor_next(frame_cursor* cursor) {
  return frame_cursor_next_with_readers(cursor, kDefaultReaders, sizeof kDefaultReaders / sizeof kDefaultReaders[0]);
}

frame_status frame_cursor_next_with_readers(frame_cursor* cursor, const frame_reader* readers, uint32_t count) {
  // The first step runs no reader and only counts frame 0, so the loop that drives the walk sees
  // the starting state too.
  if (cursor->depth == 0) {
    cursor->depth = 1;
    return frame_success;
  }
  if (count == 0) return frame_invalid_argument;
  thread_state next;
  frame_status st = frame_unknown;
  // At depth 1 previous_frame is still the zeroed state from init, not a frame, so the readers get
  // null.
  const thread_state* previous = cursor->depth >= 2 ? &cursor->previous_frame : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    st = readers[i](&cursor->memory, cursor->images, &cursor->current_frame, previous, &next);
    if (st == frame_success) break;
  }
  // This return and the two below leave the cursor as it was, so the last good frame stays
  // readable.
  if (st != frame_success) return st;
  if (!thread_state_has_reg(&next, kRegPC) || thread_state_get_reg(&next, kRegPC) <= kLowestPC) {
    return frame_no_frames;
  }
  // A frame that repeats the current one would repeat for ever.
  const thread_state* cur = &cursor->current_frame;
  // Recursion repeats a pc at a different stack pointer, so both must match; when either stack
  // pointer is unknown the test is skipped.
  if (thread_state_has_reg(cur, kRegSP) && thread_state_has_reg(&next, kRegSP) &&
      thread_state_get_reg(cur, kRegSP) == thread_state_get_reg(&next, kRegSP) &&
      thread_state_get_reg(cur, kRegPC) == thread_state_get_reg(&next, kRegPC)) {
    return frame_corrupt;
  }
  thread_state_copy(&cursor->previous_frame, &cursor->current_frame);
  thread_state_copy(&cursor->current_frame, &next);
  ++cursor->depth;
  return frame_success;
}

frame_status frame_cursor_get_reg(const frame_cursor* cursor, uint32_t index, uint64_t* value) {
  if (!thread_state_has_reg(&cursor->current_frame, index)) return frame_not_supported;
  *value = thread_state_get_reg(&cursor->current_frame, index);
  return frame_success;
}

frame_status frame_cursor_get_lookup_pc(const frame_cursor* cursor, uint64_t* value) {
  uint64_t pc;
  frame_status st = frame_cursor_get_reg(cursor, kRegPC, &pc);
  if (st != frame_success) return st;
  *value = cursor->current_frame.pc_is_return_address ? pc - 1 : pc;
  return frame_success;
}

const char* frame_cursor_get_regname(const frame_cursor* cursor, uint32_t index) {
  return thread_state_reg_name(&cursor->current_frame, index);
}

uint32_t frame_cursor_get_regcount(const frame_cursor* cursor) {
  return thread_state_reg_count(&cursor->current_frame);
}

// The cursor owns nothing: the image list and the cache stay the caller's.
void frame_cursor_free(frame_cursor*) {}

frame_status frame_pointer_reader(const task_memory* memory, image_list*, const thread_state* current,
                                  const thread_state* previous, thread_state* next) {
  if (!thread_state_has_reg(current, kRegFP)) return frame_corrupt;
  uint64_t fp = thread_state_get_reg(current, kRegFP);
  if (fp == 0) return frame_no_frames;
  if (previous != nullptr && thread_state_has_reg(previous, kRegFP)) {
    uint64_t before = thread_state_get_reg(previous, kRegFP);
    if (current->stack_direction == kStackGrowsDown ? fp < before : fp > before) return frame_corrupt;
  }
  const uint64_t w = current->greg_size;
  uint64_t words[2] = {0, 0};
  // On x86-64 with fp 0x7000, the caller's fp is read from 0x7000 and the return address from
  // 0x7008, and the caller's sp becomes 0x7010.
  if (task_memory_read(memory, fp, 0, &words[0], w) != status_ok ||
      task_memory_read(memory, fp, static_cast<int64_t>(w), &words[1], w) != status_ok) {
    return frame_corrupt;
  }
  // The copy carries flavor, register size and stack direction over for the next step; the
  // register values are the callee's and must not pass as the caller's.
  thread_state_copy(next, current);
  thread_state_clear_all_regs(next);
  thread_state_set_reg(next, kRegFP, words[0]);
  thread_state_set_reg(next, kRegPC, words[1]);
  if (current->flavor == flavor_x86_64 && fp <= UINT64_MAX - 16) thread_state_set_reg(next, kRegSP, fp + 16);
  next->pc_is_return_address = true;
  return frame_success;
}

}  // namespace cx
