/*
 * Lists the registered classes with flags telling which well-known classes they descend from.
 * scan_class_list() fills one shared slot under a mutex, class_list() reads it and
 * free_class_list() empties it, after which a new scan is possible. CRDetectedClass unpacks one
 * record into separate booleans and finds the live class again by name.
 */
#include "crashclient/CRDetectedClass.h"

#include <mutex>

#include "platform/core/ClassRegistry.h"

namespace {

// The platform's names of the root class, the web view and the view controller.
constexpr std::string_view kRootClass = "Object";
constexpr std::string_view kWebViewClass = "WebView";
constexpr std::string_view kViewControllerClass = "ViewController";

std::mutex& scanMutex() {
  // Allocated and not deleted, like the slot below, so both stay usable while other static objects
  // are being destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const std::vector<CRFoundClass>>& scanSlot() {
  static auto* slot = new std::shared_ptr<const std::vector<CRFoundClass>>();
  return *slot;
}

}  // namespace

uint32_t class_flags(const platform::ClassInfo& cls) {
  uint32_t flags = 0;
  // Starts at the superclass, so a class does not count as its own descendant. A direct subclass
  // of the web view collects 4 there and 2 at the root, 6 in all; the web view itself lacks the 4.
  for (const platform::ClassInfo* ancestor = cls.superclass(); ancestor; ancestor = ancestor->superclass()) {
    const std::string& name = ancestor->name();
    if (name == kRootClass) {
      flags |= kCRClassIsObjectSubclass;
      break;
    }
    if (name == kWebViewClass) flags |= kCRClassIsWebViewSubclass;
    if (name == kViewControllerClass) flags |= kCRClassIsViewControllerSubclass;
  }
  return flags;
}

std::shared_ptr<const std::vector<CRFoundClass>> scan_class_list() {
  std::lock_guard lock(scanMutex());
  if (!scanSlot()) {
    auto found = std::make_shared<std::vector<CRFoundClass>>();
    for (const platform::ClassInfo* cls : platform::ClassRegistry::classes())
      found->push_back(CRFoundClass{cls->name(), class_flags(*cls)});
    // Stored when complete, so an exception during the scan leaves the slot empty and the next
    // call starts afresh.
    scanSlot() = std::move(found);
  }
  return scanSlot();
}

std::shared_ptr<const std::vector<CRFoundClass>> class_list() {
  std::lock_guard lock(scanMutex());
  return scanSlot();
}

void free_class_list() {
  std::lock_guard lock(scanMutex());
  // Drops the slot's reference; a caller still holding the list can go on reading it.
  scanSlot().reset();
}

std::shared_ptr<CRDetectedClass> CRDetectedClass::detectedClassWithFoundClass(const CRFoundClass* found) {
  return found ? std::make_shared<CRDetectedClass>(*found) : nullptr;
}

CRDetectedClass::CRDetectedClass(const CRFoundClass& found)
    : name_(found.name),
      isObjectSubclass_((found.flags & kCRClassIsObjectSubclass) != 0),
      isWebViewSubclass_((found.flags & kCRClassIsWebViewSubclass) != 0),
      isViewControllerSubclass_((found.flags & kCRClassIsViewControllerSubclass) != 0) {}

const platform::ClassInfo* CRDetectedClass::getClass() const { return platform::ClassRegistry::lookup(name_); }
