/*
 * Builds one process-wide storyboard from a registry of scene factories and segues, and works out
 * which screens can be reached from the front page. Registrations made early wait in the registry
 * until iPhone() is first called, which merges them with the base set and fills the board; later
 * ones go to the registry and the board together. Lookups and the reachability search read the
 * registry rather than the board, so the two have to be kept in step.
 */
#include "app/storyboard/ORXStoryboard.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXActionDialog.h"
#include "app/screens/ORXCoreSiteActionViewController.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFavouritesViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXFrontPageViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/screens/ORXMoreViewController.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/shell/ORXNavigationController.h"
#include "app/shell/ORXViewController.h"

using namespace platform;

namespace {

struct SegueEntry {
  std::string source;
  std::string identifier;
  std::string destination;
  SegueKind kind;
};

// Holds the real scenes but no placeholders, which go to the board alone; hasScene() depends on
// that difference. The order of segues matters too, since screens() breaks ties between equally
// short paths by it.
struct Registry {
  std::map<std::string, Storyboard::Factory, std::less<>> scenes;
  std::vector<SegueEntry> segues;
  std::shared_ptr<Storyboard> board;
};

Registry& registry() {
  // Never deleted, so the registry stays usable while other static objects are being destroyed at
  // exit.
  static auto* r = new Registry;
  return *r;
}

// A screen for a scene nobody has registered yet: plain white, titled with
// the scene's identifier.
class PlaceholderScreen : public ORXViewController {
 public:
  void viewDidLoad() override {
    ORXViewController::viewDidLoad();
    view()->setBackgroundColor(Color::white());
  }
};

Storyboard::Factory placeholder(const std::string& identifier) {
  // Copies the identifier into the factory, which outlives the caller's string.
  return [identifier] {
    auto screen = std::make_shared<PlaceholderScreen>();
    screen->setTitle(identifier);
    return screen;
  };
}

// The guide's screens of the board (besides the shell's own scenes).
std::vector<std::pair<std::string, Storyboard::Factory>> screenScenes() {
  return {
      {std::string(ORXStoryboard::kCoreSiteScene), [] { return std::make_shared<ORXCoreSiteViewController>(); }},
      {std::string(ORXStoryboard::kCommentsScene),
       [] { return std::make_shared<ORXNavigationController>(std::make_shared<ORXCoreSiteActionViewController>()); }},
      {std::string(ORXStoryboard::kFavouritesScene), [] { return std::make_shared<ORXFavouritesViewController>(); }},
      {std::string(ORXStoryboard::kMoreScene), [] { return std::make_shared<ORXMoreViewController>(); }},
  };
}

void addSegueToBoard(Storyboard& board, const SegueEntry& segue) {
  board.addSegue(segue.source, segue.identifier, segue.kind, segue.destination);
  // hasScene() looks in the registry, so a destination has to be registered there before its segue
  // is added; otherwise the placeholder would take the real scene's place on the board.
  if (!ORXStoryboard::hasScene(segue.destination)) board.addScene(segue.destination, placeholder(segue.destination));
}

void registerBaseScenes() {
  // The board must already be set when this runs. The factory is handed to that same board, so it
  // keeps a weak pointer; a strong one would make the board own itself.
  std::weak_ptr<Storyboard> weak = registry().board;
  registry().scenes.emplace(std::string(ORXStoryboard::kNavigationScene), [weak]() -> ViewControllerPtr {
    auto board = weak.lock();
    if (!board) return nullptr;
    return std::make_shared<ORXNavigationController>(
        board->instantiateViewControllerWithIdentifier(ORXStoryboard::kFrontPageScene));
  });
  registry().scenes.emplace(std::string(ORXStoryboard::kFrontPageScene),
                            [] { return std::make_shared<ORXFrontPageViewController>(); });
  registry().scenes.emplace(std::string(ORXStoryboard::kMenuScene),
                            [] { return std::make_shared<ORXMenuViewController>(); });
  registry().scenes.emplace(std::string(ORXStoryboard::kFilterDialogScene),
                            [] { return std::make_shared<ORXFilterDialog>(); });
  registry().scenes.emplace(std::string(ORXStoryboard::kActionDialogScene),
                            [] { return std::make_shared<ORXActionDialog>(); });
  registry().scenes.emplace(std::string(ORXStoryboard::kNearbyScene),
                            [] { return std::make_shared<ORXNearbyViewController>(); });
  registry().scenes.emplace(std::string(ORXStoryboard::kSearchScene),
                            [] { return std::make_shared<ORXSearchViewController>(); });
  for (auto& [identifier, factory] : screenScenes()) registry().scenes.emplace(identifier, std::move(factory));
  const std::string coreSite(ORXStoryboard::kCoreSiteScene);
  registry().segues.push_back({coreSite, "showPOI", coreSite, SegueKind::Push});
  registry().segues.push_back({coreSite, "showMap", std::string(ORXStoryboard::kMapScene), SegueKind::Push});
  registry().segues.push_back({std::string(ORXStoryboard::kFavouritesScene), "showPOI", coreSite, SegueKind::Push});
  registry().segues.push_back({coreSite, "showActions", std::string(ORXStoryboard::kCommentsScene), SegueKind::Modal});
  registry().scenes.emplace(std::string(ORXStoryboard::kMapScene),
                            [] { return std::make_shared<ORXLayeredMapViewController>(); });
  const std::string front(ORXStoryboard::kFrontPageScene);
  const std::pair<const char*, std::string_view> mainScreens[] = {
      {"showSearch", ORXStoryboard::kSearchScene}, {"showNearby", ORXStoryboard::kNearbyScene},
      {"showMap", ORXStoryboard::kMapScene},       {"showFavourites", ORXStoryboard::kFavouritesScene},
      {"showMore", ORXStoryboard::kMoreScene},
  };
  for (const auto& [segue, destination] : mainScreens)
    registry().segues.push_back({front, segue, std::string(destination), SegueKind::Push});
  const std::string nearby(ORXStoryboard::kNearbyScene), search(ORXStoryboard::kSearchScene);
  registry().segues.push_back({nearby, "showPOI", coreSite, SegueKind::Push});
  registry().segues.push_back({nearby, "showMap", std::string(ORXStoryboard::kMapScene), SegueKind::Push});
  registry().segues.push_back({search, "showMap", std::string(ORXStoryboard::kMapScene), SegueKind::Push});
  registry().segues.push_back({search, "showNearbyLocation", nearby, SegueKind::Push});
  registry().segues.push_back(
      {std::string(ORXStoryboard::kMapScene), "showSearch", std::string(ORXStoryboard::kSearchScene), SegueKind::Push});
  registry().segues.push_back({std::string(ORXStoryboard::kMapScene), "showPOI", coreSite, SegueKind::Push});
}

}  // namespace

namespace ORXStoryboard {

std::shared_ptr<Storyboard> iPhone() {
  Registry& r = registry();
  if (r.board) return r.board;
  r.board = std::make_shared<Storyboard>(std::string(kName));
  // Registered before the board was made: base scenes only where nobody put their own.
  std::map<std::string, Storyboard::Factory, std::less<>> early = std::move(r.scenes);
  std::vector<SegueEntry> earlySegues = std::move(r.segues);
  // Moved-from containers are valid but in no stated condition, so they are emptied before the
  // base entries go in.
  r.scenes.clear();
  r.segues.clear();
  registerBaseScenes();
  // Assignment replaces a base factory of the same identifier, so a scene registered early wins
  // over the built-in one.
  for (auto& [identifier, factory] : early) r.scenes[identifier] = std::move(factory);
  r.segues.insert(r.segues.end(), earlySegues.begin(), earlySegues.end());
  for (const auto& [identifier, factory] : r.scenes) r.board->addScene(identifier, factory);
  for (const SegueEntry& segue : r.segues) addSegueToBoard(*r.board, segue);
  r.board->setInitialScene(std::string(kNavigationScene));
  Storyboard::registerStoryboard(r.board);
  return r.board;
}

void registerScene(std::string identifier, Storyboard::Factory factory) {
  Registry& r = registry();
  if (!factory) {
    r.scenes.erase(identifier);
    // Segues that already lead here keep working, because the board gets a placeholder under the
    // same identifier.
    if (r.board) r.board->addScene(identifier, placeholder(identifier));
    return;
  }
  // Copies the factory here, since the board takes the original by move on the next line.
  r.scenes[identifier] = factory;
  if (r.board) r.board->addScene(std::move(identifier), std::move(factory));
}

void registerSegue(std::string source, std::string identifier, std::string destination, SegueKind kind) {
  Registry& r = registry();
  SegueEntry segue{std::move(source), std::move(identifier), std::move(destination), kind};
  // The board goes first because the push below moves the strings out of segue.
  if (r.board) addSegueToBoard(*r.board, segue);
  r.segues.push_back(std::move(segue));
}

void registerScreenScenes() {
  for (auto& [identifier, factory] : screenScenes()) registerScene(identifier, std::move(factory));
}

bool hasScene(std::string_view identifier) { return registry().scenes.contains(identifier); }

std::vector<ScreenPath> screens() {
  (void)iPhone();
  std::vector<ScreenPath> list{{std::string(kFrontPageScene), {}}};
  auto listed = [&](const std::string& scene) {
    return std::any_of(list.begin(), list.end(), [&](const ScreenPath& p) { return p.scene == scene; });
  };
  // The list is both the result and the queue of the search. With the base entries alone, the
  // front page adds search, nearby, map, favourites and more; nearby then adds the object page by
  // showNearby, showPOI, and that page adds the comments page with showActions as a third step.
  // Indexing is needed because push_back may move the elements.
  for (size_t next = 0; next < list.size(); ++next) {
    for (const SegueEntry& segue : registry().segues) {
      // A scene is skipped once listed, which keeps its first and shortest path and ends loops
      // such as the object page's showPOI to itself or the map and search screens leading to each
      // other.
      if (segue.source != list[next].scene || listed(segue.destination)) continue;
      ScreenPath path{segue.destination, list[next].segues};
      path.segues.push_back(segue.identifier);
      list.push_back(std::move(path));
    }
  }
  return list;
}

}  // namespace ORXStoryboard
