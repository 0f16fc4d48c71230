/*
 * Keeps a list of image records in step with the dynamic loader and, separately, reads the
 * loader's link map with checked reads. A sync, under one mutex, takes a snapshot of the loaded
 * objects, unlinks records that no longer match and appends new ones. Walkers take no mutex: they
 * mark themselves as readers, and an unlinked record moves to a retired chain that is freed only
 * with the list. The link map functions do not touch the list; they step through entries, find an
 * entry's ELF header and fill a caller's record.
 */
#include "crashcapture/ImageList.h"

#include <elf.h>
#include <link.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "crashcapture/ElfImage.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/internal/TaskMemory.h"
#include "platform/system/ProcessInfo.h"

namespace cx {

namespace {

using node_type = async_list_node<image_record*>;

constexpr uint32_t kMaxLinkMapEntries = 65536;
constexpr uint64_t kMaxHeaderSearchPages = 65536;

// Allocated once and never deleted, so a sync during the destruction of static objects still finds
// a live mutex. All lists share it.
std::mutex& sync_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

struct loaded_object {
  uint64_t header;
  std::string name;
};

struct sync_scan {
  const image_list* list;
  bool unchanged;
  uint64_t adds;
  uint64_t subs;
  std::vector<loaded_object> objects;
};

// Called by dl_iterate_phdr for one object at a time. On the first call, while objects is empty,
// it compares the loader's load and unload counters with those of the last sync; if both are equal
// it returns 1, which ends the iteration with nothing collected. The size test guards against a
// dl_phdr_info too short to hold the counters.
int collect(dl_phdr_info* info, size_t size, void* data) {
  auto* scan = static_cast<sync_scan*>(data);
  if (scan->objects.empty() && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    scan->adds = info->dlpi_adds;
    scan->subs = info->dlpi_subs;
    if (scan->list->synced && scan->adds == scan->list->seen_adds && scan->subs == scan->list->seen_subs) {
      scan->unchanged = true;
      return 1;
    }
  }
  bool first = scan->objects.empty();
  const ElfW(Phdr)* lowest = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // A segment at file offset 0 begins with the ELF header. Without one the first load segment
    // serves: dlpi_addr 0x10000000, p_vaddr 0x2000 and p_offset 0x1000 give a header at
    // 0x10001000.
    if (ph.p_offset == 0) {
      lowest = &ph;
      break;
    }
    if (lowest == nullptr) lowest = &ph;
  }
  loaded_object object{0, info->dlpi_name != nullptr ? info->dlpi_name : ""};
  if (lowest != nullptr) object.header = info->dlpi_addr + lowest->p_vaddr - lowest->p_offset;
  if (first && object.name.empty()) object.name = platform::ProcessInfo::executablePath();
  // Keep a placeholder for an object without a load segment, so "first" stays the main program.
  scan->objects.push_back(std::move(object));
  return 0;
}

// Tells whether header belongs to the object whose dynamic section is loaded at dynamic. The first
// load segment gives the link address of file offset 0; the distance from there to PT_DYNAMIC,
// added to header, must land on dynamic. With link base 0x400000, PT_DYNAMIC at 0x403e10 and
// header 0x400000, the sum is 0x403e10. An unreadable address counts as a mismatch, so unmapped
// pages can be probed.
bool header_matches(task_t task, uint64_t header, uint64_t dynamic) {
  Elf64_Ehdr eh;
  if (task_memcpy_checked(task, header, 0, &eh, sizeof eh) != status_ok) return false;
  if (safe_strncmp(reinterpret_cast<const char*>(eh.e_ident), ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum == PN_XNUM) {
    return false;
  }
  bool haveBase = false;
  uint64_t linkBase = 0, dynamicVaddr = 0;
  bool haveDynamic = false;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (task_memcpy_checked(task, header, static_cast<int64_t>(eh.e_phoff + i * sizeof ph), &ph, sizeof ph) !=
        status_ok) {
      return false;
    }
    if (ph.p_type == PT_LOAD && !haveBase) {
      linkBase = ph.p_vaddr - ph.p_offset;
      haveBase = true;
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamicVaddr = ph.p_vaddr;
      haveDynamic = true;
    }
  }
  return haveBase && haveDynamic && dynamicVaddr - linkBase + header == dynamic;
}

}  // namespace

bool image_list_init(image_list* list, task_t task) {
  list->task = task;
  list->entries = new (std::nothrow) async_list<image_record*>();
  list->retired = nullptr;
  list->seen_adds = 0;
  list->seen_subs = 0;
  list->synced = false;
  list->macho_images = 0;
  return list->entries != nullptr;
}

namespace {

// The record comes from calloc because the ELF reader needs it zeroed. Once appended it belongs to
// the list.
async_status add_image(image_list* list, uint64_t header_address, const char* name, memory_cache* cache) {
  auto* image = static_cast<image_record*>(std::calloc(1, sizeof(image_record)));
  if (image == nullptr) return status_no_memory;
  async_status st = image_record_init(image, list->task, header_address, name, cache);
  if (st != status_ok) {
    std::free(image);
    return st;
  }
  if (image->format == image_format::macho) {
    std::atomic_ref<uint32_t>(list->macho_images).fetch_add(1, std::memory_order_seq_cst);
  }
  if (!async_list_append(list->entries, image)) {
    image_record_free(image);
    std::free(image);
    return status_no_memory;
  }
  return status_ok;
}

}  // namespace

async_status image_list_add(image_list* list, uint64_t header_address, const char* name) {
  return add_image(list, header_address, name, nullptr);
}

// Unlinks the first record with this header address; an unknown address changes nothing. The
// record is not freed, since another reader may still hold it, but waits on the retired chain for
// image_list_destroy.
void image_list_remove(image_list* list, uint64_t header_address) {
  async_list_reader_enter(list->entries);
  for (node_type* n = async_list_first(list->entries); n != nullptr; n = async_list_node_next(n)) {
    image_record* image = n->value;
    if (image->header_address != header_address) continue;
    async_list_remove(list->entries, n);  // parked, as this reader is inside
    std::atomic_ref<image_record*> retired(list->retired);
    image_record* old = retired.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so retired_next must be set again on each try. The release
    // order publishes that link together with the new head.
    do {
      image->retired_next = old;
    } while (!retired.compare_exchange_weak(old, image, std::memory_order_release, std::memory_order_relaxed));
    break;
  }
  async_list_reader_leave(list->entries);
}

size_t image_list_sync(image_list* list) {
  std::lock_guard<std::mutex> lock(sync_mutex());
  sync_scan scan{list, false, 0, 0, {}};
  dl_iterate_phdr(collect, &scan);
  if (scan.unchanged) return 0;

  // Unlink what the loader no longer has.
  std::vector<uint64_t> gone;
  async_list_reader_enter(list->entries);
  for (node_type* n = async_list_first(list->entries); n != nullptr; n = async_list_node_next(n)) {
    bool present = false;
    for (const loaded_object& o : scan.objects) {
      // Address and name must both agree: another library can be mapped where an unloaded one was.
      present = present || (o.header == n->value->header_address && o.name == n->value->name);
    }
    if (!present) gone.push_back(n->value->header_address);
  }
  async_list_reader_leave(list->entries);
  for (uint64_t header : gone) image_list_remove(list, header);

  // The images' headers, dynamic sections and hash tables are read a page at
  // a time instead of a field at a time (without the cache, when it cannot be
  // made, straight).
  memory_cache* cache = memory_cache_create();
  size_t added = 0;
  for (const loaded_object& o : scan.objects) {
    if (o.header == 0) continue;
    bool listed = false;
    async_list_reader_enter(list->entries);
    for (node_type* n = async_list_first(list->entries); n != nullptr && !listed; n = async_list_node_next(n)) {
      listed = n->value->header_address == o.header && o.name == n->value->name;
    }
    async_list_reader_leave(list->entries);
    if (listed) continue;
    if (cache != nullptr) memory_cache_clear(cache);  // an image unloaded meanwhile may have left its lines
    if (add_image(list, o.header, o.name.c_str(), cache) == status_ok) ++added;
  }
  memory_cache_destroy(cache);
  // These counters were read with the snapshot, so a library loaded since then makes the next sync
  // scan again.
  list->seen_adds = scan.adds;
  list->seen_subs = scan.subs;
  list->synced = true;
  return added;
}

void image_list_set_reading(image_list* list, bool enter) {
  if (enter) {
    async_list_reader_enter(list->entries);
  } else {
    async_list_reader_leave(list->entries);
  }
}

// A null current starts at the first image. Each image returned has its node noted in it, from
// which the next call goes on; an image without a node ends the walk. Walk between the two
// image_list_set_reading calls, so that a node removed meanwhile stays parked.
image_record* image_list_next(image_list* list, image_record* current) {
  node_type* n;
  if (current == nullptr) {
    n = async_list_first(list->entries);
  } else {
    auto* at = static_cast<node_type*>(image_list_node(current));
    if (at == nullptr) return nullptr;
    n = async_list_node_next(at);
  }
  if (n == nullptr) return nullptr;
  image_record* image = n->value;
  image_set_list_node(image, n);
  return image;
}

image_record* image_list_image_for_address(image_list* list, uint64_t address) {
  for (image_record* i = image_list_next(list, nullptr); i != nullptr; i = image_list_next(list, i)) {
    if (image_contains_address(i, address)) return i;
  }
  return nullptr;
}

// Takes neither the mutex nor a reader mark, so no walk or sync may be running. Removal moves a
// record from the list to the retired chain, so the two loops free different records. Nulling
// entries makes a second call return at once.
void image_list_destroy(image_list* list) {
  if (list->entries == nullptr) return;
  for (node_type* n = async_list_first(list->entries); n != nullptr; n = async_list_node_next(n)) {
    image_record_free(n->value);
    std::free(n->value);
  }
  for (image_record* r = list->retired; r != nullptr;) {
    image_record* next = r->retired_next;
    image_record_free(r);
    std::free(r);
    r = next;
  }
  async_list_destroy(list->entries);
  delete list->entries;
  list->entries = nullptr;
  list->retired = nullptr;
}

// An entry_address of 0 starts at the head kept in _r_debug. The entry's fields change only after
// the whole read has succeeded. The step cap ends a walk over a looping list with the same status
// as a normal end.
async_status link_map_next(task_t task, link_map_entry* current) {
  uint64_t at;
  if (current->entry_address == 0) {
    uint64_t debug = reinterpret_cast<uint64_t>(&_r_debug);
    async_status st = task_memcpy_checked(task, debug, offsetof(r_debug, r_map), &at, sizeof at);
    if (st != status_ok) return st;
    current->steps = 0;
  } else {
    at = current->next_address;
  }
  if (at == 0 || current->steps >= kMaxLinkMapEntries) return status_not_found;
  struct {
    uint64_t addr, name, ld, next;
  } raw;
  static_assert(offsetof(link_map, l_addr) == 0 && offsetof(link_map, l_name) == 8 && offsetof(link_map, l_ld) == 16 &&
                offsetof(link_map, l_next) == 24);
  async_status st = task_memcpy_checked(task, at, 0, &raw, sizeof raw);
  if (st != status_ok) return st;
  current->entry_address = at;
  current->bias = raw.addr;
  current->name_address = raw.name;
  current->dynamic_address = raw.ld;
  current->next_address = raw.next;
  ++current->steps;
  return status_ok;
}

async_status link_map_header(task_t task, const link_map_entry* entry, uint64_t* header_address) {
  if (header_matches(task, entry->bias, entry->dynamic_address)) {
    *header_address = entry->bias;
    return status_ok;
  }
  // The first load segment does not start at link address 0: look for the
  // header below the dynamic section, page by page.
  const uint64_t page = internal::page_size();
  // Whole-page steps from an aligned address reach exactly 0, where the search stops. With 4 KiB
  // pages, a dynamic section at 0x403e10 and the header at 0x400000, it tries 0x403000, 0x402000,
  // 0x401000, then 0x400000.
  uint64_t candidate = entry->dynamic_address & ~(page - 1);
  for (uint64_t i = 0; i < kMaxHeaderSearchPages && candidate != 0; ++i, candidate -= page) {
    if (header_matches(task, candidate, entry->dynamic_address)) {
      *header_address = candidate;
      return status_ok;
    }
  }
  return status_not_found;
}

// The name buffer must outlive the record, which borrows it. A long name is cut to capacity - 1
// characters and an unreadable one keeps what was read so far; neither stops the image from being
// set up.
async_status link_map_image_init(image_record* image, task_t task, const link_map_entry* entry, char* name,
                                 size_t capacity) {
  if (capacity == 0) return status_invalid_argument;
  size_t used = 0;
  name[0] = 0;
  if (entry->name_address != 0) {
    while (used + 1 < capacity) {
      char piece[64];
      // Never read past the page the string is on in one go: the next may be unmapped.
      uint64_t at = entry->name_address + used;
      // With 4 KiB pages, a string at 0x1ff0 is read as 16 bytes first, then from 0x2000 in pieces
      // of 64.
      uint64_t toPage = internal::page_size() - (at & (internal::page_size() - 1));
      uint64_t want = toPage < sizeof piece ? toPage : sizeof piece;
      if (task_memcpy_checked(task, at, 0, piece, want) != status_ok) break;
      bool ended = false;
      for (uint64_t k = 0; k < want && used + 1 < capacity; ++k) {
        if (piece[k] == 0) {
          ended = true;
          break;
        }
        name[used++] = piece[k];
      }
      if (ended) break;
    }
    name[used] = 0;
  }
  uint64_t header;
  async_status st = link_map_header(task, entry, &header);
  if (st != status_ok) return st;
  return elf_image_init_unowned(image, task, header, name);
}

}  // namespace cx
