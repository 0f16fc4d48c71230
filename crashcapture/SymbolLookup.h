#pragma once
// Names the function that holds an address, for a stack frame of a report:
// from the image's symbol table (bit 0 of the strategy) and from the object
// runtime's method metadata (bit 1). Crash-safe; the name is assembled in a
// 256-character buffer on the stack.
//
//   cx::objc_cache cache;
//   cx::objc_cache_init(&cache);                 // once per report
//   cx::symbol_lookup(image, 3, &cache, pc, [](uint64_t start, const char* name, void*) {...}, nullptr);
//   cx::objc_cache_free(&cache);

#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ImageRecord.h"
#include "crashcapture/ObjcMetadata.h"

namespace cx {

/// Strategy bits.
constexpr uint32_t kSymbolStrategySymbolTable = 1;
constexpr uint32_t kSymbolStrategyObjcMetadata = 2;
/// Names are cut to this many characters.
constexpr uint32_t kSymbolNameMax = 255;

/// Calls callback(start address, name, context) once and returns 0 when a
/// name was found; 6 when the sources ran but found none; the symbol table's
/// status when it failed and the metadata was not asked or failed too. A
/// method ("-[Class method]", "+[Class method]") wins over a symbol at the
/// same or a lower address.
async_status symbol_lookup(image_record* image, uint32_t strategy, objc_cache* cache, uint64_t pc,
                           symbol_found_callback callback, void* context);

}  // namespace cx
