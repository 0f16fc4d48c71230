/*
 * Reads a Mach-O image out of a task's memory: its load commands, segments, sections, symbols and
 * build id. Initialising an image record copies the header, picks the byte order and maps the load
 * commands; every later lookup walks that mapping and adds the slide computed there to turn
 * link-time addresses into addresses in the task. Symbol lookups open a reader over the mapped
 * __LINKEDIT segment, scan its entries and close it before returning. Bounds are checked against
 * the mappings because sizes and offsets come from the image itself. The record must therefore be
 * initialised first and outlive any reader that points to it.
 */
#include "crashcapture/MachOImage.h"

#include <cstdlib>
#include <cstring>

namespace cx {

namespace {

constexpr uint64_t kSegment32Size = 56;
constexpr uint64_t kSegment64Size = 72;
constexpr uint64_t kSection32Size = 68;
constexpr uint64_t kSection64Size = 80;

// Copies the bytes out rather than casting, since a field may be unaligned, then applies the
// image's byte order. It checks no bounds: callers verify the range first, and byte_order must
// already be set.
uint32_t load32(const image_record* image, const void* p, uint64_t offset) {
  uint32_t v;
  safe_memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return image->byte_order->swap32(v);
}

uint64_t load64(const image_record* image, const void* p, uint64_t offset) {
  uint64_t v;
  safe_memcpy(&v, static_cast<const uint8_t*>(p) + offset, 8);
  return image->byte_order->swap64(v);
}

// vmaddr, vmsize, fileoff, filesize and nsects of a segment command.
struct segment_fields {
  uint64_t vmaddr, vmsize, fileoff, filesize;
  uint32_t nsects;
};

// Reads the fields at the offsets of the 32-bit or 64-bit layout and widens the narrower ones. The
// caller must have verified the whole segment command, 56 or 72 bytes.
segment_fields read_segment(const image_record* image, const void* cmd) {
  segment_fields f;
  if (image->is_64) {
    f.vmaddr = load64(image, cmd, 24);
    f.vmsize = load64(image, cmd, 32);
    f.fileoff = load64(image, cmd, 40);
    f.filesize = load64(image, cmd, 48);
    f.nsects = load32(image, cmd, 64);
  } else {
    f.vmaddr = load32(image, cmd, 24);
    f.vmsize = load32(image, cmd, 28);
    f.fileoff = load32(image, cmd, 32);
    f.filesize = load32(image, cmd, 36);
    f.nsects = load32(image, cmd, 48);
  }
  return f;
}

// Undoes a partly finished initialisation. Zeroing the record afterwards leaves no stale pointer
// or ownership flag behind.
void release_image(image_record* image) {
  mapped_memory_free(&image->load_commands);
  if (image->owns_name) std::free(image->name);
  safe_memset(image, 0, sizeof *image);
}

}  // namespace

// Fills the record, or zeroes it on failure. The name is copied with strdup, which is not
// async-signal-safe. build_id_length is written only when a UUID command is found, and an early
// failure releases load_commands before it is mapped, so pass in a zeroed record.
async_status macho_image_init(image_record* image, task_t task, uint64_t header_address, const char* path) {
  image->format = image_format::macho;
  image->task = task;
  image->header_address = header_address;
  image->name = strdup(path != nullptr ? path : "");
  if (image->name == nullptr) {
    safe_memset(image, 0, sizeof *image);
    return status_no_memory;
  }
  // Set before the first call to release_image, which frees the name only when this flag is true.
  image->owns_name = true;

  // 28 bytes are the whole 32-bit header; the 64-bit one only adds four bytes at the end, so the
  // fields used below have the same offsets in both.
  if (task_read_raw(task, header_address, image->header, 28) != 0) {
    release_image(image);
    return status_internal;
  }
  // The magic is compared in native order: a swapped value means the image has the opposite byte
  // order. This has to be settled before any load32 call, which uses byte_order.
  uint32_t magic;
  safe_memcpy(&magic, image->header, 4);
  switch (magic) {
    case MH_MAGIC:
      image->byte_order = byte_order_native();
      image->is_64 = false;
      break;
    case MH_CIGAM:
      image->byte_order = byte_order_swapped();
      image->is_64 = false;
      break;
    case MH_MAGIC_64:
      image->byte_order = byte_order_native();
      image->is_64 = true;
      break;
    case MH_CIGAM_64:
      image->byte_order = byte_order_swapped();
      image->is_64 = true;
      break;
    default: release_image(image); return status_invalid_argument;
  }
  image->header_size = image->is_64 ? 32 : 28;
  image->ncmds = load32(image, image->header, 16);
  uint32_t sizeofcmds = load32(image, image->header, 20);
  image->cpu_type = load32(image, image->header, 4);
  image->cpu_subtype = load32(image, image->header, 8);

  async_status st = task_map_memory(&image->load_commands, task, header_address + image->header_size, sizeofcmds, true);
  if (st != status_ok) {
    release_image(image);
    return st;
  }

  const uint32_t segCmd = image->is_64 ? LC_SEGMENT_64 : LC_SEGMENT;
  const uint64_t segSize = image->is_64 ? kSegment64Size : kSegment32Size;
  // Looks for the __TEXT segment, which gives the image's size and slide; an image without one is
  // rejected.
  for (const void* cmd = macho_next_command(image, nullptr); cmd != nullptr; cmd = macho_next_command(image, cmd)) {
    if (load32(image, cmd, 0) != segCmd) continue;
    if (!mapped_memory_verify(&image->load_commands, cmd, 0, segSize)) break;
    if (safe_strncmp(static_cast<const char*>(cmd) + 8, "__TEXT", 16) != 0) continue;
    segment_fields f = read_segment(image, cmd);
    image->text_vmaddr = f.vmaddr;
    image->text_size = f.vmsize;
    // The slide is the load address minus the link address: a header at 0x104000000 with vmaddr
    // 0x100000000 gives 0x4000000. If the image loads below its link address the subtraction
    // wraps, and adding the slide wraps back to the right address.
    image->vmaddr_slide = header_address - f.vmaddr;
    const void* uuid = macho_find_command(image, LC_UUID);
    if (uuid != nullptr && mapped_memory_verify(&image->load_commands, uuid, 0, 24)) {
      safe_memcpy(image->build_id, static_cast<const uint8_t*>(uuid) + 8, 16);
      image->build_id_length = 16;
    }
    return status_ok;
  }
  release_image(image);
  return status_invalid_argument;
}

// Clearing the name and its flag keeps a second call from freeing the name twice. The other fields
// keep their values.
void macho_image_free(image_record* image) {
  mapped_memory_free(&image->load_commands);
  if (image->owns_name) std::free(image->name);
  image->name = nullptr;
  image->owns_name = false;
}

uint32_t macho_image_cpu_type(const image_record* image) { return load32(image, image->header, 4); }
uint32_t macho_image_cpu_subtype(const image_record* image) { return load32(image, image->header, 8); }

bool macho_image_contains_address(const image_record* image, uint64_t address) {
  // Comparing the difference avoids overflow in header_address + text_size. With a header at
  // 0x1000 and a size of 0x200, 0x11ff is inside and 0x1200 is not.
  return address >= image->header_address && address - image->header_address < image->text_size;
}

// Returns the command after previous, or the first one for null. The walk is bounded by the mapped
// bytes, not by ncmds, and a command is returned only if its full stated size fits.
const void* macho_next_command(const image_record* image, const void* previous) {
  const mapped_memory* m = &image->load_commands;
  const uint8_t* next;
  if (previous == nullptr) {
    if (m->length < 8) return nullptr;
    next = m->address;
  } else {
    uint32_t size = load32(image, previous, 4);
    if (size < 8) return nullptr;
    next = static_cast<const uint8_t*>(previous) + size;
    // Reaching the end exactly is the normal finish: in a 0x100-byte mapping, a 24-byte command at
    // 0xe8 leads to 0x100. The first test catches a pointer that wrapped.
    if (next < static_cast<const uint8_t*>(previous) || next >= m->address + m->length) return nullptr;
  }
  if (!mapped_memory_verify(m, next, 0, 8)) return nullptr;
  uint32_t size = load32(image, next, 4);
  if (size < 8) return nullptr;  // a command that cannot advance ends the walk
  if (!mapped_memory_verify(m, next, 0, size)) return nullptr;
  return next;
}

// The search starts behind previous, so passing each result back in visits every command of one
// type.
const void* macho_find_command_after(const image_record* image, const void* previous, uint32_t type) {
  for (const void* cmd = macho_next_command(image, previous); cmd != nullptr; cmd = macho_next_command(image, cmd)) {
    if (load32(image, cmd, 0) == type) return cmd;
  }
  return nullptr;
}

const void* macho_find_command(const image_record* image, uint32_t type) {
  return macho_find_command_after(image, nullptr, type);
}

const void* macho_find_segment_command(const image_record* image, const char* segname) {
  const uint32_t segCmd = image->is_64 ? LC_SEGMENT_64 : LC_SEGMENT;
  const uint64_t segSize = image->is_64 ? kSegment64Size : kSegment32Size;
  for (const void* cmd = macho_find_command(image, segCmd); cmd != nullptr;
       cmd = macho_find_command_after(image, cmd, segCmd)) {
    if (!mapped_memory_verify(&image->load_commands, cmd, 0, segSize)) return nullptr;
    // A segment name fills up to 16 bytes and may lack a terminator, hence the bounded comparison.
    if (safe_strncmp(static_cast<const char*>(cmd) + 8, segname, 16) == 0) return cmd;
  }
  return nullptr;
}

// Maps the segment at its slid address. After success the caller releases it with
// macho_segment_free.
async_status macho_map_segment(image_record* image, const char* segname, macho_segment* segment) {
  const void* cmd = macho_find_segment_command(image, segname);
  if (cmd == nullptr) return status_not_found;
  segment_fields f = read_segment(image, cmd);
  async_status st = task_map_memory(&segment->mapping, image->task, f.vmaddr + image->vmaddr_slide, f.vmsize, false);
  if (st != status_ok) return st;
  segment->fileoff = f.fileoff;
  segment->filesize = f.filesize;
  return status_ok;
}

void macho_segment_free(macho_segment* segment) { mapped_memory_free(&segment->mapping); }

async_status macho_map_section(image_record* image, const char* segname, const char* sectname, mapped_memory* mapping) {
  const void* cmd = macho_find_segment_command(image, segname);
  if (cmd == nullptr) return status_not_found;
  segment_fields f = read_segment(image, cmd);
  const uint64_t first = image->is_64 ? kSegment64Size : kSegment32Size;
  const uint64_t each = image->is_64 ? kSection64Size : kSection32Size;
  for (uint32_t i = 0; i < f.nsects; ++i) {
    const auto* sect = static_cast<const uint8_t*>(cmd) + first + uint64_t{i} * each;
    // nsects comes from the image, so each section header is verified before it is read. In a
    // 64-bit image the second one starts at 72 + 80 = 152 bytes into the command.
    if (!mapped_memory_verify(&image->load_commands, cmd, static_cast<int64_t>(first + uint64_t{i} * each), each)) {
      return status_invalid_argument;
    }
    if (safe_strncmp(reinterpret_cast<const char*>(sect), sectname, 16) != 0) continue;
    // The address is at offset 32 in both layouts, but its width moves the size from offset 36 to
    // 40.
    uint64_t addr = image->is_64 ? load64(image, sect, 32) : load32(image, sect, 32);
    uint64_t size = image->is_64 ? load64(image, sect, 40) : load32(image, sect, 36);
    return task_map_memory(mapping, image->task, addr + image->vmaddr_slide, size, true);
  }
  return status_not_found;
}

// After success the table pointers lead into the __LINKEDIT mapping and stay valid until
// macho_symtab_close. After a failure there is nothing to close.
async_status macho_symtab_open(macho_symtab_reader* reader, image_record* image) {
  safe_memset(reader, 0, sizeof *reader);
  reader->image = image;
  const void* symtab = macho_find_command(image, LC_SYMTAB);
  if (symtab == nullptr || !mapped_memory_verify(&image->load_commands, symtab, 0, 24)) return status_not_found;
  const void* dysymtab = macho_find_command(image, LC_DYSYMTAB);
  // The dynamic symbol table is optional: without a usable one, the global and local tables stay
  // null and only the full table is available.
  if (dysymtab != nullptr && !mapped_memory_verify(&image->load_commands, dysymtab, 0, 24)) dysymtab = nullptr;

  if (macho_map_segment(image, "__LINKEDIT", &reader->linkedit) != status_ok) return status_internal;
  const mapped_memory* m = &reader->linkedit.mapping;
  uint32_t symoff = load32(image, symtab, 8), nsyms = load32(image, symtab, 12);
  uint32_t stroff = load32(image, symtab, 16), strsize = load32(image, symtab, 20);
  uint64_t entrySize = image->is_64 ? 16 : 12;
  // Symbol and string offsets count from the start of the file, so base is where file offset 0
  // would lie. With the segment at 0x5000 and fileoff 0x3000, base is 0x2000 and symoff 0x3200
  // lands at 0x5200.
  uint64_t base = m->target_address - reader->linkedit.fileoff;
  reader->symbols = mapped_memory_remap(m, base, symoff, uint64_t{nsyms} * entrySize);
  reader->strings = static_cast<const char*>(mapped_memory_remap(m, base, stroff, strsize));
  if (reader->symbols == nullptr || reader->strings == nullptr) {
    macho_segment_free(&reader->linkedit);
    return status_internal;
  }
  reader->nsyms = nsyms;
  reader->strsize = strsize;
  if (dysymtab != nullptr) {
    uint32_t ilocal = load32(image, dysymtab, 8), nlocal = load32(image, dysymtab, 12);
    uint32_t iext = load32(image, dysymtab, 16), next = load32(image, dysymtab, 20);
    // The sums are made in 64 bits, since in 32 bits a start of 0xffffffff plus a count of 2 would
    // wrap to 1 and pass.
    if (uint64_t{nsyms} < uint64_t{iext} + next || uint64_t{nsyms} < uint64_t{ilocal} + nlocal) {
      macho_segment_free(&reader->linkedit);
      return status_invalid_argument;
    }
    reader->global_symbols = static_cast<const uint8_t*>(reader->symbols) + uint64_t{iext} * entrySize;
    reader->nglobal = next;
    reader->local_symbols = static_cast<const uint8_t*>(reader->symbols) + uint64_t{ilocal} * entrySize;
    reader->nlocal = nlocal;
  }
  return status_ok;
}

void macho_symtab_close(macho_symtab_reader* reader) { macho_segment_free(&reader->linkedit); }

// The index is not checked, so the caller keeps it below the count of the table it passes.
void macho_symtab_entry_at(macho_symtab_reader* reader, const void* table, uint32_t index, macho_symtab_entry* entry) {
  const image_record* image = reader->image;
  const auto* p = static_cast<const uint8_t*>(table) + uint64_t{index} * (image->is_64 ? 16 : 12);
  entry->n_strx = load32(image, p, 0);
  entry->n_type = p[4];
  entry->n_sect = p[5];
  uint16_t desc;
  safe_memcpy(&desc, p + 6, 2);
  entry->n_desc = image->byte_order->swap16(desc);
  entry->n_value = image->is_64 ? load64(image, p, 8) : load32(image, p, 8);
  // Bit 3 of n_desc sets the low bit of the normalized value, so 0x1000 becomes 0x1001. n_value
  // stays unchanged for address comparisons.
  entry->normalized_value = entry->n_value | ((entry->n_desc & 0x0008) != 0 ? 1 : 0);
}

// Returns the string only if its terminator lies within the table, so callers can compare it
// without running past the mapping.
const char* macho_symtab_string(macho_symtab_reader* reader, uint32_t n_strx) {
  if (n_strx >= reader->strsize) return nullptr;
  const char* s = reader->strings + n_strx;
  for (uint64_t i = n_strx; i < reader->strsize; ++i) {
    if (reader->strings[i] == 0) return s;
  }
  return nullptr;
}

async_status macho_find_symbol_by_name(image_record* image, const char* name, uint64_t* result) {
  macho_symtab_reader reader;
  async_status st = macho_symtab_open(&reader, image);
  if (st != status_ok) return st;
  st = status_not_found;
  for (uint32_t i = 0; i < reader.nsyms; ++i) {
    macho_symtab_entry e;
    macho_symtab_entry_at(&reader, reader.symbols, i, &e);
    // The mask ignores bits 0 and 4 of the type: 0x0f and 0x1e pass, while 0x24 is skipped.
    if ((e.n_type & 0xEE) != 0x0E) continue;
    const char* s = macho_symtab_string(&reader, e.n_strx);
    if (s != nullptr && safe_strcmp(s, name) == 0) {
      *result = e.normalized_value + image->vmaddr_slide;
      st = status_ok;
      break;
    }
  }
  macho_symtab_close(&reader);
  return st;
}

namespace {

// Keeps the entry with the highest value not above wanted: for 0x1050 among 0x1000, 0x1040 and
// 0x1060 that is 0x1040. found and best carry over between calls, so several tables can be
// searched in turn.
void search_symbols(macho_symtab_reader* reader, const void* table, uint32_t count, uint64_t wanted, bool* found,
                    macho_symtab_entry* best) {
  for (uint32_t i = 0; i < count; ++i) {
    macho_symtab_entry e;
    macho_symtab_entry_at(reader, table, i, &e);
    if ((e.n_type & 0xEE) != 0x0E || e.n_value > wanted) continue;
    // On equal values the earlier entry stays, so a global symbol wins over a local one because
    // globals are searched first.
    if (*found && e.n_value <= best->n_value) continue;
    *best = e;
    *found = true;
  }
}

}  // namespace

// Reports the nearest symbol at or before pc, however far back it lies, as symbol sizes are not
// considered.
async_status macho_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context) {
  macho_symtab_reader reader;
  async_status st = macho_symtab_open(&reader, image);
  if (st != status_ok) return st;
  // Symbol values are link-time addresses, so the slide is taken off pc once instead of being
  // added to every entry.
  uint64_t wanted = pc - image->vmaddr_slide;
  bool found = false;
  macho_symtab_entry best{};
  if (reader.global_symbols != nullptr && reader.local_symbols != nullptr) {
    search_symbols(&reader, reader.global_symbols, reader.nglobal, wanted, &found, &best);
    search_symbols(&reader, reader.local_symbols, reader.nlocal, wanted, &found, &best);
  } else {
    search_symbols(&reader, reader.symbols, reader.nsyms, wanted, &found, &best);
  }
  if (!found) {
    st = status_not_found;
  } else {
    const char* name = macho_symtab_string(&reader, best.n_strx);
    if (name == nullptr) {
      st = status_invalid_argument;
    } else {
      // The name points into the reader's mapping, which is released below, so the callback must
      // copy it to keep it.
      callback(best.normalized_value + image->vmaddr_slide, name, context);
      st = status_ok;
    }
  }
  macho_symtab_close(&reader);
  return st;
}

}  // namespace cx
