#pragma once
// Method names from the object runtime's metadata in a Mach-O image (class
// lists, categories and method lists, modern and legacy layouts), which name
// methods even in stripped images. Read crash-safely: through mapped
// sections and checked task reads only, names assembled in fixed buffers.
//
// A class is read only once the runtime has set it up (bit 31 of its
// read-write flags); until then its data pointer leads nowhere useful.

#include <cstdint>

#include "crashcapture/ImageRecord.h"
#include "crashcapture/MappedMemory.h"

namespace cx {

/// A NUL-terminated string in the task, mapped on first use.
struct objc_string_reader {
  image_record* image;
  uint64_t address;
  mapped_memory mapping;
  uint64_t length;
  bool loaded;
};
void objc_string_reader_init(objc_string_reader* reader, image_record* image, uint64_t address);
/// The length without the NUL: 0, a mapping failure's status, or 5 when no
/// NUL can be reached.
async_status objc_string_reader_length(objc_string_reader* reader, uint64_t* result);
/// The local pointer of the whole string, or 7 when it cannot be reached.
async_status objc_string_reader_pointer(objc_string_reader* reader, const char** result);
void objc_string_reader_free(objc_string_reader* reader);

/// The mapped metadata sections of the last image, and a table from class
/// data pointers to their read-only data, kept across lookups of one report.
struct objc_cache {
  static constexpr uint64_t kClassCacheEntries = 1024;
  bool modern_seen;
  image_record* image;
  mapped_memory objc_const;
  mapped_memory objc_classlist;
  mapped_memory objc_catlist;
  mapped_memory objc_data;
  bool objc_const_mapped;
  bool objc_classlist_mapped;
  bool objc_catlist_mapped;
  bool objc_data_mapped;
  uint64_t class_cache_size;
  uint64_t* class_cache_keys;
  uint64_t* class_cache_values;
};
async_status objc_cache_init(objc_cache* cache);
void objc_cache_free(objc_cache* cache);

using objc_method_callback = void (*)(bool is_class_method, objc_string_reader* class_name,
                                      objc_string_reader* method_name, uint64_t implementation, void* context);

/// Calls callback for every method of every class and category of the
/// image: 0, 7 without a cache, 8 without metadata, 9 for metadata that
/// cannot be reached or does not hold together.
async_status objc_walk_methods(image_record* image, objc_cache* cache, objc_method_callback callback, void* context);

/// The method with the highest implementation address at or below pc (the
/// first of equal ones); 8 when none.
async_status objc_find_method_by_pc(image_record* image, objc_cache* cache, uint64_t pc, objc_method_callback callback,
                                    void* context);

}  // namespace cx
