/*
 * Sizes and places a callout bubble so that its arrow meets a target, and runs its showing and
 * removal through layer animations. A presentation takes off an earlier showing, refills the
 * container, measures it, picks the side, sets the frame and adds an animation; the start event of
 * that animation is what unhides the bubble. An animated dismissal works the same way, and its
 * stop event takes the bubble off its parent. popupCancelled_ ties the two together, because the
 * delegate may dismiss while a presentation is still asking it for a delay. The virtual look()
 * supplies the measures by which one style differs from another.
 */
#include "map/callout/CVCalloutView.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "map/callout/CVClassicCalloutView.h"
#include "map/callout/CVFrameAdditions.h"
#include "platform/core/Log.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::View;
using platform::ViewPtr;

namespace {

// The first two are the keys the animations are added to the layer under, which lets a dismissal
// find and remove a pending presentation. The third names a flag stored on the animation itself,
// by which the start and stop events tell the two kinds apart.
constexpr const char* kPresentKey = "present";
constexpr const char* kDismissKey = "dismiss";
constexpr const char* kPresentingKey = "presenting";

bool finite(const Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

// Rounds down to a device pixel: at scale 2, 10.7 becomes floor(21.4) / 2 = 10.5.
double snapDown(double value, double scale) { return std::floor(scale * value) / scale; }

/// Shortens the animation, and every animation of a group, to an instant: a
/// group's members run on the group's clock, and cut short by the group
/// alone they would stop at their first values.
void lastAnInstant(platform::Animation& animation) {
  animation.setDuration(0.0000001);
  if (auto* group = dynamic_cast<platform::AnimationGroup*>(&animation)) {
    for (const auto& member : group->animations()) member->setDuration(0.0000001);
  }
}

// The width starts at 0 and is set by layoutSubviews(); the height given here is the one that
// stays.
std::shared_ptr<platform::Label> makeLabel(double height, const platform::Font& font, const Color& color) {
  auto label = std::make_shared<platform::Label>(Rect(0, 0, 0, height));
  label->setFont(font);
  label->setTextColor(color);
  label->setBackgroundColor(Color::clear());
  label->setOpaque(false);
  return label;
}

}  // namespace

CVCalloutView::CVCalloutView(const Rect& frame)
    : View(frame), containerView_(std::make_shared<platform::Button>(platform::ButtonType::Custom)) {
  setBackgroundColor(Color::clear());
  using namespace platform;
  // The button lives no longer than its actions are wanted: the destructor takes them off.
  containerActions_.push_back(containerView_->addAction([this](Control&) { shouldHighlight(); },
                                                        kControlEventTouchDown | kControlEventTouchDragInside));
  // A touch that ends inside fires both this action and the click action below.
  containerActions_.push_back(containerView_->addAction([this](Control&) { shouldNotHighlight(); },
                                                        kControlEventTouchDragOutside | kControlEventTouchUpInside |
                                                            kControlEventTouchUpOutside | kControlEventTouchCancel));
  containerActions_.push_back(
      containerView_->addAction([this](Control&) { calloutClicked(); }, kControlEventTouchUpInside));
}

// The actions hold a bare this, while containerView() hands out shared ownership of the button. A
// button that outlived the callout would otherwise call into a destroyed object.
CVCalloutView::~CVCalloutView() {
  for (size_t id : containerActions_) containerView_->removeAction(id);
}

std::shared_ptr<CVCalloutView> CVCalloutView::platformCalloutView() {
  if (!platform::hasNewerLook()) return std::make_shared<CVClassicCalloutView>();
  return std::make_shared<CVCalloutView>();
}

// The callout must already be held by a shared_ptr, so this cannot be used from the constructor.
// Presenting and animated dismissal both depend on it.
std::shared_ptr<CVCalloutView> CVCalloutView::selfPtr() {
  return std::static_pointer_cast<CVCalloutView>(std::static_pointer_cast<View>(shared_from_this()));
}

// defaultBackgroundView() is virtual and would not reach a subclass's override from the
// constructor, so the view is made here. Setting a null background view leads to a new default at
// the next read.
const std::shared_ptr<CVCalloutBackgroundView>& CVCalloutView::backgroundView() {
  if (!backgroundView_) backgroundView_ = defaultBackgroundView();
  return backgroundView_;
}

std::shared_ptr<CVCalloutBackgroundView> CVCalloutView::defaultBackgroundView() const {
  return std::make_shared<CVCalloutMaskedBackgroundView>();
}

std::shared_ptr<platform::Label> CVCalloutView::makeTitleLabel() const {
  return makeLabel(look().titleHeight, platform::Font::systemFont(kTitleFontSize), Color::black());
}

std::shared_ptr<platform::Label> CVCalloutView::makeSubtitleLabel() const {
  return makeLabel(look().subtitleHeight, platform::Font::systemFont(kSubtitleFontSize), Color::black());
}

const std::shared_ptr<platform::Label>& CVCalloutView::titleLabel() {
  if (!titleLabel_) titleLabel_ = makeTitleLabel();
  return titleLabel_;
}

const std::shared_ptr<platform::Label>& CVCalloutView::subtitleLabel() {
  if (!subtitleLabel_) subtitleLabel_ = makeSubtitleLabel();
  return subtitleLabel_;
}

ViewPtr CVCalloutView::titleViewOrDefault() { return titleView_ ? titleView_ : ViewPtr(titleLabel()); }
ViewPtr CVCalloutView::subtitleViewOrDefault() { return subtitleView_ ? subtitleView_ : ViewPtr(subtitleLabel()); }

void CVCalloutView::shouldHighlight() {
  auto d = delegate_.lock();
  if (d && d->handlesCalloutClicks()) backgroundView()->setHighlighted(true);
}

void CVCalloutView::shouldNotHighlight() {
  auto d = delegate_.lock();
  if (d && d->handlesCalloutClicks()) backgroundView()->setHighlighted(false);
}

void CVCalloutView::calloutClicked() {
  auto d = delegate_.lock();
  if (d && d->handlesCalloutClicks()) d->calloutViewClicked(*this);
}

void CVCalloutView::removeShownViews() {
  // A copy, because removing a view changes the list being walked; the container's list below is
  // copied for the same reason.
  const auto views = subviews();
  for (const auto& v : views) v->removeFromSuperview();
  for (const auto& v : std::vector<ViewPtr>(containerView_->subviews())) {
    // The button's own title and image views stay; views put in by an
    // earlier rebuild and replaced since go.
    if (v == titleViewOrDefault() || v == subtitleViewOrDefault() || v == contentView_ || v == leftAccessoryView_ ||
        v == rightAccessoryView_ ||
        std::find(shownInContainer_.begin(), shownInContainer_.end(), v) != shownInContainer_.end())
      v->removeFromSuperview();
  }
  shownInContainer_.clear();
  setNeedsDisplay();
}

std::vector<ViewPtr> CVCalloutView::viewsToShow() {
  std::vector<ViewPtr> views;
  // A content view takes the place of both texts, even when a title view or subtitle view is set.
  if (contentView_) {
    views.push_back(contentView_);
  } else {
    views.push_back(titleViewOrDefault());
    views.push_back(subtitleViewOrDefault());
  }
  if (leftAccessoryView_) views.push_back(leftAccessoryView_);
  if (rightAccessoryView_) views.push_back(rightAccessoryView_);
  return views;
}

bool CVCalloutView::shownViewsInPlace() {
  // The background must come first and the container second, as rebuildSubviews() adds them. An
  // extra subview on the callout also counts as out of place and leads to a rebuild.
  const auto& own = subviews();
  if (own.size() != 2 || own[0] != backgroundView() || own[1] != containerView_) return false;
  const std::vector<ViewPtr> wanted = viewsToShow();
  // The button's own views first, then the shown ones in that order, and
  // none of those the rebuild takes away anywhere else.
  const auto& inside = containerView_->subviews();
  if (inside.size() < wanted.size()) return false;
  // With four views inside and three wanted, first is 1: the last three must match the wanted list
  // in order, and the one before them must not be one of ours.
  const size_t first = inside.size() - wanted.size();
  if (!std::equal(wanted.begin(), wanted.end(), inside.begin() + static_cast<std::ptrdiff_t>(first))) return false;
  const ViewPtr title = titleViewOrDefault(), subtitle = subtitleViewOrDefault();
  for (size_t i = 0; i < first; ++i) {
    const ViewPtr& v = inside[i];
    if (v == title || v == subtitle || v == contentView_ || v == leftAccessoryView_ || v == rightAccessoryView_)
      return false;
  }
  return true;
}

void CVCalloutView::rebuildSubviews() {
  if (shownViewsInPlace()) {
    // Taking them off and putting them back would leave them as they are.
    setNeedsDisplay();
    return;
  }
  removeShownViews();
  addSubview(backgroundView());
  addSubview(containerView_);
  // Remembered so that the next rebuild can also take off views that a setter has replaced in the
  // meantime.
  shownInContainer_ = viewsToShow();
  for (const auto& v : shownInContainer_) containerView_->addSubview(v);
}

namespace {

/// Centres an accessory shorter than the container; a taller one sits at 0.
double accessoryMargin(const ViewPtr& accessory, double containerHeight) {
  if (!accessory) return 0;
  // In a container 44 high, an accessory 32 high gets round(12 / 2) = 6. The same number serves as
  // its distance from the side edge, so the space around it is even.
  const double h = accessory->frame().size.height;
  return h < containerHeight ? std::round((containerHeight - h) / 2) : 0;
}

// Where the text starts, counted from the edge: an accessory 32 by 32 with margin 6 gives 6 + 32 +
// 13 = 51, and no accessory gives 13.
double innerMargin(const ViewPtr& accessory, double margin) {
  return accessory ? margin + accessory->frame().size.width + CVCalloutView::kInnerMargin : CVCalloutView::kInnerMargin;
}

}  // namespace

double CVCalloutView::leftAccessoryMargin() const {
  return accessoryMargin(leftAccessoryView_, calloutContainerHeight());
}

double CVCalloutView::rightAccessoryMargin() const {
  return accessoryMargin(rightAccessoryView_, calloutContainerHeight());
}

double CVCalloutView::innerContentMarginLeft() const { return innerMargin(leftAccessoryView_, leftAccessoryMargin()); }

double CVCalloutView::innerContentMarginRight() const {
  return innerMargin(rightAccessoryView_, rightAccessoryMargin());
}

double CVCalloutView::calloutContainerHeight() const {
  return contentView_ ? contentView_->frame().size.height + 2 * kInnerMargin : kContainerHeight;
}

double CVCalloutView::calloutHeight() const { return calloutContainerHeight() + kArrowHeight; }

// Two accessories of 32 by 32 give 64 + 6 + 6 + 7 = 83. A single one gives 38, which
// sizeThatFits() then raises to the look's minimum width if there is room.
double CVCalloutView::accessoriesOnlyWidth() const {
  return (leftAccessoryView_ ? leftAccessoryView_->frame().size.width : 0) +
         (rightAccessoryView_ ? rightAccessoryView_->frame().size.width : 0) + leftAccessoryMargin() +
         rightAccessoryMargin() + (leftAccessoryView_ && rightAccessoryView_ ? kAccessoryGap : 0);
}

namespace {

/// A plain label's size from the memo while what it is measured by is the
/// same; any other view is asked.
template <typename Memo>
Size measure(const ViewPtr& view, Size asked, Memo& memo) {
  auto* label = dynamic_cast<platform::Label*>(view.get());
  // The exact type is compared because a subclass of Label may measure itself by things the memo
  // does not record. Attributed text is not recorded either, so such labels are asked each time.
  if (!label || typeid(*label) != typeid(platform::Label) || label->attributedText()) return view->sizeThatFits(asked);
  auto text = label->text();
  if (memo.valid && memo.text == text && memo.font == label->font() && memo.lines == label->numberOfLines() &&
      memo.alignment == label->textAlignment() && memo.asked == asked)
    return memo.size;
  // The values follow the field order of MeasuredLabel and have to be kept in step with it.
  memo = {true,  std::move(text),           label->font(), label->numberOfLines(), label->textAlignment(),
          asked, label->sizeThatFits(asked)};
  return memo.size;
}

}  // namespace

Size CVCalloutView::sizeThatFits(Size size) const {
  auto* self = const_cast<CVCalloutView*>(this);  // the default labels are made on first use
  // An area that is not there (NaN, or narrower than nothing) leaves no room.
  const double available = std::isfinite(size.width) ? std::max(size.width, 0.0) : 0.0;
  const double margins = innerContentMarginLeft() + innerContentMarginRight();
  // One point less than the room between the margins: 300 available with margins of 13 on both
  // sides leaves 273 for the text.
  const double textWidth = std::max(available - margins - 1, 0.0);
  const Look look = this->look();
  const Size titleSize = measure(self->titleViewOrDefault(), {textWidth, look.titleHeight}, measuredTitle_);
  const Size subtitleSize = measure(self->subtitleViewOrDefault(), {textWidth, look.subtitleHeight}, measuredSubtitle_);
  double width = 0;
  // The content view's present frame decides the width; it is not asked to fit. Without one, the
  // wider of the two texts counts, and when both are practically empty only the accessories do.
  if (contentView_) {
    width = margins + contentView_->frame().size.width;
  } else if (titleSize.width >= 0.000001 || subtitleSize.width >= 0.000001) {
    width = margins + std::max(titleSize.width, subtitleSize.width);
  } else {
    width = accessoriesOnlyWidth();
  }
  // The available width is applied last and so beats the minimum: with 40 available and a minimum
  // of 61 the result is 40.
  width = std::min(std::max(width, look.minimumWidth), available);
  return {width, calloutHeight()};
}

// Against an area from x 10 to 310, a rectangle from 290 to 350 gives a width of 310 - 350 = -40.
// When the rectangle sticks out on both sides, the shift to the left wins, and vertically the
// shift downwards wins.
Size CVCalloutView::offsetToContainRect(const Rect& rect, const Rect& area) {
  const double nudgeLeft = std::min(0.0, area.maxX() - rect.maxX());
  const double nudgeRight = std::max(0.0, area.minX() - rect.minX());
  const double nudgeTop = std::max(0.0, area.minY() - rect.minY());
  const double nudgeBottom = std::min(0.0, area.maxY() - rect.maxY());
  return {nudgeLeft != 0 ? nudgeLeft : nudgeRight, nudgeTop != 0 ? nudgeTop : nudgeBottom};
}

void CVCalloutView::presentCalloutFromRect(const Rect& rect, View* view, View* constrainedToView, bool animated) {
  if (!view || !constrainedToView) return;
  presentCalloutFromRect(rect, view->layer(), view, constrainedToView->layer(), animated);
}

void CVCalloutView::presentCalloutFromRect(const Rect& rect, const platform::LayerPtr& layer,
                                           const platform::LayerPtr& constrainedToLayer, bool animated) {
  presentCalloutFromRect(rect, layer, nullptr, constrainedToLayer, animated);
}

void CVCalloutView::presentCalloutFromRect(const Rect& rect, const platform::LayerPtr& layer, View* view,
                                           const platform::LayerPtr& constrainedToLayer, bool animated) {
  if (!layer || !constrainedToLayer) return;
  // Clears the old parent and both animations before anything is measured. It also sets
  // popupCancelled_, which is why the flag is reset further down.
  if (this->layer()->superlayer()) dismissCalloutAnimated(false);

  const Look look = this->look();
  // Brought into the coordinates of the target's layer, so that area and rect can be compared
  // directly.
  Rect area = constrainedToLayer->convertRectToLayer(constrainedToLayer->bounds(), layer.get());
  if (look.insetArea) {
    // With no constrained insets, an area of 320 by 480 at 0, 0 becomes 300 by 460 at 10, 10.
    area.origin.x += constrainedInsets_.left + kAreaInset;
    area.origin.y += constrainedInsets_.top + kAreaInset;
    area.size.width -= constrainedInsets_.left + constrainedInsets_.right + 2 * kAreaInset;
    area.size.height -= constrainedInsets_.top + constrainedInsets_.bottom + 2 * kAreaInset;
  }
  // A target or area that is not a place on the screen has nowhere to show the callout.
  if (!finite(rect) || !finite(area)) {
    platform::log("CVCalloutView: not presenting from a rectangle that is not finite");
    return;
  }

  rebuildSubviews();
  // The texts must be in the labels before sizeThatFits() measures them. Custom title and subtitle
  // views are not given the texts.
  titleLabel()->setText(title_);
  subtitleLabel()->setText(subtitle_);
  const Size size = sizeThatFits({area.size.width, area.size.height});
  const double width = size.width;
  const double height = size.height;

  // Arrow: up (below the target) only when there is less room above than the
  // callout needs and less than below.
  const double spaceAbove = rect.minY() - area.origin.y;
  const double spaceBelow = area.origin.y + area.size.height - rect.maxY();
  // With a height of 57, 40 above and 100 below put the callout below the target, while 40 above
  // and 30 below keep it above although it does not fit. A permitted value other than up or any
  // counts as down.
  if (permittedArrowDirection_ == kCVCalloutArrowDirectionAny)
    currentArrowDirection_ =
        spaceAbove < height && spaceAbove < spaceBelow ? kCVCalloutArrowDirectionUp : kCVCalloutArrowDirectionDown;
  else if (permittedArrowDirection_ == kCVCalloutArrowDirectionUp)
    currentArrowDirection_ = kCVCalloutArrowDirectionUp;
  else
    currentArrowDirection_ = kCVCalloutArrowDirectionDown;
  const bool up = currentArrowDirection_ == kCVCalloutArrowDirectionUp;

  // The middle of the target's bottom or top edge, moved by the callout offset; the arrow's tip is
  // meant to meet this point.
  const Point anchor{rect.midX() + calloutOffset_.x, calloutOffset_.y + (up ? rect.maxY() : rect.minY())};

  double x = 0;
  if (look.centreOnArea) {
    x = std::round(area.midX() - width / 2);
  } else {
    x = std::round(anchor.x - width / 2);
    x = std::max(x, area.origin.x);
    x = std::min(x, area.origin.x + area.size.width - width);
  }
  // The arrow's distance from the ends goes before staying inside the area. With an area starting
  // at 10, a width of 100 and an anchor at 30, x is first held at 10; that leaves only 20 to the
  // left end, so with a distance of 27 x moves on to 3.
  const double keep = look.arrowEndDistance;
  if (width < 2 * keep) {
    // Too narrow for the arrow to keep its distance from both ends: centre it.
    x = anchor.x - width / 2;
  } else if (anchor.x - x < keep) {
    x -= keep - (anchor.x - x);
  } else if (x + width - anchor.x < keep) {
    x += keep - (x + width - anchor.x);
  }

  if (view)
    view->addSubview(selfPtr());
  else
    layer->addSublayer(this->layer());
  // With the arrow down, the callout's bottom edge lies on the anchor: an anchor at 100 and a
  // height of 57 give 43, plus the look's overlap.
  const double y = up ? anchor.y : anchor.y - height + look.overlapBelowAnchor;
  setFrame(Rect(x, y, width, height));

  const Point inCallout{anchor.x - x, anchor.y - y};
  backgroundView()->setArrowPoint(inCallout);
  // A fraction of the size, so that scale animations grow from and shrink into the arrow's tip: 27
  // along a width of 100 gives 0.27. A side of length 0 takes the middle, which avoids dividing by
  // zero.
  this->layer()->setAnchorPoint({width > 0 ? inCallout.x / width : 0.5, height > 0 ? inCallout.y / height : 0.5});
  // Moving a layer's anchor point shifts its frame, since its position stays the same, so the
  // origin has to be set again.
  setFrameOrigin(*this, {x, y});
  if (look.integralFrame) {
    setFrame(frame().integral());
  } else {
    const double scale = platform::Screen::mainScreen().scale();
    setFrameOrigin(*this, {snapDown(frameX(*this), scale), snapDown(frameY(*this), scale)});
  }
  setNeedsLayout();
  // Laid out at once because the mask is read from the background view below, and that view gets
  // its frame in layoutSubviews().
  layoutIfNeeded();

  const Rect target = rect.insetBy(-look.targetOutset, -look.targetOutset);
  // The callout and its target together must fit, so the offset handed to the delegate brings both
  // into view.
  const Size offset = offsetToContainRect(frame().unionWith(target), area);
  // Reset just before the delegate is asked, so that a dismissal made inside that call is seen by
  // the check after it.
  popupCancelled_ = false;
  double delay = 0;
  if (auto d = delegate_.lock(); d && (offset.width != 0 || offset.height != 0))
    delay = d->calloutViewDelayForRepositionWithSize(*this, offset).value_or(0);
  if (!std::isfinite(delay) || delay < 0) delay = 0;

  // The dismissal has already taken the callout off its parent; going on would hide it and start
  // an animation for nothing.
  if (popupCancelled_) return;
  if (look.masksContent) {
    // The mask in place already shows this one: the content stays as drawn.
    auto mask = backgroundView()->contentMask();
    const auto& current = containerView_->layer()->mask();
    if (!mask || !current || current->contents() != mask->contents() || current->frame() != mask->frame() ||
        current->bounds() != mask->bounds())
      containerView_->layer()->setMask(std::move(mask));
  }
  // Hidden until animationDidStart(), so nothing shows during the delay. The animation is
  // therefore added even when animated is false, only with its duration cut, and the delay still
  // applies.
  setHidden(true);
  auto animation = animationWithType(presentAnimation_, true);
  if (!animated) lastAnInstant(*animation);
  animation->setBeginTime(platform::currentMediaTime() + delay);
  animation->setDelegate(selfPtr());
  this->layer()->addAnimation(animation, kPresentKey);
}

void CVCalloutView::dismissCalloutAnimated(bool animated) {
  // Also stops a presentation that is still waiting out its delay.
  layer()->removeAnimationForKey(kPresentKey);
  popupCancelled_ = true;
  if (!animated) {
    // A dismissal still running would otherwise take away the next presentation.
    layer()->removeAnimationForKey(kDismissKey);
    removeFromParent();
    return;
  }
  // The callout stays on its parent until animationDidStop() reports that this animation has
  // finished.
  auto animation = animationWithType(dismissAnimation_, false);
  animation->setDelegate(selfPtr());
  layer()->addAnimation(animation, kDismissKey);
}

void CVCalloutView::removeFromParent() {
  if (superview()) {
    removeFromSuperview();
    return;
  }
  // Presented on a bare layer, there is no superview to leave. Actions are turned off so that the
  // layer goes without an implicit animation.
  platform::Transaction::begin();
  platform::Transaction::setDisableActions(true);
  layer()->removeFromSuperlayer();
  platform::Transaction::commit();
}

platform::AnimationPtr CVCalloutView::animationWithType(long type, bool presenting) const {
  using platform::BasicAnimation;
  using platform::TimingFunction;
  platform::AnimationPtr animation;
  if (type == kCVCalloutAnimationBounce) {
    auto fade = BasicAnimation::animationWithKeyPath("opacity");
    fade->setFromValue(presenting ? 0.0 : 1.0);
    fade->setToValue(presenting ? 1.0 : 0.0);
    fade->setDuration(0.23);
    fade->setTimingFunction(TimingFunction::easeInEaseOut());
    auto bounce = BasicAnimation::animationWithKeyPath("transform.scale");
    bounce->setFromValue(presenting ? 0.7 : 1.0);
    bounce->setToValue(presenting ? 1.0 : 0.7);
    bounce->setDuration(0.23);
    // The second control point lies above 1, so the curve overshoots: when presenting, the scale
    // passes 1.0 briefly before it settles there.
    bounce->setTimingFunction(TimingFunction::withControlPoints(0.59367, 0.12066, 0.18878, 1.5814));
    auto group = platform::AnimationGroup::animation();
    group->setAnimations({fade, bounce});
    group->setDuration(0.23);
    animation = group;
  } else if (type == kCVCalloutAnimationStretch) {
    auto stretch = BasicAnimation::animationWithKeyPath("transform.scale");
    stretch->setFromValue(presenting ? 0.0 : 1.0);
    stretch->setToValue(presenting ? 1.0 : 0.0);
    stretch->setDuration(0.1);
    animation = stretch;
  } else {
    // Also the choice for a type that is not one of the known ones.
    auto fade = BasicAnimation::animationWithKeyPath("opacity");
    fade->setFromValue(presenting ? 0.0 : 1.0);
    fade->setToValue(presenting ? 1.0 : 0.0);
    fade->setDuration(1.0 / 3);
    animation = fade;
  }
  animation->setValue(kPresentingKey, platform::Value(presenting));
  // The end state is held until the animation is removed by key. A dismissed callout thus stays
  // faded or shrunk until it leaves its parent, instead of flashing back for a moment.
  animation->setFillMode(platform::FillMode::Forwards);
  animation->setRemovedOnCompletion(false);
  return animation;
}

void CVCalloutView::animationDidStart(platform::Animation& animation) {
  // Holds the callout through the delegate's call, which may drop the last other reference to it.
  auto keep = selfPtr();
  auto d = delegate_.lock();
  if (animation.valueForKey(kPresentingKey).boolValue()) {
    // The delegate hears of it while the callout is still hidden, so it can make last changes
    // before anything is seen.
    if (d) d->calloutViewWillAppear(*this);
    setHidden(false);
  } else if (d) {
    d->calloutViewWillDisappear(*this);
  }
}

void CVCalloutView::animationDidStop(platform::Animation& animation, bool finished) {
  // A presentation or dismissal taken off before its end (cancelled, or
  // replaced by the next one) has nothing more to say.
  if (!finished) return;
  auto keep = selfPtr();
  if (animation.valueForKey(kPresentingKey).boolValue()) {
    if (auto d = delegate_.lock()) d->calloutViewDidAppear(*this);
  } else {
    // Off the parent first, then the held animation goes, so the callout is not seen again at full
    // strength. The delegate is told last, when the callout is free to be presented again.
    removeFromParent();
    layer()->removeAnimationForKey(kDismissKey);
    if (auto d = delegate_.lock()) d->calloutViewDidDisappear(*this);
  }
}

void CVCalloutView::layoutSubviews() {
  const Rect b = bounds();
  containerView_->setFrame(b);
  backgroundView()->setFrame(b);
  // With the arrow up, the arrow takes the top 13 points and the whole content moves down by that
  // much.
  const double dy = currentArrowDirection_ == kCVCalloutArrowDirectionUp ? kArrowHeight : 0;
  const double textWidth = std::max(b.size.width - innerContentMarginLeft() - innerContentMarginRight(), 0.0);
  // A custom subtitle view counts even when the subtitle text is empty.
  const bool hasSubtitle = subtitleView_ || (subtitle_ && !subtitle_->empty());
  auto titleView = titleViewOrDefault();
  // With a subtitle, the default title runs from 3 to 3 + 21 = 24, where the subtitle begins.
  // Alone, it sits at 11, near the middle of the 44-point container.
  setFrameOrigin(*titleView, {innerContentMarginLeft(), dy + (hasSubtitle ? 3 : 11)});
  setFrameWidth(*titleView, textWidth);
  auto subtitleView = subtitleViewOrDefault();
  setFrameOrigin(*subtitleView, {innerContentMarginLeft(), dy + 24});
  setFrameWidth(*subtitleView, textWidth);
  if (leftAccessoryView_) setFrameOrigin(*leftAccessoryView_, {leftAccessoryMargin(), dy + leftAccessoryMargin()});
  // Placed from the right edge: at width 200, an accessory 32 wide with margin 6 starts at 200 - 6
  // - 32 = 162.
  if (rightAccessoryView_)
    setFrameOrigin(*rightAccessoryView_, {b.size.width - rightAccessoryMargin() - frameWidth(*rightAccessoryView_),
                                          dy + rightAccessoryMargin()});
  if (contentView_) setFrameOrigin(*contentView_, {innerContentMarginLeft(), dy + 11});
}
