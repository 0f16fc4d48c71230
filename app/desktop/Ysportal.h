#pragma once
// ysportal: the outdoor guide on the desktop, or headless on a tour.
//
//   ysportal [--scale 1|2] [--home DIR] [--hosts FILE] [--tiles FILE.mbtiles]
//            [--position LAT,LON | --track FILE.gpx | --no-location] [--now DATE]
//   ysportal --headless --tour FILE --out DIR [...]
//   ysportal --headless --screens DIR [...]
//
// By default the guide's outside services are the local stand-ins
// (localservices/), started here on 127.0.0.1, so nothing leaves the
// machine; --hosts names other hosts instead. Exit status: 0, 1 when the
// guide cannot run (no display, a home that cannot be written, services
// that cannot start, a tour that fails), 2 for options that cannot be used.
//
// The executable's main() is ysportalMain(argc, argv); the start-up
// benchmark runs the same in a process of its own and watches the window
// through the hooks.

#include <functional>
#include <string>

#include "localservices/LocalServices.h"

namespace platform {
class DesktopWindow;
}

struct YsportalHooks {
  /// Called once the desktop window has opened on the launched application
  /// (on the main thread, before its first frame).
  std::function<void(platform::DesktopWindow&)> windowOpened;
};

/// The whole command: the options, the services, the desktop window or the
/// headless run; answers the exit status.
int ysportalMain(int argc, char** argv, const YsportalHooks& hooks = {});

/// How the guide starts its local services: with a window they serve at a
/// lower priority, and keep no log of what they were asked (nothing in the
/// window reads one, and the map asks for tiles by the ten thousand in an
/// hour); a headless run keeps them (its sink's requests are its sink.log).
localservices::LocalServices::Options localServicesOptions(bool windowed, const std::string& tilesFile);
