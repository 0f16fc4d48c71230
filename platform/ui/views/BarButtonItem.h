#pragma once
// Items of navigation bars and toolbars, and the navigation item through
// which a view controller fills its bar.
//
//   auto done = std::make_shared<BarButtonItem>(BarButtonSystemItem::Done);
//   done->setTarget(mapView, &MapView::dismissAttribution);
//   page->navigationItem().setRightBarButtonItem(done);
//
// An item is a title or an image with a style, a system item, or any view
// (its custom view, which then takes its own touches). The bar that shows it
// calls sendAction() when the user presses it. Items draw nothing
// themselves.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Color.h"
#include "platform/core/Log.h"
#include "platform/core/Object.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/View.h"

namespace platform {

class BarButtonItem;
using BarButtonItemPtr = std::shared_ptr<BarButtonItem>;

enum class BarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };

enum class BarButtonSystemItem {
  Done = 0,
  Cancel = 1,
  Edit = 2,
  Save = 3,
  Add = 4,
  FlexibleSpace = 5,
  FixedSpace = 6,
  Compose = 7,
  Reply = 8,
  Action = 9,
  Organize = 10,
  Bookmarks = 11,
  Search = 12,
  Refresh = 13,
  Stop = 14,
  Camera = 15,
  Trash = 16,
  Play = 17,
  Pause = 18,
  Rewind = 19,
  FastForward = 20,
  Undo = 21,
  Redo = 22,
};

class BarButtonItem : public Object {
  PLATFORM_OBJECT(BarButtonItem)

 public:
  using Action = std::function<void(BarButtonItem& sender)>;

  BarButtonItem() = default;
  BarButtonItem(std::string title, BarButtonItemStyle style);
  BarButtonItem(ImagePtr image, BarButtonItemStyle style);
  /// A system item: Done is titled "Done" in the Done style, Cancel "Cancel",
  /// Edit "Edit", Save "Save"; the others have no title.
  explicit BarButtonItem(BarButtonSystemItem item);
  explicit BarButtonItem(std::shared_ptr<View> customView);
  ~BarButtonItem() override = default;

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const ImagePtr& image() const { return image_; }
  void setImage(ImagePtr image) { image_ = std::move(image); }
  BarButtonItemStyle style() const { return style_; }
  void setStyle(BarButtonItemStyle style) { style_ = style; }
  std::optional<BarButtonSystemItem> systemItem() const { return systemItem_; }
  /// Points the item takes in its bar; 0: as much as it needs.
  double width() const { return width_; }
  void setWidth(double width) { width_ = width; }
  const std::shared_ptr<View>& customView() const { return customView_; }
  void setCustomView(std::shared_ptr<View> view) { customView_ = std::move(view); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  /// None: the bar's.
  const std::optional<Color>& tintColor() const { return tintColor_; }
  virtual void setTintColor(std::optional<Color> color) { tintColor_ = std::move(color); }
  /// The title's font and colour for a state (kControlState flags).
  void setTitleTextAttributes(const TextAttributes& attributes, unsigned state) {
    titleAttributes_[state] = attributes;
  }
  std::optional<TextAttributes> titleTextAttributes(unsigned state) const;

  // --- Target and action
  void setAction(Action action) { action_ = std::move(action); }
  /// The target's member function (with the item, or without arguments),
  /// while the target lives (held weakly).
  template <class T, class R>
  void setTarget(const std::shared_ptr<T>& target, void (T::*action)(R&)) {
    std::weak_ptr<T> weak = target;
    action_ = [weak, action](BarButtonItem& sender) {
      auto t = weak.lock();
      if (!t) return;
      if (auto* as = dynamic_cast<R*>(&sender)) {
        ((*t).*action)(*as);
      } else {
        log("*** BarButtonItem: an action takes another kind of sender");
      }
    };
  }
  template <class T>
  void setTarget(const std::shared_ptr<T>& target, void (T::*action)()) {
    std::weak_ptr<T> weak = target;
    action_ = [weak, action](BarButtonItem&) {
      if (auto t = weak.lock()) ((*t).*action)();
    };
  }
  bool hasAction() const { return static_cast<bool>(action_); }
  /// Runs the action (the item was pressed); nothing while disabled.
  void sendAction();

 private:
  std::optional<std::string> title_;
  ImagePtr image_;
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  std::optional<BarButtonSystemItem> systemItem_;
  double width_ = 0;
  std::shared_ptr<View> customView_;
  bool enabled_ = true;
  long tag_ = 0;
  std::optional<Color> tintColor_;
  std::map<unsigned, TextAttributes> titleAttributes_;
  Action action_;
};

/// What a view controller shows in a navigation bar while it is on top.
class NavigationItem {
 public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) {
    title_ = std::move(title);
    changed();
  }
  /// A line of text above the title; a bar showing an item with a prompt is
  /// taller (NavigationBar::kPromptHeight more).
  const std::optional<std::string>& prompt() const { return prompt_; }
  void setPrompt(std::optional<std::string> prompt) {
    prompt_ = std::move(prompt);
    changed();
  }
  /// Shown in place of the title.
  const std::shared_ptr<View>& titleView() const { return titleView_; }
  void setTitleView(std::shared_ptr<View> view) {
    titleView_ = std::move(view);
    changed();
  }

  const std::vector<BarButtonItemPtr>& leftBarButtonItems() const { return left_; }
  void setLeftBarButtonItems(std::vector<BarButtonItemPtr> items) {
    left_ = std::move(items);
    changed();
  }
  /// The first left item, or null.
  BarButtonItemPtr leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front(); }
  void setLeftBarButtonItem(BarButtonItemPtr item);
  /// From the outer edge inwards.
  const std::vector<BarButtonItemPtr>& rightBarButtonItems() const { return right_; }
  void setRightBarButtonItems(std::vector<BarButtonItemPtr> items) {
    right_ = std::move(items);
    changed();
  }
  BarButtonItemPtr rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front(); }
  void setRightBarButtonItem(BarButtonItemPtr item);
  /// The item that leads back to this controller from the one pushed after it.
  const BarButtonItemPtr& backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(BarButtonItemPtr item) {
    back_ = std::move(item);
    changed();
  }
  bool hidesBackButton() const { return hidesBackButton_; }
  void setHidesBackButton(bool hides) {
    hidesBackButton_ = hides;
    changed();
  }

  /// Called after each change (the navigation bar that shows the item redraws).
  void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

 private:
  void changed() const {
    if (changeHandler_) changeHandler_();
  }
  std::function<void()> changeHandler_;
  std::optional<std::string> title_;
  std::optional<std::string> prompt_;
  std::shared_ptr<View> titleView_;
  std::vector<BarButtonItemPtr> left_;
  std::vector<BarButtonItemPtr> right_;
  BarButtonItemPtr back_;
  bool hidesBackButton_ = false;
};

}  // namespace platform
