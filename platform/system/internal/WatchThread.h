#pragma once
// Internal to platform/system: the loop of the thread "ReachabilityWatch",
// started on first use and kept for the process's life. It reads the route
// socket that every watch shares, and watches for targets that deliver on a
// dispatch queue. Nothing on it waits: it reads what is ready and posts.

#include <memory>

#include "platform/runtime/RunLoop.h"

namespace platform::detail {

std::shared_ptr<RunLoop> reachabilityWatchLoop();

}  // namespace platform::detail
