#pragma once
// The compact unwind table of Mach-O images ("__TEXT","__unwind_info",
// format version 1): a two-level index from function offsets to 32-bit
// encodings of the function's frame layout. The reader finds the encoding of
// a pc, decodes it (ARM64, x86 and x86-64 encodings) and applies it to a
// frame's registers to get its caller's. ELF images have no such table.
//
//   cx::compact_unwind_reader reader;
//   cx::compact_unwind_reader_init(&reader, &section, cx::kCPUTypeARM64);
//   uint32_t function, encoding;
//   cx::compact_unwind_reader_find(&reader, pc - image->header_address, &function, &encoding);
//   cx::compact_unwind_entry entry;
//   cx::compact_unwind_decode(&entry, cx::kCPUTypeARM64, encoding);
//
// Crash-safe: every table access is checked against the mapped section.

#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MappedMemory.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/ThreadState.h"

namespace cx {

struct compact_unwind_header {
  uint32_t version;
  uint32_t common_encodings_offset;
  uint32_t common_encodings_count;
  uint32_t personality_offset;
  uint32_t personality_count;
  uint32_t index_offset;
  uint32_t index_count;
};

struct compact_unwind_reader {
  const mapped_memory* section;
  uint32_t cpu_type;
  compact_unwind_header header;
  const byte_order_ops* byte_order;
};

/// Kinds of a decoded entry.
enum compact_unwind_kind : uint32_t {
  compact_frame = 1,               // frame-pointer based
  compact_frameless = 2,           // stack size in the encoding
  compact_frameless_indirect = 3,  // stack size read from the function's code
  compact_dwarf = 4,               // described by the FDE at stack_offset in "__eh_frame"
  compact_none = 5,                // no unwind information
};

constexpr uint32_t kCompactMaxRegisters = 10;
constexpr int32_t kCompactNoRegister = -1;

struct compact_unwind_entry {
  uint32_t kind;
  uint32_t cpu_type;
  /// Kind 1: offset of the saved registers from the frame pointer (negative);
  /// kind 2: the stack size; kind 3: offset of the 32-bit stack-size
  /// immediate in the function; kind 4: the FDE offset.
  int64_t stack_offset;
  /// Kind 3: bytes added to the immediate.
  uint32_t stack_adjust;
  /// The register holding the return address of a frameless function, or -1
  /// when it is on the stack.
  int32_t return_register;
  uint32_t register_count;
  /// Register indexes (-1: an empty slot), from the lowest address up.
  int32_t registers[kCompactMaxRegisters];
};

/// Accepts x86, x86-64 and ARM64 (else 4); the 28-byte header must lie in
/// the section (else 5) and its version be 1 (else 4).
async_status compact_unwind_reader_init(compact_unwind_reader* reader, const mapped_memory* section, uint32_t cpu_type);
/// The entry for pc_offset (pc minus the image's header address): the
/// function's offset and its encoding. 0; 5 for a table outside the section;
/// 8 when no entry covers it.
async_status compact_unwind_reader_find(compact_unwind_reader* reader, uint32_t pc_offset, uint32_t* function_offset,
                                        uint32_t* encoding);
void compact_unwind_reader_free(compact_unwind_reader* reader);

/// 0; 4 for a mode or processor not supported; 5 for an invalid register field.
async_status compact_unwind_decode(compact_unwind_entry* entry, uint32_t cpu_type, uint32_t encoding);
inline uint32_t compact_unwind_entry_kind(const compact_unwind_entry* e) { return e->kind; }
inline int64_t compact_unwind_entry_stack_offset(const compact_unwind_entry* e) { return e->stack_offset; }
inline uint32_t compact_unwind_entry_stack_adjust(const compact_unwind_entry* e) { return e->stack_adjust; }
inline int32_t compact_unwind_entry_return_register(const compact_unwind_entry* e) { return e->return_register; }
inline uint32_t compact_unwind_entry_register_count(const compact_unwind_entry* e) { return e->register_count; }
void compact_unwind_entry_copy_registers(const compact_unwind_entry* entry, int32_t* destination);
inline void compact_unwind_entry_free(compact_unwind_entry*) {}

/// The caller's frame: 0; 4 for kinds 4 and 5 (or a frame of another
/// processor); 5 when the frame pointer overflows; 8 when a register the
/// entry needs is not known; the status of a read that fails.
async_status compact_unwind_apply(const task_memory* memory, uint64_t function_start, const thread_state* current,
                                  const compact_unwind_entry* entry, thread_state* next);

/// The frame reader of the frame cursor, for Mach-O images: 3 without a pc;
/// 4 when no image holds it or it has no table or no entry for it; 5 for a
/// table of a processor not supported; 2 when the entry says there is no
/// unwind information or cannot be applied (a function described by DWARF
/// goes on to the DWARF reader).
frame_status compact_unwind_frame_reader(const task_memory* memory, image_list* images, const thread_state* current,
                                         const thread_state* previous, thread_state* next);

/// The frameless register permutation: count (0 to 6; more gives 5)
/// register numbers 1 to 6 from the 10-bit permutation.
async_status permutation_decode(uint32_t permutation, uint32_t count, uint32_t* registers);
/// Its inverse.
uint32_t permutation_encode(const uint32_t* registers, uint32_t count);

}  // namespace cx
