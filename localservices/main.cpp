// ysportal-services: starts the local services and prints their hosts as a
// hosts file that `ysportal --hosts` reads, then serves until interrupted.
//
//   ysportal-services [--tiles FILE.mbtiles] > services.hosts
//   ysportal --hosts services.hosts

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "localservices/LocalServices.h"

namespace {

// The hosts, one "name value" a line under the names `ysportal --hosts`
// takes, after comment lines ("#") saying what they are.
void printHosts(const localservices::LocalServices::Hosts& hosts) {
  std::printf(
      "# The local services of ysportal-services (process %d), as ysportal --hosts reads them.\n"
      "# The tile cache answers over HTTP, the others over HTTPS with certificates of the CA in caFile.\n",
      static_cast<int>(::getpid()));
  const std::pair<const char*, const std::string&> lines[] = {
      {"guide", hosts.guide.guide},
      {"guideTest", hosts.guide.guideTest},
      {"placeName", hosts.guide.placeName},
      {"tileCache", hosts.guide.tileCache},
      {"trailTile", hosts.guide.trailTile},
      {"trailTileTest", hosts.guide.trailTileTest},
      {"comments", hosts.comments},
      {"about", hosts.aboutPage},
      {"feedback", hosts.feedbackAddress},
      {"sink", hosts.sink},
      {"caFile", hosts.caFile},
  };
  for (const auto& [name, value] : lines) std::printf("%-14s %s\n", name, value.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  localservices::LocalServices::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiles") == 0 && i + 1 < argc) {
      options.tilesFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--tiles FILE.mbtiles]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any server thread starts
  try {
    localservices::LocalServices services(options);
    printHosts(services.start());
    int signal = 0;
    sigwait(&signals, &signal);
    services.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ysportal-services: %s\n", e.what());
    return 1;
  }
  return 0;
}
