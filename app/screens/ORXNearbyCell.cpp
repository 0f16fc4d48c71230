/*
 * Lays a white front with the row's own views over a button and slides that front by touch.
 * touchesBegan records where finger and front started, touchesMoved places the front relative to
 * those two values, and touchesEnded picks open or closed. Both ends go through slide(), which
 * locks the cell during the animation and changes isOpen_ only when it is over.
 */
#include "app/screens/ORXNearbyCell.h"

#include <algorithm>
#include <cmath>

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "platform/ui/views/Touch.h"

using namespace platform;

ClassInfo& ORXNearbyCell::staticClassInfo() {
  static ClassInfo info("ORXNearbyCell", &ORXTableCell::staticClassInfo());
  return info;
}

ORXNearbyCell::ORXNearbyCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : ORXTableCell(style, std::move(reuseIdentifier)) {
  View& content = *contentView();
  const Rect bounds = content.bounds();
  // The row's own views move onto the front, which covers the button.
  foregroundView_ = std::make_shared<View>(bounds);
  foregroundView_->setBackgroundColor(Color::white());
  // Copied first, because adding a view to the front takes it out of the content view and would
  // change the list being walked.
  const std::vector<ViewPtr> rowViews = content.subviews();
  for (const ViewPtr& view : rowViews) foregroundView_->addSubview(view);

  moreButton_ = std::make_shared<Button>(ButtonType::Custom,
                                         Rect{bounds.size.width - kButtonWidth, 0, kButtonWidth, bounds.size.height});
  moreButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleHeight);
  moreButton_->setBackgroundColor(Constants::COLOR_LIGHT_RED());
  moreButton_->setAttributedTitle(
      AttributedString("Mer", {.font = screens::namedFont("Menlo-Bold", 13), .color = Constants::COLOR_ANORAKK()}),
      kControlStateNormal);
  moreButton_->setAlpha(0);
  content.addSubview(moreButton_);
  content.addSubview(foregroundView_);
}

void ORXNearbyCell::setSelected(bool selected, bool animated) {
  if (!isOpen_) ORXTableCell::setSelected(selected, animated);
}

void ORXNearbyCell::layoutSubviews() {
  ORXTableCell::layoutSubviews();
  const Rect content = contentView()->bounds();
  const Rect front = foregroundView_->frame();
  // Keeps the front's x, so that a layout pass during a slide or on an open cell does not move it
  // back.
  foregroundView_->setFrame({front.origin.x, 0, content.size.width, content.size.height});
  moreButton_->setFrame({content.size.width - kButtonWidth, 0, kButtonWidth, content.size.height});
  moreButton_->layer()->setBorderColor(Color::black());
  moreButton_->layer()->setBorderWidth(2.0);
  moreButton_->setAlpha(isOpen_ ? 1.0 : 0.0);
  margin_ = 30.0;
  if (!buttonWired_) {
    // The cell is held by a shared_ptr only after its constructor.
    moreButton_->addTarget(std::static_pointer_cast<ORXNearbyCell>(shared_from_this()),
                           &ORXNearbyCell::moreButtonClicked, kControlEventTouchUpInside);
    buttonWired_ = true;
  }
}

// --- The slide

void ORXNearbyCell::touchesBegan(const TouchSet& touches, const Event&) {
  if (touches.empty()) return;
  // Measured in the cell and not in the front, which itself moves under the finger.
  firstTouchX_ = touches.front()->locationInView(this).x;
  firstCellX_ = foregroundView_->frame().origin.x;
}

void ORXNearbyCell::touchesMoved(const TouchSet& touches, const Event&) {
  if (touches.empty()) return;
  const double x = touches.front()->locationInView(this).x;
  if (std::fabs(firstTouchX_ - x) < margin_) return;
  // The delegate may end the cell's row; the cell stays for this move.
  auto self = std::static_pointer_cast<ORXNearbyCell>(shared_from_this());
  if (auto d = delegate()) d->didStartSlidingCell(*this);
  // Takes the dead zone out of the distance, so the front starts without a jump: a drag from 250
  // to 200 in a cell 320 wide gives -50 + 30 = -20. A start in the left half is measured for a
  // drag to the right: 100 to 150 gives 50 - 30 = 20, which takes an open front from -80 to -60.
  const double offset =
      firstTouchX_ < bounds().size.width / 2 ? (x - firstTouchX_) - margin_ : (x - firstTouchX_) + margin_;
  const Rect front = foregroundView_->frame();
  const double width = moreButton_->frame().size.width;
  // Uses the front's place before this move: at -40, with a button 80 wide, the alpha is 0.5.
  if (width > 0) moreButton_->setAlpha(std::fabs(static_cast<float>(front.origin.x)) / width);
  foregroundView_->setFrame({std::min(offset + firstCellX_, 0.0), front.origin.y, front.size.width, front.size.height});
}

void ORXNearbyCell::touchesEnded(const TouchSet& touches, const Event&) {
  auto self = std::static_pointer_cast<ORXNearbyCell>(shared_from_this());
  // This and the front's x are read before slide() changes the frame, as the tap test below needs
  // the state at the lift.
  const bool wasOpen = isOpen_;
  const double frontX = foregroundView_->frame().origin.x;
  if (frontX > -moreButton_->frame().size.width) {
    close();
  } else {
    open();
  }
  if (touches.empty()) return;
  const double x = touches.front()->locationInView(this).x;
  // A drag to the right on a closed cell also leaves the front at 0, so the finger's distance is
  // checked too: 50 points is no tap.
  if (frontX == 0 && !wasOpen && std::fabs(x - firstTouchX_) < margin_) {
    if (auto d = delegate()) d->didSelectCell(*this);
  }
}

void ORXNearbyCell::touchesCancelled(const TouchSet&, const Event&) { close(); }

void ORXNearbyCell::open() { slide(true); }

void ORXNearbyCell::close() { slide(false); }

void ORXNearbyCell::slide(bool toOpen) {
  // Keeps a touch from starting a second slide while this one runs; the completion turns touches
  // on again. The blocks hold the cell weakly and do not keep it alive.
  setUserInteractionEnabled(false);
  std::weak_ptr<ORXNearbyCell> weak = std::static_pointer_cast<ORXNearbyCell>(shared_from_this());
  View::animateWithDuration(
      kSlideDuration, 0, kViewAnimationOptionCurveEaseOut,
      [weak, toOpen] {
        auto cell = weak.lock();
        if (!cell) return;
        const Rect front = cell->foregroundView_->frame();
        const double x = toOpen ? -cell->moreButton_->frame().size.width : 0;
        cell->foregroundView_->setFrame({x, 0, front.size.width, front.size.height});
        cell->moreButton_->setAlpha(toOpen ? 1.0 : 0.0);
      },
      [weak, toOpen](bool) {
        auto cell = weak.lock();
        if (!cell) return;
        cell->setUserInteractionEnabled(true);
        if (auto d = cell->delegate()) d->didEndSlidingCell(*cell);
        // Set after the delegate call, so isOpen() still gives the earlier state inside
        // didEndSlidingCell.
        cell->isOpen_ = toOpen;
      });
}

void ORXNearbyCell::moreButtonClicked() {
  auto self = std::static_pointer_cast<ORXNearbyCell>(shared_from_this());
  close();
  if (auto d = delegate()) d->buttonClickedInCell(*this);
}
