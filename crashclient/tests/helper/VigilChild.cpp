// A program that starts the client as an application would and then
// crashes, for the tests of the next start.
//
//   crashclient_vigil_child <bundle folder> <app ID> <scenario>
//
// The sandbox's home comes from YSPORTAL_HOME; the main bundle is the folder
// given. Before the fault it leaves the user crumb "about to crash", begins
// the transaction "Checkout" and prints "enabled" once the client is
// ready. Scenarios: "segv" (a write to an unmapped low address), "abort",
// "exception" (an uncaught exception), "exit" (no crash at all).

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crashclient/CRTransactionReporter.h"
#include "crashclient/Vigil.h"
#include "crashclient/VigilImpl.h"
#include "platform/core/Error.h"
#include "platform/system/Bundle.h"

namespace {

[[noreturn]] __attribute__((noinline)) void faultAt(volatile int* address) {
  *address = 42;
  std::abort();
}

}  // namespace

// The "exception" scenario leaves main by an exception on purpose.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <bundle folder> <app ID> <scenario>\n", argv[0]);
    return 2;
  }
  platform::Bundle::setMainBundlePath(argv[1]);
  Vigil::enableWithAppID(std::string(argv[2]), std::weak_ptr<VigilDelegate>(), {}, true);
  if (!VigilImpl::sharedInstance()->isReady()) return 3;
  Vigil::leaveBreadcrumb(std::string("about to crash"));
  Vigil::beginTransaction("Checkout");
  // The transaction's file is written on the reporter's queue.
  CRTransactionReporter::sharedInstance()->waitUntilIdle(std::chrono::seconds(10));
  std::printf("enabled\n");
  std::fflush(stdout);
  std::string scenario = argv[3];
  if (scenario == "segv") {
    volatile uintptr_t address = 16;
    faultAt(reinterpret_cast<volatile int*>(address));  // NOLINT(performance-no-int-to-ptr): the fault is the point
  }
  if (scenario == "abort") std::abort();
  if (scenario == "exception") throw platform::NamedException("TrailMissing", "no trail named Besseggen");
  return 0;
}
