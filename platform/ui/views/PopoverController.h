#pragma once
// A popover (on a tablet): a view controller's view shown in a small frame
// next to a rectangle of another view, with an arrow towards it, over the
// rest of the window. A tap outside the popover dismisses it (the delegate
// hears of it); when the interface turns, the delegate may move the
// rectangle the popover points at.

#include <memory>

#include "platform/core/Object.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/ViewController.h"

namespace platform {

class PopoverController;

enum PopoverArrowDirection : unsigned {
  kPopoverArrowDirectionUp = 1 << 0,
  kPopoverArrowDirectionDown = 1 << 1,
  kPopoverArrowDirectionLeft = 1 << 2,
  kPopoverArrowDirectionRight = 1 << 3,
  kPopoverArrowDirectionAny = 0xF,
  kPopoverArrowDirectionUnknown = 0xFFFFFFFF,
};

/// Every method is optional.
class PopoverControllerDelegate {
 public:
  virtual ~PopoverControllerDelegate() = default;
  /// The user dismissed the popover (not the program).
  virtual void popoverControllerDidDismissPopover(PopoverController& popover) { (void)popover; }
  /// The interface turned: the delegate may change the rectangle (in the view's
  /// coordinates) and the view the popover points at.
  virtual void popoverControllerWillRepositionPopoverToRect(PopoverController& popover, Rect* rect,
                                                            std::shared_ptr<View>* view) {
    (void)popover, (void)rect, (void)view;
  }
};

class PopoverController : public Object {
  PLATFORM_OBJECT(PopoverController)

 public:
  explicit PopoverController(ViewControllerPtr contentViewController);
  ~PopoverController() override;

  const ViewControllerPtr& contentViewController() const { return content_; }
  std::shared_ptr<PopoverControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PopoverControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  /// 320 x 480 unless set.
  Size popoverContentSize() const { return contentSize_; }
  void setPopoverContentSize(Size size);
  const Color& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& color);

  /// Shows the popover next to the rectangle (the view's coordinates), with
  /// the arrow in one of the permitted directions (down: the popover above
  /// the rectangle), in the view's window.
  void presentPopoverFromRect(const Rect& rect, const std::shared_ptr<View>& view, unsigned arrowDirections,
                              bool animated);
  /// Takes the popover away; the delegate hears nothing.
  void dismissPopoverAnimated(bool animated);
  bool isPopoverVisible() const { return visible_; }
  /// The direction chosen at presentation.
  unsigned popoverArrowDirection() const { return arrowDirection_; }
  /// The frame showing the content (its superview is the window's cover), or null.
  const std::shared_ptr<View>& popoverView() const { return frameView_; }

 private:
  void place();
  void dismiss(bool byUser);

  ViewControllerPtr content_;
  std::weak_ptr<PopoverControllerDelegate> delegate_;
  Size contentSize_{320, 480};
  Color backgroundColor_ = Color::white();
  bool visible_ = false;
  unsigned arrowDirection_ = kPopoverArrowDirectionUnknown;
  unsigned permitted_ = kPopoverArrowDirectionAny;
  Rect rect_;
  std::weak_ptr<View> anchorView_;
  std::shared_ptr<View> cover_;
  std::shared_ptr<View> frameView_;
  ObserverToken rotation_;
};

}  // namespace platform
