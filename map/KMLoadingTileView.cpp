/*
 * Makes a repeating picture seem endless by scrolling a child view three times the size of its
 * parent. create() attaches the child and calls setMapZooming(false), which sizes the content from
 * the bounds and puts the offset at its middle. From then on setContentOffset folds an offset that
 * leaves the middle third back into it, measured against that same content size.
 */
#include "map/KMLoadingTileView.h"

#include <cmath>

#include "map/KMMapView.h"
#include "platform/core/ClassRegistry.h"
#include "platform/ui/views/Screen.h"

using platform::Point;
using platform::Rect;

platform::ClassInfo& KMLoadingTileView::staticClassInfo() {
  static platform::ClassInfo info("KMLoadingTileView", &platform::ScrollView::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMLoadingTileView);

// The header only declares this type, so other code cannot make the key that the public
// constructor asks for.
struct KMLoadingTileView::Passkey {};

KMLoadingTileView::KMLoadingTileView(const Passkey&, const Rect& frame)
    : platform::ScrollView(frame),
      contentView_(std::make_shared<platform::View>(Rect(0, 0, 3 * frame.width(), 3 * frame.height()))) {}

std::shared_ptr<KMLoadingTileView> KMLoadingTileView::create(const Rect& frame) {
  auto view = std::make_shared<KMLoadingTileView>(Passkey{}, frame);
  view->addSubview(view->contentView_);
  view->setMapZooming(false);
  view->setUserInteractionEnabled(false);
  view->setShowsHorizontalScrollIndicator(false);
  view->setShowsVerticalScrollIndicator(false);
  return view;
}

void KMLoadingTileView::setMapZooming(bool zooming) {
  if (zooming) {
    contentView_->setBackgroundColor(platform::Color::clear());
  } else {
    auto pattern =
        KMMapView::resourceImageNamed(platform::hasLightMapBackdrop() ? "LoadingTile6.png" : "LoadingTile.png");
    contentView_->setBackgroundColor(pattern ? platform::Color::withPatternImage(pattern) : platform::Color::clear());
    const Rect b = bounds();
    contentView_->setFrame({0, 0, 3 * b.width(), 3 * b.height()});
    setContentSize(contentView_->frame().size);
    platform::ScrollView::setContentOffset({b.width(), b.height()});
  }
  mapZooming_ = zooming;
}

void KMLoadingTileView::setContentOffset(Point offset) {
  const platform::Size content = contentSize();
  const Rect b = bounds();
  // With a width of 100 the content is 300 wide: 205 becomes 100 and 95 becomes 200, while 100 and
  // 200 themselves stay.
  if (offset.x > 2 * content.width / 3) {
    offset.x = b.width();
  } else if (offset.x < content.width / 3) {
    offset.x = 2 * b.width();
  }
  if (offset.y > 2 * content.height / 3) {
    offset.y = b.height();
  } else if (offset.y < content.height / 3) {
    offset.y = 2 * b.height();
  }
  platform::ScrollView::setContentOffset(offset);
}
