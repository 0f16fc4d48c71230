#pragma once
// The ELF reader: what crash capture needs of an image loaded in a task,
// read from memory with checked reads (program headers, the dynamic symbol
// table found through PT_DYNAMIC, the GNU build-id note, PT_GNU_EH_FRAME),
// plus the full symbol table (.symtab), which only the file has: it is mapped
// from the file when the record is made, and only when the file is the build
// that is loaded.
//
// Base and size: header_address is the ELF header; text_size runs from it to
// the end of the last executable load segment. 64-bit images in the host's
// byte order are read; others give 4.

#include <cstddef>
#include <cstdint>

#include "crashcapture/ImageRecord.h"
#include "crashcapture/MemoryCache.h"

namespace cx {

/// Ordinary times: copies the path, and maps the file's symbol table when
/// the file at path has the same build-id (or, without one, the same program
/// headers). The record must be zeroed. 6 when the header cannot be read; 5
/// for a malformed image (no load segment, overlapping, descending or
/// oversized load segments, no executable segment); 4 for a class or byte
/// order this reader does not read. Reads of the image's memory go through
/// cache when one is given (one system call per 4 KiB line instead of one per
/// field; the outcome is the same).
async_status elf_image_init(image_record* image, task_t task, uint64_t header_address, const char* path,
                            memory_cache* cache = nullptr);

/// Crash-safe: the same from memory only; name is borrowed (it must outlive
/// the record) and no file is opened.
async_status elf_image_init_unowned(image_record* image, task_t task, uint64_t header_address, const char* name);

void elf_image_free(image_record* image);

/// The symbol of the loaded image that holds pc: among function symbols of
/// .symtab and the dynamic table, the one with the highest start at or below
/// pc whose size covers pc (a symbol without size counts as covering);
/// among equal starts the first found. The name reaches the callback with a
/// leading "_", cut to 255 characters. 8 when none holds pc. Crash-safe.
async_status elf_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context);

}  // namespace cx
