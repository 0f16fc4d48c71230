#pragma once
// The storyboard "iPhone", written in code: the navigation controller with
// the front page as its root (the initial scene), the side menu, and the
// front page's push segues to the five main screens.
//
//   auto board = ORXStoryboard::iPhone();        // made and registered on first use
//   ORXStoryboard::registerScene("ORXFilterDialog", [] { return std::make_shared<ORXFilterDialog>(); });
//   ORXStoryboard::registerSegue("ORXNearbyViewController", "showPOI", "ORXCoreSiteViewController");
//
// Screens that other parts of the application build register their scenes
// and segues here (before or after the board is made). Until a scene is
// registered, a segue to it shows a plain screen titled with the scene's
// identifier; instantiating an unknown scene by identifier still raises
// "NSInvalidArgumentException". Main thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/views/Storyboard.h"

namespace ORXStoryboard {

inline constexpr std::string_view kName = "iPhone";

// Scene identifiers.
inline constexpr std::string_view kNavigationScene = "ORXNavigationController";
inline constexpr std::string_view kFrontPageScene = "ORXFrontPageViewController";
inline constexpr std::string_view kMenuScene = "ORXMenuViewController";
inline constexpr std::string_view kSearchScene = "ORXSearchViewController";
inline constexpr std::string_view kNearbyScene = "ORXNearbyViewController";
inline constexpr std::string_view kMapScene = "ORXLayeredMapViewController";
inline constexpr std::string_view kFavouritesScene = "ORXFavouritesViewController";
inline constexpr std::string_view kMoreScene = "ORXMoreViewController";
inline constexpr std::string_view kFilterDialogScene = "ORXFilterDialog";
inline constexpr std::string_view kActionDialogScene = "ORXActionDialog";
inline constexpr std::string_view kCoreSiteScene = "ORXCoreSiteViewController";
/// The comments page in a navigation controller of its own.
inline constexpr std::string_view kCommentsScene = "ORXCoreSiteActionNavigationController";

/// The storyboard, made and registered under kName on first use.
std::shared_ptr<platform::Storyboard> iPhone();

/// Adds or replaces a scene (on the board, now or once it is made). A null
/// factory takes a registered scene out again: it shows the placeholder.
void registerScene(std::string identifier, platform::Storyboard::Factory factory);
/// Adds a segue from a scene; a destination without a registered scene shows the plain placeholder screen.
void registerSegue(std::string source, std::string identifier, std::string destination,
                   platform::SegueKind kind = platform::SegueKind::Push);
/// Registers the guide's screens again (the object page, the comments page,
/// the saved list, the about page), as the board has them when it is made.
void registerScreenScenes();
/// Whether a real scene (not the placeholder) is registered under the identifier.
bool hasScene(std::string_view identifier);
/// A screen and the segues that lead to it from the front page, in order.
struct ScreenPath {
  std::string scene;
  std::vector<std::string> segues;
};
/// The screens a user reaches: the front page, then every scene a chain of
/// segues leads to from it, each once, by the shortest chain (breadth first,
/// segues in the order registered).
std::vector<ScreenPath> screens();

}  // namespace ORXStoryboard
