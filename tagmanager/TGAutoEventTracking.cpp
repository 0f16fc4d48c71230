/*
 * Turns screen appearances and disappearances into data-layer events. One observer, registered
 * once per process, passes both kinds to pushEvent, which tests the kind's mask bit, fetches the
 * current data layer and pushes the dictionary the adapter builds. The mask is an atomic and the
 * data layer pointer sits behind a mutex, so both can be changed from another thread while events
 * arrive.
 */
#include "tagmanager/TGAutoEventTracking.h"

#include <atomic>
#include <mutex>
#include <string>

namespace {

// Relaxed order is enough: no other data is published through the mask, and the data layer pointer
// has its own lock.
std::atomic<uint64_t> gMask{0};

std::mutex& dataLayerMutex() {
  // Allocated and never freed, so a screen event during program exit still finds a live mutex.
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<TGDataLayer>& dataLayerSlot() {
  static auto* d = new std::shared_ptr<TGDataLayer>();
  return *d;
}

void pushEvent(const platform::ViewControllerIdentity& viewController, uint64_t bit, std::string_view event) {
  if (!(gMask.load(std::memory_order_relaxed) & bit)) return;
  if (auto dataLayer = TGAutoEventTracking::TAGdataLayer())
    dataLayer->push(TGAutoEventDataLayerAdapter::dictionaryForViewController(viewController, event));
}

class Observer : public platform::ViewControllerAppearanceObserver {
 public:
  void viewControllerDidAppear(const platform::ViewControllerIdentity& viewController, bool) override {
    pushEvent(viewController, 1, "rtm.activity_started");
  }
  void viewControllerDidDisappear(const platform::ViewControllerIdentity& viewController, bool) override {
    pushEvent(viewController, 2, "rtm.activity_ended");
  }
};

// In place as the program starts, as it would be for every screen class.
[[maybe_unused]] const bool kInstalled = (TGAutoEventTracking::install(), true);

}  // namespace

void TGAutoEventTracking::install() {
  static std::once_flag once;
  std::call_once(once, [] { platform::ViewControllerAppearance::addObserver(std::make_shared<Observer>()); });
}

void TGAutoEventTracking::setTGAutoEventMask(uint64_t mask) {
  install();
  gMask.store(mask, std::memory_order_relaxed);
}

uint64_t TGAutoEventTracking::TAGautoEventMask() { return gMask.load(std::memory_order_relaxed); }

void TGAutoEventTracking::setTGDataLayer(std::shared_ptr<TGDataLayer> dataLayer) {
  install();
  std::lock_guard lock(dataLayerMutex());
  dataLayerSlot() = std::move(dataLayer);
}

// Answers a copy of the pointer, so pushEvent pushes without holding the mutex and a replaced data
// layer stays alive until its push ends.
std::shared_ptr<TGDataLayer> TGAutoEventTracking::TAGdataLayer() {
  std::lock_guard lock(dataLayerMutex());
  return dataLayerSlot();
}

platform::Dictionary TGAutoEventDataLayerAdapter::dictionaryForViewController(
    const platform::ViewControllerIdentity& viewController, std::string_view event) {
  return platform::Dictionary{
      {"event", platform::Value(event)},
      {"rtm", platform::Dictionary{
                  {"activity_screen_name", platform::Value(viewController.viewControllerTitle().value_or(""))},
                  {"activity_class_name", platform::Value(viewController.viewControllerClassName())}}}};
}
