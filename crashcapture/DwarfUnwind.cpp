/*
 * Recovers a caller's registers from DWARF call-frame information: an ELF image's .eh_frame, or a
 * Mach-O image's __eh_frame or __debug_frame. dwarf_frame_reader picks the image for a pc, and
 * dwarf_find_rules locates the frame entry (FDE) covering it and that entry's shared header (CIE).
 * It then runs the CIE's program and the FDE's program, in that order, into one dwarf_cfa_state,
 * which dwarf_cfa_state_apply combines with the current registers to make the next frame's.
 * Section bytes are read through dwarf_opstream, whose positions are target addresses, not
 * offsets. For ELF images the memory cache, when present, keeps found entries and finished rules.
 * Rules found must be freed after use, because a Mach-O section stays mapped for as long as they
 * are needed.
 */
#include "crashcapture/DwarfUnwind.h"

#include "crashcapture/MachOImage.h"

namespace cx {

namespace {

// Expressions can jump backwards, and a skip of -3 lands on its own opcode again, so the number of
// operations is bounded to make every evaluation end.
constexpr uint32_t kMaxExpressionSteps = 10000;
// The depth of the evaluation stack: 100 values of 8 bytes take 800 bytes of the calling thread's
// stack. A push beyond that fails the evaluation.
constexpr uint32_t kExpressionStack = 100;
// Register numbers are read as 64-bit LEB128 values but stored in 32 bits. A larger number is
// refused before it is narrowed; otherwise 0x100000007 would be taken for register 7.
constexpr uint64_t kRegisterLimit = 0xFFFFFFFFu;

// Makes 64-bit arithmetic wrap at the target's width: on a 32-bit target 0xFFFFFFF0 + 0x20 becomes
// 0x10, not 0x100000010.
uint64_t width_mask(bool is_64) { return is_64 ? UINT64_MAX : 0xFFFFFFFFu; }

// Pointer encodings.
constexpr uint8_t DW_EH_PE_omit = 0xFF;
// Set when the decoded value is the address of the wanted pointer, not the pointer itself. It is
// combined with a base and a format in the same byte.
constexpr uint8_t DW_EH_PE_indirect = 0x80;

// Tests a range by subtraction so that no sum can overflow. For a section at 0x1000 of length
// 0x100, address 0x10F0 with length 0x10 passes and with 0x11 fails. A zero length passes at
// 0x1100 too, the end itself, which lets empty streams be made there.
bool in_section(const dwarf_section* section, uint64_t address, uint64_t length) {
  if (address < section->address) return false;
  uint64_t from = address - section->address;
  return from <= section->length && length <= section->length - from;
}

// Points the stream's window at `position` (which lies inside the stream).
bool refill(dwarf_opstream* s) {
  const dwarf_section* section = s->section;
  // A mapped section needs no copy: the window becomes the rest of the mapping from the position
  // on, so one refill usually serves all later forward reads. The window borrows the mapping's
  // memory, which must outlive the stream.
  if (section->mapping != nullptr) {
    const void* local = mapped_memory_remap(section->mapping, s->position, 0, 1);
    if (local == nullptr) return false;
    uint64_t mapEnd = section->mapping->target_address + section->mapping->length;
    s->window = static_cast<const uint8_t*>(local);
    s->window_address = s->position;
    s->window_length = mapEnd - s->position;
    return true;
  }
  // The window stops at the stream's end as well as at the buffer's size, so memory past the entry
  // being read is not touched.
  uint64_t want = sizeof s->buffer;
  if (want > s->end - s->position) want = s->end - s->position;
  uint64_t available = 0;
  const uint8_t* window = task_memory_window(&section->memory, s->position, &available);
  if (window != nullptr) {
    // Copied out of the cache: a read between two of this stream's (a CIE, an
    // indirect pointer) can hand the cache line this window lies in to
    // another page.
    if (want > available) want = available;
    for (uint64_t i = 0; i < want; ++i) s->buffer[i] = window[i];
    s->window = s->buffer;
    s->window_address = s->position;
    s->window_length = want;
    return true;
  }
  // No cache: copy a piece that does not cross a page.
  uint64_t toPage = 4096 - (s->position & 4095);
  // At position 0x1FF0 toPage is 16, so a longer request is cut to the last 16 bytes of that page.
  // An unreadable next page then cannot spoil bytes that are readable here.
  if (want > toPage) want = toPage;
  if (want == 0 || task_memcpy_checked(section->memory.task, s->position, 0, s->buffer, want) != status_ok) {
    return false;
  }
  s->window = s->buffer;
  s->window_address = s->position;
  s->window_length = want;
  return true;
}

// Copies length bytes out of as many windows as it takes, refilling between them. A request past
// the stream's end consumes nothing; a refill that fails midway leaves the position after the
// pieces already copied.
async_status stream_read(dwarf_opstream* s, void* out, uint64_t length) {
  if (length > s->end - s->position) return status_invalid_argument;
  auto* o = static_cast<uint8_t*>(out);
  while (length > 0) {
    // Seeks and skips move the position without touching the window, so it may lie on either side
    // of it. The subtraction wraps when the position is before the window, and its result is used
    // only once the test below has excluded that.
    uint64_t into = s->position - s->window_address;
    if (s->window == nullptr || s->position < s->window_address || into >= s->window_length) {
      if (!refill(s)) return status_invalid_argument;
      into = 0;
    }
    uint64_t piece = s->window_length - into;
    if (piece > length) piece = length;
    for (uint64_t i = 0; i < piece; ++i) o[i] = s->window[into + i];
    o += piece;
    length -= piece;
    s->position += piece;
  }
  return status_ok;
}

// The short way for single bytes, which opcodes and LEB128 values are made of. The test against
// end is needed besides the window's: the parsers lower end after a window was filled, so the
// window can reach past it.
inline async_status stream_u8(dwarf_opstream* s, uint8_t* value) {
  uint64_t into = s->position - s->window_address;
  if (s->window != nullptr && s->position >= s->window_address && into < s->window_length && s->position < s->end) {
    *value = s->window[into];
    ++s->position;
    return status_ok;
  }
  return stream_read(s, value, 1);
}

// Gathers seven bits a byte, lowest first, until a byte without the top bit. 0x90 0x01 gives 0x10
// + (1 << 7) = 144. The value is written on success only.
template <class T>
async_status read_leb(dwarf_opstream* s, T* value, bool is_signed) {
  uint64_t result = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    // The tenth byte is shifted by 63. An eleventh would need a shift of 70, which C++ leaves
    // undefined for a 64-bit value, so the number is refused.
    if (shift >= 64) return status_not_supported;
    async_status st = stream_u8(s, &byte);
    if (st != status_ok) return st;
    result |= uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign. A single 0x78 has it set with shift at 7, so the bits
  // from 7 up are filled and the result is -8. At a shift of 64 or more there are no bits left to
  // fill.
  if (is_signed && shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
  *value = static_cast<T>(result);
  return status_ok;
}

// A section-relative helper: a stream from address + offset to the end of the section.
async_status stream_at(dwarf_opstream* s, const dwarf_section* section, uint64_t address, int64_t offset) {
  uint64_t at;
  // A start exactly at the section's end is accepted and gives an empty stream, whose first read
  // then fails.
  if (!checkedAddressAdd(address, offset, &at) || !in_section(section, at, 0)) return status_invalid_argument;
  return dwarf_opstream_init(s, section, at, 0, section->address + section->length - at);
}

// The entry infos keep section offsets, and callers add the section's address again to get back to
// target addresses. The address must not lie before the section.
uint64_t offset_in(const dwarf_reader* reader, uint64_t address) { return address - reader->section.address; }

// The initial length: 4 bytes, or 0xFFFFFFFF and 8 more.
async_status read_initial_length(dwarf_opstream* s, uint64_t* length, bool* is64) {
  uint64_t word;
  async_status st = dwarf_opstream_read_uintmax(s, 4, &word);
  if (st != status_ok) return st;
  // This word is an escape, not a length. The flag it sets also tells the caller that the CIE id
  // or CIE pointer that follows is 8 bytes wide instead of 4.
  if (word == 0xFFFFFFFFu) {
    *is64 = true;
    return dwarf_opstream_read_uintmax(s, 8, length);
  }
  *is64 = false;
  *length = word;
  return status_ok;
}

// --- rule pool ---

using state_entry = dwarf_cfa_state::entry;

// Takes a rule slot from the freed ones first, then from those not used yet. kEnd means the pool,
// which all levels share, is full.
uint8_t take_entry(dwarf_cfa_state* st) {
  if (st->free_head != dwarf_cfa_state::kEnd) {
    uint8_t e = st->free_head;
    st->free_head = st->entries[e].next;
    return e;
  }
  if (st->unused < dwarf_cfa_state::kEntries) return st->unused++;
  return dwarf_cfa_state::kEnd;
}

// Puts a slot at the head of the free list. This overwrites the slot's next link, so a caller
// walking a chain must have read that link before.
void give_entry(dwarf_cfa_state* st, uint8_t e) {
  st->entries[e].next = st->free_head;
  st->free_head = e;
}

// Empties a level without returning its slots to the pool: a level that still holds rules must
// have given them back first, as dwarf_cfa_state_pop does.
void clear_level(dwarf_cfa_state::level_rules* level) {
  level->cfa = {cfa_undefined, 0, 0, 0, 0};
  level->count = 0;
  for (uint8_t& b : level->buckets) b = dwarf_cfa_state::kEnd;
}

// --- expressions ---

struct expr_stack {
  // values[0] is the bottom and values[depth - 1] the top. Slots from depth up are not
  // initialized.
  uint64_t values[kExpressionStack];
  uint32_t depth;
};

bool push(expr_stack* s, uint64_t v) {
  if (s->depth >= kExpressionStack) return false;
  s->values[s->depth++] = v;
  return true;
}

bool pop(expr_stack* s, uint64_t* v) {
  if (s->depth == 0) return false;
  *v = s->values[--s->depth];
  return true;
}

// Reads a stack value as signed at the target's width: 0xFFFFFFFF is -1 on a 32-bit target and
// 4294967295 on a 64-bit one.
int64_t as_signed(uint64_t v, bool is_64) {
  return is_64 ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

// A register of the current frame by DWARF number.
async_status register_value(const thread_state* current, uint64_t dwarf, uint64_t* value) {
  uint32_t index;
  if (!thread_state_map_dwarf_to_reg(current, dwarf, &index)) {
    // In x86-64 expressions DWARF 16 names rip (the code of lazy-binding stubs reads it).
    if (current->flavor != flavor_x86_64 || dwarf != 16) return status_not_supported;
    index = kRegPC;
  }
  // The register exists for this architecture but its value is not known in this frame. That is
  // told apart from a number with no mapping, which gives status_not_supported.
  if (!thread_state_has_reg(current, index)) return status_not_found;
  *value = thread_state_get_reg(current, index);
  return status_ok;
}

// Reads an integer from the target's memory, not from the section, in the section's byte order and
// zero-extended. The bytes land at the start of a zeroed word, its low end on a little-endian
// host. size must not exceed 8, the room in raw.
async_status read_target(const dwarf_reader* reader, uint64_t address, uint64_t size, uint64_t* value) {
  uint64_t raw = 0;
  async_status st = task_memory_read(&reader->section.memory, address, 0, &raw, size);
  if (st != status_ok) return st;
  const byte_order_ops* order = reader->section.byte_order;
  switch (size) {
    case 1: *value = raw & 0xFF; break;
    case 2: *value = order->swap16(static_cast<uint16_t>(raw)); break;
    case 4: *value = order->swap32(static_cast<uint32_t>(raw)); break;
    case 8: *value = order->swap64(raw); break;
    default: return status_invalid_argument;
  }
  return status_ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

void dwarf_reader_init(dwarf_reader* reader, const dwarf_section* section, bool is_64, bool is_debug_frame) {
  // The section is copied, so a caller may pass a local one. Its mapping is copied as a pointer
  // only, and must live as long as the reader.
  reader->section = *section;
  reader->is_64 = is_64;
  reader->is_debug_frame = is_debug_frame;
}

// Checks the whole range once, so later reads need only compare with end. Nothing is read from
// memory here. The stream keeps a pointer to the section, which must outlive it.
async_status dwarf_opstream_init(dwarf_opstream* stream, const dwarf_section* section, uint64_t address, int64_t offset,
                                 uint64_t length) {
  uint64_t start, end;
  if (!checkedAddressAdd(address, offset, &start) || __builtin_add_overflow(start, length, &end)) {
    return status_invalid_argument;
  }
  if (!in_section(section, start, length)) return status_invalid_argument;
  stream->section = section;
  stream->start = start;
  stream->end = end;
  stream->position = start;
  stream->window = nullptr;
  stream->window_address = 0;
  stream->window_length = 0;
  return status_ok;
}

async_status dwarf_opstream_read_u8(dwarf_opstream* stream, uint8_t* value) { return stream_u8(stream, value); }

// Reads an unsigned integer of 1, 2, 4 or 8 bytes and brings it to the host's byte order. Another
// size fails without moving the stream.
async_status dwarf_opstream_read_uintmax(dwarf_opstream* stream, uint64_t size, uint64_t* value) {
  const byte_order_ops* order = stream->section->byte_order;
  switch (size) {
    case 1: {
      uint8_t v;
      async_status st = stream_u8(stream, &v);
      *value = v;
      return st;
    }
    case 2: {
      uint16_t v = 0;
      async_status st = stream_read(stream, &v, 2);
      *value = order->swap16(v);
      return st;
    }
    case 4: {
      uint32_t v = 0;
      async_status st = stream_read(stream, &v, 4);
      *value = order->swap32(v);
      return st;
    }
    case 8: {
      uint64_t v = 0;
      async_status st = stream_read(stream, &v, 8);
      *value = order->swap64(v);
      return st;
    }
    default: return status_invalid_argument;
  }
}

async_status dwarf_opstream_read_uleb128(dwarf_opstream* stream, uint64_t* value) {
  return read_leb(stream, value, false);
}

async_status dwarf_opstream_read_sleb128(dwarf_opstream* stream, int64_t* value) {
  return read_leb(stream, value, true);
}

// Moves on without reading, so skipped bytes need not be readable. Comparing with the bytes left,
// rather than adding first, keeps a huge count from wrapping around.
async_status dwarf_opstream_skip(dwarf_opstream* stream, uint64_t bytes) {
  if (bytes > stream->end - stream->position) return status_invalid_argument;
  stream->position += bytes;
  return status_ok;
}

// Takes a target address, not an offset. The end itself is allowed: an expression that jumps there
// simply finishes.
async_status dwarf_opstream_seek(dwarf_opstream* stream, uint64_t address) {
  if (address < stream->start || address > stream->end) return status_invalid_argument;
  stream->position = address;
  return status_ok;
}

// Reads one number at an address without a stream of the caller's own. size receives its encoded
// length, 2 for 0x90 0x01, so that the caller can step over it; dwarf_cfa_state_apply finds an
// expression's first byte that way.
async_status dwarf_read_uleb128(const dwarf_section* section, uint64_t address, int64_t offset, uint64_t* value,
                                uint64_t* size) {
  dwarf_opstream s;
  async_status st = stream_at(&s, section, address, offset);
  if (st == status_ok) st = dwarf_opstream_read_uleb128(&s, value);
  if (st == status_ok) *size = s.position - s.start;
  return st;
}

async_status dwarf_read_sleb128(const dwarf_section* section, uint64_t address, int64_t offset, int64_t* value,
                                uint64_t* size) {
  dwarf_opstream s;
  async_status st = stream_at(&s, section, address, offset);
  if (st == status_ok) st = dwarf_opstream_read_sleb128(&s, value);
  if (st == status_ok) *size = s.position - s.start;
  return st;
}

// Refuses odd sizes before it sets up the stream, which then covers exactly the integer asked for.
async_status dwarf_read_uintmax(const dwarf_section* section, uint64_t address, int64_t offset, uint64_t size,
                                uint64_t* value) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return status_invalid_argument;
  dwarf_opstream s;
  async_status st = dwarf_opstream_init(&s, section, address, offset, size);
  if (st == status_ok) st = dwarf_opstream_read_uintmax(&s, size, value);
  return st;
}

// Starts with no base known. Each setter below supplies one base, and gnu_ehptr_read refuses an
// encoding whose base was not supplied instead of taking it as zero.
void gnu_ehptr_reader_init(gnu_ehptr_reader* reader, const byte_order_ops* byte_order) {
  *reader = gnu_ehptr_reader{};
  reader->byte_order = byte_order;
}
void gnu_ehptr_reader_set_frame_section(gnu_ehptr_reader* reader, uint64_t address) {
  reader->has_frame_section = true;
  reader->frame_section_address = address;
}
void gnu_ehptr_reader_set_text_base(gnu_ehptr_reader* reader, uint64_t base) {
  reader->has_text_base = true;
  reader->text_base = base;
}
void gnu_ehptr_reader_set_data_base(gnu_ehptr_reader* reader, uint64_t base) {
  reader->has_data_base = true;
  reader->data_base = base;
}
void gnu_ehptr_reader_set_func_base(gnu_ehptr_reader* reader, uint64_t base) {
  reader->has_func_base = true;
  reader->func_base = base;
}

// Decodes a pointer whose encoding byte has three parts: the low four bits are the number's
// format, the next three the base it is relative to, and the top bit asks for one more load.
// Example: encoding 0x1B at address 0x5000 with the bytes of -0x1000 gives 0x5000 - 0x1000 =
// 0x4000. An omitted pointer gives status_not_found and reads nothing.
async_status gnu_ehptr_read(const gnu_ehptr_reader* reader, dwarf_opstream* stream, bool is_64, uint8_t encoding,
                            uint64_t* value, uint64_t* size) {
  if (encoding == DW_EH_PE_omit) return status_not_found;
  const uint64_t w = is_64 ? 8 : 4;
  uint64_t begin = stream->position;
  uint64_t base = 0;
  switch (encoding & 0x70) {
    case 0x00: break;
    // Relative to the encoded field's own address, so the position must be taken before the value
    // is read.
    case 0x10: base = stream->position; break;
    case 0x20:
      if (!reader->has_text_base) return status_not_supported;
      base = reader->text_base;
      break;
    case 0x30:
      if (!reader->has_data_base) return status_not_supported;
      base = reader->data_base;
      break;
    case 0x40:
      if (!reader->has_func_base) return status_not_supported;
      base = reader->func_base;
      break;
    // The value sits at the next address that is a multiple of the pointer size. At 0x1003 with
    // 8-byte pointers 5 bytes are skipped; because begin was taken earlier, the size reported is
    // 13, padding included.
    case 0x50: {
      if (!reader->has_frame_section) return status_not_supported;
      uint64_t misalign = stream->position % w;
      if (misalign != 0) {
        async_status st = dwarf_opstream_skip(stream, w - misalign);
        if (st != status_ok) return st;
      }
      break;
    }
    default: return status_not_supported;
  }
  uint64_t raw = 0;
  async_status st;
  switch (encoding & 0x0F) {
    case 0x00: st = dwarf_opstream_read_uintmax(stream, w, &raw); break;
    case 0x01: st = dwarf_opstream_read_uleb128(stream, &raw); break;
    case 0x02: st = dwarf_opstream_read_uintmax(stream, 2, &raw); break;
    case 0x03: st = dwarf_opstream_read_uintmax(stream, 4, &raw); break;
    case 0x04: st = dwarf_opstream_read_uintmax(stream, 8, &raw); break;
    case 0x09: {
      int64_t v = 0;
      st = dwarf_opstream_read_sleb128(stream, &v);
      raw = static_cast<uint64_t>(v);
      break;
    }
    // The signed formats are widened to 64 bits here so that a negative distance subtracts when it
    // is added to the base below. Without this, -0x1000 in four bytes would add almost 4 GiB.
    case 0x0A:
      st = dwarf_opstream_read_uintmax(stream, 2, &raw);
      raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(raw)));
      break;
    case 0x0B:
      st = dwarf_opstream_read_uintmax(stream, 4, &raw);
      raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw)));
      break;
    case 0x0C: st = dwarf_opstream_read_uintmax(stream, 8, &raw); break;
    default: return status_not_supported;
  }
  if (st != status_ok) return st;
  // The sum may wrap on purpose: that is how a negative distance is applied. The mask then cuts it
  // to the target's pointer width.
  uint64_t result = (base + raw) & width_mask(is_64);
  // The pointer is loaded from the task's memory, as it commonly lies outside the frame section,
  // in a table the dynamic linker fills in. It is swapped by the pointer reader's byte order, and
  // size still counts only the encoded bytes.
  if ((encoding & DW_EH_PE_indirect) != 0) {
    uint64_t target = 0;
    st = task_memory_read(&stream->section->memory, result, 0, &target, w);
    if (st != status_ok) return st;
    result = w == 8 ? reader->byte_order->swap64(target) : reader->byte_order->swap32(static_cast<uint32_t>(target));
  }
  *value = result;
  *size = stream->position - begin;
  return status_ok;
}

// Reads a CIE in the order its fields are stored, because where each one starts depends on those
// before it. The info is zeroed first, so optional parts that are absent stay zero with their has_
// flags false. On failure it may be partly filled.
async_status dwarf_cie_parse(const dwarf_reader* reader, const gnu_ehptr_reader* pointers, uint64_t cie_address,
                             dwarf_cie_info* cie) {
  *cie = dwarf_cie_info{};
  const dwarf_section* section = &reader->section;
  dwarf_opstream s;
  async_status st = stream_at(&s, section, cie_address, 0);
  if (st != status_ok) return st;
  bool long_form;
  uint64_t length;
  if ((st = read_initial_length(&s, &length, &long_form)) != status_ok) return st;
  uint64_t body = s.position;
  uint64_t bodyEnd;
  if (__builtin_add_overflow(body, length, &bodyEnd) || !in_section(section, body, length)) {
    return status_invalid_argument;
  }
  // From here on a field that would run past this entry fails as a read past the stream's end,
  // instead of taking bytes of the next entry.
  s.end = bodyEnd;
  // This offset is that of the first byte after the length field. An FDE's cie_offset, in
  // contrast, points at the length field itself, where parsing has to start.
  cie->cie_offset = offset_in(reader, body);
  cie->cie_length = length;
  if ((st = dwarf_opstream_read_uintmax(&s, long_form ? 8 : 4, &cie->cie_id)) != status_ok) return st;
  // A CIE is marked by 0 in .eh_frame and by all ones in .debug_frame. Both are accepted whichever
  // section is read; another value means that this is an FDE.
  uint64_t allOnes = long_form ? UINT64_MAX : 0xFFFFFFFFu;
  if (cie->cie_id != 0 && cie->cie_id != allOnes) return status_invalid_argument;
  if ((st = dwarf_opstream_read_u8(&s, &cie->version)) != status_ok) return st;
  if (cie->version != 1 && cie->version != 3 && cie->version != 4) return status_invalid_argument;

  // The augmentation string: "z..." or empty.
  uint64_t augmentation = s.position;
  uint8_t c;
  if ((st = dwarf_opstream_read_u8(&s, &c)) != status_ok) return st;
  if (c == 'z') {
    cie->has_eh_augmentation = true;
  } else if (c != 0) {
    return status_not_supported;
  }
  // Only steps over the string for now. Its letters describe data that comes after the alignment
  // factors and the return-address column, so they are read again once that data is reached.
  while (c != 0) {
    if ((st = dwarf_opstream_read_u8(&s, &c)) != status_ok) return st;
  }
  if (cie->version == 4) {
    if ((st = dwarf_opstream_read_u8(&s, &cie->address_size)) != status_ok) return st;
    if ((st = dwarf_opstream_read_u8(&s, &cie->segment_size)) != status_ok) return st;
  }
  if ((st = dwarf_opstream_read_uleb128(&s, &cie->code_alignment_factor)) != status_ok) return st;
  if ((st = dwarf_opstream_read_sleb128(&s, &cie->data_alignment_factor)) != status_ok) return st;
  if (cie->version == 1) {
    // Version 1 keeps the return-address column in one byte.
    uint8_t ra;
    if ((st = dwarf_opstream_read_u8(&s, &ra)) != status_ok) return st;
    cie->return_address_register = ra;
  } else if ((st = dwarf_opstream_read_uleb128(&s, &cie->return_address_register)) != status_ok) {
    return st;
  }

  if (cie->has_eh_augmentation) {
    uint64_t dataLength;
    if ((st = dwarf_opstream_read_uleb128(&s, &dataLength)) != status_ok) return st;
    uint64_t dataStart = s.position;
    if (dataLength > s.end - dataStart) return status_invalid_argument;
    uint64_t dataEnd = dataStart + dataLength;
    dwarf_opstream letters;
    // Starts after the 'z'. The stream runs on past the string up to the augmentation data, and it
    // is the string's closing zero that ends the scan, through the default case below.
    if ((st = dwarf_opstream_init(&letters, section, augmentation + 1, 0, dataStart - augmentation - 1)) != status_ok) {
      return st;
    }
    // A copy, so that the letters' data has its own position and end. Its window may still point
    // into the buffer of s, so s must not be read until the data has been gone through.
    dwarf_opstream data = s;
    data.end = dataEnd;
    bool scanning = true;
    while (scanning) {
      uint8_t letter = 0;
      if (dwarf_opstream_read_u8(&letters, &letter) != status_ok) break;
      switch (letter) {
        case 'L':
          if ((st = dwarf_opstream_read_u8(&data, &cie->lsda_encoding)) != status_ok) return st;
          cie->has_lsda_encoding = true;
          break;
        case 'P': {
          uint8_t encoding;
          if ((st = dwarf_opstream_read_u8(&data, &encoding)) != status_ok) return st;
          uint64_t used;
          if ((st = gnu_ehptr_read(pointers, &data, reader->is_64, encoding, &cie->personality_address, &used)) !=
              status_ok) {
            return st;
          }
          cie->has_personality_address = true;
          break;
        }
        case 'R':
          if ((st = dwarf_opstream_read_u8(&data, &cie->pointer_encoding)) != status_ok) return st;
          cie->has_pointer_encoding = true;
          break;
        case 'S': cie->signal_frame = true; break;
        // The zero that ends the string, or an unknown letter. The size of an unknown letter's
        // data cannot be told, so the letters after it are not interpreted, but dataEnd still
        // leads to the instructions.
        default: scanning = false; break;
      }
    }
    s.position = dataEnd;
  }
  cie->initial_instructions_offset = offset_in(reader, s.position);
  cie->initial_instructions_length = bodyEnd - s.position;
  return status_ok;
}

// Reads an FDE and the CIE it refers to. The CIE has to come first, since it tells how the FDE's
// addresses are encoded and whether augmentation data follows them. fde_address is that of the
// length field.
async_status dwarf_fde_parse(const dwarf_reader* reader, uint64_t fde_address, dwarf_fde_info* fde,
                             dwarf_cie_info* cie) {
  *fde = dwarf_fde_info{};
  const dwarf_section* section = &reader->section;
  dwarf_opstream s;
  async_status st = stream_at(&s, section, fde_address, 0);
  if (st != status_ok) return st;
  bool long_form;
  uint64_t length;
  if ((st = read_initial_length(&s, &length, &long_form)) != status_ok) return st;
  uint64_t body = s.position, bodyEnd;
  if (__builtin_add_overflow(body, length, &bodyEnd) || !in_section(section, body, length)) {
    return status_invalid_argument;
  }
  s.end = bodyEnd;
  fde->fde_offset = offset_in(reader, body);
  fde->fde_length = length;

  uint64_t pointerField = s.position;
  uint64_t ciePointer;
  if ((st = dwarf_opstream_read_uintmax(&s, long_form ? 8 : 4, &ciePointer)) != status_ok) return st;
  uint64_t cieAddress;
  // The sections count differently. In .debug_frame the field is an offset from the section's
  // start. In .eh_frame it is a distance back from the field itself: 0x1C stored at 0x2020 means a
  // CIE at 0x2004.
  if (reader->is_debug_frame) {
    if (static_cast<int64_t>(ciePointer) < 0 || __builtin_add_overflow(section->address, ciePointer, &cieAddress)) {
      return status_invalid_argument;
    }
  } else {
    if (ciePointer > pointerField) return status_invalid_argument;
    cieAddress = pointerField - ciePointer;
  }
  if (!in_section(section, cieAddress, 4)) return status_invalid_argument;
  fde->cie_offset = offset_in(reader, cieAddress);

  gnu_ehptr_reader pointers;
  gnu_ehptr_reader_init(&pointers, section->byte_order);
  gnu_ehptr_reader_set_frame_section(&pointers, section->address);
  if ((st = dwarf_cie_parse(reader, &pointers, cieAddress, cie)) != status_ok) return st;

  // Without an 'R' letter the addresses are plain pointers of the target's width, which is
  // encoding 0.
  uint8_t encoding = cie->has_pointer_encoding ? cie->pointer_encoding : 0;
  uint64_t used, range;
  if ((st = gnu_ehptr_read(&pointers, &s, reader->is_64, encoding, &fde->pc_start, &used)) != status_ok) return st;
  // The range is a length, not an address, so just the format bits are kept: for 0x1B it is read
  // as 0x0B, with no base added and no load made.
  if ((st = gnu_ehptr_read(&pointers, &s, reader->is_64, encoding & 0x0F, &range, &used)) != status_ok) return st;
  // pc_end is one past the last covered address. A sum that wraps is refused, because the tests
  // against pc rely on pc_start <= pc_end.
  if (__builtin_add_overflow(fde->pc_start, range, &fde->pc_end)) return status_invalid_argument;
  if (!reader->is_64 && fde->pc_end > 0xFFFFFFFFu) return status_invalid_argument;
  // Steps over the FDE's own augmentation data by its length, so the instructions begin in the
  // right place whatever it holds.
  if (cie->has_eh_augmentation) {
    uint64_t skip;
    if ((st = dwarf_opstream_read_uleb128(&s, &skip)) != status_ok) return st;
    if ((st = dwarf_opstream_skip(&s, skip)) != status_ok) return st;
  }
  fde->instructions_offset = offset_in(reader, s.position);
  fde->instructions_length = bodyEnd - s.position;
  return status_ok;
}

// Walks the section entry by entry from start_offset and parses each FDE until one covers pc. The
// time grows with the section, so ELF images use it only when their search table cannot serve. An
// entry that does not parse ends the search with its error.
async_status dwarfFindFrameEntry(const dwarf_reader* reader, uint64_t start_offset, uint64_t pc, dwarf_fde_info* fde) {
  const dwarf_section* section = &reader->section;
  uint64_t position;
  if (__builtin_add_overflow(section->address, start_offset, &position)) return status_invalid_argument;
  const uint64_t sectionEnd = section->address + section->length;
  if (position >= sectionEnd) return status_invalid_argument;
  while (position < sectionEnd) {
    dwarf_opstream s;
    async_status st = stream_at(&s, section, position, 0);
    if (st != status_ok) return st;
    bool long_form;
    uint64_t length;
    if ((st = read_initial_length(&s, &length, &long_form)) != status_ok) return st;
    // A zero length marks the end of the entries. It has no id field, so it must be caught before
    // one is read.
    if (length == 0) return status_not_found;
    uint64_t next;
    if (__builtin_add_overflow(s.position, length, &next)) return status_invalid_argument;
    uint64_t id;
    if ((st = dwarf_opstream_read_uintmax(&s, long_form ? 8 : 4, &id)) != status_ok) return st;
    // The mark of a CIE depends on the section. In .debug_frame an id of 0 is an FDE whose CIE is
    // at offset 0, so the two tests cannot be merged.
    bool isCie = reader->is_debug_frame ? id == (long_form ? UINT64_MAX : 0xFFFFFFFFu) : id == 0;
    if (!isCie) {
      dwarf_cie_info cie;
      // Each FDE parsed overwrites the last one, so after status_not_found fde holds an entry that
      // does not cover pc. The CIE parsed with it is dropped here, and callers parse it again from
      // cie_offset.
      if ((st = dwarf_fde_parse(reader, position, fde, &cie)) != status_ok) return st;
      if (fde->pc_start <= pc && pc < fde->pc_end) return status_ok;
    }
    position = next;
  }
  return status_not_found;
}

// Finds the entry for pc in three ways, cheapest first: a note in the memory cache, a binary
// search of the .eh_frame_hdr table, and a walk through the section. has_section is set as soon as
// the image is known to have a section, so a caller can tell a missing section from a failed
// search.
async_status dwarf_eh_frame_find(const task_memory* memory, const image_record* image, uint64_t pc,
                                 dwarf_frame_rules* rules) {
  const elf_image_info& e = image->elf;
  if (e.eh_frame_address == 0 || e.eh_frame_size == 0) return status_not_supported;
  dwarf_section section = {*memory, nullptr, e.eh_frame_address, e.eh_frame_size, byte_order_native()};
  dwarf_reader_init(&rules->reader, &section, image->is_64, false);
  rules->has_section = true;
  // An entry parsed earlier in this walk (or report).
  struct parsed {
    dwarf_fde_info fde;
    dwarf_cie_info cie;
  } found;
  static_assert(sizeof found <= memory_cache::kNoteSize);
  // A hit needs no exact pc: the entry was noted for its whole range from pc_start to pc_end, so
  // another pc in the same function finds it too.
  if (memory->cache != nullptr && memory_cache_recall(memory->cache, section.address, pc, &found, sizeof found)) {
    rules->fde = found.fde;
    rules->cie = found.cie;
    return status_ok;
  }
  auto remember = [&](async_status st) {
    if (st == status_ok && memory->cache != nullptr) {
      found = {rules->fde, rules->cie};
      memory_cache_remember(memory->cache, section.address, rules->fde.pc_start, rules->fde.pc_end, &found,
                            sizeof found);
    }
    return st;
  };

  // The header: version, the encodings of eh_frame_ptr, fde_count and the table.
  dwarf_section header = {*memory, nullptr, e.eh_frame_hdr_address, e.eh_frame_hdr_size, byte_order_native()};
  // Zeroed so that h.position, read below as the table's address, is defined even when the
  // header's stream could not be set up.
  dwarf_opstream h = {};
  uint8_t head[4] = {0, 0, 0, 0};
  bool haveTable = dwarf_opstream_init(&h, &header, header.address, 0, header.length) == status_ok &&
                   stream_read(&h, head, 4) == status_ok && head[0] == 1;
  gnu_ehptr_reader pointers;
  gnu_ehptr_reader_init(&pointers, byte_order_native());
  // Relative entries of the table count from the header's own start.
  gnu_ehptr_reader_set_data_base(&pointers, header.address);
  uint64_t value, used, count = 0;
  // The pointer to .eh_frame is read only to get past it, since its length depends on its
  // encoding. The section's address is already known from the image.
  haveTable = haveTable && gnu_ehptr_read(&pointers, &h, image->is_64, head[1], &value, &used) == status_ok &&
              gnu_ehptr_read(&pointers, &h, image->is_64, head[2], &count, &used) == status_ok;
  // A table of fixed-size entries (the linker writes datarel sdata4).
  uint64_t entrySize = 0;
  // A binary search needs entries of equal size. Formats not listed, the LEB128 ones among them,
  // leave entrySize at 0 and so lead to the walk through the section.
  switch (head[3] & 0x0F) {
    case 0x02:
    case 0x0A: entrySize = 2; break;
    case 0x03:
    case 0x0B: entrySize = 4; break;
    case 0x04:
    case 0x0C: entrySize = 8; break;
    default: break;
  }
  uint64_t table = h.position;
  // count comes from the image and is checked against the room in the header. Entries of two
  // 4-byte fields take 8 bytes, so 80 bytes can hold at most 10. Dividing the room, rather than
  // multiplying count, avoids an overflow.
  if (!haveTable || count == 0 || entrySize == 0 || head[3] == DW_EH_PE_omit || (head[3] & DW_EH_PE_indirect) != 0 ||
      count > (header.address + header.length - table) / (2 * entrySize)) {
    // No usable table: search the section entry by entry.
    async_status st = dwarfFindFrameEntry(&rules->reader, 0, pc, &rules->fde);
    if (st != status_ok) return st;
    gnu_ehptr_reader framePointers;
    gnu_ehptr_reader_init(&framePointers, byte_order_native());
    gnu_ehptr_reader_set_frame_section(&framePointers, section.address);
    return remember(
        dwarf_cie_parse(&rules->reader, &framePointers, section.address + rules->fde.cie_offset, &rules->cie));
  }
  // Reads one field of a table entry: field 0 is the first pc of a function, field 1 the address
  // of its FDE. Entries are sorted by field 0, which the search below depends on.
  auto entry = [&](uint64_t index, uint64_t field, uint64_t* out) {
    if (head[3] == 0x3B) {  // datarel sdata4, what linkers write: read it straight
      int32_t v;
      async_status r = task_memory_read(memory, table, static_cast<int64_t>(index * 8 + field * 4), &v, 4);
      *out = header.address + static_cast<uint64_t>(static_cast<int64_t>(v));
      return r;
    }
    dwarf_opstream t;
    uint64_t at = table + index * 2 * entrySize + field * entrySize;
    async_status st = dwarf_opstream_init(&t, &header, at, 0, entrySize);
    if (st == status_ok) st = gnu_ehptr_read(&pointers, &t, image->is_64, head[3], out, &used);
    return st;
  };
  // The last entry whose start is at or below pc; the samples taken when the
  // image was added narrow the search to one stretch of the table.
  uint64_t low = 0, high = count;
  // The samples are used only when they were taken from this very table: same address and same
  // count. Otherwise the search covers the whole table.
  if (e.table_sample_count != 0 && e.table_address == table && e.table_count == count) {
    // The first sample belongs to entry 0, the lowest start there is, so a smaller pc has no
    // entry.
    if (pc < e.table_samples[0]) return status_not_found;
    uint32_t lo = 0, hi = e.table_sample_count;
    while (hi - lo > 1) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (e.table_samples[mid] <= pc) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Sample lo belongs to entry lo * table_stride. With a stride of 64, lo = 3 and 200 entries,
    // the search runs from 192 up to 200, as 256 would lie past the table.
    low = uint64_t{lo} * e.table_stride;
    high = low + e.table_stride < count ? low + e.table_stride : count;
  }
  // Keeps the start of low at or below pc and the start of high above it, or high at the end of
  // the range. It stops when they are neighbours, so low is the last entry that can cover pc.
  while (high - low > 1) {
    uint64_t mid = low + (high - low) / 2;
    uint64_t start;
    async_status st = entry(mid, 0, &start);
    if (st != status_ok) return st;
    if (start <= pc) {
      low = mid;
    } else {
      high = mid;
    }
  }
  uint64_t first, fdeAddress;
  async_status st = entry(low, 0, &first);
  if (st != status_ok) return st;
  // Entry 0 is never compared when the search ends at low = 0, so its start is checked here.
  if (first > pc) return status_not_found;
  if ((st = entry(low, 1, &fdeAddress)) != status_ok) return st;
  if ((st = dwarf_fde_parse(&rules->reader, fdeAddress, &rules->fde, &rules->cie)) != status_ok) return st;
  // The table holds starts but no ends. A pc in a gap between two functions therefore reaches the
  // entry before it and is turned away by the entry's range.
  if (pc < rules->fde.pc_start || pc >= rules->fde.pc_end) return status_not_found;
  return remember(status_ok);
}

// ---------------------------------------------------------------------------
// Rules

void dwarf_cfa_state_init(dwarf_cfa_state* state) {
  // The rule slots are left as they are: a slot is filled when it is taken, so resetting the
  // counters and the first level is enough.
  state->level = 0;
  state->unused = 0;
  state->free_head = dwarf_cfa_state::kEnd;
  clear_level(&state->levels[0]);
}

// Sets or replaces a register's rule in the current level. Registers are spread over buckets by
// reg % kBuckets and chained through slot numbers. Because an existing rule is changed in place, a
// level has at most one per register. False means the pool is full, and nothing has changed then.
bool dwarf_cfa_state_set_register(dwarf_cfa_state* state, uint32_t reg, uint32_t kind, uint64_t value) {
  dwarf_cfa_state::level_rules* level = &state->levels[state->level];
  uint8_t* link = &level->buckets[reg % dwarf_cfa_state::kBuckets];
  while (*link != dwarf_cfa_state::kEnd) {
    state_entry& e = state->entries[*link];
    if (e.reg == reg) {
      e.kind = kind;
      e.value = value;
      return true;
    }
    link = &e.next;
  }
  uint8_t fresh = take_entry(state);
  if (fresh == dwarf_cfa_state::kEnd) return false;
  // The new slot is complete, with kEnd as its next link, before the chain is joined to it. link
  // is by now the tail of the bucket's chain, or the bucket itself when it was empty.
  state->entries[fresh] = {value, reg, kind, dwarf_cfa_state::kEnd};
  *link = fresh;
  ++level->count;
  return true;
}

// Looks in the current level only, which is enough because a push copies every rule up. When there
// is no rule, kind and value are left untouched.
bool dwarf_cfa_state_get_register(const dwarf_cfa_state* state, uint32_t reg, uint32_t* kind, uint64_t* value) {
  const dwarf_cfa_state::level_rules* level = &state->levels[state->level];
  for (uint8_t i = level->buckets[reg % dwarf_cfa_state::kBuckets]; i != dwarf_cfa_state::kEnd;
       i = state->entries[i].next) {
    if (state->entries[i].reg == reg) {
      *kind = state->entries[i].kind;
      *value = state->entries[i].value;
      return true;
    }
  }
  return false;
}

// Unlinks the register's rule and returns its slot. link points at whatever led to the slot, a
// bucket or the slot before, so the first one in a chain needs no case of its own. A register
// without a rule is no error.
void dwarf_cfa_state_remove_register(dwarf_cfa_state* state, uint32_t reg) {
  dwarf_cfa_state::level_rules* level = &state->levels[state->level];
  uint8_t* link = &level->buckets[reg % dwarf_cfa_state::kBuckets];
  while (*link != dwarf_cfa_state::kEnd) {
    uint8_t i = *link;
    if (state->entries[i].reg == reg) {
      *link = state->entries[i].next;
      give_entry(state, i);
      --level->count;
    } else {
      link = &state->entries[i].next;
    }
  }
}

// Saves the current row by copying it, CFA rule included, to a new level that becomes the current
// one. Copying costs one slot a rule but lets later changes leave the saved row untouched. It
// fails when the levels or the slots run out, with the old row current again.
bool dwarf_cfa_state_push(dwarf_cfa_state* state) {
  if (state->level + 1 >= dwarf_cfa_state::kLevels) return false;
  const uint8_t from = state->level;
  dwarf_cfa_state::level_rules* next = &state->levels[from + 1];
  clear_level(next);
  next->cfa = state->levels[from].cfa;
  // Must come before the copying, because dwarf_cfa_state_set_register writes to the current
  // level.
  state->level = static_cast<uint8_t>(from + 1);
  for (uint8_t b = 0; b < dwarf_cfa_state::kBuckets; ++b) {
    for (uint8_t i = state->levels[from].buckets[b]; i != dwarf_cfa_state::kEnd; i = state->entries[i].next) {
      if (!dwarf_cfa_state_set_register(state, state->entries[i].reg, state->entries[i].kind,
                                        state->entries[i].value)) {
        // Gives back the slots copied so far and returns to the old level, so a failed push leaves
        // no trace in the rules.
        dwarf_cfa_state_pop(state);
        return false;
      }
    }
  }
  return true;
}

// Drops the current row and makes the saved one current, with its own CFA rule. The slots go back
// to the pool, so repeated saving and restoring does not use it up. False at the lowest level,
// where nothing was saved.
bool dwarf_cfa_state_pop(dwarf_cfa_state* state) {
  if (state->level == 0) return false;
  dwarf_cfa_state::level_rules* level = &state->levels[state->level];
  for (uint8_t b = 0; b < dwarf_cfa_state::kBuckets; ++b) {
    uint8_t i = level->buckets[b];
    while (i != dwarf_cfa_state::kEnd) {
      // Read before the slot is given back, as that reuses the link for the free list.
      uint8_t next = state->entries[i].next;
      give_entry(state, i);
      i = next;
    }
  }
  clear_level(level);
  --state->level;
  return true;
}

// The offset is an unsigned operand kept as its bit pattern in the signed field.
// dwarf_cfa_state_apply adds it modulo the target's width, so both register kinds of CFA rule are
// computed alike.
void dwarf_cfa_state_set_cfa_register(dwarf_cfa_state* state, uint32_t reg, uint64_t offset) {
  state->levels[state->level].cfa = {cfa_register_offset, reg, static_cast<int64_t>(offset), 0, 0};
}

void dwarf_cfa_state_set_cfa_register_signed(dwarf_cfa_state* state, uint32_t reg, int64_t offset) {
  state->levels[state->level].cfa = {cfa_register_offset_signed, reg, offset, 0, 0};
}

// Keeps where the expression is, not its value. It is evaluated when the rules are applied, with
// that frame's registers.
void dwarf_cfa_state_set_cfa_expression(dwarf_cfa_state* state, uint64_t address, uint64_t length) {
  state->levels[state->level].cfa = {cfa_expression, 0, 0, address, length};
}

const dwarf_cfa_rule* dwarf_cfa_state_get_cfa(const dwarf_cfa_state* state) { return &state->levels[state->level].cfa; }

uint8_t dwarf_cfa_state_register_count(const dwarf_cfa_state* state) { return state->levels[state->level].count; }

// Visits the current level's rules bucket by bucket, so not in register order. It holds a slot
// number into the state, which must therefore not be changed until the visit is over.
void dwarf_cfa_state_iterator_init(dwarf_cfa_state_iterator* iterator, const dwarf_cfa_state* state) {
  iterator->state = state;
  iterator->bucket = 0;
  iterator->entry = state->levels[state->level].buckets[0];
}

bool dwarf_cfa_state_iterator_next(dwarf_cfa_state_iterator* it, uint32_t* reg, uint32_t* kind, uint64_t* value) {
  const dwarf_cfa_state* state = it->state;
  while (it->entry == dwarf_cfa_state::kEnd) {
    if (++it->bucket >= dwarf_cfa_state::kBuckets) return false;
    it->entry = state->levels[state->level].buckets[it->bucket];
  }
  const state_entry& e = state->entries[it->entry];
  *reg = e.reg;
  *kind = e.kind;
  *value = e.value;
  it->entry = e.next;
  return true;
}

// Runs a call-frame program until it has built the row for target_pc, changing state as it goes. A
// target_pc of 0 runs it to its end. It is called twice on one state, first with the CIE's
// instructions and then with the FDE's. A failure leaves state partly changed.
async_status dwarf_cfa_eval_program(dwarf_cfa_state* state, const dwarf_reader* reader, uint64_t target_pc,
                                    uint64_t initial_location, const dwarf_cie_info* cie,
                                    const gnu_ehptr_reader* pointers, uint64_t address, int64_t offset,
                                    uint64_t length) {
  // The rules the program starts with, for the restore opcodes.
  dwarf_cfa_state initial;
  // In the CIE's run the state starts empty and so does this copy. In the FDE's run it holds what
  // the CIE set up, which is what a restore has to bring back. The CFA is not copied, as the
  // restore opcodes deal with registers only.
  dwarf_cfa_state_init(&initial);
  {
    dwarf_cfa_state_iterator it;
    dwarf_cfa_state_iterator_init(&it, state);
    uint32_t reg, kind;
    uint64_t value;
    while (dwarf_cfa_state_iterator_next(&it, &reg, &kind, &value)) {
      if (!dwarf_cfa_state_set_register(&initial, reg, kind, value)) return status_no_memory;
    }
  }
  const uint8_t setLocEncoding =
      cie->has_eh_augmentation && cie->has_pointer_encoding && pointers != nullptr ? cie->pointer_encoding : 0;

  dwarf_opstream s;
  async_status st = dwarf_opstream_init(&s, &reader->section, address, offset, length);
  if (st != status_ok) return st;
  // The program describes addresses from initial_location on, so an earlier target keeps the rules
  // it came with.
  if (target_pc != 0 && target_pc < initial_location) return status_ok;

  const uint64_t mask = width_mask(reader->is_64);
  const uint64_t caf = cie->code_alignment_factor;
  const int64_t daf = cie->data_alignment_factor;
  uint64_t location = initial_location;
  // Factored offsets wrap as the target's arithmetic does (corrupt data may overflow).
  auto factored = [&](int64_t v) { return static_cast<uint64_t>(v) * static_cast<uint64_t>(daf); };
  auto read_reg = [&](uint64_t* reg) {
    async_status r = dwarf_opstream_read_uleb128(&s, reg);
    if (r == status_ok && *reg > kRegisterLimit) return static_cast<async_status>(status_not_supported);
    return r;
  };
  auto set_rule = [&](uint64_t reg, uint32_t kind, uint64_t value) {
    return dwarf_cfa_state_set_register(state, static_cast<uint32_t>(reg), kind, value)
               ? static_cast<async_status>(status_ok)
               : static_cast<async_status>(status_no_memory);
  };
  // Puts a register back to its rule at the program's start. If it had none then, having no rule
  // is what has to be restored, so the present one is removed.
  auto restore = [&](uint64_t reg) {
    uint32_t kind;
    uint64_t value;
    if (dwarf_cfa_state_get_register(&initial, static_cast<uint32_t>(reg), &kind, &value)) {
      return set_rule(reg, kind, value);
    }
    dwarf_cfa_state_remove_register(state, static_cast<uint32_t>(reg));
    return static_cast<async_status>(status_ok);
  };
  // Distances are stored divided by the code alignment factor: with a factor of 4, a delta of 3
  // moves the location by 12 bytes.
  auto advance = [&](uint64_t delta) { location = (location + delta * caf) & mask; };

  while (s.position < s.end) {
    uint8_t op;
    if ((st = dwarf_opstream_read_u8(&s, &op)) != status_ok) return st;
    uint64_t reg = 0, u = 0;
    int64_t v = 0;
    // The top two bits select three compact opcodes whose first operand is in the low six bits.
    // For example, 0x86 0x02 with a data alignment factor of -8 says that register 6 is saved at
    // CFA - 16. With the top bits zero, the whole byte is the opcode.
    switch (op & 0xC0) {
      case 0x40: advance(op & 0x3F); break;
      case 0x80:
        reg = op & 0x3F;
        if ((st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok) return st;
        if ((st = set_rule(reg, rule_offset, factored(static_cast<int64_t>(u)))) != status_ok) return st;
        break;
      case 0xC0:
        if ((st = restore(op & 0x3F)) != status_ok) return st;
        break;
      default:
        switch (op) {
          case 0x00: break;  // nop
          // Sets the location outright instead of moving it. The address is encoded as the CIE's
          // 'R' letter says, or as a plain pointer when there is no such letter or no pointer
          // reader.
          case 0x01: {       // set_loc
            if (cie->segment_size != 0) return status_not_supported;
            gnu_ehptr_reader plain;
            gnu_ehptr_reader_init(&plain, reader->section.byte_order);
            uint64_t used;
            if ((st = gnu_ehptr_read(pointers != nullptr ? pointers : &plain, &s, reader->is_64, setLocEncoding,
                                     &location, &used)) != status_ok) {
              return st;
            }
            break;
          }
          case 0x02:
          case 0x03:
          case 0x04: {  // advance_loc1, 2, 4
            uint64_t size = op == 0x02 ? 1 : op == 0x03 ? 2 : 4;
            if ((st = dwarf_opstream_read_uintmax(&s, size, &u)) != status_ok) return st;
            advance(u);
            break;
          }
          case 0x05:  // offset_extended
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok)
              return st;
            if ((st = set_rule(reg, rule_offset, factored(static_cast<int64_t>(u)))) != status_ok) return st;
            break;
          case 0x06:  // restore_extended
            if ((st = read_reg(&reg)) != status_ok || (st = restore(reg)) != status_ok) return st;
            break;
          case 0x07:  // undefined
            if ((st = read_reg(&reg)) != status_ok) return st;
            // An undefined register is stored as having no rule, so it takes no slot and the loop
            // in dwarf_cfa_state_apply does not meet it.
            dwarf_cfa_state_remove_register(state, static_cast<uint32_t>(reg));
            break;
          case 0x08:  // same_value
            // Unlike an undefined one, this register gets a real rule. Applying it takes the value
            // from the current frame, even for a register that was cleared as volatile in the
            // next.
            if ((st = read_reg(&reg)) != status_ok || (st = set_rule(reg, rule_same_value, 0)) != status_ok) return st;
            break;
          case 0x09:  // register
            // The second operand is a register number as well, and is kept in the rule's value.
            if ((st = read_reg(&reg)) != status_ok || (st = read_reg(&u)) != status_ok) return st;
            if ((st = set_rule(reg, rule_register, u)) != status_ok) return st;
            break;
          case 0x0A:  // remember_state
            if (!dwarf_cfa_state_push(state)) return status_no_memory;
            break;
          case 0x0B:  // restore_state
            if (!dwarf_cfa_state_pop(state)) return status_invalid_argument;
            break;
          case 0x0C:  // def_cfa
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok)
              return st;
            dwarf_cfa_state_set_cfa_register(state, static_cast<uint32_t>(reg), u);
            break;
          case 0x0D: {  // def_cfa_register
            if ((st = read_reg(&reg)) != status_ok) return st;
            // Changed in place so that the offset and its kind stay: from register 7 with offset
            // 16, naming register 6 gives register 6 with offset 16. Without a register rule there
            // is no offset to keep, so the program is refused.
            dwarf_cfa_rule* cfa = &state->levels[state->level].cfa;
            if (cfa->kind != cfa_register_offset && cfa->kind != cfa_register_offset_signed) {
              return status_invalid_argument;
            }
            cfa->reg = static_cast<uint32_t>(reg);
            break;
          }
          case 0x0E: {  // def_cfa_offset
            if ((st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok) return st;
            dwarf_cfa_rule* cfa = &state->levels[state->level].cfa;
            if (cfa->kind != cfa_register_offset && cfa->kind != cfa_register_offset_signed) {
              return status_invalid_argument;
            }
            // This offset is in bytes and is not multiplied by the data alignment factor, unlike
            // that of def_cfa_offset_sf. With a factor of -8, 16 here and -2 there both mean CFA =
            // register + 16.
            dwarf_cfa_state_set_cfa_register(state, cfa->reg, u);
            break;
          }
          case 0x0F: {  // def_cfa_expression
            if ((st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok) return st;
            // The position after the length, as the CFA rule has a field of its own for the
            // length.
            uint64_t at = s.position;
            if ((st = dwarf_opstream_skip(&s, u)) != status_ok) return st;
            dwarf_cfa_state_set_cfa_expression(state, at, u);
            break;
          }
          case 0x10:    // expression
          case 0x16: {  // val_expression
            if ((st = read_reg(&reg)) != status_ok) return st;
            // The position before the length, unlike for the CFA. A register rule has room for one
            // value only, so the length is read again when the rule is applied.
            uint64_t at = s.position;
            if ((st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok ||
                (st = dwarf_opstream_skip(&s, u)) != status_ok) {
              return st;
            }
            if ((st = set_rule(reg, op == 0x10 ? rule_expression : rule_val_expression, at)) != status_ok) return st;
            break;
          }
          case 0x11:  // offset_extended_sf
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_sleb128(&s, &v)) != status_ok)
              return st;
            if ((st = set_rule(reg, rule_offset, factored(v))) != status_ok) return st;
            break;
          case 0x12:  // def_cfa_sf
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_sleb128(&s, &v)) != status_ok)
              return st;
            dwarf_cfa_state_set_cfa_register_signed(state, static_cast<uint32_t>(reg),
                                                    static_cast<int64_t>(factored(v)));
            break;
          case 0x13: {  // def_cfa_offset_sf
            if ((st = dwarf_opstream_read_sleb128(&s, &v)) != status_ok) return st;
            dwarf_cfa_rule* cfa = &state->levels[state->level].cfa;
            if (cfa->kind != cfa_register_offset && cfa->kind != cfa_register_offset_signed) {
              return status_invalid_argument;
            }
            dwarf_cfa_state_set_cfa_register_signed(state, cfa->reg, static_cast<int64_t>(factored(v)));
            break;
          }
          case 0x14:  // val_offset
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok)
              return st;
            if ((st = set_rule(reg, rule_val_offset, factored(static_cast<int64_t>(u)))) != status_ok) return st;
            break;
          case 0x15:  // val_offset_sf
            if ((st = read_reg(&reg)) != status_ok || (st = dwarf_opstream_read_sleb128(&s, &v)) != status_ok)
              return st;
            if ((st = set_rule(reg, rule_val_offset, factored(v))) != status_ok) return st;
            break;
          case 0x2E:  // GNU_args_size: the bytes of outgoing arguments, of no use to a walk
            if ((st = dwarf_opstream_read_uleb128(&s, &u)) != status_ok) return st;
            break;
          default: return status_not_supported;
        }
    }
    // Instructions after an advance belong to the new location, so the loop stops before them once
    // that is past the target. From 0x1000 with target 0x1004, an advance by 4 goes on, as 0x1004
    // is still covered, and a further one by 3 stops at 0x1007.
    if (target_pc != 0 && location > target_pc) break;
  }
  return status_ok;
}

// ---------------------------------------------------------------------------
// Expressions

async_status dwarf_expression_eval(const dwarf_reader* reader, const thread_state* current, uint64_t address,
                                   int64_t offset, uint64_t length, const uint64_t* initial, uint32_t initial_count,
                                   uint64_t* result) {
  // Runs a stack program over the registers of the current frame and the target's memory. The
  // result is the value on top at the end; values below it are ignored. Each failure returns at
  // once and leaves result unwritten.
  const bool is_64 = reader->is_64;
  const uint64_t mask = width_mask(is_64);
  const uint64_t w = is_64 ? 8 : 4;
  const unsigned bits = is_64 ? 64 : 32;
  dwarf_opstream s;
  async_status st = dwarf_opstream_init(&s, &reader->section, address, offset, length);
  if (st != status_ok) return st;
  expr_stack stack;
  stack.depth = 0;
  // Values the program expects to find. For a register rule this is the CFA, and for the CFA's own
  // expression there is none.
  for (uint32_t i = 0; i < initial_count; ++i) {
    if (!push(&stack, initial[i] & mask)) return status_invalid_argument;
  }
  uint64_t a, b, c;
// Both macros return from the whole function when the stack is empty or full, so operands need no
// checks of their own.
#define CX_POP(x) \
  if (!pop(&stack, &(x))) return status_invalid_argument
// Cutting every pushed value to the target's width keeps the stack in one form. The operations can
// then work in 64 bits and still wrap as the target would.
#define CX_PUSH(x) \
  if (!push(&stack, (x)&mask)) return status_invalid_argument

  uint32_t steps = 0;
  while (s.position < s.end) {
    if (++steps > kMaxExpressionSteps) return status_invalid_argument;
    uint8_t op;
    if ((st = dwarf_opstream_read_u8(&s, &op)) != status_ok) return st;
    if (op >= 0x30 && op <= 0x4F) {  // lit0 ... lit31
      CX_PUSH(uint64_t{op} - 0x30u);
      continue;
    }
    if ((op >= 0x70 && op <= 0x8F) || op == 0x92) {  // breg0 ... breg31, bregx
      // The register number is part of the opcode, 0x77 being register 7, except for 0x92, where
      // the number read next replaces it. In both cases a signed offset follows and is added.
      uint64_t reg = op - 0x70u;
      if (op == 0x92 && (st = dwarf_opstream_read_uleb128(&s, &reg)) != status_ok) return st;
      int64_t add;
      if ((st = dwarf_opstream_read_sleb128(&s, &add)) != status_ok) return st;
      uint64_t value;
      if ((st = register_value(current, reg, &value)) != status_ok) return st;
      CX_PUSH(value + static_cast<uint64_t>(add));
      continue;
    }
    switch (op) {
      case 0x06:  // deref
        CX_POP(a);
        if ((st = read_target(reader, a, w, &b)) != status_ok) return st;
        CX_PUSH(b);
        break;
      case 0x08:
      case 0x09:
      case 0x0A:
      case 0x0B:
      case 0x0C:
      case 0x0D:
      case 0x0E:
      case 0x0F: {  // const1u ... const8s
        static const uint8_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8};
        uint64_t size = sizes[op - 0x08];
        if ((st = dwarf_opstream_read_uintmax(&s, size, &a)) != status_ok) return st;
        // Odd opcodes are the signed ones. Shifting up and back down copies the sign bit: the byte
        // 0xFE is shifted by 56 and comes back as -2. Eight-byte values fill the word already.
        if ((op & 1) != 0 && size < 8) {
          unsigned shift = static_cast<unsigned>(64 - size * 8);
          a = static_cast<uint64_t>(static_cast<int64_t>(a << shift) >> shift);
        }
        CX_PUSH(a);
        break;
      }
      case 0x10:  // constu
        if ((st = dwarf_opstream_read_uleb128(&s, &a)) != status_ok) return st;
        CX_PUSH(a);
        break;
      case 0x11: {  // consts
        int64_t v;
        if ((st = dwarf_opstream_read_sleb128(&s, &v)) != status_ok) return st;
        CX_PUSH(static_cast<uint64_t>(v));
        break;
      }
      case 0x12:  // dup
        CX_POP(a);
        CX_PUSH(a);
        CX_PUSH(a);
        break;
      case 0x13:  // drop
        CX_POP(a);
        break;
      case 0x14:  // over
        if (stack.depth < 2) return status_invalid_argument;
        CX_PUSH(stack.values[stack.depth - 2]);
        break;
      case 0x15: {  // pick
        uint8_t index;
        if ((st = dwarf_opstream_read_u8(&s, &index)) != status_ok) return st;
        if (index >= stack.depth) return status_invalid_argument;
        // Index 0 is the top, so pick 0 acts as dup and pick 1 as over.
        CX_PUSH(stack.values[stack.depth - 1 - index]);
        break;
      }
      case 0x16:  // swap
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(a);
        CX_PUSH(b);
        break;
      case 0x17:  // rot: the top goes below the next two
        CX_POP(a);
        CX_POP(b);
        CX_POP(c);
        // With 1, 2, 3 on the stack and 3 on top, a = 3, b = 2 and c = 1. Pushing a, c, b leaves
        // 3, 1, 2 with 2 on top.
        CX_PUSH(a);
        CX_PUSH(c);
        CX_PUSH(b);
        break;
      case 0x18:  // xderef: address, then the address space (ignored)
        CX_POP(a);
        CX_POP(b);
        if ((st = read_target(reader, a, w, &c)) != status_ok) return st;
        CX_PUSH(c);
        break;
      case 0x19: {  // abs
        CX_POP(a);
        int64_t v = as_signed(a, is_64);
        // Negated as unsigned, because the lowest signed value has no positive counterpart and
        // negating it as signed would overflow. It stays as it is.
        CX_PUSH(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        break;
      }
      case 0x1A:  // and
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b & a);
        break;
      case 0x1B: {  // div (signed)
        CX_POP(a);
        CX_POP(b);
        int64_t divisor = as_signed(a, is_64), dividend = as_signed(b, is_64);
        if (divisor == 0) return status_invalid_argument;
        // Dividing the lowest 64-bit value by -1 overflows, which is undefined in C++ and traps on
        // x86. Negating as unsigned gives the wrapped quotient instead.
        if (divisor == -1) {
          CX_PUSH(0 - static_cast<uint64_t>(dividend));
        } else {
          CX_PUSH(static_cast<uint64_t>(dividend / divisor));
        }
        break;
      }
      case 0x1C:  // minus
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b - a);
        break;
      case 0x1D:  // mod (unsigned)
        CX_POP(a);
        CX_POP(b);
        if (a == 0) return status_invalid_argument;
        CX_PUSH(b % a);
        break;
      case 0x1E:  // mul
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b * a);
        break;
      case 0x1F:  // neg
        CX_POP(a);
        CX_PUSH(0 - a);
        break;
      case 0x20:  // not
        CX_POP(a);
        CX_PUSH(~a);
        break;
      case 0x21:  // or
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b | a);
        break;
      case 0x22:  // plus
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b + a);
        break;
      case 0x23:  // plus_uconst
        CX_POP(a);
        if ((st = dwarf_opstream_read_uleb128(&s, &b)) != status_ok) return st;
        CX_PUSH(a + b);
        break;
      case 0x24:  // shl
        CX_POP(a);
        CX_POP(b);
        // C++ leaves a shift by the full width or more undefined, so the count is taken modulo 32
        // or 64.
        CX_PUSH(b << (a % bits));
        break;
      case 0x25:  // shr
        CX_POP(a);
        CX_POP(b);
        CX_PUSH((b & mask) >> (a % bits));
        break;
      case 0x26:  // shra
        CX_POP(a);
        CX_POP(b);
        // The value is sign-extended from the target's width first. On a 32-bit target 0x80000000
        // shifted by 4 then gives 0xF8000000, where shr gives 0x08000000.
        CX_PUSH(static_cast<uint64_t>(as_signed(b, is_64) >> (a % bits)));
        break;
      case 0x27:  // xor
        CX_POP(a);
        CX_POP(b);
        CX_PUSH(b ^ a);
        break;
      case 0x28:    // bra
      case 0x2F: {  // skip
        uint64_t raw;
        if ((st = dwarf_opstream_read_uintmax(&s, 2, &raw)) != status_ok) return st;
        // The distance counts from the byte after the two-byte operand, where the stream now
        // stands. It is signed, so loops are possible.
        int64_t jump = static_cast<int16_t>(static_cast<uint16_t>(raw));
        bool taken = true;
        if (op == 0x28) {
          CX_POP(a);
          taken = a != 0;
        }
        if (taken) {
          uint64_t target;
          // A target outside the expression is refused, so a jump cannot run bytes that belong to
          // something else. The end itself is a valid target.
          if (!checkedAddressAdd(s.position, jump, &target) || dwarf_opstream_seek(&s, target) != status_ok) {
            return status_invalid_argument;
          }
        }
        break;
      }
      case 0x29:
      case 0x2A:
      case 0x2B:
      case 0x2C:
      case 0x2D:
      case 0x2E: {  // eq, ge, gt, le, lt, ne
        CX_POP(a);
        CX_POP(b);
        // Comparisons are signed at the target's width and take the second value as the left side:
        // with 5 below and 3 on top, gt pushes 1.
        int64_t top = as_signed(a, is_64), second = as_signed(b, is_64);
        bool r = op == 0x29   ? second == top
                 : op == 0x2A ? second >= top
                 : op == 0x2B ? second > top
                 : op == 0x2C ? second <= top
                 : op == 0x2D ? second < top
                              : second != top;
        CX_PUSH(r ? 1u : 0u);
        break;
      }
      case 0x94:    // deref_size
      case 0x95: {  // xderef_size
        uint8_t size;
        if ((st = dwarf_opstream_read_u8(&s, &size)) != status_ok) return st;
        // A load may not be wider than the target's address, so 8 bytes are allowed on 64-bit
        // targets only. Narrower loads are zero-extended by read_target.
        if (size != 1 && size != 2 && size != 4 && !(size == 8 && is_64)) return status_invalid_argument;
        CX_POP(a);
        if (op == 0x95) CX_POP(b);
        if ((st = read_target(reader, a, size, &c)) != status_ok) return st;
        CX_PUSH(c);
        break;
      }
      case 0x96: break;  // nop
      default: return status_not_supported;
    }
  }
#undef CX_POP
#undef CX_PUSH
  // An expression that leaves nothing on the stack has no result to give.
  if (stack.depth == 0) return status_invalid_argument;
  *result = stack.values[stack.depth - 1];
  return status_ok;
}

// ---------------------------------------------------------------------------
// Applying the rules

async_status dwarf_cfa_state_apply(const dwarf_cfa_state* state, const dwarf_reader* reader, const dwarf_cie_info* cie,
                                   const thread_state* current, thread_state* next) {
  // Computes the caller's registers in next. Every input is read from current and every result
  // written to next, so no rule sees another's result and their order does not matter. On failure
  // next is partly filled and must not be used.
  const uint64_t w = current->greg_size;
  const uint64_t mask = w == 4 ? 0xFFFFFFFFu : UINT64_MAX;
  // The copy carries over registers that no rule mentions. Those a call may destroy are then
  // cleared, as their old values are lost unless a rule recovers them.
  thread_state_copy(next, current);
  thread_state_clear_volatile_regs(next);

  const dwarf_cfa_rule* rule = dwarf_cfa_state_get_cfa(state);
  uint64_t cfa = 0;
  async_status st;
  switch (rule->kind) {
    case cfa_undefined: return status_invalid_argument;
    case cfa_expression:
      if ((st = dwarf_expression_eval(reader, current, rule->expression_address, 0, rule->expression_length, nullptr, 0,
                                      &cfa)) != status_ok) {
        return st;
      }
      break;
    case cfa_register_offset:
    case cfa_register_offset_signed: {
      uint32_t index;
      if (!thread_state_map_dwarf_to_reg(current, rule->reg, &index)) return status_not_supported;
      if (!thread_state_has_reg(current, index)) return status_not_found;
      cfa = (thread_state_get_reg(current, index) + static_cast<uint64_t>(rule->offset)) & mask;
      break;
    }
  }
  // The CFA is the caller's stack pointer unless a rule says otherwise. It is set before the loop
  // so that an explicit rule for the stack pointer can replace it.
  thread_state_set_reg(next, kRegSP, cfa);

  dwarf_cfa_state_iterator it;
  dwarf_cfa_state_iterator_init(&it, state);
  uint32_t reg, kind;
  uint64_t value;
  while (dwarf_cfa_state_iterator_next(&it, &reg, &kind, &value)) {
    uint32_t index;
    bool hasIndex = thread_state_map_dwarf_to_reg(current, reg, &index);
    // The return-address column may be a number with no register behind it, as 16 is on x86-64.
    // Such a column is allowed and sets the PC alone; another unmapped number is refused.
    bool isReturnAddress = reg == cie->return_address_register;
    if (!hasIndex && !isReturnAddress) return status_invalid_argument;
    uint64_t result;
    switch (kind) {
      case rule_offset:
        // Example: on x86-64 with the CFA at stack pointer + 16 and the pointer at 0x7000, the CFA
        // is 0x7010. A return address with a value of -8 is then loaded from 0x7008.
        if ((st = read_target(reader, (cfa + value) & mask, w, &result)) != status_ok) return st;
        break;
      case rule_val_offset: result = (cfa + value) & mask; break;
      case rule_register: {
        uint32_t other;
        if (!thread_state_map_dwarf_to_reg(current, value, &other)) return status_invalid_argument;
        if (!thread_state_has_reg(current, other)) return status_not_found;
        result = thread_state_get_reg(current, other);
        break;
      }
      case rule_same_value:
        // There is no register to take an unchanged value from, so the column is left to the
        // fallback after the loop.
        if (!hasIndex) continue;
        if (!thread_state_has_reg(current, index)) return status_not_found;
        result = thread_state_get_reg(current, index);
        break;
      case rule_expression:
      case rule_val_expression: {
        uint64_t exprLength, used;
        // value is the address of the expression's length, and used is the number of bytes that
        // length takes, so the expression itself starts at value + used. It runs with the CFA
        // already on its stack.
        if ((st = dwarf_read_uleb128(&reader->section, value, 0, &exprLength, &used)) != status_ok) return st;
        uint64_t initial[1] = {cfa};
        if ((st = dwarf_expression_eval(reader, current, value + used, 0, exprLength, initial, 1, &result)) !=
            status_ok) {
          return st;
        }
        // The two kinds differ just here: for rule_expression the result is the address where the
        // register was saved, for rule_val_expression it is the register's value.
        if (kind == rule_expression && (st = read_target(reader, result, w, &result)) != status_ok) return st;
        break;
      }
      default: continue;
    }
    // When the return address has a register of its own, such as the link register on ARM, both
    // that register and the PC get the value.
    if (hasIndex) thread_state_set_reg(next, index, result);
    if (isReturnAddress) thread_state_set_reg(next, kRegPC, result);
  }

  // The rules gave no PC, as in a function that has not saved its link register. The return
  // address is then still in its register in the current frame. If that is not known either, the
  // walk cannot go on.
  if (!thread_state_has_reg(next, kRegPC)) {
    uint32_t ra;
    if (!thread_state_map_dwarf_to_reg(current, cie->return_address_register, &ra) ||
        !thread_state_has_reg(current, ra)) {
      return status_invalid_argument;
    }
    thread_state_set_reg(next, kRegPC, thread_state_get_reg(current, ra));
  }
  // After an ordinary call the PC is the address after the call instruction. In a signal frame it
  // is the interrupted instruction itself, and dwarf_frame_reader must not subtract 1 from it.
  next->pc_is_return_address = !cie->signal_frame;
  return status_ok;
}

// ---------------------------------------------------------------------------
// The frame reader

namespace {

// The rules found for one pc of an ELF image, kept in the memory cache so a
// pc met again in the walk (a recursion, the writer's second pass) skips the
// search and both programs.
struct rules_note {
  // A flat copy of one finished row with what else is needed to apply it. It holds no pointers, as
  // expression rules keep target addresses.
  uint64_t pc_start;
  uint64_t pc_end;
  uint64_t return_address_register;
  bool signal_frame;
  uint8_t count;
  dwarf_cfa_rule cfa;
  struct {
    uint32_t reg;
    uint32_t kind;
    uint64_t value;
  } rules[12];
};
static_assert(sizeof(rules_note) <= memory_cache::kNoteSize);

// Notes of rules are kept under the complement of the section's address (the
// found entries under the address itself).
uint64_t rules_key(const image_record* image) { return ~image->elf.eh_frame_address; }

// Rebuilds rules from a note as if they had just been found, except that the infos hold no more
// than the function's range and what dwarf_cfa_state_apply needs. The reader must be set up again
// because expression rules still read the section.
bool recall_rules(const task_memory* memory, const image_record* image, uint64_t pc, dwarf_frame_rules* rules) {
  rules_note note;
  if (memory->cache == nullptr || !memory_cache_recall(memory->cache, rules_key(image), pc, &note, sizeof note)) {
    return false;
  }
  const elf_image_info& e = image->elf;
  dwarf_section section = {*memory, nullptr, e.eh_frame_address, e.eh_frame_size, byte_order_native()};
  dwarf_reader_init(&rules->reader, &section, image->is_64, false);
  rules->has_section = true;
  rules->fde = dwarf_fde_info{};
  rules->fde.pc_start = note.pc_start;
  rules->fde.pc_end = note.pc_end;
  rules->cie = dwarf_cie_info{};
  rules->cie.return_address_register = note.return_address_register;
  rules->cie.signal_frame = note.signal_frame;
  dwarf_cfa_state_init(&rules->state);
  rules->state.levels[0].cfa = note.cfa;
  for (uint8_t i = 0; i < note.count; ++i) {
    dwarf_cfa_state_set_register(&rules->state, note.rules[i].reg, note.rules[i].kind, note.rules[i].value);
  }
  return true;
}

void remember_rules(const task_memory* memory, const image_record* image, uint64_t pc, const dwarf_frame_rules* rules) {
  // The note has room for 12 rules. A longer row is not cut short, as that would lose registers;
  // it is found afresh each time instead.
  if (memory->cache == nullptr || dwarf_cfa_state_register_count(&rules->state) > 12) return;
  rules_note note = {};
  note.pc_start = rules->fde.pc_start;
  note.pc_end = rules->fde.pc_end;
  note.return_address_register = rules->cie.return_address_register;
  note.signal_frame = rules->cie.signal_frame;
  note.cfa = *dwarf_cfa_state_get_cfa(&rules->state);
  dwarf_cfa_state_iterator it;
  dwarf_cfa_state_iterator_init(&it, &rules->state);
  uint32_t reg, kind;
  uint64_t value;
  while (dwarf_cfa_state_iterator_next(&it, &reg, &kind, &value)) note.rules[note.count++] = {reg, kind, value};
  // The note covers this single pc. Rules change within a function, after each push for example,
  // so its neighbours may need other ones.
  memory_cache_remember(memory->cache, rules_key(image), pc, pc + 1, &note, sizeof note);
}

}  // namespace

// Finds the entry for pc and runs its programs. has_section and mapped are set first, so they can
// be relied on after every outcome. On success the caller must call dwarf_frame_rules_free; on
// failure that has been done already.
async_status dwarf_find_rules(const task_memory* memory, image_record* image, uint64_t pc, dwarf_frame_rules* rules) {
  rules->has_section = false;
  rules->mapped = false;
  if (image->format == image_format::elf && recall_rules(memory, image, pc, rules)) return status_ok;
  async_status st;
  if (image->format == image_format::elf) {
    st = dwarf_eh_frame_find(memory, image, pc, rules);
    // There was no section to search and nothing has been mapped, so there is nothing to clean up.
    if (st == status_not_supported && !rules->has_section) return st;
  } else if (image->format == image_format::macho) {
    bool debugFrame = false;
    // __eh_frame is tried first and __debug_frame is the fallback. Which one was found must be
    // remembered, since they mark CIEs and refer to them differently.
    st = macho_map_section(image, "__TEXT", "__eh_frame", &rules->mapping);
    if (st != status_ok) {
      st = macho_map_section(image, "__DWARF", "__debug_frame", &rules->mapping);
      debugFrame = true;
    }
    if (st != status_ok) return status_not_supported;
    rules->mapped = true;
    rules->has_section = true;
    // The section points at the mapping inside rules, so rules must not be copied or moved while
    // its reader is in use.
    dwarf_section section = {*memory, &rules->mapping, rules->mapping.target_address, rules->mapping.length,
                             image->byte_order};
    dwarf_reader_init(&rules->reader, &section, image->is_64, debugFrame);
    st = dwarfFindFrameEntry(&rules->reader, 0, pc, &rules->fde);
    if (st == status_ok) {
      gnu_ehptr_reader pointers;
      gnu_ehptr_reader_init(&pointers, image->byte_order);
      gnu_ehptr_reader_set_frame_section(&pointers, rules->reader.section.address);
      st = dwarf_cie_parse(&rules->reader, &pointers, rules->reader.section.address + rules->fde.cie_offset,
                           &rules->cie);
    }
  } else {
    return status_not_supported;
  }
  if (st == status_ok) {
    gnu_ehptr_reader pointers;
    gnu_ehptr_reader_init(&pointers, rules->reader.section.byte_order);
    gnu_ehptr_reader_set_frame_section(&pointers, rules->reader.section.address);
    const uint64_t base = rules->reader.section.address;
    dwarf_cfa_state_init(&rules->state);
    // The CIE's instructions set up the rules at the function's entry, on which the FDE's
    // instructions then build. The offsets were taken from the section's start, so base is added
    // to each.
    st = dwarf_cfa_eval_program(&rules->state, &rules->reader, pc, rules->fde.pc_start, &rules->cie, &pointers, base,
                                static_cast<int64_t>(rules->cie.initial_instructions_offset),
                                rules->cie.initial_instructions_length);
    if (st == status_ok) {
      st = dwarf_cfa_eval_program(&rules->state, &rules->reader, pc, rules->fde.pc_start, &rules->cie, &pointers, base,
                                  static_cast<int64_t>(rules->fde.instructions_offset), rules->fde.instructions_length);
    }
  }
  // The section is unmapped on failure, but has_section keeps its value for the caller. For an ELF
  // image a success is noted in the cache instead.
  if (st != status_ok) {
    dwarf_frame_rules_free(rules);
  } else if (image->format == image_format::elf) {
    remember_rules(memory, image, pc, rules);
  }
  return st;
}

// Unmaps a Mach-O section and does nothing for ELF rules, which own no mapping. Clearing the flag
// makes a second call harmless. The rules must not be applied afterwards, as their reader reads
// the mapping.
void dwarf_frame_rules_free(dwarf_frame_rules* rules) {
  if (rules->mapped) mapped_memory_free(&rules->mapping);
  rules->mapped = false;
}

// Makes one step of a stack walk: it finds the rules for the current PC and applies them to fill
// next. The fourth parameter is not used.
frame_status dwarf_frame_reader(const task_memory* memory, image_list* images, const thread_state* current,
                                const thread_state*, thread_state* next) {
  if (!thread_state_has_reg(current, kRegPC)) return frame_corrupt;
  if (images == nullptr) return frame_not_supported;
  uint64_t pc = thread_state_get_reg(current, kRegPC);
  // A return address can lie one past the end of its function when the call was the last
  // instruction. With a call ending at 0x2000, where the next function starts, looking up 0x1FFF
  // finds the caller and not its neighbour.
  uint64_t lookup = current->pc_is_return_address ? pc - 1 : pc;
  // The image record is borrowed from the list, so the reading mark is held from the lookup until
  // the rules have been applied. From here on there is no early return, which ensures that the
  // mark is taken back below.
  image_list_set_reading(images, true);
  frame_status result;
  image_record* image = image_list_image_for_address(images, lookup);
  if (image == nullptr) {
    result = frame_not_supported;
  } else {
    dwarf_frame_rules rules;
    async_status st = dwarf_find_rules(memory, image, lookup, &rules);
    if (st != status_ok) {
      result = rules.has_section ? frame_not_supported : frame_no_frames;
    } else {
      result = dwarf_cfa_state_apply(&rules.state, &rules.reader, &rules.cie, current, next) == status_ok
                   ? frame_success
                   : frame_no_frames;
      dwarf_frame_rules_free(&rules);
    }
  }
  image_list_set_reading(images, false);
  return result;
}

}  // namespace cx
