/*
 * Resolves an address by running up to two sources over one shared result, the symbol table first
 * and the method metadata second. Each source reports candidates through a callback that
 * overwrites the result only when the candidate is at least as good, and the caller's callback
 * sees the final winner.
 */
#include "crashcapture/SymbolLookup.h"

namespace cx {

namespace {

struct lookup_result {
  char name[kSymbolNameMax + 1];
  bool found;
  uint64_t address;
};

void take_symbol(uint64_t address, const char* name, void* context) {
  auto* r = static_cast<lookup_result*>(context);
  // A later symbol at the same address replaces the earlier one; only a lower address is turned
  // away.
  if (r->found && address < r->address) return;
  size_t n = 0;
  while (n < kSymbolNameMax && name[n] != 0) {
    r->name[n] = name[n];
    ++n;
  }
  r->name[n] = 0;
  r->address = address;
  r->found = true;
}

void append(lookup_result* r, size_t* used, const char* text, uint64_t length) {
  // Text beyond 255 characters is dropped silently, which leaves room for the closing NUL.
  for (uint64_t i = 0; i < length && *used < kSymbolNameMax; ++i) r->name[(*used)++] = text[i];
}

void take_method(bool isClassMethod, objc_string_reader* className, objc_string_reader* methodName,
                 uint64_t implementation, void* context) {
  auto* r = static_cast<lookup_result*>(context);
  if (r->found && r->address > implementation) return;
  const char* cls;
  const char* method;
  uint64_t clsLength, methodLength;
  // All four reads come before the name is touched, so an unreadable method leaves the symbol
  // found earlier intact.
  if (objc_string_reader_pointer(className, &cls) != status_ok ||
      objc_string_reader_length(className, &clsLength) != status_ok ||
      objc_string_reader_pointer(methodName, &method) != status_ok ||
      objc_string_reader_length(methodName, &methodLength) != status_ok) {
    return;
  }
  size_t used = 0;
  append(r, &used, isClassMethod ? "+[" : "-[", 2);
  append(r, &used, cls, clsLength);
  append(r, &used, " ", 1);
  append(r, &used, method, methodLength);
  append(r, &used, "]", 1);
  r->name[used] = 0;
  r->address = implementation;
  r->found = true;
}

}  // namespace

async_status symbol_lookup(image_record* image, uint32_t strategy, objc_cache* cache, uint64_t pc,
                           symbol_found_callback callback, void* context) {
  lookup_result result;
  result.name[0] = 0;
  result.found = false;
  result.address = 0;
  async_status symbols = status_not_found;
  if ((strategy & kSymbolStrategySymbolTable) != 0) symbols = image_find_symbol_by_pc(image, pc, take_symbol, &result);
  async_status metadata = status_not_found;
  if ((strategy & kSymbolStrategyObjcMetadata) != 0) {
    metadata = objc_find_method_by_pc(image, cache, pc, take_method, &result);
  }
  if (symbols != status_ok && ((strategy & kSymbolStrategyObjcMetadata) == 0 || metadata != status_ok)) return symbols;
  // A source can succeed without storing a name, for example when the method's strings cannot be
  // read.
  if (!result.found) return status_internal;
  // The name lives in this stack frame, so the callback must copy it to keep it.
  callback(result.address, result.name, context);
  return status_ok;
}

}  // namespace cx
