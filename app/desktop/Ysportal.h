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
