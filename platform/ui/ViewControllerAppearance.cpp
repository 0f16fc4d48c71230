#include "platform/ui/ViewControllerAppearance.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/core/Log.h"

namespace platform {

namespace {

using ObserverList = std::vector<std::shared_ptr<ViewControllerAppearanceObserver>>;

struct Registry {
  std::mutex mutex;
  // Replaced, never changed in place, so a notification walks its own copy.
  std::shared_ptr<const ObserverList> observers = std::make_shared<const ObserverList>();
};

// Made on first use and never destroyed: observers may be added from static
// initialisers and screens may still go away while the program ends.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::shared_ptr<const ObserverList> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.observers;
}

template <class Call>
void notify(const char* what, Call call) {
  for (const auto& observer : *snapshot()) {
    try {
      call(*observer);
    } catch (const std::exception& e) {
      log("An appearance observer raised on %s: %s", what, e.what());
    } catch (...) {
      log("An appearance observer raised on %s", what);
    }
  }
}

}  // namespace

void ViewControllerAppearance::addObserver(std::shared_ptr<ViewControllerAppearanceObserver> observer) {
  if (!observer) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.observers->begin(), r.observers->end(), observer) != r.observers->end()) return;
  auto next = std::make_shared<ObserverList>(*r.observers);
  next->push_back(std::move(observer));
  r.observers = std::move(next);
}

void ViewControllerAppearance::removeObserver(const std::shared_ptr<ViewControllerAppearanceObserver>& observer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<ObserverList>(*r.observers);
  next->erase(std::remove(next->begin(), next->end(), observer), next->end());
  r.observers = std::move(next);
}

void ViewControllerAppearance::didAppear(const ViewControllerIdentity& controller, bool animated) {
  notify("viewDidAppear",
         [&](ViewControllerAppearanceObserver& o) { o.viewControllerDidAppear(controller, animated); });
}

void ViewControllerAppearance::didDisappear(const ViewControllerIdentity& controller, bool animated) {
  notify("viewDidDisappear",
         [&](ViewControllerAppearanceObserver& o) { o.viewControllerDidDisappear(controller, animated); });
}

}  // namespace platform
