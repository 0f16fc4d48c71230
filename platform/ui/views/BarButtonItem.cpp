/*
 * Sets up bar items from a title, image, system item or custom view, runs their actions, and lets
 * a navigation item take a single item per side.
 */
#include "platform/ui/views/BarButtonItem.h"

namespace platform {

ClassInfo& BarButtonItem::staticClassInfo() {
  static ClassInfo info("BarButtonItem", &Object::staticClassInfo());
  return info;
}

BarButtonItem::BarButtonItem(std::string title, BarButtonItemStyle style) : title_(std::move(title)), style_(style) {}

BarButtonItem::BarButtonItem(ImagePtr image, BarButtonItemStyle style) : image_(std::move(image)), style_(style) {}

BarButtonItem::BarButtonItem(BarButtonSystemItem item) : systemItem_(item) {
  switch (item) {
    case BarButtonSystemItem::Done:
      title_ = "Done";
      style_ = BarButtonItemStyle::Done;
      break;
    case BarButtonSystemItem::Cancel: title_ = "Cancel"; break;
    case BarButtonSystemItem::Edit: title_ = "Edit"; break;
    case BarButtonSystemItem::Save:
      title_ = "Save";
      style_ = BarButtonItemStyle::Done;
      break;
    default: break;
  }
}

BarButtonItem::BarButtonItem(std::shared_ptr<View> customView) : customView_(std::move(customView)) {}

// Matches the exact state only; unlike Button's lookup, it does not fall back on the normal state.
std::optional<TextAttributes> BarButtonItem::titleTextAttributes(unsigned state) const {
  auto it = titleAttributes_.find(state);
  if (it == titleAttributes_.end()) return std::nullopt;
  return it->second;
}

void BarButtonItem::sendAction() {
  if (!enabled_ || !action_) return;
  // The action may drop the last reference to this item or replace action_ itself, so both the
  // item and a copy of the function are kept alive until it returns.
  auto keep = std::static_pointer_cast<BarButtonItem>(weak_from_this().lock());
  Action action = action_;
  action(*this);
}

// Replaces the whole left list, however many items it had; null leaves it empty.
void NavigationItem::setLeftBarButtonItem(BarButtonItemPtr item) {
  left_.clear();
  if (item) left_.push_back(std::move(item));
  changed();
}

void NavigationItem::setRightBarButtonItem(BarButtonItemPtr item) {
  right_.clear();
  if (item) right_.push_back(std::move(item));
  changed();
}

}  // namespace platform
