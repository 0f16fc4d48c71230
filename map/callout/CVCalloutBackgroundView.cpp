#include "map/callout/CVCalloutBackgroundView.h"

#include <cmath>
#include <numbers>

#include "map/callout/CVEmbeddedImages.h"
#include "platform/core/Log.h"
#include "platform/crypto/Base64.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Path.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

/// The arrow: a triangle filling its bounds, pointing down, drawn in the
/// body's colour over a faint outline half a point lower.
class CalloutArrowView : public platform::View {
 public:
  CalloutArrowView()
      : View(Rect(0, 0, CVCalloutMaskedBackgroundView::kArrowWidth, CVCalloutMaskedBackgroundView::kArrowHeight)) {
    setOpaque(false);
    setAlpha(0.96);
    setNeedsDisplay();
  }
  void setFill(const Color& fill) {
    fill_ = fill;
    setNeedsDisplay();
  }
  void drawRect(const Rect&) override {
    auto context = platform::GraphicsContext::current();
    if (!context) return;
    const double w = bounds().size.width;
    const double h = bounds().size.height;
    auto triangle = [&](double dy) {
      platform::Path path;
      path.moveTo({0, dy});
      path.lineTo({w, dy});
      path.lineTo({w / 2, h - 0.5 + dy});
      path.closePath();
      return path;
    };
    context->setFillColor(Color::withWhite(0, 0.1F));
    context->addPath(triangle(0.5));
    context->fillPath();
    context->setFillColor(fill_);
    context->addPath(triangle(0));
    context->fillPath();
  }

 private:
  Color fill_ = Color::white();
};

}  // namespace

CVCalloutBackgroundView::CVCalloutBackgroundView(const Rect& frame) : View(frame) {
  setBackgroundColor(Color::clear());
  setOpaque(false);
}

void CVCalloutBackgroundView::setArrowPoint(Point point) { arrowPoint_ = point; }

std::optional<platform::Data> CVCalloutBackgroundView::dataWithBase64EncodedString(std::string_view text) {
  auto data = platform::base64Decode(text, {.ignoreUnknownCharacters = true});
  if (!data || data->empty()) return std::nullopt;
  return data;
}

platform::ImagePtr CVCalloutBackgroundView::embeddedImageNamed(std::string_view name) {
  const double scale = platform::Screen::mainScreen().scale();
  std::string wanted(name);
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
      arrowView_(std::make_shared<CalloutArrowView>()) {
  containerView_->setBackgroundColor(Color::white());
  containerView_->setAlpha(0.96);
  containerView_->layer()->setCornerRadius(8);
  containerView_->layer()->setShadowRadius(30);
  containerView_->layer()->setShadowOpacity(0.1);
  containerBorderView_->setBackgroundColor(Color::clear());
  containerBorderView_->layer()->setBorderColor(Color::withWhite(0, 0.1F));
  containerBorderView_->layer()->setBorderWidth(0.5);
  containerBorderView_->layer()->setCornerRadius(8.5);
}

void CVCalloutMaskedBackgroundView::assemble() {
  // Subviews join once the view is held by a shared_ptr, not in the constructor.
  if (containerView_->superview()) return;
  addSubview(containerView_);
  containerView_->addSubview(containerBorderView_);
  addSubview(arrowView_);
}

void CVCalloutMaskedBackgroundView::setArrowPoint(Point point) {
  CVCalloutBackgroundView::setArrowPoint(point);
  setNeedsLayout();
}

void CVCalloutMaskedBackgroundView::setHighlighted(bool highlighted) {
  CVCalloutBackgroundView::setHighlighted(highlighted);
  const Color body = highlighted ? Color::withWhite(0.85F, 1) : Color::white();
  containerView_->setBackgroundColor(body);
  static_cast<CalloutArrowView&>(*arrowView_).setFill(body);
}

void CVCalloutMaskedBackgroundView::layoutSubviews() {
  assemble();
  const Rect b = bounds();
  const bool pointingUp = arrowPoint().y < b.size.height / 2;
  const double arrowHeight = arrowView_->frame().size.height;
  containerView_->setFrame(
      Rect(0, pointingUp ? kArrowHeight : 0, b.size.width, std::max(b.size.height - arrowHeight + 0.5, 0.0)));
  containerBorderView_->setFrame(containerView_->bounds().insetBy(-0.5, -0.5));
  const double x = std::round(arrowPoint().x - kArrowWidth / 2);
  if (pointingUp) {
    arrowView_->setTransform(platform::AffineTransform::rotation(std::numbers::pi));
    arrowView_->setCenter({x + kArrowWidth / 2, 1 + kArrowHeight / 2});
  } else {
    arrowView_->setTransform(platform::AffineTransform());
    arrowView_->setCenter({x + kArrowWidth / 2, containerView_->frame().size.height - 0.5 + kArrowHeight / 2});
  }
}
