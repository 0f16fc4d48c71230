// The start-up benchmark's program (bench/desktop.cpp): ysportal itself
// (ysportalMain, with the arguments given), opening on the map: the map screen
// is pushed, without a transition, as soon as the window has opened, before
// its first frame, as the front page's "showMap" would push it. At the first
// frame painted on the desktop that shows the map screen (with --loaded: the
// first one with nothing loading, animating or drawing tiles), once it has
// gone to the display, it writes "painted" on its standard output and ends.
//
//   bench_desktop_ysportal [--loaded] [ysportal's options]

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/desktop/Ysportal.h"
#include "app/shell/ORXViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tour/TourRunner.h"
#include "platform/layers/Layer.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/DesktopWindow.h"
#include "platform/ui/views/NavigationController.h"

using namespace platform;

namespace {

[[noreturn]] void reportPainted() {
  gdk_display_sync(gdk_display_get_default());
  static const char kLine[] = "painted\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Bundle::setMainBundlePath(YS_APP_BUNDLE_DIR);
  std::vector<char*> args(argv, argv + argc);
  const bool loaded = args.size() > 1 && std::strcmp(args[1], "--loaded") == 0;
  if (loaded) args.erase(args.begin() + 1);

  YsportalHooks hooks;
  hooks.windowOpened = [loaded](DesktopWindow& shown) {
    auto window = shown.window();
    auto navigation = std::dynamic_pointer_cast<NavigationController>(window->rootViewController());
    auto map = ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kMapScene);
    if (!navigation || !map) ::_exit(3);
    if (auto screen = std::dynamic_pointer_cast<ORXViewController>(map)) screen->setIsMenuButtonEnabled(true);
    navigation->pushViewController(map, false);
    shown.setPaintedHandler([loaded, window, navigation, map] {
      if (navigation->topViewController() != map) return;
      if (loaded && (Application::sharedApplication()->isNetworkActivityIndicatorVisible() ||
                     window->layer()->hasAnimations() || TourRunner::tilesBeingDrawn(*window->layer())))
        return;
      reportPainted();
    });
  };
  return ysportalMain(static_cast<int>(args.size()), args.data(), hooks);
}
