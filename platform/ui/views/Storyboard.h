#pragma once
// Storyboards: the application's screens and the ways between them, as a
// table written in code. A scene is an identifier with a factory that makes
// its controller; a segue belongs to a scene and names its kind and its
// destination scene.
//
//   auto board = std::make_shared<Storyboard>("iPhone");
//   board->addScene("front", [] { return std::make_shared<FrontPage>(); });
//   board->addScene("map", [] { return std::make_shared<MapScreen>(); });
//   board->addSegue("front", "showMap", SegueKind::Push, "map");
//   board->setInitialScene("front");
//   Storyboard::registerStoryboard(board);
//   ...
//   auto menu = Storyboard::storyboardWithName("iPhone")->instantiateViewControllerWithIdentifier("menu");
//   frontPage->performSegueWithIdentifier("showMap", Value(place));
//
// performSegueWithIdentifier (ViewController.h) makes the destination, calls
// the source's prepareForSegue, then pushes the destination on the source's
// navigation controller (Push; presented modally when there is none) or
// presents it (Modal), animated. Main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/views/ViewController.h"

namespace platform {

enum class SegueKind { Push, Modal };

class StoryboardSegue {
 public:
  StoryboardSegue(std::string identifier, ViewControllerPtr source, ViewControllerPtr destination)
      : identifier_(std::move(identifier)), source_(std::move(source)), destination_(std::move(destination)) {}
  const std::string& identifier() const { return identifier_; }
  const ViewControllerPtr& sourceViewController() const { return source_; }
  const ViewControllerPtr& destinationViewController() const { return destination_; }

 private:
  std::string identifier_;
  ViewControllerPtr source_;
  ViewControllerPtr destination_;
};

class Storyboard : public Object {
  PLATFORM_OBJECT(Storyboard)

 public:
  using Factory = std::function<ViewControllerPtr()>;

  explicit Storyboard(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  /// Makes the storyboard known by its name (replacing one of that name).
  static void registerStoryboard(const std::shared_ptr<Storyboard>& storyboard);
  /// The registered storyboard of that name; throws NamedException
  /// "NSInvalidArgumentException" when there is none.
  static std::shared_ptr<Storyboard> storyboardWithName(std::string_view name);

  void addScene(std::string identifier, Factory factory);
  void addSegue(const std::string& sourceScene, std::string identifier, SegueKind kind, std::string destinationScene);
  void setInitialScene(std::string identifier) { initialScene_ = std::move(identifier); }

  /// A new controller of the scene; throws NamedException
  /// "NSInvalidArgumentException" for a scene the storyboard does not have
  /// (and when the factory makes nothing).
  ViewControllerPtr instantiateViewControllerWithIdentifier(std::string_view identifier);
  /// A new controller of the initial scene; null when none is set.
  ViewControllerPtr instantiateInitialViewController();

  struct Segue {
    SegueKind kind = SegueKind::Push;
    std::string destination;
  };
  /// The segue of the scene, or null.
  const Segue* segue(std::string_view sourceScene, std::string_view identifier) const;

 private:
  std::string name_;
  std::map<std::string, Factory, std::less<>> scenes_;
  std::map<std::string, std::map<std::string, Segue, std::less<>>, std::less<>> segues_;
  std::string initialScene_;
};

}  // namespace platform
