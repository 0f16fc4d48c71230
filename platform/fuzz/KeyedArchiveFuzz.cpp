// libFuzzer target for the keyed-archive reader: any bytes give a value or
// nil with an error, never a crash.
#include <cstdint>
#include <span>

#include "platform/formats/KeyedArchive.h"
#include "platform/fuzz/FuzzSupport.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErrorPtr error;
  Value value = KeyedArchive::unarchive(std::span<const uint8_t>(data, size), &error);
  if (value.isNil()) {
    if (!error) platformfuzz::fail();
    return 0;
  }
  (void)value.description();
  return 0;
}
