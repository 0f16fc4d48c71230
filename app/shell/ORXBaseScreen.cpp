/*
 * Free functions that take the screen as a parameter, so screens with different base classes can
 * share them. Those that touch the navigation bar look up the navigation controller on each call
 * and do nothing for a screen that has none.
 */
#include "app/shell/ORXBaseScreen.h"

#include <algorithm>

#include "analytics/ANL.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLFields.h"
#include "app/screens/ORXMenuViewController.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/NavigationController.h"

using namespace platform;

namespace ORXBaseScreen {

BarButtonItemPtr leftBarButtonItem(bool menu, std::function<void()> action) {
  auto item =
      std::make_shared<BarButtonItem>(IconFont::character(menu ? kMenuGlyph : kBackGlyph), BarButtonItemStyle::Plain);
  item->setAction([action = std::move(action)](BarButtonItem&) {
    // Calling an empty std::function throws, so a button without an action does nothing instead.
    if (action) action();
  });
  TextAttributes glyph;
  glyph.font = IconFont::font(kGlyphSize);
  item->setTitleTextAttributes(glyph, kControlStateNormal);
  return item;
}

void popBack(ViewController& screen) {
  if (auto navigation = screen.navigationController()) navigation->popViewControllerAnimated(true);
}

void releaseMenu(const std::shared_ptr<ORXMenuViewController>& menu) {
  if (!menu) return;
  // Both links are cut because the menu may outlive its screen if something else still holds it.
  menu->setDelegate({});
  menu->setHostController(nullptr);
}

double navigationBarAlpha(double y, double restAlpha) {
  if (y <= kBarRestOffset) return restAlpha;
  // An offset of -48 gives 1 - 16 / 128 = 0.875; from -38.4 on the result stays at 0.8.
  return std::max(1 - (y - kBarRestOffset) / kBarFadeLength, kBarMinimumAlpha);
}

void setNavigationBarAlpha(ViewController& screen, double alpha) {
  if (auto navigation = screen.navigationController()) navigation->navigationBar()->setAlpha(alpha);
}

void whitenNavigationBar(ViewController& screen) {
  if (auto navigation = screen.navigationController()) navigation->navigationBar()->setTintColor(Color::white());
}

void sendScreenView(const std::optional<std::string>& trackingName) {
  auto tracker = ANL::sharedInstance()->defaultTracker();
  if (!tracker) return;
  // Without a tracking name an empty value is set, replacing the name an earlier screen left.
  tracker->set(kANLScreenName, trackingName ? Value(*trackingName) : Value());
  tracker->send(ANLDictionaryBuilder::createAppView().build());
}

}  // namespace ORXBaseScreen
