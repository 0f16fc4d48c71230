/*
 * Styles bars at two levels: style() writes fonts into shared appearance values and needs no
 * instance, while viewDidLoad() changes only the bar of the controller being loaded.
 */
#include "app/shell/ORXNavigationController.h"

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/SearchBar.h"

using namespace platform;

ClassInfo& ORXNavigationController::staticClassInfo() {
  static ClassInfo info("ORXNavigationController", &NavigationController::staticClassInfo());
  return info;
}

namespace {

Font titleFont(double size) {
  // If the named font is not available, the bold system font of the same size takes its place.
  return Font::fontWithName(ORXNavigationController::kTitleFontName, size).value_or(Font::boldSystemFont(size));
}

}  // namespace

void ORXNavigationController::style() {
  TextAttributes title;
  title.font = titleFont(kTitleFontSize);
  NavigationBar::appearance().titleTextAttributes = title;
  TextAttributes item;
  item.font = titleFont(kSearchBarItemFontSize);
  SearchBar::barButtonTitleTextAttributes()[kControlStateNormal] = item;
}

void ORXNavigationController::viewDidLoad() {
  NavigationController::viewDidLoad();
  interactivePopGestureRecognizer()->setEnabled(false);
  ImagePtr tile = imageNamed(kBarTileImage);
  // The tile is repeated over the whole area once, here, and the bar then gets a finished image.
  // Drawing at the screen's scale keeps it sharp: at scale 2 it is 640 by 128 pixels.
  ImagePtr background =
      GraphicsContext::imageWithDrawing(kBarImageSize, false, Screen::mainScreen().scale(), [&](GraphicsContext& c) {
        // Without the tile nothing is painted, but the image is still set as the background.
        if (!tile) return;
        c.setFillColor(Color::withPatternImage(tile).withAlphaComponent(1.0f));
        c.fillRect({{0, 0}, kBarImageSize});
      });
  navigationBar()->setBackgroundImage(background);
  navigationBar()->setTranslucent(true);
}
