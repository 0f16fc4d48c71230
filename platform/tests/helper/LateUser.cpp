// Asks for the sandbox's home, the standard defaults and the reachability
// provider after every static object of the process is gone, as a thread still
// at work while the process exits does, and prints what it got.
//   platform_late_user <home>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/files/Sandbox.h"
#include "platform/system/NetworkReachability.h"
#include "platform/system/UserDefaults.h"

namespace {

void askLate() {
  const std::string home = platform::Sandbox::home();
  const bool defaults = platform::UserDefaults::standardUserDefaults() != nullptr;
  const auto provider = platform::NetworkReachability::provider();
  const bool fixed = std::dynamic_pointer_cast<platform::FixedReachabilityProvider>(provider) != nullptr;
  std::printf("%s %d %d\n", home.c_str(), defaults ? 1 : 0, fixed ? 1 : 0);
  std::fflush(stdout);
}

// Registered before any static object is made: the exit calls it after they
// have all been destroyed.
__attribute__((constructor(101))) void registerLateQuestions() { std::atexit(askLate); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A home long enough to live on the heap, then forgotten: the late question
  // finds the default home (from the environment) again.
  platform::Sandbox::setHome(argv[1]);
  (void)platform::UserDefaults::standardUserDefaults();
  platform::NetworkReachability::setProvider(std::make_shared<platform::FixedReachabilityProvider>());
  platform::Sandbox::setHome("");
  return 0;
}
