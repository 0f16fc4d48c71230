/*
 * Reads the four-byte magic at a header address and hands the zeroed record to the ELF or the
 * Mach-O reader. Freeing and symbol lookup then follow the record's format field back to the same
 * reader.
 */
#include "crashcapture/ImageRecord.h"

#include <elf.h>

#include "crashcapture/ElfImage.h"
#include "crashcapture/MachOImage.h"

namespace cx {

async_status image_record_init(image_record* image, task_t task, uint64_t header_address, const char* path,
                               memory_cache* cache) {
  uint8_t magic[4];
  if (task_memcpy_checked(task, header_address, 0, magic, 4) != status_ok) return status_internal;
  if (safe_strncmp(reinterpret_cast<const char*>(magic), ELFMAG, SELFMAG) == 0) {
    return elf_image_init(image, task, header_address, path, cache);
  }
  uint32_t word;
  // Compared as a host-order word, so the CIGAM values match images stored in the other byte
  // order.
  safe_memcpy(&word, magic, 4);
  if (word == MH_MAGIC || word == MH_CIGAM || word == MH_MAGIC_64 || word == MH_CIGAM_64) {
    return macho_image_init(image, task, header_address, path);
  }
  return status_invalid_argument;
}

void image_record_free(image_record* image) {
  switch (image->format) {
    case image_format::elf: elf_image_free(image); break;
    case image_format::macho: macho_image_free(image); break;
    // A zeroed record has format none, so freeing one that no reader filled does nothing.
    case image_format::none: break;
  }
}

bool image_contains_address(const image_record* image, uint64_t address) {
  // The first test keeps the subtraction from wrapping. With base 0x1000 and size 0x200, 0x11ff is
  // inside and 0x1200 is not.
  return address >= image->header_address && address - image->header_address < image->text_size;
}

async_status image_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context) {
  switch (image->format) {
    case image_format::elf: return elf_find_symbol_by_pc(image, pc, callback, context);
    case image_format::macho: return macho_find_symbol_by_pc(image, pc, callback, context);
    case image_format::none: break;
  }
  return status_invalid_argument;
}

}  // namespace cx
