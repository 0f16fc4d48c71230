#pragma once
// The application's navigation controller: the look of every navigation bar
// (style(), set once at start-up) and its own bar, painted with the
// "ys2_bgtile" pattern, translucent, without the edge-swipe back gesture.

#include "platform/ui/views/NavigationController.h"

class ORXNavigationController : public platform::NavigationController {
  PLATFORM_OBJECT(ORXNavigationController)

 public:
  static constexpr std::string_view kTitleFontName = "DINCondensed-Bold";
  static constexpr double kTitleFontSize = 21;
  static constexpr double kSearchBarItemFontSize = 17;
  static constexpr std::string_view kBarTileImage = "ys2_bgtile";
  /// The bar's background image, in points (the status bar's area and the bar).
  static constexpr platform::Size kBarImageSize{320, 64};

  using platform::NavigationController::NavigationController;

  /// Every navigation bar's title font and the search bars' button font.
  static void style();

  void viewDidLoad() override;
};
