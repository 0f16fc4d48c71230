/*
 * Supplies the sizes, labels, background, animation and hit area with which this callout departs
 * from CVCalloutView. rebuildSubviews decides which views sit on the callout and layoutSubviews
 * places them; both ask showsSubtitle, so they agree on whether there is a second line of text.
 * The left and right margins depend on the accessories and set where the texts and the content
 * view start. Default labels are made on first use, so a label can exist without being on the
 * callout, which hit testing has to allow for.
 */
#include "map/callout/CVClassicCalloutView.h"

#include <cmath>

#include "map/callout/CVCalloutDrawnBackgroundView.h"
#include "map/callout/CVFrameAdditions.h"

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::ViewPtr;

namespace {

std::shared_ptr<platform::Label> shadowedLabel(double height, const platform::Font& font) {
  auto label = std::make_shared<platform::Label>(Rect(0, 0, 0, height));
  label->setFont(font);
  label->setTextColor(Color::white());
  label->setShadowColor(Color::withWhite(0, 0.5F));
  label->setShadowOffset({0, -1});
  label->setBackgroundColor(Color::clear());
  label->setOpaque(false);
  return label;
}

// An accessory 32 wide gives 32 + 14 + 6 = 52; with none the margin is 17.
double accessoryMargin(const ViewPtr& accessory) {
  return accessory ? accessory->frame().size.width + CVClassicCalloutView::kAccessoryInset +
                         CVClassicCalloutView::kAccessoryGap
                   : CVClassicCalloutView::kInnerMargin;
}

}  // namespace

CVClassicCalloutView::CVClassicCalloutView(const Rect& frame) : CVCalloutView(frame) {}

// The integral frame can add a point: anchored at y 200.3 with the arrow down, the callout spans
// 200.3 - 70 + 10 = 140.3 to 210.3, which grows to 140 to 211, a height of 71.
CVCalloutView::Look CVClassicCalloutView::look() const {
  Look look;
  look.insetArea = false;
  look.centreOnArea = true;
  look.arrowEndDistance = kArrowEndDistance;
  look.overlapBelowAnchor = kShadowDepth;
  look.integralFrame = true;
  look.masksContent = false;
  look.targetOutset = 10;
  look.minimumWidth = kMinimumWidth;
  look.titleHeight = kTitleHeight;
  look.subtitleHeight = kSubtitleHeight;
  return look;
}

std::shared_ptr<CVCalloutBackgroundView> CVClassicCalloutView::defaultBackgroundView() const {
  return std::make_shared<CVCalloutDrawnBackgroundView>();
}

std::shared_ptr<platform::Label> CVClassicCalloutView::makeTitleLabel() const {
  return shadowedLabel(kTitleHeight, platform::Font::boldSystemFont(17));
}

std::shared_ptr<platform::Label> CVClassicCalloutView::makeSubtitleLabel() const {
  return shadowedLabel(kSubtitleHeight, platform::Font::systemFont(12));
}

// An own subtitle view counts even without text, while an empty subtitle string counts as none.
bool CVClassicCalloutView::showsSubtitle() const { return subtitleView() || (subtitle() && !subtitle()->empty()); }

void CVClassicCalloutView::rebuildSubviews() {
  removeShownViews();
  // Added first so that it lies beneath the texts, content and accessories.
  addSubview(backgroundView());
  if (contentView()) {
    addSubview(contentView());
  } else {
    addSubview(titleViewOrDefault());
    if (showsSubtitle()) addSubview(subtitleViewOrDefault());
  }
  if (leftAccessoryView()) addSubview(leftAccessoryView());
  if (rightAccessoryView()) addSubview(rightAccessoryView());
}

double CVClassicCalloutView::innerContentMarginLeft() const { return accessoryMargin(leftAccessoryView()); }
double CVClassicCalloutView::innerContentMarginRight() const { return accessoryMargin(rightAccessoryView()); }

double CVClassicCalloutView::calloutHeight() const {
  return contentView() ? contentView()->frame().size.height + 22 + 14 + 10 : kHeight;
}

double CVClassicCalloutView::accessoriesOnlyWidth() const {
  const auto& left = leftAccessoryView();
  const auto& right = rightAccessoryView();
  // The gap is the base class's, named in full because plain kAccessoryGap would pick this class's
  // 6. It counts only between two accessories.
  return (left ? left->frame().size.width : 0) + (right ? right->frame().size.width : 0) + 2 * kAccessoryInset +
         (left && right ? CVCalloutView::kAccessoryGap : 0);
}

// The comparison is negated so that a NaN width also takes the fixed size.
Size CVClassicCalloutView::sizeThatFits(Size size) const {
  // Less than the minimum (or no width at all) gets a callout of a fixed width.
  if (!(size.width >= kMinimumWidth)) return {kCrampedWidth, calloutHeight()};
  return CVCalloutView::sizeThatFits(size);
}

platform::AnimationPtr CVClassicCalloutView::animationWithType(long type, bool presenting) const {
  if (type != kCVCalloutAnimationBounce) return CVCalloutView::animationWithType(type, presenting);
  auto bounce = platform::KeyframeAnimation::animationWithKeyPath("transform.scale");
  std::vector<platform::AnimationValue> values{0.05, 1.11245, 0.951807, 1.0};
  // Only the values are reversed, not the key times: a dismissal spends its first 4/9 going from 1
  // to 0.951807.
  if (!presenting) std::reverse(values.begin(), values.end());
  bounce->setValues(std::move(values));
  bounce->setKeyTimes({0, 4.0 / 9, 13.0 / 18, 1});
  const auto ease = platform::TimingFunction::easeInEaseOut();
  bounce->setTimingFunctions({ease, ease, ease});
  bounce->setDuration(1.0 / 3);
  bounce->setValue("presenting", platform::Value(presenting));
  // Together with staying on after completion, this holds the last value, so a dismissed callout
  // stays at 0.05 instead of springing back to full size.
  bounce->setFillMode(platform::FillMode::Forwards);
  bounce->setRemovedOnCompletion(false);
  return bounce;
}

bool CVClassicCalloutView::pointInside(Point point, const platform::Event* event) const {
  auto* self = const_cast<CVClassicCalloutView*>(this);  // the default labels are made on first use
  std::vector<ViewPtr> takers{leftAccessoryView(), rightAccessoryView()};
  if (contentView()) {
    takers.push_back(contentView());
  } else {
    takers.push_back(self->titleViewOrDefault());
    takers.push_back(self->subtitleViewOrDefault());
  }
  for (const auto& v : takers) {
    // The superview check leaves out labels that were made but not added, such as an unused
    // subtitle label.
    if (v && v->superview().get() == this && v->pointInside(convertPointToView(point, v.get()), event)) return true;
  }
  return false;
}

double CVClassicCalloutView::centeredPositionOfView(const View& view, double height) {
  const double h = view.frame().size.height;
  return h < height ? std::floor(height / 2 - h / 2) : 0;
}

double CVClassicCalloutView::centeredPositionOfView(const View& view, const View& relativeTo) {
  // Unlike the other overload this goes negative for a taller view: 40 on 30 gives -5.
  return std::round((relativeTo.frame().size.height - view.frame().size.height) / 2);
}

void CVClassicCalloutView::layoutSubviews() {
  const Rect b = bounds();
  backgroundView()->setFrame(b);
  const double dy = currentArrowDirection() == kCVCalloutArrowDirectionUp ? kArrowHeight : 0;
  const double left = innerContentMarginLeft();
  // Wide accessories can use up more than the whole width, hence the floor of 0.
  const double textWidth = std::max(b.size.width - left - innerContentMarginRight(), 0.0);
  auto title = titleViewOrDefault();
  // With a subtitle the title fills 3 to 25 and the subtitle follows at 25; alone it fills 11 to
  // 33. An arrow on top pushes everything down by dy.
  setFrameOrigin(*title, {left, dy + (showsSubtitle() ? 3 : 11)});
  setFrameWidth(*title, textWidth);
  auto subtitle = subtitleViewOrDefault();
  setFrameOrigin(*subtitle, {left, dy + 25});
  setFrameWidth(*subtitle, textWidth);
  // Beside texts, an accessory 30 tall lands at floor(16 - 15) + 8 = 9.
  const auto accessoryY = [&](const View& accessory) {
    return contentView() ? dy + centeredPositionOfView(accessory, *contentView()) + 11
                         : dy + centeredPositionOfView(accessory, 32) + 8;
  };
  if (const auto& v = leftAccessoryView()) setFrameOrigin(*v, {kAccessoryInset, accessoryY(*v)});
  if (const auto& v = rightAccessoryView())
    setFrameOrigin(*v, {b.size.width - kAccessoryInset - frameWidth(*v), accessoryY(*v)});
  if (const auto& v = contentView()) setFrameOrigin(*v, {left, dy + 11});
}
