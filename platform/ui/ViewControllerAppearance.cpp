#include "platform/ui/ViewControllerAppearance.h"

#include "platform/ui/internal/ObserverRegistry.h"

namespace platform {

namespace {

constexpr std::string_view kWho = "An appearance observer";

// Made on first use and never destroyed: observers may be added from static
// initialisers and screens may still go away while the program ends.
ui_internal::ObserverRegistry<ViewControllerAppearanceObserver>& registry() {
  static auto* r = new ui_internal::ObserverRegistry<ViewControllerAppearanceObserver>();
  return *r;
}

}  // namespace

void ViewControllerAppearance::addObserver(std::shared_ptr<ViewControllerAppearanceObserver> observer) {
  registry().add(std::move(observer));
}

void ViewControllerAppearance::removeObserver(const std::shared_ptr<ViewControllerAppearanceObserver>& observer) {
  registry().remove(observer);
}

void ViewControllerAppearance::didAppear(const ViewControllerIdentity& controller, bool animated) {
  registry().notify(kWho, "viewDidAppear",
                    [&](ViewControllerAppearanceObserver& o) { o.viewControllerDidAppear(controller, animated); });
}

void ViewControllerAppearance::didDisappear(const ViewControllerIdentity& controller, bool animated) {
  registry().notify(kWho, "viewDidDisappear",
                    [&](ViewControllerAppearanceObserver& o) { o.viewControllerDidDisappear(controller, animated); });
}

}  // namespace platform
