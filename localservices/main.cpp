// ysportal-services: starts the local services and prints their hosts, then
// serves until interrupted.
//
//   ysportal-services [--tiles FILE.mbtiles]

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "localservices/LocalServices.h"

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
    const auto hosts = services.start();
    std::printf("guide           %s\n", hosts.guide.guide.c_str());
    std::printf("guide test      %s\n", hosts.guide.guideTest.c_str());
    std::printf("place names     %s\n", hosts.guide.placeName.c_str());
    std::printf("tile cache      %s (http)\n", hosts.guide.tileCache.c_str());
    std::printf("trail tiles     %s\n", hosts.guide.trailTile.c_str());
    std::printf("trail test      %s\n", hosts.guide.trailTileTest.c_str());
    std::printf("comments        %s\n", hosts.comments.c_str());
    std::printf("about page      %s\n", hosts.aboutPage.c_str());
    std::printf("feedback        %s\n", hosts.feedbackAddress.c_str());
    std::printf("sink            %s\n", hosts.sink.c_str());
    std::printf("CA file         %s\n", hosts.caFile.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    services.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ysportal-services: %s\n", e.what());
    return 1;
  }
  return 0;
}
