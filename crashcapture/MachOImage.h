#pragma once
// The Mach-O reader: header, load commands, segments, sections, symbol table
// and UUID of a Mach-O image laid out in a task's memory, for the four header
// magics (32- and 64-bit, native and byte-swapped). Every access is checked
// against a mapping of the task's memory (MappedMemory.h); multi-byte fields
// go through the image's byte order. Only the load commands stay mapped for
// the record's life; segments, sections and the symbol table are mapped on
// demand and released at once.

#include <cstdint>

#include "crashcapture/ImageRecord.h"
#include "crashcapture/MappedMemory.h"

namespace cx {

constexpr uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr uint32_t MH_CIGAM = 0xCEFAEDFE;
constexpr uint32_t MH_MAGIC_64 = 0xFEEDFACF;
constexpr uint32_t MH_CIGAM_64 = 0xCFFAEDFE;
constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SYMTAB = 0x2;
constexpr uint32_t LC_DYSYMTAB = 0xB;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_UUID = 0x1B;

/// A segment's memory and where its bytes lie in the file.
struct macho_segment {
  mapped_memory mapping;
  uint64_t fileoff;
  uint64_t filesize;
};

/// One symbol entry, converted.
struct macho_symtab_entry {
  uint32_t n_strx;
  uint8_t n_type;
  uint8_t n_sect;
  uint16_t n_desc;
  uint64_t n_value;
  /// n_value with bit 0 set for a Thumb definition (n_desc 0x0008).
  uint64_t normalized_value;
};

/// The symbol table of one image, on the caller's stack.
struct macho_symtab_reader {
  image_record* image;
  macho_segment linkedit;
  const void* symbols;
  uint32_t nsyms;
  const void* global_symbols;
  uint32_t nglobal;
  const void* local_symbols;
  uint32_t nlocal;
  const char* strings;
  uint32_t strsize;
};

/// Reads the Mach-O image whose header is at header_address: 6 when the
/// header cannot be read, 5 for another magic or without a "__TEXT" segment,
/// the mapping's status when the load commands cannot be mapped. The record
/// must be zeroed; ordinary times (the path is copied).
async_status macho_image_init(image_record* image, task_t task, uint64_t header_address, const char* path);
void macho_image_free(image_record* image);

inline const byte_order_ops* macho_image_byte_order(const image_record* image) { return image->byte_order; }
inline const uint8_t* macho_image_header(const image_record* image) { return image->header; }
inline uint64_t macho_image_header_size(const image_record* image) { return image->header_size; }
uint32_t macho_image_cpu_type(const image_record* image);
uint32_t macho_image_cpu_subtype(const image_record* image);
bool macho_image_contains_address(const image_record* image, uint64_t address);

/// The load command after previous (the first for null), as a local pointer
/// into the mapped commands; null at the end, when a command is not wholly
/// inside, or when its cmdsize is below 8 (which ends the walk).
const void* macho_next_command(const image_record* image, const void* previous);
const void* macho_find_command(const image_record* image, uint32_t type);
const void* macho_find_command_after(const image_record* image, const void* previous, uint32_t type);
/// The first segment command of the image's width named segname.
const void* macho_find_segment_command(const image_record* image, const char* segname);

async_status macho_map_segment(image_record* image, const char* segname, macho_segment* segment);
void macho_segment_free(macho_segment* segment);
/// Maps the section of that name among the segment's sections: 8 when the
/// segment or the section is absent, 5 when a section record is not inside
/// the commands.
async_status macho_map_section(image_record* image, const char* segname, const char* sectname, mapped_memory* mapping);

async_status macho_symtab_open(macho_symtab_reader* reader, image_record* image);
void macho_symtab_close(macho_symtab_reader* reader);
void macho_symtab_entry_at(macho_symtab_reader* reader, const void* table, uint32_t index, macho_symtab_entry* entry);
/// The string at n_strx, or null when it does not end inside the mapping.
const char* macho_symtab_string(macho_symtab_reader* reader, uint32_t n_strx);

async_status macho_find_symbol_by_name(image_record* image, const char* name, uint64_t* result);
/// The nearest section-defined symbol at or below pc (no size is
/// consulted); 8 without one.
async_status macho_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context);

}  // namespace cx
