#pragma once
// The map view's threading rule (KMMapView.h), checked in debug builds: the
// functions that only the main thread may call begin with
// assertMainThread().

#include <cassert>

#include "platform/runtime/Thread.h"

namespace map_detail {

inline void assertMainThread() { assert(platform::Thread::isMainThread()); }

}  // namespace map_detail
