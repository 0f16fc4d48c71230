/*
 * Provides a plain callout background that can load images embedded as Base64 text, and a flat one
 * put together from subviews. In the flat one a new arrow point only asks for a layout;
 * layoutSubviews then adds the subviews the first time and places body and arrow from the stored
 * point. The tinted arrow images are shared between bubbles, while each bubble keeps its own last
 * mask image.
 */
#include "map/callout/CVCalloutBackgroundView.h"

#include <cmath>
#include <map>
#include <numbers>

#include "map/callout/CVEmbeddedImages.h"
#include "platform/core/Log.h"
#include "platform/crypto/Base64.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

struct ArrowImages {
  platform::ImagePtr plain, white, highlighted;
};

/// The arrow images at the screen's scale, made once per scale and shared.
const ArrowImages& arrowImages() {
  // Adding an entry to a std::map leaves the others in place, so references handed out earlier
  // stay valid when a second scale appears.
  static std::map<double, ArrowImages> made;
  const double scale = platform::Screen::mainScreen().scale();
  auto [it, isNew] = made.try_emplace(scale);
  if (isNew) {
    it->second.plain = CVCalloutBackgroundView::embeddedImageNamed("CalloutArrow");
    it->second.white = CVCalloutMaskedBackgroundView::image(it->second.plain, Color::white());
    it->second.highlighted = CVCalloutMaskedBackgroundView::image(it->second.plain, Color::withWhite(0.85F, 1));
  }
  return it->second;
}

}  // namespace

CVCalloutBackgroundView::CVCalloutBackgroundView(const Rect& frame) : View(frame) {
  setBackgroundColor(Color::clear());
  setOpaque(false);
}

void CVCalloutBackgroundView::setArrowPoint(Point point) { arrowPoint_ = point; }

std::optional<platform::Data> CVCalloutBackgroundView::dataWithBase64EncodedString(std::string_view text) {
  auto data = platform::base64Decode(text, {.ignoreUnknownCharacters = true});
  // Empty data is treated like a failed decode, so embeddedImageNamed gives null without trying to
  // make an image from it.
  if (!data || data->empty()) return std::nullopt;
  return data;
}

platform::ImagePtr CVCalloutBackgroundView::embeddedImageNamed(std::string_view name) {
  const double scale = platform::Screen::mainScreen().scale();
  std::string wanted(name);
  // On a screen of scale 2, "CalloutArrow" is looked up as "CalloutArrow$2x"; there is no fallback
  // to the plain name if that form is absent.
  if (scale == 2) wanted += "$2x";
  for (const auto& image : cvEmbeddedImages()) {
    if (image.name != wanted) continue;
    auto data = dataWithBase64EncodedString(image.base64);
    return data ? platform::Image::imageWithData(*data, scale) : nullptr;
  }
  platform::log("Could not find an embedded image. Ensure that you've added a class-level method named +%@", wanted);
  return nullptr;
}

CVCalloutMaskedBackgroundView::CVCalloutMaskedBackgroundView(const Rect& frame)
    : CVCalloutBackgroundView(frame),
      containerView_(std::make_shared<View>()),
      containerBorderView_(std::make_shared<View>()),
      arrowView_(std::make_shared<View>(Rect(0, 0, kArrowWidth, kArrowHeight))),
      arrowImageView_(std::make_shared<platform::ImageView>(arrowImages().white)),
      arrowHighlightedImageView_(std::make_shared<platform::ImageView>(arrowImages().highlighted)),
      arrowBorderView_(std::make_shared<platform::ImageView>(arrowImages().plain)) {
  containerView_->setBackgroundColor(Color::white());
  containerView_->setAlpha(0.96);
  containerView_->layer()->setCornerRadius(8);
  containerView_->layer()->setShadowRadius(30);
  containerView_->layer()->setShadowOpacity(0.1);
  containerBorderView_->setBackgroundColor(Color::clear());
  containerBorderView_->layer()->setBorderColor(Color::withWhite(0, 0.1F));
  containerBorderView_->layer()->setBorderWidth(0.5);
  // Half a point more than the body's radius of 8, because layoutSubviews puts this view half a
  // point outside the body and the two curves must stay parallel.
  containerBorderView_->layer()->setCornerRadius(8.5);
  arrowView_->setBackgroundColor(Color::clear());
  arrowView_->setAlpha(0.96);
  arrowHighlightedImageView_->setHidden(true);
  arrowBorderView_->setAlpha(0.1);
  // Half a point lower than the white arrow in front of it, so a thin faint line shows along the
  // arrow's slanted edges.
  arrowBorderView_->setFrame(Rect(0, 0.5, kArrowWidth, kArrowHeight));
  arrowImageView_->setFrame(Rect(0, 0, kArrowWidth, kArrowHeight));
  arrowHighlightedImageView_->setFrame(Rect(0, 0, kArrowWidth, kArrowHeight));
}

void CVCalloutMaskedBackgroundView::assemble() {
  // Subviews join once the view is held by a shared_ptr, not in the constructor.
  if (containerView_->superview()) return;
  // The order sets what covers what: the arrow lies over the body, hiding the body's border where
  // they meet, and the arrow's border lies behind its two fills.
  addSubview(containerView_);
  containerView_->addSubview(containerBorderView_);
  addSubview(arrowView_);
  arrowView_->addSubview(arrowBorderView_);
  arrowView_->addSubview(arrowImageView_);
  arrowView_->addSubview(arrowHighlightedImageView_);
}

void CVCalloutMaskedBackgroundView::setArrowPoint(Point point) {
  CVCalloutBackgroundView::setArrowPoint(point);
  setNeedsLayout();
}

void CVCalloutMaskedBackgroundView::setHighlighted(bool highlighted) {
  CVCalloutBackgroundView::setHighlighted(highlighted);
  // The grey has to equal the one arrowImages uses for the highlighted arrow, or the arrow would
  // stand out from the body.
  const Color body = highlighted ? Color::withWhite(0.85F, 1) : Color::white();
  containerView_->setBackgroundColor(body);
  arrowImageView_->setHidden(highlighted);
  arrowHighlightedImageView_->setHidden(!highlighted);
}

platform::LayerPtr CVCalloutMaskedBackgroundView::contentMask() {
  const Rect b = bounds();
  const double scale = platform::Screen::mainScreen().scale();
  // Presented again as it was, the bubble draws the same mask.
  if (!keptMask_.image || keptMask_.stamp != layer()->subtreeChangeStamp() || keptMask_.scale != scale) {
    auto context = platform::GraphicsContext::createBitmap(b.size, scale);
    if (!context) return nullptr;  // nothing to show through a bubble of no size
    // The body's faint, wide shadow lies outside where the content goes and
    // is the costliest part to draw: the mask is the bubble without it.
    const double shadow = containerView_->layer()->shadowOpacity();
    containerView_->layer()->setShadowOpacity(0);
    layer()->renderInContext(*context);
    containerView_->layer()->setShadowOpacity(shadow);
    // The stamp is read after drawing and after the shadow is put back, so if those two writes
    // move it, the kept value already includes them and the next call can still match.
    keptMask_ = {context->makeImage(), layer()->subtreeChangeStamp(), scale};
  }
  // Each call gives a new layer over the shared image, since a layer can serve as the mask of only
  // one other layer at a time.
  auto mask = std::make_shared<platform::Layer>();
  mask->setFrame(frame());
  mask->setContents(keptMask_.image);
  return mask;
}

platform::ImagePtr CVCalloutMaskedBackgroundView::image(const platform::ImagePtr& image, const Color& color) {
  if (!image) return nullptr;
  const Rect rect({0, 0}, image->size());
  auto context = platform::GraphicsContext::createBitmap(rect.size, platform::Screen::mainScreen().scale());
  if (!context) return nullptr;
  // The image limits where the fill lands, so the flat colour takes on its shape and soft edges.
  context->clipToMask(rect, image);
  context->setFillColor(color);
  context->fillRect(rect);
  return context->makeImage();
}

void CVCalloutMaskedBackgroundView::layoutSubviews() {
  assemble();
  const Rect b = bounds();
  const bool pointingUp = arrowPoint().y < b.size.height / 2;
  const double arrowHeight = arrowView_->frame().size.height;
  // The body overlaps the arrow so that no gap shows. In an 80-point high bubble with the arrow
  // below, the body is 80 - 13 + 0.5 = 67.5 high and the arrow runs from 67 to 80.
  containerView_->setFrame(
      Rect(0, pointingUp ? kArrowHeight : 0, b.size.width, std::max(b.size.height - arrowHeight + 0.5, 0.0)));
  containerBorderView_->setFrame(containerView_->bounds().insetBy(-0.5, -0.5));
  // Rounding puts the arrow's left edge on a whole point: an arrow point at x = 100 gives 80.5,
  // rounded to 81, so the arrow's centre is at 100.5.
  const double x = std::round(arrowPoint().x - kArrowWidth / 2);
  if (pointingUp) {
    // The image points down, so half a turn makes it point up. The arrow is placed by its centre
    // because a view's frame is not dependable under a transform.
    arrowView_->setTransform(platform::AffineTransform::rotation(std::numbers::pi));
    arrowView_->setCenter({x + kArrowWidth / 2, 1 + kArrowHeight / 2});
  } else {
    arrowView_->setTransform(platform::AffineTransform());
    arrowView_->setCenter({x + kArrowWidth / 2, containerView_->frame().size.height - 0.5 + kArrowHeight / 2});
  }
}
