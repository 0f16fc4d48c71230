// libFuzzer target for the property-list readers (binary, XML and the text
// forms) and the writers: whatever reads is written as binary and (unless it
// holds text XML cannot carry) as XML, and each reads back to the same value
// (in XML, dates to the second).
// A refused input comes with an error.
#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/formats/PropertyList.h"
#include "platform/fuzz/FuzzSupport.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErrorPtr error;
  PropertyListFormat format{};
  Value value = PropertyList::read(std::span<const uint8_t>(data, size), &format, &error);
  if (value.isNil()) {
    if (!error) platformfuzz::fail();
    return 0;
  }
  for (PropertyListFormat out : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    ErrorPtr writeError;
    auto written = PropertyList::write(value, out, &writeError);
    // XML cannot carry every text (most control characters): only the binary
    // form must take whatever was read.
    if (!written && out == PropertyListFormat::XML && writeError &&
        writeError->code() == PropertyList::kWriteInvalidError)
      continue;
    if (!written) {
      std::fprintf(stderr, "read %s\nbut not written: %s\n", value.description().c_str(),
                   writeError ? writeError->description().c_str() : "");
      platformfuzz::fail();
    }
    PropertyListFormat again{};
    Value back = PropertyList::read(*written, &again, &writeError);
    // The XML form writes a date to the second (as every reader of it expects).
    auto grain = out == PropertyListFormat::XML ? platformfuzz::DateGrain::Second : platformfuzz::DateGrain::Exact;
    if (again != out || !platformfuzz::sameValue(back, value, grain)) {
      std::fprintf(stderr, "read %s\nwritten as %s and read back %s\n", value.description().c_str(),
                   out == PropertyListFormat::XML ? "XML" : "binary", back.description().c_str());
      platformfuzz::fail();
    }
  }
  return 0;
}
