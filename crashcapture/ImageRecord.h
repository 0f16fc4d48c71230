#pragma once
// One loaded image (the main program or a library), read from a task's memory
// by one of two readers chosen by the header's magic: the ELF reader
// (ElfImage.h), which the running system uses, and the Mach-O reader
// (MachOImage.h). Both fill the common fields; the report writer and the
// stack walker use only those and the dispatching calls below.
//
//   cx::image_record* image = ...;             // from the image list
//   image->header_address, image->text_size;  // base, and size of the code
//   image->name, image->build_id, image->cpu_type, image->cpu_subtype
//   cx::image_find_symbol_by_pc(image, pc, callback, context);
//
// Records are made at ordinary times (image_record_init allocates the path
// copy and, for ELF, maps the file's symbol table) and read at crash time;
// elf_image_init_unowned makes one at crash time on the caller's storage.

#include <atomic>
#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/MappedMemory.h"

namespace cx {

struct memory_cache;

enum class image_format : uint8_t { none = 0, elf = 1, macho = 2 };

/// Longest build identifier kept: an ELF GNU build-id (usually 20 bytes) or a
/// Mach-O UUID (16). A longer note is not recorded.
constexpr uint32_t kMaxBuildIdLength = 64;

/// What the ELF reader keeps (addresses in the task, already slid).
struct elf_image_info {
  uint16_t machine;
  uint64_t phdr_address;
  uint16_t phnum;
  uint64_t dynamic_address;
  uint64_t eh_frame_hdr_address;
  uint64_t eh_frame_hdr_size;
  /// The .eh_frame the header points at, and the bytes from it to the end of
  /// the load segment that holds it (its entries end before that); 0 when
  /// the header is missing or unreadable.
  uint64_t eh_frame_address;
  uint64_t eh_frame_size;
  /// Every stride-th start address of the header's sorted table (entries of
  /// two 4-byte offsets from the header, as linkers write them), read when
  /// the record was made: a lookup at crash time then searches one stretch
  /// of the table. No samples (count 0) for another table or a record made
  /// at crash time.
  static constexpr uint32_t kTableSamples = 64;
  uint64_t table_address;
  uint64_t table_count;
  uint32_t table_stride;
  uint32_t table_sample_count;
  uint64_t table_samples[kTableSamples];
  uint64_t dynsym_address;
  uint64_t dynsym_count;
  uint64_t dynstr_address;
  uint64_t dynstr_size;
  // The file's .symtab and .strtab, mapped from the file when the image was
  // added (only when the file's build-id matches); read with checked reads.
  void* file_map;
  uint64_t file_map_size;
  uint64_t symtab_address;
  uint64_t symtab_count;
  uint64_t strtab_address;
  uint64_t strtab_size;
};

struct image_record {
  image_format format;
  task_t task;
  /// Address of the image's header in the task: its base address.
  uint64_t header_address;
  /// header_address minus the header's link-time address (the load bias).
  uint64_t vmaddr_slide;
  /// The image's path.
  char* name;
  bool owns_name;
  /// Link-time address and size of the code range that starts at the header:
  /// header_address <= pc < header_address + text_size for the image's code.
  uint64_t text_vmaddr;
  uint64_t text_size;
  bool is_64;
  const byte_order_ops* byte_order;
  /// Processor type and subtype in crash-report numbering.
  uint32_t cpu_type;
  uint32_t cpu_subtype;
  /// The GNU build-id or the LC_UUID bytes; length 0 when the image has none.
  uint8_t build_id[kMaxBuildIdLength];
  uint32_t build_id_length;

  // Mach-O reader: the header as stored, its size, the command count and the
  // load commands mapped for the record's life.
  uint8_t header[32];
  uint64_t header_size;
  uint32_t ncmds;
  mapped_memory load_commands;

  elf_image_info elf;

  /// The image list's back link (set by its iterator with a compare-and-swap
  /// from null) and its chain of removed records.
  void* list_node;
  image_record* retired_next;
};

/// Reads the image whose header is at header_address, by its magic: ELF
/// (with the file's symbol table when the path names the same build), or
/// one of the four Mach-O magics; 5 for another magic, 6 when the header
/// cannot be read. The record must be zeroed. Ordinary times only. On
/// failure nothing is left to free but the record's storage. An ELF image's
/// memory is read through cache when one is given (ElfImage.h).
async_status image_record_init(image_record* image, task_t task, uint64_t header_address, const char* path,
                               memory_cache* cache = nullptr);
/// Releases what the record holds (not its storage).
void image_record_free(image_record* image);

/// header_address <= address < header_address + text_size.
bool image_contains_address(const image_record* image, uint64_t address);

/// Calls callback(address, name, context) with the nearest symbol at or
/// below pc, by the image's reader. ELF names arrive with a leading "_", as
/// C names carry one in reports. Crash-safe.
using symbol_found_callback = void (*)(uint64_t address, const char* name, void* context);
async_status image_find_symbol_by_pc(image_record* image, uint64_t pc, symbol_found_callback callback, void* context);

/// The list node stored in the record, read and set atomically.
inline void* image_list_node(image_record* image) {
  return std::atomic_ref<void*>(image->list_node).load(std::memory_order_seq_cst);
}
inline void image_set_list_node(image_record* image, void* node) {
  void* expected = nullptr;
  std::atomic_ref<void*>(image->list_node).compare_exchange_strong(expected, node, std::memory_order_seq_cst);
}

}  // namespace cx
