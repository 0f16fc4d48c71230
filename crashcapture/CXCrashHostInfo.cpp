/*
 * Builds the host information from the kernel's release string, which arrives as a malloc'd copy
 * that is parsed and then freed here.
 */
#include "crashcapture/CXCrashHostInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashcapture/AsyncSafe.h"
#include "platform/core/Log.h"

std::shared_ptr<CXCrashHostInfo> CXCrashHostInfo::create() {
  char* release = cx::sysctl_string_copy("kern.osrelease");
  if (release == nullptr) {
    // Kept first, because strerror and the logger may change errno.
    int error = errno;
    platform::log("Failed to fetch kern.osrelease value %d: %s", error, std::strerror(error));
    return nullptr;
  }
  CXCrashHostInfoVersion version;
  // Parts that are not scanned stay 0: "6.1-rc2" scans two numbers and gives 6.1.0.
  unsigned long long parts[3] = {0, 0, 0};
  int scanned = std::sscanf(release, "%llu.%llu.%llu", &parts[0], &parts[1], &parts[2]);
  version.major = parts[0];
  version.minor = parts[1];
  version.revision = parts[2];
  if (scanned != 3) platform::log("Unexpected kern.osrelease string format: %s", release);
  std::free(release);
  return std::make_shared<CXCrashHostInfo>(Private{}, version);
}
