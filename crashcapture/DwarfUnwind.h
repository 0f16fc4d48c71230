#pragma once
// DWARF call-frame information: finding the frame description entry (FDE)
// for a pc, parsing it and its common information entry (CIE), running their
// call-frame instructions to the pc to get the register rules, and applying
// the rules to a frame's registers to get its caller's, with the DWARF
// expression evaluator for rules that need one.
//
// ELF images are read from their .eh_frame, found through PT_GNU_EH_FRAME
// and its sorted table; Mach-O images from "__TEXT","__eh_frame" (or
// "__DWARF","__debug_frame"), searched entry by entry. Everything works on
// checked reads of the task (through a task_memory's cache), keeps its state
// in fixed arrays on the caller's stack, and is crash-safe.
//
//   cx::dwarf_frame_rules rules;
//   if (cx::dwarf_find_rules(&memory, image, pc, &rules) == cx::status_ok) {
//     cx::thread_state caller;
//     cx::dwarf_cfa_state_apply(&rules.state, &rules.reader, &rules.cie, &current, &caller);
//   }
//
// One routine serves 32- and 64-bit images: the image's width sets the size
// of absolute pointers, of the aligned encoding's step, and of expression
// values (cut to 32 bits for 32-bit images).

#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MappedMemory.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/ThreadState.h"

namespace cx {

/// A section of call-frame data in a task: its bytes are read through the
/// task_memory, or from a local copy when mapping is set.
struct dwarf_section {
  task_memory memory;
  const mapped_memory* mapping;
  /// Target address of the first byte, and the length.
  uint64_t address;
  uint64_t length;
  const byte_order_ops* byte_order;
};

/// The frame reader's view of one section.
struct dwarf_reader {
  dwarf_section section;
  bool is_64;
  /// "__debug_frame" (CIE ids all ones, CIE pointers from the section start)
  /// rather than ".eh_frame" (CIE id 0, CIE pointers back from the field).
  bool is_debug_frame;
};

/// Sequential reads of a range of a section, through a window onto the
/// cached (or mapped) bytes.
struct dwarf_opstream {
  const dwarf_section* section;
  /// Target addresses: the first byte, one past the last, the next to read.
  uint64_t start;
  uint64_t end;
  uint64_t position;
  /// Local bytes for the target range [window_address, window_address + window_length).
  const uint8_t* window;
  uint64_t window_address;
  uint64_t window_length;
  /// Holds the bytes when the task is read without a cache.
  uint8_t buffer[64];
};

/// Decodes GNU-encoded pointers; the bases are optional (the table of
/// .eh_frame_hdr is relative to its data base, the header itself).
struct gnu_ehptr_reader {
  const byte_order_ops* byte_order;
  bool has_frame_section;
  uint64_t frame_section_address;
  bool has_text_base;
  uint64_t text_base;
  bool has_data_base;
  uint64_t data_base;
  bool has_func_base;
  uint64_t func_base;
};

/// Offsets are from the section's start.
struct dwarf_fde_info {
  uint64_t fde_offset;
  uint64_t fde_length;
  uint64_t cie_offset;
  uint64_t pc_start;
  uint64_t pc_end;
  uint64_t instructions_offset;
  uint64_t instructions_length;
};

struct dwarf_cie_info {
  uint64_t cie_offset;
  uint64_t cie_length;
  uint64_t cie_id;
  uint8_t version;
  uint8_t address_size;
  uint8_t segment_size;
  uint64_t code_alignment_factor;
  int64_t data_alignment_factor;
  uint64_t return_address_register;
  bool has_eh_augmentation;
  bool has_lsda_encoding;
  uint8_t lsda_encoding;
  bool has_personality_address;
  uint64_t personality_address;
  bool has_pointer_encoding;
  uint8_t pointer_encoding;
  /// "S": the frame is a signal handler's trampoline; its caller is the
  /// interrupted code, whose pc is used as it is.
  bool signal_frame;
  uint64_t initial_instructions_offset;
  uint64_t initial_instructions_length;
};

/// CFA rule kinds.
enum dwarf_cfa_kind : uint32_t {
  cfa_undefined = 0,
  cfa_expression = 1,
  cfa_register_offset = 2,
  cfa_register_offset_signed = 3,
};

/// Register rule kinds.
enum dwarf_rule_kind : uint32_t {
  rule_offset = 0,          // saved at CFA + value
  rule_val_offset = 1,      // is CFA + value
  rule_register = 2,        // is the value of register value
  rule_expression = 3,      // saved at the address an expression yields (value: address of its length)
  rule_val_expression = 4,  // is what an expression yields
  rule_same_value = 5,
};

struct dwarf_cfa_rule {
  dwarf_cfa_kind kind;
  uint32_t reg;
  int64_t offset;
  uint64_t expression_address;
  uint64_t expression_length;
};

/// The register rules at one pc: a stack of up to 6 levels (the current one
/// and 5 remembered), sharing a pool of 100 rules hashed into 14 buckets by
/// DWARF register number.
struct dwarf_cfa_state {
  static constexpr uint8_t kLevels = 6;
  static constexpr uint8_t kBuckets = 14;
  static constexpr uint8_t kEntries = 100;
  static constexpr uint8_t kEnd = 255;
  struct entry {
    uint64_t value;
    uint32_t reg;
    uint32_t kind;
    uint8_t next;
  };
  struct level_rules {
    dwarf_cfa_rule cfa;
    uint8_t count;
    uint8_t buckets[kBuckets];
  };
  uint8_t level;
  /// Entries never used yet start at unused; freed ones are chained from free_head.
  uint8_t unused;
  uint8_t free_head;
  level_rules levels[kLevels];
  entry entries[kEntries];
};

struct dwarf_cfa_state_iterator {
  const dwarf_cfa_state* state;
  uint8_t bucket;
  uint8_t entry;
};

/// Everything one frame step finds for a pc: the section read, the CIE and
/// FDE, and the rules at that pc.
/// A Mach-O image's section is copied for the step (free the rules after use).
struct dwarf_frame_rules {
  dwarf_reader reader;
  dwarf_cie_info cie;
  dwarf_fde_info fde;
  dwarf_cfa_state state;
  /// The image has call-frame data.
  bool has_section;
  bool mapped;
  mapped_memory mapping;
};

// --- reading ---

void dwarf_reader_init(dwarf_reader* reader, const dwarf_section* section, bool is_64, bool is_debug_frame);

/// The range address + offset ... + length must not wrap and must lie inside
/// the section: 0, else 5.
async_status dwarf_opstream_init(dwarf_opstream* stream, const dwarf_section* section, uint64_t address, int64_t offset,
                                 uint64_t length);
/// Each read gives 5 when it would leave the stream.
async_status dwarf_opstream_read_u8(dwarf_opstream* stream, uint8_t* value);
/// 1, 2, 4 or 8 bytes in the section's byte order (another size: 5).
async_status dwarf_opstream_read_uintmax(dwarf_opstream* stream, uint64_t size, uint64_t* value);
/// LEB128: 4 when the value does not fit 64 bits, 5 past the end.
async_status dwarf_opstream_read_uleb128(dwarf_opstream* stream, uint64_t* value);
async_status dwarf_opstream_read_sleb128(dwarf_opstream* stream, int64_t* value);
async_status dwarf_opstream_skip(dwarf_opstream* stream, uint64_t bytes);
/// Moves to a target address in [start, end].
async_status dwarf_opstream_seek(dwarf_opstream* stream, uint64_t address);

/// LEB128 at address + offset in the section; size receives the bytes used.
async_status dwarf_read_uleb128(const dwarf_section* section, uint64_t address, int64_t offset, uint64_t* value,
                                uint64_t* size);
async_status dwarf_read_sleb128(const dwarf_section* section, uint64_t address, int64_t offset, int64_t* value,
                                uint64_t* size);
async_status dwarf_read_uintmax(const dwarf_section* section, uint64_t address, int64_t offset, uint64_t size,
                                uint64_t* value);

void gnu_ehptr_reader_init(gnu_ehptr_reader* reader, const byte_order_ops* byte_order);
void gnu_ehptr_reader_set_frame_section(gnu_ehptr_reader* reader, uint64_t address);
void gnu_ehptr_reader_set_text_base(gnu_ehptr_reader* reader, uint64_t base);
void gnu_ehptr_reader_set_data_base(gnu_ehptr_reader* reader, uint64_t base);
void gnu_ehptr_reader_set_func_base(gnu_ehptr_reader* reader, uint64_t base);
/// Decodes one pointer at the stream's position (and moves past it): 8 for
/// the omitted encoding 0xFF, 4 for an encoding not supported or a base not
/// set, 5 past the end. *size gets the bytes used (with alignment padding).
async_status gnu_ehptr_read(const gnu_ehptr_reader* reader, dwarf_opstream* stream, bool is_64, uint8_t encoding,
                            uint64_t* value, uint64_t* size);

/// Searches entry by entry from start_offset for the FDE whose range holds
/// pc: 0; 8 when none does (or a zero length ends the section); 5 when the
/// section is malformed.
async_status dwarfFindFrameEntry(const dwarf_reader* reader, uint64_t start_offset, uint64_t pc, dwarf_fde_info* fde);
/// Parses the FDE at a target address (its length field) and its CIE.
async_status dwarf_fde_parse(const dwarf_reader* reader, uint64_t fde_address, dwarf_fde_info* fde,
                             dwarf_cie_info* cie);
/// Parses the CIE at a target address: 0; 4 for an augmentation that does
/// not start with "z" (or a pointer not supported); 5 when malformed.
async_status dwarf_cie_parse(const dwarf_reader* reader, const gnu_ehptr_reader* pointers, uint64_t cie_address,
                             dwarf_cie_info* cie);

/// The FDE (and its CIE) of an ELF image that holds pc, through
/// .eh_frame_hdr's sorted table (an image without a table is searched entry
/// by entry): 0, 8 when no FDE holds pc, 4 when the image has no .eh_frame,
/// 5 for malformed data. Fills the rules' reader, fde and cie.
async_status dwarf_eh_frame_find(const task_memory* memory, const image_record* image, uint64_t pc,
                                 dwarf_frame_rules* rules);

// --- rules ---

void dwarf_cfa_state_init(dwarf_cfa_state* state);
/// False when the pool is used up.
bool dwarf_cfa_state_set_register(dwarf_cfa_state* state, uint32_t reg, uint32_t kind, uint64_t value);
bool dwarf_cfa_state_get_register(const dwarf_cfa_state* state, uint32_t reg, uint32_t* kind, uint64_t* value);
void dwarf_cfa_state_remove_register(dwarf_cfa_state* state, uint32_t reg);
/// False when 5 levels are remembered already, or the pool cannot hold the copy.
bool dwarf_cfa_state_push(dwarf_cfa_state* state);
/// False on the outermost level.
bool dwarf_cfa_state_pop(dwarf_cfa_state* state);
void dwarf_cfa_state_set_cfa_register(dwarf_cfa_state* state, uint32_t reg, uint64_t offset);
void dwarf_cfa_state_set_cfa_register_signed(dwarf_cfa_state* state, uint32_t reg, int64_t offset);
void dwarf_cfa_state_set_cfa_expression(dwarf_cfa_state* state, uint64_t address, uint64_t length);
const dwarf_cfa_rule* dwarf_cfa_state_get_cfa(const dwarf_cfa_state* state);
uint8_t dwarf_cfa_state_register_count(const dwarf_cfa_state* state);
void dwarf_cfa_state_iterator_init(dwarf_cfa_state_iterator* iterator, const dwarf_cfa_state* state);
bool dwarf_cfa_state_iterator_next(dwarf_cfa_state_iterator* iterator, uint32_t* reg, uint32_t* kind, uint64_t* value);

/// Runs the call-frame instructions at address + offset (length bytes) with
/// the location starting at initial_location, up to target_pc (0: to the
/// end). 0; 3 when a rule cannot be recorded (the pool is full, a sixth
/// remember_state); 4 for an opcode not supported; 5 when malformed.
/// DW_CFA_GNU_args_size is accepted and its operand skipped.
async_status dwarf_cfa_eval_program(dwarf_cfa_state* state, const dwarf_reader* reader, uint64_t target_pc,
                                    uint64_t initial_location, const dwarf_cie_info* cie,
                                    const gnu_ehptr_reader* pointers, uint64_t address, int64_t offset,
                                    uint64_t length);

/// The caller's frame by the current level's rules: 0; 4 when a register has
/// no index; 5 for an undefined CFA, a rule not supported or no return
/// address; 8 when a register the rules need is not known; or the status of
/// a read. Registers the rules do not name keep their values when they
/// survive calls; the caller's pc is the return address (looked up at pc - 1)
/// unless the CIE marks a signal frame.
async_status dwarf_cfa_state_apply(const dwarf_cfa_state* state, const dwarf_reader* reader, const dwarf_cie_info* cie,
                                   const thread_state* current, thread_state* next);

/// Evaluates the expression of length bytes at address + offset with the
/// initial values pushed, on a stack of 100 values: 0 and the top value; 4
/// for an opcode not supported or a register without a DWARF number (on
/// x86-64 DWARF 16 names rip); 8 for a register not known; 5 for a malformed
/// expression, a stack that under- or overflows, a branch or skip that would
/// leave the expression, or one that runs more than 10000 operations.
async_status dwarf_expression_eval(const dwarf_reader* reader, const thread_state* current, uint64_t address,
                                   int64_t offset, uint64_t length, const uint64_t* initial, uint32_t initial_count,
                                   uint64_t* result);

/// Finds the FDE of the image for pc, parses its CIE and runs both programs
/// to pc: 0; 4 when the image has no call-frame data; 8 when no FDE holds
/// pc; else the failing step's status. On success the rules hold what
/// dwarf_frame_rules_free releases.
async_status dwarf_find_rules(const task_memory* memory, image_record* image, uint64_t pc, dwarf_frame_rules* rules);
void dwarf_frame_rules_free(dwarf_frame_rules* rules);

/// The frame reader of the frame cursor: the caller's frame by the DWARF
/// rules of the image that holds the frame's code. 3 without a pc; 4 when no
/// image holds it or its data has no entry for it; 2 when the rules cannot
/// be applied (the return address is undefined at the outermost frame).
frame_status dwarf_frame_reader(const task_memory* memory, image_list* images, const thread_state* current,
                                const thread_state* previous, thread_state* next);

}  // namespace cx
