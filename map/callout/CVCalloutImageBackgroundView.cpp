/*
 * Tiles a bubble from six image views that live as long as the view and are only given new images
 * and frames. Setting an image or the arrow point just stores the value and asks for layout;
 * layoutSubviews() does the rest in one pass. It first joins the pieces through assemble(), then
 * reads each image through its getter, which fills an empty slot with the built-in image, and last
 * spreads the pieces along the width around the arrow piece.
 */
#include "map/callout/CVCalloutImageBackgroundView.h"

#include <algorithm>
#include <cmath>

using platform::ImagePtr;
using platform::ImageView;
using platform::Point;
using platform::Rect;

namespace {

constexpr double kCapWidth = 17;
constexpr double kBodyHeight = 57;
constexpr double kAnchorWidth = 41;
constexpr double kAnchorHeight = 70;
constexpr double kArrowHeight = 13;

/// The built-in image of that name with the caps, made on first use.
ImagePtr stretchable(ImagePtr& image, const char* name, double leftCap, double topCap) {
  // Only an empty slot is filled, so an image given through a setter is used as it is, without
  // these caps. If the built-in image is not found the slot stays null and is looked up again at
  // the next call.
  if (!image) {
    if (auto embedded = CVCalloutBackgroundView::embeddedImageNamed(name))
      image = embedded->stretchableImage(leftCap, topCap);
  }
  return image;
}

}  // namespace

CVCalloutImageBackgroundView::CVCalloutImageBackgroundView(const Rect& frame)
    : CVCalloutBackgroundView(frame),
      leftCap_(std::make_shared<ImageView>(Rect(0, 0, kCapWidth, kBodyHeight), nullptr)),
      rightCap_(std::make_shared<ImageView>(Rect(0, 0, kCapWidth, kBodyHeight), nullptr)),
      topAnchor_(std::make_shared<ImageView>(Rect(0, 0, kAnchorWidth, kAnchorHeight), nullptr)),
      bottomAnchor_(std::make_shared<ImageView>(Rect(0, 0, kAnchorWidth, kAnchorHeight), nullptr)),
      leftBackground_(std::make_shared<ImageView>(Rect(0, 0, 1, kBodyHeight), nullptr)),
      rightBackground_(std::make_shared<ImageView>(Rect(0, 0, 1, kBodyHeight), nullptr)) {}

void CVCalloutImageBackgroundView::assemble() {
  // Subviews join once the view is held by a shared_ptr, not in the constructor.
  if (leftCap_->superview()) return;
  for (const auto& v : {leftCap_, rightCap_, topAnchor_, bottomAnchor_, leftBackground_, rightBackground_})
    addSubview(v);
}

ImagePtr CVCalloutImageBackgroundView::leftCapImage() {
  return stretchable(leftCapImage_, "CVCalloutViewLeftCap", 16, 20);
}
ImagePtr CVCalloutImageBackgroundView::rightCapImage() {
  return stretchable(rightCapImage_, "CVCalloutViewRightCap", 0, 20);
}
ImagePtr CVCalloutImageBackgroundView::topAnchorImage() {
  return stretchable(topAnchorImage_, "CVCalloutViewTopAnchor", 0, 33);
}
ImagePtr CVCalloutImageBackgroundView::bottomAnchorImage() {
  return stretchable(bottomAnchorImage_, "CVCalloutViewBottomAnchor", 0, 20);
}
ImagePtr CVCalloutImageBackgroundView::backgroundImage() {
  return stretchable(backgroundImage_, "CVCalloutViewBackground", 0, 20);
}
// Setting null brings the built-in image back, since the getter fills an empty slot at the next
// layout. The same holds for the other four setters.
void CVCalloutImageBackgroundView::setLeftCapImage(ImagePtr image) {
  leftCapImage_ = std::move(image);
  setNeedsLayout();
}
void CVCalloutImageBackgroundView::setRightCapImage(ImagePtr image) {
  rightCapImage_ = std::move(image);
  setNeedsLayout();
}
void CVCalloutImageBackgroundView::setTopAnchorImage(ImagePtr image) {
  topAnchorImage_ = std::move(image);
  setNeedsLayout();
}
void CVCalloutImageBackgroundView::setBottomAnchorImage(ImagePtr image) {
  bottomAnchorImage_ = std::move(image);
  setNeedsLayout();
}
void CVCalloutImageBackgroundView::setBackgroundImage(ImagePtr image) {
  backgroundImage_ = std::move(image);
  setNeedsLayout();
}

void CVCalloutImageBackgroundView::setArrowPoint(Point point) {
  CVCalloutBackgroundView::setArrowPoint(point);
  setNeedsLayout();
}

void CVCalloutImageBackgroundView::layoutSubviews() {
  assemble();
  leftCap_->setImage(leftCapImage());
  rightCap_->setImage(rightCapImage());
  topAnchor_->setImage(topAnchorImage());
  bottomAnchor_->setImage(bottomAnchorImage());
  leftBackground_->setImage(backgroundImage());
  rightBackground_->setImage(backgroundImage());

  const Rect b = bounds();
  // A y that is NaN compares false and so puts the arrow at the bottom.
  const bool arrowOnTop = arrowPoint().y < b.size.height / 2;
  const double bodyY = arrowOnTop ? kArrowHeight : 0;
  const double bodyHeight = std::max(b.size.height - kArrowHeight, 0.0);
  leftCap_->setFrame(Rect(0, bodyY, kCapWidth, bodyHeight));
  rightCap_->setFrame(Rect(b.size.width - kCapWidth, bodyY, kCapWidth, bodyHeight));
  topAnchor_->setHidden(!arrowOnTop);
  bottomAnchor_->setHidden(arrowOnTop);
  // Between the caps, even when the arrow point lies beyond them.
  const double wanted = std::isfinite(arrowPoint().x) ? std::round(arrowPoint().x - kAnchorWidth / 2) : 0;
  // The outer max wins when the width is under 75 (17 + 41 + 17): the arrow piece then stays at 17
  // and both stretched pieces shrink to nothing.
  const double x = std::max(kCapWidth, std::min(wanted, b.size.width - kCapWidth - kAnchorWidth));
  for (const auto& anchor : {topAnchor_, bottomAnchor_}) anchor->setFrame(Rect(x, 0, kAnchorWidth, b.size.height));
  // At width 200 with the arrow at x 100, wanted is round(79.5) = 80. The left piece then covers
  // 17 to 80, the arrow piece 80 to 121 and the right piece 121 to 183, where the right cap
  // begins, so the pieces meet without gaps.
  leftBackground_->setFrame(Rect(kCapWidth, bodyY, std::max(x - kCapWidth, 0.0), bodyHeight));
  const double rightStart = x + kAnchorWidth;
  rightBackground_->setFrame(Rect(rightStart, bodyY, std::max(b.size.width - kCapWidth - rightStart, 0.0), bodyHeight));
}
