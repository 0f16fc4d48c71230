#pragma once
// What the two base screens (ORXViewController, ORXTableViewController)
// share: the menu or back button, the screen-view hit and the navigation
// bar's fade as the screen's scroll view is pulled.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/ViewController.h"

class ORXMenuViewController;

namespace ORXBaseScreen {

/// The side menu's glyph and the back glyph of the left bar button.
inline constexpr char32_t kMenuGlyph = 0xE632;
inline constexpr char32_t kBackGlyph = 0xE638;
inline constexpr double kGlyphSize = 20;
/// Offsets at and above which the bar is at rest, and over which it fades.
inline constexpr double kBarRestOffset = -64;
inline constexpr double kBarFadeLength = 128;
inline constexpr double kBarMinimumAlpha = 0.8;

/// The left bar button: the menu glyph (menu = true) or the back glyph, in
/// the icon font at 20 points, plain, running `action`.
platform::BarButtonItemPtr leftBarButtonItem(bool menu, std::function<void()> action);

/// Gives the screen that left bar button, calling the screen's
/// toggleMenu (menu = true) or backPressed; the button holds the screen weakly.
template <class Screen>
void setLeftBarButton(Screen& screen, bool menu) {
  std::weak_ptr<Screen> weak = std::static_pointer_cast<Screen>(screen.shared_from_this());
  screen.navigationItem().setLeftBarButtonItem(leftBarButtonItem(menu, [weak, menu] {
    auto target = weak.lock();
    if (!target) return;
    if (menu) {
      target->toggleMenu(platform::Value());
    } else {
      target->backPressed(platform::Value());
    }
  }));
}

/// Back to the screen below the screen, animated.
void popBack(platform::ViewController& screen);
/// A side menu its screen lets go of: no delegate and no host any more.
void releaseMenu(const std::shared_ptr<ORXMenuViewController>& menu);

/// The bar's alpha for the scroll view's vertical offset y: `restAlpha` at
/// -64 and above, else 1 - (y + 64) / 128, never below 0.8.
double navigationBarAlpha(double y, double restAlpha);

/// Sets the alpha of the bar of the screen's navigation controller, if any.
void setNavigationBarAlpha(platform::ViewController& screen, double alpha);
/// The bar's tint becomes white.
void whitenNavigationBar(platform::ViewController& screen);

/// Sets the screen name ("&cd") on the default tracker and sends a screen view.
void sendScreenView(const std::optional<std::string>& trackingName);

}  // namespace ORXBaseScreen
