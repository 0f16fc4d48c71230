#pragma once
// The list of images loaded in the process, which crash-time code reads
// without locks while ordinary code keeps it current.
//
//   cx::image_list list;
//   cx::image_list_init(&list, cx::task_self());
//   cx::image_list_sync(&list);                    // ordinary times: from the loader
//   ...crash time...
//   cx::image_list_set_reading(&list, true);
//   for (cx::image_record* i = cx::image_list_next(&list, nullptr); i; i = cx::image_list_next(&list, i)) ...
//   cx::image_list_set_reading(&list, false);
//
// There are no loader callbacks: image_list_sync asks the loader
// (dl_iterate_phdr, which takes the loader's lock, so never at crash time)
// and adds and removes what changed; it is cheap when nothing did. Images
// loaded after the last sync are found at crash time by walking the loader's
// link map (link_map_next) with checked reads.

#include <cstddef>
#include <cstdint>

#include "crashcapture/AsyncList.h"
#include "crashcapture/ImageRecord.h"

namespace cx {

struct image_list {
  task_t task;
  async_list<image_record*>* entries;
  /// Records removed from the list, kept until destroy (a reader may still
  /// hold one).
  image_record* retired;
  /// The loader's load and unload counts at the last sync.
  uint64_t seen_adds;
  uint64_t seen_subs;
  bool synced;
  /// Mach-O images ever added (the compact unwind reader has nothing to do
  /// without them).
  uint32_t macho_images;
};

/// Ordinary times. False when memory runs out.
bool image_list_init(image_list* list, task_t task);
/// Reads the image at header_address (ImageRecord.h) and appends it; an
/// image that cannot be read is left out. Ordinary times.
async_status image_list_add(image_list* list, uint64_t header_address, const char* name);
/// Unlinks the first image with that header address. Ordinary times.
void image_list_remove(image_list* list, uint64_t header_address);
/// Brings the list in line with the loader's: the main program first, under
/// its real path, then every other object in load order. Returns how many
/// images were added. Ordinary times.
size_t image_list_sync(image_list* list);
/// Crash-safe: marks a reader inside (enter) or gone.
void image_list_set_reading(image_list* list, bool enter);
/// Crash-safe iteration, inside set_reading: the first image for null.
image_record* image_list_next(image_list* list, image_record* current);
/// Crash-safe: the first image whose code range holds address, or null.
image_record* image_list_image_for_address(image_list* list, uint64_t address);
/// Frees every record and the list. Ordinary times; no reader inside.
void image_list_destroy(image_list* list);

/// One object of the loader's link map, read with checked reads.
struct link_map_entry {
  /// Address of this entry in the task; 0 before the first.
  uint64_t entry_address;
  /// The load bias (l_addr), the path's address (l_name) and the dynamic
  /// section's address (l_ld).
  uint64_t bias;
  uint64_t name_address;
  uint64_t dynamic_address;
  uint64_t next_address;
  /// Entries read so far.
  uint32_t steps;
};

/// Crash-safe: the entry after current (the first when current's
/// entry_address is 0): 0, 8 at the end, or the read's status. The walk is
/// cut after 65536 entries, so a looping map cannot hang it.
async_status link_map_next(task_t task, link_map_entry* current);
/// Crash-safe: the ELF header of the entry's object.
async_status link_map_header(task_t task, const link_map_entry* entry, uint64_t* header_address);
/// Crash-safe: a record of the entry's object made without allocating: its
/// path is copied into name (capacity bytes, cut) and borrowed by the record,
/// which has no file symbol table. Free it with image_record_free.
async_status link_map_image_init(image_record* image, task_t task, const link_map_entry* entry, char* name,
                                 size_t capacity);

}  // namespace cx
