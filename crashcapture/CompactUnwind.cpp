/*
 * Works out a caller's registers from the compact unwind table of a Mach-O image. A lookup turns a
 * pc, taken as an offset from the image header, into a function start and a 32-bit encoding;
 * decoding turns that encoding into an entry of kind, stack offset and saved registers; applying
 * the entry reads the saved values from the stack into a new thread state. The frame reader at the
 * end runs these steps in that order and keeps the image list marked as being read throughout.
 * Table offsets are checked against the section's length, so a damaged table ends in a status.
 */
#include "crashcapture/CompactUnwind.h"

#include <atomic>

#include "crashcapture/MachOImage.h"

namespace cx {

namespace {

constexpr uint32_t kModeMask = 0x0F000000;
constexpr uint32_t kRegularPage = 2;
constexpr uint32_t kCompressedPage = 3;

// Register indexes of the x86 and x86-64 encodings' numbers 1 to 6.
const int32_t kX86Registers[] = {6, 5, 4, 8, 7, 1};
const int32_t kX86_64Registers[] = {4, 13, 14, 15, 16, 1};
// ARM64 pairs, in the order they are appended: bit 4 first.
const int32_t kARM64Pairs[][2] = {{31, 30}, {29, 28}, {27, 26}, {25, 24}, {23, 22}};

// Offsets count from the start of the section, as the table's own offsets do.
async_status read32(const compact_unwind_reader* r, uint64_t offset, uint32_t* value) {
  return mapped_memory_read_u32(r->section, r->byte_order, r->section->target_address, static_cast<int64_t>(offset),
                                value);
}

async_status read16(const compact_unwind_reader* r, uint64_t offset, uint16_t* value) {
  return mapped_memory_read_u16(r->section, r->byte_order, r->section->target_address, static_cast<int64_t>(offset),
                                value);
}

// Subtracting from the length, once offset is known not to exceed it, avoids the wrap that offset
// + length could have.
bool inside(const compact_unwind_reader* r, uint64_t offset, uint64_t length) {
  return offset <= r->section->length && length <= r->section->length - offset;
}

// Maps an x86 or x86-64 register number (0 to 6) to an index; false for 7.
bool x86_register(uint32_t cpu_type, uint32_t number, int32_t* index) {
  // Zero is an empty slot, not an error. It is kept as a marker so that the registers after it
  // stay at their own stack positions.
  if (number == 0) {
    *index = kCompactNoRegister;
    return true;
  }
  // A three-bit field can hold 7, which has no entry in either table.
  if (number > 6) return false;
  *index = (cpu_type == kCPUTypeX86 ? kX86Registers : kX86_64Registers)[number - 1];
  return true;
}

// Two saved registers are appended for each set bit, and their order is the order of their stack
// slots from the lowest address up. For low bits 0x03 the list is 25, 24, 23, 22: four registers,
// so a frame entry starts reading at fp - 32.
void arm64_pairs(compact_unwind_entry* entry, uint32_t encoding) {
  for (uint32_t bit = 0; bit < 5; ++bit) {
    if ((encoding & (0x10u >> bit)) == 0) continue;
    entry->registers[entry->register_count++] = kARM64Pairs[bit][0];
    entry->registers[entry->register_count++] = kARM64Pairs[bit][1];
  }
}

// Only the two 64-bit states can be unwound here. Entries for 32-bit x86 can be looked up and
// decoded, but applying them gives status_not_supported.
bool frame_matches(const thread_state* state, uint32_t cpu_type) {
  return (cpu_type == kCPUTypeX86_64 && state->flavor == flavor_x86_64) ||
         (cpu_type == kCPUTypeARM64 && state->flavor == flavor_arm64);
}

}  // namespace

// Must succeed before a lookup, which relies on the header read here. The reader keeps the section
// pointer without copying the mapping, so the section has to stay mapped for as long as the reader
// is used.
async_status compact_unwind_reader_init(compact_unwind_reader* reader, const mapped_memory* section,
                                        uint32_t cpu_type) {
  if (cpu_type != kCPUTypeX86 && cpu_type != kCPUTypeX86_64 && cpu_type != kCPUTypeARM64) return status_not_supported;
  reader->section = section;
  reader->cpu_type = cpu_type;
  reader->byte_order = byte_order_native();
  // The header is seven 32-bit words, 28 bytes.
  if (!inside(reader, 0, 28)) return status_invalid_argument;
  uint32_t words[7];
  for (uint32_t i = 0; i < 7; ++i) {
    if (read32(reader, uint64_t{i} * 4, &words[i]) != status_ok) return status_invalid_argument;
  }
  reader->header = {words[0], words[1], words[2], words[3], words[4], words[5], words[6]};
  if (reader->header.version != 1) return status_not_supported;
  return status_ok;
}

void compact_unwind_reader_free(compact_unwind_reader*) {}

// Searches in two steps: the first-level index picks a page, then the page picks the function.
// Both steps want the last entry at or below pc_offset, so the entries must be sorted by function.
// The function offset may already be written when a later read fails, so use the outputs only on
// status_ok.
async_status compact_unwind_reader_find(compact_unwind_reader* reader, uint32_t pc_offset, uint32_t* function_offset,
                                        uint32_t* encoding) {
  const compact_unwind_header& h = reader->header;
  if (!inside(reader, h.common_encodings_offset, uint64_t{h.common_encodings_count} * 4)) {
    return status_invalid_argument;
  }
  if (h.index_count == 0) return status_not_found;
  // The last index entry is not searched; in this format it marks the end and has no page of its
  // own. A table with that entry alone therefore finds nothing.
  const uint64_t candidates = h.index_count - 1;
  if (!inside(reader, h.index_offset, candidates * 12)) return status_invalid_argument;
  if (candidates == 0) return status_not_found;

  // The last first-level entry at or below pc_offset.
  auto indexFunction = [&](uint64_t i, uint32_t* v) { return read32(reader, h.index_offset + i * 12, v); };
  uint32_t firstFunction;
  if (indexFunction(0, &firstFunction) != status_ok) return status_invalid_argument;
  if (pc_offset < firstFunction) return status_not_found;
  // The entry at low is at or below pc_offset throughout, which the check on entry 0 establishes.
  // With starts 0x1000, 0x3000 and 0x5000 and pc_offset 0x3400, mid 1 raises low to 1, mid 2
  // lowers high to 2, and entry 1 is the answer.
  uint64_t low = 0, high = candidates;  // the answer lies in [low, high)
  while (high - low > 1) {
    uint64_t mid = low + (high - low) / 2;
    uint32_t f;
    if (indexFunction(mid, &f) != status_ok) return status_invalid_argument;
    if (f <= pc_offset) {
      low = mid;
    } else {
      high = mid;
    }
  }
  uint32_t baseFunction, pageOffset;
  if (indexFunction(low, &baseFunction) != status_ok ||
      read32(reader, h.index_offset + low * 12 + 4, &pageOffset) != status_ok) {
    return status_invalid_argument;
  }
  // The page's first word tells its layout. A page offset of 0 would read the header's version, 1,
  // which is neither kind and ends in status_invalid_argument.
  uint32_t kind;
  if (read32(reader, pageOffset, &kind) != status_ok) return status_invalid_argument;

  if (kind == kCompressedPage) {
    uint16_t entryOffset, entryCount, encodingsOffset, encodingsCount;
    if (!inside(reader, pageOffset, 12) || read16(reader, uint64_t{pageOffset} + 4, &entryOffset) != status_ok ||
        read16(reader, uint64_t{pageOffset} + 6, &entryCount) != status_ok ||
        read16(reader, uint64_t{pageOffset} + 8, &encodingsOffset) != status_ok ||
        read16(reader, uint64_t{pageOffset} + 10, &encodingsCount) != status_ok) {
      return status_invalid_argument;
    }
    uint64_t entries = uint64_t{pageOffset} + entryOffset;
    if (!inside(reader, entries, uint64_t{entryCount} * 4)) return status_invalid_argument;
    auto entryAt = [&](uint64_t i, uint32_t* v) { return read32(reader, entries + i * 4, v); };
    // The last entry whose function (base + 24-bit offset) is at or below pc_offset.
    uint64_t lo = 0, hi = entryCount, found = UINT64_MAX;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      uint32_t e;
      if (entryAt(mid, &e) != status_ok) return status_invalid_argument;
      // The sum is made in 64 bits so that a large base cannot wrap and seem to lie below
      // pc_offset.
      if (uint64_t{baseFunction} + (e & 0x00FFFFFF) <= pc_offset) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (found == UINT64_MAX) return status_not_found;
    uint32_t e;
    if (entryAt(found, &e) != status_ok) return status_invalid_argument;
    // The top 8 bits choose the encoding and the low 24 bits the function. With base 0x3000, entry
    // 0x02000140 is the function at 0x3140 with encoding index 2.
    uint32_t index = e >> 24;
    *function_offset = baseFunction + (e & 0x00FFFFFF);
    if (index < h.common_encodings_count) {
      return read32(reader, h.common_encodings_offset + uint64_t{index} * 4, encoding) == status_ok
                 ? status_ok
                 : status_invalid_argument;
    }
    // Indexes run through the common table first and then on into the page's own. With two common
    // encodings, index 2 is the page's encoding 0.
    uint32_t local = index - h.common_encodings_count;
    uint64_t at = uint64_t{pageOffset} + encodingsOffset + uint64_t{local} * 4;
    if (local >= encodingsCount || !inside(reader, at, 4)) return status_invalid_argument;
    return read32(reader, at, encoding) == status_ok ? status_ok : status_invalid_argument;
  }
  if (kind == kRegularPage) {
    uint16_t entryOffset, entryCount;
    if (!inside(reader, pageOffset, 8) || read16(reader, uint64_t{pageOffset} + 4, &entryOffset) != status_ok ||
        read16(reader, uint64_t{pageOffset} + 6, &entryCount) != status_ok) {
      return status_invalid_argument;
    }
    // Regular entries are 8 bytes: the function's offset from the image header, not from the
    // page's base, then its full encoding.
    uint64_t entries = uint64_t{pageOffset} + entryOffset;
    if (!inside(reader, entries, uint64_t{entryCount} * 8)) return status_invalid_argument;
    uint64_t lo = 0, hi = entryCount, found = UINT64_MAX;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      uint32_t f;
      if (read32(reader, entries + mid * 8, &f) != status_ok) return status_invalid_argument;
      if (f <= pc_offset) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (found == UINT64_MAX) return status_not_found;
    if (read32(reader, entries + found * 8, function_offset) != status_ok ||
        read32(reader, entries + found * 8 + 4, encoding) != status_ok) {
      return status_invalid_argument;
    }
    return status_ok;
  }
  return status_invalid_argument;
}

// Unpacks an ordered choice of count registers from the numbers 1 to 6. Each digit of p is a
// position among the numbers not yet used, so the digits' bases shrink as numbers are taken. For
// count 3 and p 27 the digits are 1, 1, 3: 2 is taken from 1 to 6, then 3 from 1, 3, 4, 5, 6, then
// 6 from 1, 4, 5, 6.
async_status permutation_decode(uint32_t p, uint32_t count, uint32_t* registers) {
  if (count > 6) return status_invalid_argument;
  uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
  switch (count) {
    // Five and six registers share one layout: after five choices a single number is left, so the
    // sixth digit is always 0.
    case 6:
    case 5:
      digits[0] = p / 120, p %= 120;
      digits[1] = p / 24, p %= 24;
      digits[2] = p / 6, p %= 6;
      digits[3] = p / 2;
      digits[4] = p % 2;
      break;
    case 4:
      digits[0] = p / 60, p %= 60;
      digits[1] = p / 12, p %= 12;
      digits[2] = p / 3;
      digits[3] = p % 3;
      break;
    case 3:
      digits[0] = p / 20, p %= 20;
      digits[1] = p / 4;
      digits[2] = p % 4;
      break;
    case 2:
      digits[0] = p / 5;
      digits[1] = p % 5;
      break;
    case 1: digits[0] = p; break;
    default: break;
  }
  bool used[7] = {false, false, false, false, false, false, false};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t seen = 0;
    uint32_t chosen = 0;
    for (uint32_t n = 1; n <= 6; ++n) {
      if (used[n]) continue;
      if (seen++ == digits[i]) {
        chosen = n;
        break;
      }
    }
    // The digit exceeds the numbers still free, as for p 1023 with count 6, whose first digit is
    // 8. Earlier elements of registers have been written by then.
    if (chosen == 0) return status_invalid_argument;
    used[chosen] = true;
    registers[i] = chosen;
  }
  return status_ok;
}

// The inverse of permutation_decode: each digit counts the unused numbers below the register, so
// 2, 3, 6 gives 1, 1, 3 and 20 + 4 + 3 = 27. The numbers must be distinct and from 1 to 6; this is
// not checked, and other lists do not decode back to themselves.
uint32_t permutation_encode(const uint32_t* registers, uint32_t count) {
  uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
  bool used[7] = {false, false, false, false, false, false, false};
  for (uint32_t i = 0; i < count && i < 6; ++i) {
    uint32_t below = 0;
    for (uint32_t n = 1; n < registers[i] && n <= 6; ++n) {
      if (!used[n]) ++below;
    }
    digits[i] = below;
    if (registers[i] <= 6) used[registers[i]] = true;
  }
  switch (count) {
    case 6:
    case 5: return digits[0] * 120 + digits[1] * 24 + digits[2] * 6 + digits[3] * 2 + digits[4];
    case 4: return digits[0] * 60 + digits[1] * 12 + digits[2] * 3 + digits[3];
    case 3: return digits[0] * 20 + digits[1] * 4 + digits[2];
    case 2: return digits[0] * 5 + digits[1];
    case 1: return digits[0];
    default: return 0;
  }
}

// Resets the whole entry first, so nothing is left from an earlier decode. A mode of zero means no
// unwind information and succeeds before the CPU type is looked at.
async_status compact_unwind_decode(compact_unwind_entry* entry, uint32_t cpu_type, uint32_t encoding) {
  *entry = compact_unwind_entry{};
  entry->cpu_type = cpu_type;
  entry->return_register = kCompactNoRegister;
  for (int32_t& r : entry->registers) r = kCompactNoRegister;
  const uint32_t mode = encoding & kModeMask;
  if (mode == 0) {
    entry->kind = compact_none;
    return status_ok;
  }
  // Mode values depend on the CPU: 0x04000000 is a frame on ARM64 but DWARF on x86.
  if (cpu_type == kCPUTypeARM64) {
    switch (mode) {
      case 0x04000000:
        entry->kind = compact_frame;
        arm64_pairs(entry, encoding);
        entry->stack_offset = -8 * static_cast<int64_t>(entry->register_count);
        return status_ok;
      case 0x02000000:
        entry->kind = compact_frameless;
        // The size is counted in 16-byte units: 0x02003000 holds 3, so 48 bytes. The return
        // address is still in a register, which is why return_register is set here.
        entry->stack_offset = static_cast<int64_t>((encoding >> 12) & 0xFFF) * 16;
        entry->return_register = 32;
        arm64_pairs(entry, encoding);
        return status_ok;
      case 0x03000000:
        entry->kind = compact_dwarf;
        // For DWARF entries this field is no stack distance but the offset of the function's DWARF
        // record.
        entry->stack_offset = encoding & 0x00FFFFFF;
        return status_ok;
      default: return status_not_supported;
    }
  }
  if (cpu_type != kCPUTypeX86 && cpu_type != kCPUTypeX86_64) return status_not_supported;
  const int64_t scale = cpu_type == kCPUTypeX86 ? 4 : 8;
  switch (mode) {
    case 0x01000000: {
      entry->kind = compact_frame;
      entry->stack_offset = -scale * static_cast<int64_t>((encoding >> 16) & 0xFF);
      uint32_t fields = encoding & 0x7FFF;
      // Takes three bits per register and stops when only zero bits remain, though one slot is
      // appended even if all are empty. On x86-64, 0x01020011 has offset 2 and fields 1 and 2:
      // register 4 is at fp - 16 and register 13 at fp - 8.
      for (uint32_t i = 0; i < 5; ++i) {
        int32_t index;
        if (!x86_register(cpu_type, (fields >> (3 * i)) & 7, &index)) return status_invalid_argument;
        entry->registers[entry->register_count++] = index;
        if ((fields >> (3 * (i + 1))) == 0) break;
      }
      return status_ok;
    }
    case 0x02000000:
    case 0x03000000: {
      if (mode == 0x02000000) {
        entry->kind = compact_frameless;
        entry->stack_offset = scale * static_cast<int64_t>((encoding >> 16) & 0xFF);
      } else {
        entry->kind = compact_frameless_indirect;
        // The frame is too large for the encoding, so this is where in the function's code the
        // 32-bit size is found; stack_adjust is added to that size later.
        entry->stack_offset = (encoding >> 16) & 0xFF;
        entry->stack_adjust = static_cast<uint32_t>(scale * ((encoding >> 13) & 7));
      }
      uint32_t count = (encoding >> 10) & 7;
      uint32_t numbers[6];
      // Also rejects a count of 7, which would overrun numbers. As an example, 0x02050800 on
      // x86-64 is a 40-byte frame with count 2 and permutation 0, so numbers 1 and 2, registers 4
      // and 13.
      if (permutation_decode(encoding & 0x3FF, count, numbers) != status_ok) return status_invalid_argument;
      for (uint32_t i = 0; i < count; ++i) {
        int32_t index;
        if (!x86_register(cpu_type, numbers[i], &index)) return status_invalid_argument;
        entry->registers[entry->register_count++] = index;
      }
      return status_ok;
    }
    case 0x04000000:
      entry->kind = compact_dwarf;
      entry->stack_offset = encoding & 0x00FFFFFF;
      return status_ok;
    default: return status_not_supported;
  }
}

// The destination needs room for register_count elements; empty slots are copied as
// kCompactNoRegister.
void compact_unwind_entry_copy_registers(const compact_unwind_entry* entry, int32_t* destination) {
  for (uint32_t i = 0; i < entry->register_count; ++i) destination[i] = entry->registers[i];
}

// Starts from a copy of the current state, drops the volatile registers and overwrites what the
// frame saved. Because next is changed before the memory reads, it is usable only on status_ok.
// function_start matters only to the indirect kind.
async_status compact_unwind_apply(const task_memory* memory, uint64_t function_start, const thread_state* current,
                                  const compact_unwind_entry* entry, thread_state* next) {
  if (entry->kind == compact_dwarf || entry->kind == compact_none || !frame_matches(current, entry->cpu_type)) {
    return status_not_supported;
  }
  const uint64_t w = current->greg_size;
  thread_state_copy(next, current);
  thread_state_clear_volatile_regs(next);
  next->pc_is_return_address = true;
  uint64_t saved = 0;
  async_status st;
  if (entry->kind == compact_frameless || entry->kind == compact_frameless_indirect) {
    if (!thread_state_has_reg(current, kRegSP)) return status_not_found;
    uint64_t size = static_cast<uint64_t>(entry->stack_offset);
    if (entry->kind == compact_frameless_indirect) {
      uint32_t immediate;
      if ((st = task_memory_read(memory, function_start, entry->stack_offset, &immediate, 4)) != status_ok) return st;
      size = uint64_t{immediate} + entry->stack_adjust;
    }
    // The size includes the return address where that is on the stack. With sp 0x1000, size 40 and
    // two saved registers of 8 bytes, the caller's sp is 0x1028, the return address is at 0x1020
    // and the registers start at 0x1010.
    uint64_t sp = thread_state_get_reg(current, kRegSP) + size;
    thread_state_set_reg(next, kRegSP, sp);
    if (entry->return_register == kCompactNoRegister) {
      uint64_t pc = 0;
      if ((st = task_memory_read(memory, sp - w, 0, &pc, w)) != status_ok) return st;
      thread_state_set_reg(next, kRegPC, pc);
      saved = sp - w - w * entry->register_count;
    } else {
      uint32_t ra = static_cast<uint32_t>(entry->return_register);
      if (!thread_state_has_reg(current, ra)) return status_not_found;
      thread_state_set_reg(next, kRegPC, thread_state_get_reg(current, ra));
      saved = sp - w * entry->register_count;
    }
  } else {
    if (!thread_state_has_reg(current, kRegFP)) return status_not_found;
    uint64_t fp = thread_state_get_reg(current, kRegFP);
    uint64_t sp;
    // The caller's sp lies above two words: the saved frame pointer at fp and the return address
    // after it.
    if (__builtin_add_overflow(fp, 2 * w, &sp)) return status_invalid_argument;
    uint64_t words[2] = {0, 0};
    if ((st = task_memory_read(memory, fp, 0, &words[0], w)) != status_ok ||
        (st = task_memory_read(memory, fp, static_cast<int64_t>(w), &words[1], w)) != status_ok) {
      return st;
    }
    thread_state_set_reg(next, kRegSP, sp);
    thread_state_set_reg(next, kRegFP, words[0]);
    thread_state_set_reg(next, kRegPC, words[1]);
    // The offset is zero or negative; as an unsigned value it wraps, so the addition moves down
    // from fp.
    saved = fp + static_cast<uint64_t>(entry->stack_offset);
  }
  for (uint32_t i = 0; i < entry->register_count; ++i) {
    // An empty slot is skipped, but i still counts it, so later registers are read from the right
    // address.
    if (entry->registers[i] == kCompactNoRegister) continue;
    uint64_t value = 0;
    if ((st = task_memory_read(memory, saved + i * w, 0, &value, w)) != status_ok) return st;
    thread_state_set_reg(next, static_cast<uint32_t>(entry->registers[i]), value);
  }
  return status_ok;
}

frame_status compact_unwind_frame_reader(const task_memory* memory, image_list* images, const thread_state* current,
                                         const thread_state*, thread_state* next) {
  if (!thread_state_has_reg(current, kRegPC)) return frame_corrupt;
  if (images == nullptr || std::atomic_ref<uint32_t>(images->macho_images).load(std::memory_order_relaxed) == 0) {
    return frame_not_supported;  // only Mach-O images have the table
  }
  uint64_t pc = thread_state_get_reg(current, kRegPC);
  // A return address may be the first byte after the calling function when the call is its last
  // instruction. One byte back is inside the call, and so in the right function.
  uint64_t lookup = current->pc_is_return_address ? pc - 1 : pc;
  // The image record is used until the mark is cleared below, so no path in between may return
  // early.
  image_list_set_reading(images, true);
  frame_status result = frame_not_supported;
  image_record* image = image_list_image_for_address(images, lookup);
  mapped_memory section;
  if (image != nullptr && image->format == image_format::macho &&
      macho_map_section(image, "__TEXT", "__unwind_info", &section) == status_ok) {
    compact_unwind_reader reader;
    uint32_t function, encoding;
    compact_unwind_entry entry;
    uint64_t start;
    if (compact_unwind_reader_init(&reader, &section, image->cpu_type) != status_ok) {
      result = frame_invalid_argument;
    } else if (lookup - image->header_address > UINT32_MAX ||
               compact_unwind_reader_find(&reader, static_cast<uint32_t>(lookup - image->header_address), &function,
                                          &encoding) != status_ok ||
               compact_unwind_decode(&entry, image->cpu_type, encoding) != status_ok) {
      result = frame_not_supported;
    } else if (entry.kind == compact_none) {
      result = frame_no_frames;
    } else {
      bool overflows = __builtin_add_overflow(image->header_address, uint64_t{function}, &start);
      frame_status applied = overflows ? frame_invalid_argument
                             : compact_unwind_apply(memory, start, current, &entry, next) == status_ok
                                 ? frame_success
                                 : frame_no_frames;
      result = applied;
    }
    compact_unwind_reader_free(&reader);
    mapped_memory_free(&section);
  }
  image_list_set_reading(images, false);
  return result;
}

}  // namespace cx
