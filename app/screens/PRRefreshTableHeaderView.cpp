/*
 * Turns scroll events into footer states. Each event is reduced to a ScrollMetrics; scrolled()
 * switches between normal and pulling during a drag, and endedDragging() calls the delegate and
 * enters loading. Scrolling does not leave loading, so the owner has to call
 * pullRefreshScrollViewDataSourceDidFinishedLoading() when its fetch ends. The delegate, held
 * weakly, supplies both the loading flag and the next radius.
 */
#include "app/screens/PRRefreshTableHeaderView.h"

#include <algorithm>
#include <numbers>
#include <string>

#include "platform/layers/Transaction.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/Screen.h"

using namespace platform;

namespace {

std::string localized(std::string_view key) {
  auto bundle = Bundle::mainBundle();
  // The Norwegian text is itself the key, so without a main bundle it is shown as it stands.
  return bundle ? bundle->localizedString(key, "", {}) : std::string(key);
}

std::shared_ptr<Label> makeLabel(const Rect& frame, const Font& font) {
  auto label = std::make_shared<Label>(frame);
  label->setAutoresizingMask(kAutoresizingFlexibleWidth);
  label->setFont(font);
  label->setTextColor(Color::black());
  label->setShadowColor(Color::withWhite(0.9F, 1.0F));
  label->setShadowOffset({0, 1});
  label->setBackgroundColor(Color::clear());
  label->setTextAlignment(TextAlignment::Center);
  return label;
}

}  // namespace

ClassInfo& PRRefreshTableHeaderView::staticClassInfo() {
  static ClassInfo info("PRRefreshTableHeaderView", &View::staticClassInfo());
  return info;
}

PRRefreshTableHeaderView::ScrollMetrics PRRefreshTableHeaderView::ScrollMetrics::of(const ScrollView& scrollView) {
  // The values fill the struct by position, so they must follow its field order; two swapped
  // doubles would still compile.
  return {scrollView.frame().size.height, scrollView.contentOffset().y,  scrollView.contentSize().height,
          scrollView.isDragging(),        scrollView.contentInset().top, scrollView.contentInset().bottom};
}

// With height 480, top inset 64 and no bottom inset, content of 1000 gives max(520, -64) = 520,
// and content of 200 gives max(-280, -64) = -64.
double PRRefreshTableHeaderView::ScrollMetrics::endOffsetY() const {
  // A long list ends where its last point meets the view's bottom; a short one where it rests at its top.
  return std::max(contentHeight + bottomInset - height, -topInset);
}

PRRefreshTableHeaderView::PRRefreshTableHeaderView(const Rect& frame) : View(frame) {
  const double h = frame.size.height;
  const double width = frame.size.width;
  setAutoresizingMask(kAutoresizingFlexibleWidth);
  setBackgroundColor(Color{0.909F, 0.898F, 0.874F, 1.0F});

  // Positions count back from the frame's height, so a taller frame only adds empty space above
  // the texts.
  lastUpdatedLabel_ = makeLabel({0, h - 40, width, 20}, Font::systemFont(12));
  statusLabel_ = makeLabel({0, h - 58, width, 20}, Font::boldSystemFont(13));

  arrowImage_ = std::make_shared<Layer>();
  arrowImage_->setFrame({25, h - 62.5, 30, 55});
  arrowImage_->setContentsGravity(ContentsGravity::ResizeAspect);
  arrowImage_->setContents(imageNamed("blackArrow.png"));
  const double screenScale = Screen::mainScreen().scale();
  if (screenScale > 0) arrowImage_->setContentsScale(screenScale);
  layer()->addSublayer(arrowImage_);

  activityView_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  activityView_->setFrame({25, h - 43, 20, 20});
  // Comes last because setState() uses all the parts made above. No delegate is set yet, so the
  // second line is cleared and stays empty until refreshLastFetchDistance() runs again.
  setState(kNormal);
}

// The constructor alone leaves the labels and the spinner unattached; only the arrow layer is
// already in place.
std::shared_ptr<PRRefreshTableHeaderView> PRRefreshTableHeaderView::create(const Rect& frame) {
  auto footer = std::make_shared<PRRefreshTableHeaderView>(frame);
  // Subviews join a view held by a shared_ptr.
  footer->addSubview(footer->lastUpdatedLabel_);
  footer->addSubview(footer->statusLabel_);
  footer->addSubview(footer->activityView_);
  return footer;
}

void PRRefreshTableHeaderView::setState(int state) {
  switch (state) {
    case kPulling:
      statusLabel_->setText(localized("Slipp for å hente ned flere..."));
      Transaction::begin();
      Transaction::setAnimationDuration(kFlipDuration);
      arrowImage_->setTransform(Transform3D::rotation(std::numbers::pi, 0, 0, 1));
      Transaction::commit();
      break;
    case kNormal:
      if (state_ == kPulling) {
        Transaction::begin();
        Transaction::setAnimationDuration(kFlipDuration);
        arrowImage_->setTransform(Transform3D::identity());
        Transaction::commit();
      }
      statusLabel_->setText(localized("Dra opp for å hente flere..."));
      activityView_->stopAnimating();
      // Loading can hide the arrow while it is still turned, so it is shown and reset with actions
      // disabled, to keep the change from being animated.
      Transaction::begin();
      Transaction::setDisableActions(true);
      arrowImage_->setHidden(false);
      arrowImage_->setTransform(Transform3D::identity());
      Transaction::commit();
      refreshLastFetchDistance(0);
      break;
    case kLoading:
      statusLabel_->setText(localized("Laster..."));
      activityView_->startAnimating();
      Transaction::begin();
      Transaction::setDisableActions(true);
      arrowImage_->setHidden(true);
      Transaction::commit();
      break;
    case kMaxReached:
      statusLabel_->setText(localized("Kan ikke hente flere"));
      // Written directly, not through refreshLastFetchDistance(), so the text in the user defaults
      // stays as it was.
      lastUpdatedLabel_->setText(localized("Maksimal radius er nådd"));
      activityView_->stopAnimating();
      Transaction::begin();
      Transaction::setDisableActions(true);
      arrowImage_->setHidden(true);
      Transaction::commit();
      break;
    default: break;
  }
  // Stored last, because the normal case above still needs the state being left to decide on the
  // flip.
  state_ = state;
}

void PRRefreshTableHeaderView::refreshLastFetchDistance(unsigned long) {
  std::optional<unsigned long> next;
  if (auto d = delegate()) next = d->pullRefreshTableHeaderDataSourceNextUpdate(*this);
  if (!next) {
    lastUpdatedLabel_->setText(std::nullopt);
    return;
  }
  // The format is the translation's; "%lu" stands for the radius.
  std::string text = localized("Neste radius: %lu km");
  // The placeholder is replaced by hand, so a translation without it is shown unchanged. A radius
  // of 25 gives "Neste radius: 25 km".
  const size_t at = text.find("%lu");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(*next));
  lastUpdatedLabel_->setText(text);
  auto defaults = UserDefaults::standardUserDefaults();
  (void)defaults->setObject(Value(text), kLastRefreshKey);
  (void)defaults->synchronize();
}

bool PRRefreshTableHeaderView::isLoading() {
  auto d = delegate();
  return d && d->pullRefreshTableHeaderDataSourceIsLoading(*this);
}

void PRRefreshTableHeaderView::pullRefreshScrollViewDidScroll(ScrollView& scrollView) {
  scrolled(ScrollMetrics::of(scrollView));
}

void PRRefreshTableHeaderView::pullRefreshScrollViewDidEndDragging(ScrollView& scrollView) {
  endedDragging(ScrollMetrics::of(scrollView));
}

void PRRefreshTableHeaderView::pullRefreshScrollViewDataSourceDidFinishedLoading(ScrollView&) {
  // A kMaxReached set during the fetch survives its end.
  if (state_ != kMaxReached) setState(kNormal);
}

void PRRefreshTableHeaderView::scrolled(const ScrollMetrics& m) {
  if (state_ == kLoading || state_ == kMaxReached || !m.dragging) return;
  const bool loading = isLoading();
  // Both comparisons below are strict, so exactly at the release point the state is kept. With the
  // end at 520, an offset of 581 turns the arrow and 579 turns it back.
  const double release = m.endOffsetY() + kReleaseDistance;
  if (state_ == kPulling && m.offsetY < release && m.offsetY > -m.topInset && !loading) {
    setState(kNormal);
  } else if (state_ == kNormal && m.offsetY > release && !loading) {
    setState(kPulling);
  }
}

void PRRefreshTableHeaderView::endedDragging(const ScrollMetrics& m) {
  if (isLoading()) return;
  if (m.offsetY >= m.endOffsetY() + kReleaseDistance) {
    // Keeps the footer alive if the delegate drops it during the callback, since state_ is read
    // afterwards.
    auto self = shared_from_this();
    if (auto d = delegate()) d->pullRefreshTableHeaderDidTriggerRefresh(*this);
    // Checked after the callback, because the delegate may have set kMaxReached in it. The end of
    // loading must be reported later than this, or loading would be entered after it.
    if (state_ != kMaxReached) setState(kLoading);
  }
}
