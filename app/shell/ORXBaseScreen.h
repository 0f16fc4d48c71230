#pragma once
// What the two base screens (ORXViewController, ORXTableViewController)
// share: the menu or back button, the screen-view hit and the navigation
// bar's fade as the screen's scroll view is pulled.

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/ViewController.h"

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
