/*
 * Keeps a registry of storyboards by name, makes controllers from their scene tables and carries
 * out segues. Instantiation marks each controller with its storyboard and scene identifier, and
 * performSegueWithIdentifier uses those marks to find the segue. A controller without a storyboard
 * therefore has no segues to perform. The mutex guards the registry alone, not the scenes and
 * segues inside a storyboard.
 */
#include "platform/ui/views/Storyboard.h"

#include <mutex>

#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/ui/views/NavigationController.h"

namespace platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Storyboard>, std::less<>> boards;
};

// Allocated once and never deleted, so the registry stays usable while other static objects are
// being destroyed at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

ClassInfo& Storyboard::staticClassInfo() {
  static ClassInfo info("Storyboard", &Object::staticClassInfo());
  return info;
}

void Storyboard::registerStoryboard(const std::shared_ptr<Storyboard>& storyboard) {
  if (!storyboard) return;
  std::lock_guard lock(registry().mutex);
  registry().boards[storyboard->name()] = storyboard;
}

// The caller shares ownership of the result, so a storyboard already handed out stays valid when
// another is registered under its name.
std::shared_ptr<Storyboard> Storyboard::storyboardWithName(std::string_view name) {
  {
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().boards.find(name); it != registry().boards.end()) return it->second;
  }
  throw NamedException("NSInvalidArgumentException", "Could not find a storyboard named '" + std::string(name) + "'");
}

void Storyboard::addScene(std::string identifier, Factory factory) {
  scenes_[std::move(identifier)] = std::move(factory);
}

void Storyboard::addSegue(const std::string& sourceScene, std::string identifier, SegueKind kind,
                          std::string destinationScene) {
  segues_[sourceScene][std::move(identifier)] = Segue{kind, std::move(destinationScene)};
}

// The pointer leads into the map's own entry. Adding other segues leaves it valid, while adding
// the same one again overwrites what it points to.
const Storyboard::Segue* Storyboard::segue(std::string_view sourceScene, std::string_view identifier) const {
  auto scene = segues_.find(sourceScene);
  if (scene == segues_.end()) return nullptr;
  auto it = scene->second.find(identifier);
  return it == scene->second.end() ? nullptr : &it->second;
}

ViewControllerPtr Storyboard::instantiateViewControllerWithIdentifier(std::string_view identifier) {
  auto it = scenes_.find(identifier);
  // An unknown scene, an empty factory and a factory that returns null all end in the same
  // exception.
  ViewControllerPtr controller = it != scenes_.end() && it->second ? it->second() : nullptr;
  if (!controller)
    throw NamedException("NSInvalidArgumentException", "Storyboard (" + name_ +
                                                           ") doesn't contain a view controller with identifier '" +
                                                           std::string(identifier) + "'");
  // Needs the storyboard to be owned by a shared_ptr. The marks are set after the factory returns,
  // so a controller's constructor cannot perform a segue yet.
  controller->storyboard_ = std::static_pointer_cast<Storyboard>(shared_from_this());
  controller->storyboardIdentifier_ = std::string(identifier);
  return controller;
}

ViewControllerPtr Storyboard::instantiateInitialViewController() {
  if (initialScene_.empty()) return nullptr;
  return instantiateViewControllerWithIdentifier(initialScene_);
}

// --- Segues of a view controller

void ViewController::performSegueWithIdentifier(const std::string& identifier, const Value& sender) {
  auto me = self();
  const Storyboard::Segue* segue = storyboard_ ? storyboard_->segue(storyboardIdentifier_, identifier) : nullptr;
  if (!segue)
    throw NamedException("NSInvalidArgumentException", "Receiver (" + viewControllerClassName() +
                                                           ") has no segue with identifier '" + identifier + "'");
  // Copied before the factory and prepareForSegue run application code, so the choice below does
  // not depend on the table entry still being unchanged.
  const SegueKind kind = segue->kind;
  auto destination = storyboard_->instantiateViewControllerWithIdentifier(segue->destination);
  StoryboardSegue run(identifier, me, destination);
  // Runs before the destination is pushed or presented, which lets the source hand it data first.
  // An exception thrown here leaves the screen as it was.
  prepareForSegue(run, sender);
  if (kind == SegueKind::Push) {
    if (auto navigation = navigationController()) {
      navigation->pushViewController(destination, true);
      return;
    }
    log("*** Storyboard: the push segue '%@' has no navigation controller; presenting instead", identifier);
  }
  // A controller that presents already hands the presentation to the one it presents.
  ViewControllerPtr presenter = me;
  while (presenter->presentedViewController()) presenter = presenter->presentedViewController();
  // If A presents B and B presents C, a segue performed on A is presented by C, the end of the
  // chain.
  presenter->presentViewController(destination, true);
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // The class's record answers most controllers on the way at once; a
  // dynamic cast through a screen's many bases costs far more.
  const ClassInfo& navigationClass = NavigationController::staticClassInfo();
  // The search starts at the controller itself, so a navigation controller finds itself; otherwise
  // the nearest one among the parents wins.
  for (auto c = self(); c; c = c->parentViewController())
    if (c->isKindOf(navigationClass))
      if (auto navigation = std::dynamic_pointer_cast<NavigationController>(c)) return navigation;
  return nullptr;
}

}  // namespace platform
