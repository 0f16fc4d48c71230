// libFuzzer target for GPX tracks: a document gives a track or an error, and a
// track's entries are in time order from zero, at finite times.
#include <cmath>
#include <cstdint>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/location/LocationTrack.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErrorPtr error;
  auto track = LocationTrack::fromGPX(Data(data, size), &error);
  if (!track) {
    if (!error) platformfuzz::fail();
    return 0;
  }
  if (track->empty()) platformfuzz::fail();
  double last = 0;
  for (const auto& entry : track->entries()) {
    if (!std::isfinite(entry.seconds) || entry.seconds < last) platformfuzz::fail();
    last = entry.seconds;
  }
  return 0;
}
