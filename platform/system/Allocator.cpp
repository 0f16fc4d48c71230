#include "platform/system/Allocator.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "platform/core/Sanitizers.h"

namespace platform {

namespace {

// A sanitizer replaces the allocator: its own takes no bound and tells no figures.
constexpr bool kOwnAllocator = !kAddressSanitizer && !kThreadSanitizer && !kMemorySanitizer;

}  // namespace

bool boundAllocatorArenas() {
  if (!kOwnAllocator) return false;
  if (const char* given = ::getenv("MALLOC_ARENA_MAX"); given && *given) return true;  // the user's bound holds
  return ::mallopt(M_ARENA_MAX, kAllocatorArenas) == 1;
}

std::optional<AllocatorFigures> allocatorFigures() {
  if (!kOwnAllocator) return std::nullopt;
  AllocatorFigures figures;
  const struct mallinfo2 info = ::mallinfo2();
  figures.inUse = info.uordblks + info.hblkhd;
  figures.freeHeld = info.fordblks;
  figures.mapped = info.hblkhd;
  // The arenas are counted from the allocator's own report: one <heap> each.
  char* text = nullptr;
  size_t length = 0;
  if (FILE* out = ::open_memstream(&text, &length)) {
    ::malloc_info(0, out);
    ::fclose(out);
  }
  if (text) {
    std::string_view report(text, length);
    for (size_t at = report.find("<heap nr="); at != std::string_view::npos; at = report.find("<heap nr=", at + 1))
      ++figures.arenas;
    ::free(text);
  }
  return figures;
}

bool giveBackFreeMemory(size_t above) {
  if (!kOwnAllocator) return false;
  if (above > 0 && ::mallinfo2().fordblks <= above) return false;
  return ::malloc_trim(0) == 1;
}

}  // namespace platform
