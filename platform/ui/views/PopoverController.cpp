/*
 * Shows a view controller's view in a frame beside an anchor rectangle, above a cover as large as
 * the window. Presenting builds the cover and the frame, puts the content view in between the
 * controller's two appearance calls and lets place() choose the side. place() runs again when a
 * content size is set or the interface turns while the popover is up. A tap on the cover and the
 * program's own call both end in dismiss(), which tells the delegate about the tap only.
 */
#include "platform/ui/views/PopoverController.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

constexpr double kArrowLength = 13;
constexpr double kMargin = 10;

// Covers the window behind a popover; a tap on it dismisses the popover.
class PopoverCover final : public View {
 public:
  explicit PopoverCover(const Rect& frame, std::function<void()> tapped) : View(frame), tapped_(std::move(tapped)) {}
  void touchesBegan(const TouchSet&, const Event&) override {}
  void touchesEnded(const TouchSet&, const Event&) override {
    // Runs a copy of the callback: it dismisses the popover, which lets go of this cover, and the
    // member could be destroyed while it runs.
    if (auto tapped = tapped_) tapped();
  }

 private:
  std::function<void()> tapped_;
};

// The popover's frame: touches inside it go no further (not to the cover).
class PopoverFrame final : public View {
 public:
  using View::View;
  void touchesBegan(const TouchSet&, const Event&) override {}
  void touchesMoved(const TouchSet&, const Event&) override {}
  void touchesEnded(const TouchSet&, const Event&) override {}
  void touchesCancelled(const TouchSet&, const Event&) override {}
};

}  // namespace

ClassInfo& PopoverController::staticClassInfo() {
  static ClassInfo info("PopoverController", &Object::staticClassInfo());
  return info;
}

PopoverController::PopoverController(ViewControllerPtr contentViewController)
    : content_(std::move(contentViewController)) {
  rotation_ = NotificationCenter::defaultCenter().addObserver(
      std::string(kApplicationDidChangeStatusBarOrientationNotification), {}, [this](const Notification&) {
        if (!visible_) return;
        // The delegate edits local copies, which are stored afterwards. If it sets the view to
        // null, place() goes by the rectangle alone.
        Rect rect = rect_;
        std::shared_ptr<View> view = anchorView_.lock();
        if (auto d = delegate()) d->popoverControllerWillRepositionPopoverToRect(*this, &rect, &view);
        rect_ = rect;
        anchorView_ = view;
        place();
      });
}

PopoverController::~PopoverController() {
  // The window holds the cover too, so without this it would stay there after the controller is
  // gone.
  if (cover_) cover_->removeFromSuperview();
}

void PopoverController::setPopoverContentSize(Size size) {
  if (!size.isFinite() || size.width <= 0 || size.height <= 0) {
    log("*** PopoverController: refused a content size that is not positive");
    return;
  }
  // The size is kept as asked for; place() cuts it to the room there is, so more room later shows
  // more of it.
  contentSize_ = size;
  if (visible_) place();
}

void PopoverController::setBackgroundColor(const Color& color) {
  backgroundColor_ = color;
  if (frameView_) frameView_->setBackgroundColor(color);
}

void PopoverController::presentPopoverFromRect(const Rect& rect, const std::shared_ptr<View>& view,
                                               unsigned arrowDirections, bool animated) {
  auto window = view ? view->window() : nullptr;
  if (!window || !content_ || !rect.isFinite()) {
    log("*** PopoverController: presents only from a view in a window, with content and a finite rectangle");
    return;
  }
  if (visible_) dismissPopoverAnimated(false);
  rect_ = rect;
  anchorView_ = view;
  // Bits outside the four directions are dropped and a mask with none of them means any, so
  // place() finds at least one permitted side.
  permitted_ = arrowDirections & kPopoverArrowDirectionAny ? arrowDirections & kPopoverArrowDirectionAny
                                                           : kPopoverArrowDirectionAny;
  // The controller owns the cover, so a strong pointer in the cover's callback would make a cycle.
  std::weak_ptr<PopoverController> weak = std::static_pointer_cast<PopoverController>(weak_from_this().lock());
  cover_ = std::make_shared<PopoverCover>(window->bounds(), [weak] {
    if (auto self = weak.lock()) self->dismiss(true);
  });
  cover_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  frameView_ = std::make_shared<PopoverFrame>();
  frameView_->setBackgroundColor(backgroundColor_);
  frameView_->setClipsToBounds(true);
  frameView_->layer()->setCornerRadius(6);
  cover_->addSubview(frameView_);
  window->addSubview(cover_);
  visible_ = true;
  content_->beginAppearanceTransition(true, animated);
  const auto& contentView = content_->view();
  frameView_->addSubview(contentView);
  place();
  content_->endAppearanceTransition();
}

void PopoverController::place() {
  auto view = anchorView_.lock();
  if (!cover_ || !frameView_) return;
  const Rect area = cover_->bounds().insetBy(kMargin, kMargin);
  // Once the anchor view is gone, the rectangle is taken to be in the cover's coordinates.
  Rect target = view ? view->convertRectToView(rect_, cover_.get()) : rect_;
  const double w = std::min(contentSize_.width, area.width());
  const double h = std::min(contentSize_.height, area.height());
  auto clampX = [&](double x) { return std::clamp(x, area.minX(), std::max(area.minX(), area.maxX() - w)); };
  auto clampY = [&](double y) { return std::clamp(y, area.minY(), std::max(area.minY(), area.maxY() - h)); };
  struct Choice {
    Rect frame;
    unsigned direction;
    bool fits;
  };
  // Tried in order: above, below, left and right of the target. In a 1024 x 768 window the area
  // spans 10 to 1014 and 10 to 758. A 320 x 480 popover for a 40 x 20 target at (500, 300) would
  // start at y = -193 above and end at 813 below, so it goes left, at x = 500 - 13 - 320 = 167 and
  // y = 310 - 240 = 70.
  const Choice choices[] = {
      {{clampX(target.midX() - w / 2), target.minY() - kArrowLength - h, w, h},
       kPopoverArrowDirectionDown,
       target.minY() - kArrowLength - h >= area.minY()},
      {{clampX(target.midX() - w / 2), target.maxY() + kArrowLength, w, h},
       kPopoverArrowDirectionUp,
       target.maxY() + kArrowLength + h <= area.maxY()},
      {{target.minX() - kArrowLength - w, clampY(target.midY() - h / 2), w, h},
       kPopoverArrowDirectionRight,
       target.minX() - kArrowLength - w >= area.minX()},
      {{target.maxX() + kArrowLength, clampY(target.midY() - h / 2), w, h},
       kPopoverArrowDirectionLeft,
       target.maxX() + kArrowLength + w <= area.maxX()},
  };
  const Choice* chosen = nullptr;
  for (const auto& c : choices)
    if ((permitted_ & c.direction) && c.fits) {
      chosen = &c;
      break;
    }
  // Where nothing fits, the first permitted side is taken all the same; the clamping below then
  // pushes the frame back into the area, even over the target.
  if (!chosen)
    for (const auto& c : choices)
      if (permitted_ & c.direction) {
        chosen = &c;
        break;
      }
  arrowDirection_ = chosen->direction;
  Rect frame = chosen->frame;
  frame.origin = {clampX(frame.minX()), clampY(frame.minY())};
  frameView_->setFrame(frame);
  if (content_->isViewLoaded()) content_->view()->setFrame({0, 0, w, h});
}

void PopoverController::dismissPopoverAnimated(bool animated) {
  (void)animated;
  dismiss(false);
}

void PopoverController::dismiss(bool byUser) {
  if (!visible_) return;
  // Keeps the controller alive through the callbacks, in which its last owner may let go of it.
  auto keep = std::static_pointer_cast<PopoverController>(weak_from_this().lock());
  // Cleared first, so that a dismissal made from within the appearance calls returns at once.
  visible_ = false;
  content_->beginAppearanceTransition(false, false);
  if (content_->isViewLoaded()) content_->view()->removeFromSuperview();
  if (cover_) cover_->removeFromSuperview();
  cover_.reset();
  frameView_.reset();
  content_->endAppearanceTransition();
  if (byUser)
    if (auto d = delegate()) d->popoverControllerDidDismissPopover(*this);
}

}  // namespace platform
