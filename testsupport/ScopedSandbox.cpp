/*
 * Sets the sandbox home before resetting the user defaults.
 */
#include "testsupport/ScopedSandbox.h"

#include "platform/files/Sandbox.h"
#include "platform/system/UserDefaults.h"

namespace testsupport {

ScopedSandbox::ScopedSandbox() : dir_("ysportal-home") {
  platform::Sandbox::setHome(dir_.path().string());
  platform::UserDefaults::resetStandardUserDefaults();
}

ScopedSandbox::~ScopedSandbox() {
  // Reset while the temporary home still applies; the directory itself goes after this body.
  platform::UserDefaults::resetStandardUserDefaults();
  platform::Sandbox::setHome("");
}

}  // namespace testsupport
