/*
 * Walks the Objective-C metadata of a Mach-O image in a task and passes each method it reaches,
 * with its class name and implementation address, to a callback. objc_walk_methods picks the
 * legacy or the modern layout; the modern walk reads sections that objc_cache keeps mapped for one
 * image at a time. Names travel as string readers that load their text on first use and are freed
 * once the callbacks are done with them. objc_find_method_by_pc builds on this with two walks, one
 * to choose an address and one to report it. The cache must go through objc_cache_init first.
 */
#include "crashcapture/ObjcMetadata.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crashcapture/MachOImage.h"
#include "crashcapture/internal/TaskMemory.h"

namespace cx {

namespace {

constexpr uint32_t kCpuTypeARM64 = 0x0100000C;
// Bits in the first word of a class's writable data. Without kRealized the class is skipped; with
// kCopiedRO its read-only data is read from the task and not from the mapped section.
constexpr uint32_t kRealized = 1u << 31;
constexpr uint32_t kCopiedRO = 1u << 27;
// When this bit is set in a legacy class's info word, its method field points straight at one
// list; otherwise it points at an array of list pointers.
constexpr uint32_t kLegacyNoMethodArray = 0x4000;
// A name longer than this many pages is treated as unreachable.
constexpr uint64_t kMaxStringPages = 256;

uint64_t width(const image_record* image) { return image->is_64 ? 8 : 4; }

// Reads a pointer of the image's width in the image's byte order and widens it to 64 bits. There
// is no range check, so the caller must have checked the bytes at p + offset.
uint64_t load_ptr(const image_record* image, const void* p, uint64_t offset) {
  const auto* b = static_cast<const uint8_t*>(p) + offset;
  if (image->is_64) {
    uint64_t v;
    safe_memcpy(&v, b, 8);
    return image->byte_order->swap64(v);
  }
  uint32_t v;
  safe_memcpy(&v, b, 4);
  return image->byte_order->swap32(v);
}

uint32_t load_u32(const image_record* image, const void* p, uint64_t offset) {
  uint32_t v;
  safe_memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return image->byte_order->swap32(v);
}

uint16_t load_u16(const image_record* image, const void* p, uint64_t offset) {
  uint16_t v;
  safe_memcpy(&v, static_cast<const uint8_t*>(p) + offset, 2);
  return image->byte_order->swap16(v);
}

// Bytes at address: from the mapping when it holds them, else from the task.
async_status copy_from(const image_record* image, const mapped_memory* mapping, uint64_t address, void* out,
                       uint64_t length) {
  const void* p = mapping != nullptr ? mapped_memory_remap(mapping, address, 0, length) : nullptr;
  if (p != nullptr) {
    safe_memcpy(out, p, length);
    return status_ok;
  }
  // Whatever the reason for a failed read, callers see status_invalid_data, which ends the walk;
  // status_not_found is kept for classes to skip.
  return task_memcpy_checked(image->task, address, 0, out, length) == status_ok ? status_ok : status_invalid_data;
}

// The arguments of one objc_walk_methods call, handed down through the helpers. The pointers are
// borrowed.
struct walk {
  image_record* image;
  objc_cache* cache;
  objc_method_callback callback;
  void* context;
};

// Clearing image makes the next map_sections map everything again. The class cache is separate and
// stays until objc_cache_free.
void release_sections(objc_cache* cache) {
  if (cache->objc_const_mapped) mapped_memory_free(&cache->objc_const);
  if (cache->objc_classlist_mapped) mapped_memory_free(&cache->objc_classlist);
  if (cache->objc_catlist_mapped) mapped_memory_free(&cache->objc_catlist);
  if (cache->objc_data_mapped) mapped_memory_free(&cache->objc_data);
  cache->objc_const_mapped = cache->objc_classlist_mapped = cache->objc_catlist_mapped = cache->objc_data_mapped =
      false;
  cache->image = nullptr;
}

async_status map_sections(image_record* image, objc_cache* cache) {
  // Repeated walks of one image, such as the two of objc_find_method_by_pc, reuse the mapped
  // sections.
  if (cache->image == image) return status_ok;
  release_sections(cache);
  async_status st = macho_map_section(image, "__DATA", "__objc_classlist", &cache->objc_classlist);
  if (st != status_ok) return st;
  cache->objc_classlist_mapped = true;
  // An image with classes but no categories has no category list: that is an
  // empty list, not missing metadata.
  st = macho_map_section(image, "__DATA", "__objc_catlist", &cache->objc_catlist);
  if (st == status_ok) {
    cache->objc_catlist_mapped = true;
  } else if (st != status_not_found) {
    release_sections(cache);
    return st;
  }
  st = macho_map_section(image, "__DATA", "__objc_data", &cache->objc_data);
  if (st != status_ok) {
    release_sections(cache);
    return st;
  }
  cache->objc_data_mapped = true;
  st = macho_map_section(image, "__DATA", "__objc_const", &cache->objc_const);
  if (st != status_ok) {
    release_sections(cache);
    return st;
  }
  cache->objc_const_mapped = true;
  // Set last, so a failure above leaves image null and a later call starts over instead of taking
  // a partial set for a complete one.
  cache->image = image;
  return status_ok;
}

// Remembers where a class's read-only data was found, so that later visits skip reading its
// writable data. The table is mapped on first use, and if that fails the walk simply goes on
// without it.
void remember_class(objc_cache* cache, uint64_t data, uint64_t ro) {
  if (cache->class_cache_size == 0) {
    uint64_t bytes = objc_cache::kClassCacheEntries * 2 * sizeof(uint64_t);
    long r = syscall(SYS_mmap, 0UL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1L, 0L);
    if (r < 0 && r > -4096) return;
    cache->class_cache_keys = reinterpret_cast<uint64_t*>(r);
    // Keys and values share one mapping, keys first. Fresh anonymous pages are zero, which marks
    // each slot as empty.
    cache->class_cache_values = cache->class_cache_keys + objc_cache::kClassCacheEntries;
    cache->class_cache_size = objc_cache::kClassCacheEntries;
  }
  // The low two bits of data are already cleared, so dividing by 4 spreads neighbouring addresses:
  // 0x1000 and 0x1004 become 0x400 and 0x401 before the modulo.
  uint64_t slot = (data / 4) % objc_cache::kClassCacheEntries;
  if (cache->class_cache_keys[slot] != 0) return;  // an occupied slot is never replaced
  cache->class_cache_keys[slot] = data;
  cache->class_cache_values[slot] = ro;
}

// The read-only data of a class whose 5th word is data_field; sets up the
// reader on its name and returns its base method list.
async_status class_read_only(walk* w, uint64_t data_field, objc_string_reader* name, uint64_t* methods) {
  image_record* image = w->image;
  objc_cache* cache = w->cache;
  // Sizes of the read-only class data in the 64-bit and 32-bit layouts; the buffer below fits the
  // larger one.
  const uint64_t roSize = image->is_64 ? 72 : 40;
  uint8_t ro[72];
  // The low two bits of the word are not part of the address.
  uint64_t data = data_field & ~uint64_t{3};
  uint64_t slot = (data / 4) % objc_cache::kClassCacheEntries;
  if (cache->class_cache_size != 0 && cache->class_cache_keys[slot] == data && cache->class_cache_values[slot] != 0) {
    // The remembered address may lie outside the mapped section, as with copied read-only data, so
    // copy_from can fall back to the task.
    if (copy_from(image, &cache->objc_const, cache->class_cache_values[slot], ro, roSize) != status_ok) {
      return status_invalid_data;
    }
  } else {
    uint8_t rw[16];
    const uint64_t rwSize = image->is_64 ? 16 : 12;
    if (task_memcpy_checked(image->task, data, 0, rw, rwSize) != status_ok) return status_invalid_data;
    uint32_t flags = load_u32(image, rw, 0);
    // An unrealized class has no writable data to follow yet. The loops in walk_modern take
    // status_not_found for a listed class or a category's class as a reason to skip it.
    if ((flags & kRealized) == 0) return status_not_found;
    uint64_t roAddress = load_ptr(image, rw, 8);
    // Read-only data still inside the image must lie in the mapped __objc_const section; data that
    // was copied, or lies elsewhere, is read from the task.
    if ((flags & kCopiedRO) == 0 && image_contains_address(image, roAddress)) {
      const void* p = mapped_memory_remap(&cache->objc_const, roAddress, 0, roSize);
      if (p == nullptr) return status_invalid_data;
      safe_memcpy(ro, p, roSize);
    } else if (task_memcpy_checked(image->task, roAddress, 0, ro, roSize) != status_ok) {
      return status_invalid_data;
    }
    remember_class(cache, data, roAddress);
  }
  // The name pointer is at offset 24 or 16 and the method list at 32 or 20. This only sets up the
  // reader; the text is not read until someone asks for it.
  objc_string_reader_init(name, image, load_ptr(image, ro, image->is_64 ? 24 : 16));
  *methods = load_ptr(image, ro, image->is_64 ? 32 : 20);
  return status_ok;
}

// A list is two 32-bit words, entry size and count, followed by the entries. A null list means no
// methods and counts as success.
async_status walk_method_list(walk* w, uint64_t list, bool isClassMethod, objc_string_reader* className) {
  if (list == 0) return status_ok;
  image_record* image = w->image;
  const uint64_t ptr = width(image);
  const void* header = mapped_memory_remap(&w->cache->objc_const, list, 0, 8);
  if (header == nullptr) return status_invalid_data;
  // The low two bits of the size word are flags: 0x1b means entries of 24 bytes.
  uint64_t entrySize = load_u32(image, header, 0) & ~uint32_t{3};
  uint64_t count = load_u32(image, header, 4);
  // Entries smaller than their three pointers would overlap (a size of 0
  // would read the first entry count times).
  if (entrySize < 3 * ptr) return status_invalid_data;
  // Both factors come from 32-bit values, so the product fits in 64 bits. This one check covers
  // the whole array, and the loop needs no other: 2 entries of 24 bytes ask for 48 bytes from list
  // + 8.
  const auto* entries =
      static_cast<const uint8_t*>(mapped_memory_remap(&w->cache->objc_const, list, 8, count * entrySize));
  if (entries == nullptr) return status_invalid_data;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + i * entrySize;
    objc_string_reader method;
    objc_string_reader_init(&method, image, load_ptr(image, e, 0));
    // The name is the first pointer of an entry and the implementation the third, at offset 16 in
    // a 64-bit image.
    w->callback(isClassMethod, className, &method, load_ptr(image, e, 2 * ptr), w->context);
    // Any text the callback loaded is unmapped here, so it must copy what it wants to keep.
    objc_string_reader_free(&method);
  }
  return status_ok;
}

// One class (or metaclass) whose bytes are at cls.
async_status walk_class(walk* w, const void* cls, bool isClassMethod) {
  objc_string_reader name;
  uint64_t methods = 0;
  async_status st = class_read_only(w, load_ptr(w->image, cls, 4 * width(w->image)), &name, &methods);
  if (st != status_ok) return st;
  st = walk_method_list(w, methods, isClassMethod, &name);
  objc_string_reader_free(&name);
  return st;
}

async_status walk_modern(walk* w) {
  image_record* image = w->image;
  objc_cache* cache = w->cache;
  const uint64_t ptr = width(image);
  const uint64_t classSize = 5 * ptr;
  async_status st = map_sections(image, cache);
  if (st != status_ok) return st;

  const mapped_memory* list = &cache->objc_classlist;
  // A partial pointer at the end is ignored: 20 bytes in a 64-bit image give two classes.
  for (uint64_t i = 0; i + ptr <= list->length; i += ptr) {
    uint64_t cls = load_ptr(image, list->address, i);
    const void* bytes = mapped_memory_remap(&cache->objc_data, cls, 0, classSize);
    if (bytes == nullptr) return status_invalid_data;
    st = walk_class(w, bytes, false);
    // The metaclass of a skipped class is not visited either.
    if (st == status_not_found) continue;
    if (st != status_ok) return st;
    uint64_t isa = load_ptr(image, bytes, 0);
    // On ARM64 a set low bit means that the isa word packs other fields around the class address.
    // The mask takes the address out: 0x0100000100004121 becomes 0x100004120.
    if (macho_image_cpu_type(image) == kCpuTypeARM64 && (isa & 1) != 0) {
      isa &= image->is_64 ? uint64_t{0x1FFFFFFF8} : uint64_t{0xFFFFFFF8};
    }
    const void* meta = mapped_memory_remap(&cache->objc_data, isa, 0, classSize);
    if (meta == nullptr) return status_invalid_data;
    // Methods of the metaclass are the class methods, hence true.
    st = walk_class(w, meta, true);
    if (st != status_ok) return st;
  }

  if (cache->objc_catlist_mapped) {
    const mapped_memory* cats = &cache->objc_catlist;
    for (uint64_t i = 0; i + ptr <= cats->length; i += ptr) {
      uint64_t cat = load_ptr(image, cats->address, i);
      const void* c = mapped_memory_remap(&cache->objc_const, cat, 0, 6 * ptr);
      if (c == nullptr) return status_invalid_data;
      uint8_t clsBytes[40];
      // A category can extend a class of another image, which is not in the mapped __objc_data;
      // copy_from then reads it from the task.
      if (copy_from(image, &cache->objc_data, load_ptr(image, c, ptr), clsBytes, classSize) != status_ok) {
        return status_invalid_data;
      }
      objc_string_reader name;
      uint64_t ignored;
      st = class_read_only(w, load_ptr(image, clsBytes, 4 * ptr), &name, &ignored);
      if (st == status_not_found) continue;
      if (st != status_ok) return st;
      // Words 2 and 3 of a category are its instance and class method lists. Both are reported
      // under the name of the extended class, not of the category.
      st = walk_method_list(w, load_ptr(image, c, 2 * ptr), false, &name);
      if (st == status_ok) st = walk_method_list(w, load_ptr(image, c, 3 * ptr), true, &name);
      objc_string_reader_free(&name);
      if (st != status_ok && st != status_not_found) return st;
    }
  }
  // Set only after a complete walk; from then on objc_walk_methods no longer looks for the legacy
  // section.
  cache->modern_seen = true;
  return status_ok;
}

// Legacy layouts are 32-bit: every field a 32-bit word.
async_status legacy_method_list(walk* w, uint64_t list, bool isClassMethod, objc_string_reader* className) {
  image_record* image = w->image;
  uint8_t header[8];
  if (task_memcpy_checked(image->task, list, 0, header, 8) != status_ok) return status_invalid_data;
  uint32_t count = load_u32(image, header, 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[12];
    // Entries of 12 bytes follow the 8-byte header, so entry 2 is at list + 32. The index is
    // widened first so that a large count cannot overflow the multiplication.
    if (task_memcpy_checked(image->task, list, 8 + int64_t{i} * 12, entry, 12) != status_ok) return status_invalid_data;
    objc_string_reader method;
    objc_string_reader_init(&method, image, load_u32(image, entry, 0));
    w->callback(isClassMethod, className, &method, load_u32(image, entry, 8), w->context);
    objc_string_reader_free(&method);
  }
  return status_ok;
}

async_status legacy_class(walk* w, const uint8_t* cls, bool isClassMethod, objc_string_reader* className) {
  image_record* image = w->image;
  uint32_t info = load_u32(image, cls, 16);
  uint32_t lists = load_u32(image, cls, 28);
  if (lists == 0) return status_ok;
  if ((info & kLegacyNoMethodArray) != 0) return legacy_method_list(w, lists, isClassMethod, className);
  // The array has no count. It ends at a null or all-ones pointer, or with an error at the first
  // word that cannot be read.
  for (uint64_t i = 0;; ++i) {
    uint32_t list;
    if (task_memcpy_checked(image->task, lists, static_cast<int64_t>(i * 4), &list, 4) != status_ok) {
      return status_invalid_data;
    }
    list = image->byte_order->swap32(list);
    if (list == 0 || list == 0xFFFFFFFF) return status_ok;
    async_status st = legacy_method_list(w, list, isClassMethod, className);
    if (st != status_ok) return st;
  }
}

async_status walk_legacy(walk* w, const mapped_memory* modules) {
  image_record* image = w->image;
  // Each module record is 16 bytes with the symbol table pointer in its last word, so 40 bytes
  // hold two whole records.
  uint64_t count = modules->length / 16;
  for (uint64_t m = 0; m < count; ++m) {
    uint32_t symtab = load_u32(image, modules->address, m * 16 + 12);
    if (symtab == 0) continue;
    uint8_t head[12];
    if (task_memcpy_checked(image->task, symtab, 0, head, 12) != status_ok) return status_invalid_data;
    // The 16-bit class count is at offset 8 of the symbol table, and the class pointers start at
    // offset 12.
    uint16_t classes = load_u16(image, head, 8);
    for (uint16_t c = 0; c < classes; ++c) {
      uint32_t clsAddress;
      if (task_memcpy_checked(image->task, symtab, 12 + int64_t{c} * 4, &clsAddress, 4) != status_ok) {
        return status_invalid_data;
      }
      clsAddress = image->byte_order->swap32(clsAddress);
      uint8_t cls[40];
      if (task_memcpy_checked(image->task, clsAddress, 0, cls, 40) != status_ok) return status_invalid_data;
      objc_string_reader name;
      objc_string_reader_init(&name, image, load_u32(image, cls, 8));
      async_status st = legacy_class(w, cls, false, &name);
      uint8_t meta[40];
      // The first word of a legacy class is the address of its metaclass, which has the same
      // layout and holds the class methods. Errors are kept in st so that the name reader is freed
      // before returning.
      if (st == status_ok && task_memcpy_checked(image->task, load_u32(image, cls, 0), 0, meta, 40) != status_ok) {
        st = status_invalid_data;
      }
      if (st == status_ok) st = legacy_class(w, meta, true, &name);
      objc_string_reader_free(&name);
      if (st != status_ok) return st;
    }
  }
  return status_ok;
}

// State of the first walk in objc_find_method_by_pc. found is needed because a best of 0 could
// also be a real address.
struct best_method {
  uint64_t pc;
  uint64_t best;
  bool found;
};

void find_best(bool, objc_string_reader*, objc_string_reader*, uint64_t implementation, void* context) {
  auto* b = static_cast<best_method*>(context);
  // Keeps the highest implementation at or below pc: with 0x1000, 0x1400 and 0x1800, a pc of
  // 0x1450 selects 0x1400. Method ends are not known here, so a pc beyond the code of the last
  // method still selects that method.
  if (implementation <= b->pc && (!b->found || implementation > b->best)) {
    b->best = implementation;
    b->found = true;
  }
}

struct report_method {
  uint64_t address;
  bool reported;
  objc_method_callback callback;
  void* context;
};

// Several methods can share one implementation; the first in walk order is reported and the rest
// are ignored.
void report_first(bool isClassMethod, objc_string_reader* className, objc_string_reader* methodName,
                  uint64_t implementation, void* context) {
  auto* r = static_cast<report_method*>(context);
  if (r->reported || implementation != r->address) return;
  r->reported = true;
  r->callback(isClassMethod, className, methodName, implementation, r->context);
}

}  // namespace

// Reads nothing from the task. Calling it on a loaded reader would lose the mapping, so
// objc_string_reader_free has to come first.
void objc_string_reader_init(objc_string_reader* reader, image_record* image, uint64_t address) {
  safe_memset(reader, 0, sizeof *reader);
  reader->image = image;
  reader->address = address;
}

async_status objc_string_reader_length(objc_string_reader* reader, uint64_t* result) {
  if (!reader->loaded) {
    const uint64_t page = internal::page_size();
    // Each round copies again from the start of the string with one more page, until a terminating
    // zero turns up. Short names therefore cost a single round.
    for (uint64_t pages = 1;; ++pages) {
      if (pages > kMaxStringPages) return status_invalid_argument;
      mapped_memory m;
      // A full copy is not required, because a string may end just before an unreadable page.
      async_status st = task_map_memory(&m, reader->image->task, reader->address, pages * page, false);
      if (st != status_ok) return st;
      for (uint64_t i = 0; i < m.length; ++i) {
        if (m.address[i] == 0) {
          // The reader takes over the mapping, and objc_string_reader_free releases it.
          reader->mapping = m;
          reader->length = i;
          reader->loaded = true;
          break;
        }
      }
      if (reader->loaded) break;
      // A shorter copy stopped at an unreadable page, so asking for more pages would not bring
      // more bytes.
      bool grew = m.length == pages * page;
      mapped_memory_free(&m);
      if (!grew) return status_invalid_argument;  // the rest cannot be read
    }
  }
  *result = reader->length;
  return status_ok;
}

async_status objc_string_reader_pointer(objc_string_reader* reader, const char** result) {
  uint64_t length;
  async_status st = objc_string_reader_length(reader, &length);
  if (st != status_ok) return st;
  // The extra byte is the terminating zero, so the result is a complete C string. It stays valid
  // until the reader is freed.
  const void* p = mapped_memory_remap(&reader->mapping, reader->address, 0, length + 1);
  if (p == nullptr) return status_access_denied;
  *result = static_cast<const char*>(p);
  return status_ok;
}

// A freed reader keeps its image and address, so asking for the length again loads the text anew.
void objc_string_reader_free(objc_string_reader* reader) {
  if (reader->loaded) mapped_memory_free(&reader->mapping);
  reader->loaded = false;
}

async_status objc_cache_init(objc_cache* cache) {
  safe_memset(cache, 0, sizeof *cache);
  return status_ok;
}

// A size of 0 makes remember_class map a new table if the cache is used again. modern_seen keeps
// its value.
void objc_cache_free(objc_cache* cache) {
  release_sections(cache);
  if (cache->class_cache_size != 0) {
    syscall(SYS_munmap, cache->class_cache_keys, objc_cache::kClassCacheEntries * 2 * sizeof(uint64_t));
  }
  cache->class_cache_size = 0;
  cache->class_cache_keys = nullptr;
  cache->class_cache_values = nullptr;
}

async_status objc_walk_methods(image_record* image, objc_cache* cache, objc_method_callback callback, void* context) {
  if (cache == nullptr) return status_access_denied;
  if (image->format != image_format::macho) return status_not_found;
  walk w{image, cache, callback, context};
  // The legacy section is tried first. If it exists, its result is final, even when it is an
  // error; the modern walk follows only when the section is not found.
  if (!cache->modern_seen) {
    mapped_memory modules;
    async_status st = macho_map_section(image, "__OBJC", "__module_info", &modules);
    if (st == status_ok) {
      st = walk_legacy(&w, &modules);
      mapped_memory_free(&modules);
      return st;
    }
    if (st != status_not_found) return st;
  }
  return walk_modern(&w);
}

async_status objc_find_method_by_pc(image_record* image, objc_cache* cache, uint64_t pc, objc_method_callback callback,
                                    void* context) {
  best_method best{pc, 0, false};
  // This walk must succeed as a whole, since one that stopped early could have missed a closer
  // method.
  async_status st = objc_walk_methods(image, cache, find_best, &best);
  if (st != status_ok) return st;
  if (!best.found) return status_not_found;
  report_method report{best.best, false, callback, context};
  // The string readers do not outlive their callback, so find_best keeps only the address and a
  // second walk brings the names back.
  st = objc_walk_methods(image, cache, report_first, &report);
  // Once the method has been reported, an error later in the second walk no longer matters.
  return report.reported ? status_ok : st;
}

}  // namespace cx
