/*
 * Draws a dark, glossy callout bubble by hand instead of building it from views. A new arrow point
 * asks for a redraw, and drawRect then derives the body's rectangle and a single outline with the
 * arrow in it from the current bounds. That one outline is filled, clipped to and stroked in turn,
 * so the layers line up, and their order matters because each is painted over the last.
 */
#include "map/callout/CVCalloutDrawnBackgroundView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/graphics/GraphicsContext.h"

using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

constexpr double kCornerRadius = 7;
const Color kBody{0.11F, 0.11F, 0.11F, 1};
const Color kDropShadow{0, 0, 0, 0.47F};
const Color kGlossTop{1, 1, 1, 0.85F};
const Color kGlossBottom{1, 1, 1, 0.2F};
const Color kOutline{0.199F, 0.199F, 0.199F, 1};
const Color kInnerEdge{1, 1, 1, 0.4F};
const Color kSheen{0.821F, 0.821F, 0.821F, 0.04F};
const Color kGlossLine{0, 0, 0, 0.35F};

}  // namespace

CVCalloutDrawnBackgroundView::CVCalloutDrawnBackgroundView(const Rect& frame) : CVCalloutBackgroundView(frame) {
  setBackgroundColor(Color::clear());
  setOpaque(false);
  // A change of size draws the bubble afresh; stretching the old picture would distort the corners
  // and the arrow.
  setContentMode(platform::ContentMode::Redraw);
  setNeedsDisplay();
}

void CVCalloutDrawnBackgroundView::setArrowPoint(Point point) {
  CVCalloutBackgroundView::setArrowPoint(point);
  setNeedsDisplay();
}

bool CVCalloutDrawnBackgroundView::arrowOnTop() const { return arrowPoint().y < bounds().size.height / 2; }

double CVCalloutDrawnBackgroundView::arrowLeft() const {
  const double x = std::isfinite(arrowPoint().x) ? std::trunc(arrowPoint().x - kArrowWidth / 2) : 0;
  // The right-hand limit is applied last, so it wins when the view is too narrow for both;
  // std::clamp would not allow limits that cross.
  return std::min(std::max(x, kArrowEndDistance), bounds().size.width - kArrowWidth - kArrowEndDistance);
}

Rect CVCalloutDrawnBackgroundView::bodyRect() const {
  const Rect b = bounds();
  // Half a point in, so that the outline lies on whole pixels.
  const double top = (arrowOnTop() ? kArrowHeight : 0) + 0.5;
  // The arrow's height is taken off whichever side it is on, so the body keeps its size when the
  // arrow changes sides. The last 1 is half a point at the top and half at the bottom.
  const double height = b.size.height - kArrowHeight - kShadowDepth - 1;
  return {1.5, top, std::max(b.size.width - 3, 0.0), std::max(height, 0.0)};
}

platform::Path CVCalloutDrawnBackgroundView::bubblePath() const {
  const Rect body = bodyRect();
  // A small body gets a smaller radius so that opposite corners never overlap: a height of 10
  // gives 5 instead of 7.
  const double r = std::min({kCornerRadius, body.size.width / 2, body.size.height / 2});
  const double left = body.minX(), right = body.maxX(), top = body.minY(), bottom = body.maxY();
  const double ax = arrowLeft();
  constexpr double pi = std::numbers::pi;
  platform::Path path;
  // The outline runs clockwise from the top left, and the straight edges come from each arc
  // joining itself to the point before it.
  path.moveTo({left + r, top});
  if (arrowOnTop()) {
    path.lineTo({ax, top});
    path.lineTo({ax + kArrowWidth / 2, top - kArrowHeight});
    path.lineTo({ax + kArrowWidth, top});
  }
  path.addArc({right - r, top + r}, r, -pi / 2, 0, true);
  path.addArc({right - r, bottom - r}, r, 0, pi / 2, true);
  if (!arrowOnTop()) {
    path.lineTo({ax + kArrowWidth, bottom});
    path.lineTo({ax + kArrowWidth / 2, bottom + kArrowHeight});
    path.lineTo({ax, bottom});
  }
  path.addArc({left + r, bottom - r}, r, pi / 2, pi, true);
  path.addArc({left + r, top + r}, r, pi, 3 * pi / 2, true);
  path.closePath();
  return path;
}

void CVCalloutDrawnBackgroundView::drawRect(const Rect&) {
  auto context = platform::GraphicsContext::current();
  const Rect b = bounds();
  const Rect body = bodyRect();
  if (!context || body.size.width <= 0 || body.size.height <= 0) return;
  const platform::Path bubble = bubblePath();

  // The body, translucent, with its shadow below it.
  context->saveGState();
  context->setAlpha(0.83);
  context->setShadowWithColor({0.1, 6.1}, 6, kDropShadow);
  // The layer makes the alpha and the shadow apply to the finished shape as a whole.
  context->beginTransparencyLayer();
  context->addPath(bubble);
  context->setFillColor(kBody);
  context->fillPath();
  context->endTransparencyLayer();
  context->restoreGState();

  // A light edge inside the body's top: the shadow of everything outside it.
  context->saveGState();
  context->addPath(bubble);
  context->clip();
  context->setFillColor(kSheen);
  context->fillRect(b);
  context->setShadowWithColor({0, 1.2}, 1, kInnerEdge);
  // Even-odd filling paints only between this rectangle and the bubble, all of it outside the
  // clip, so just its shadow falls inside, 1.2 points down along the top. The 20-point margin
  // keeps the rectangle's own outer edge far from the bubble.
  context->addRect(b.insetBy(-20, -20));
  context->addPath(bubble);
  context->setFillColor(Color::black());
  context->fillPath(platform::FillRule::EvenOdd);
  context->restoreGState();

  context->saveGState();
  context->addPath(bubble);
  // Centred on a half-point edge, the line fills a whole point: at x = 1.5 it covers 1 to 2.
  context->setLineWidth(1);
  context->setStrokeColor(kOutline);
  context->strokePath();
  context->restoreGState();

  // The gloss: the bubble's upper part (an arrow on top included) above a
  // gently curved line half-way down the body.
  const double glossBottom = body.minY() + body.size.height * 0.5;
  // The ellipse touches the half-way line with its lowest point. For a body 50 high starting at
  // 0.5 it is 80 high and ends at 25.5, and being half as wide again as the body it rises only
  // about 10 points towards the sides.
  const Rect curve(body.minX() - body.size.width * 0.25, glossBottom - body.size.height * 1.6, body.size.width * 1.5,
                   body.size.height * 1.6);
  context->saveGState();
  context->setAlpha(0.45);
  context->beginTransparencyLayer();
  context->addPath(bubble);
  context->clip();
  // This second clip narrows the first, leaving the part of the bubble that lies inside the
  // ellipse.
  context->addEllipseInRect(curve);
  context->clip();
  // The gradient ends at the outline's top, not the body's, so an arrow on top is covered too.
  // With the layer's 0.45, the white goes from 0.09 at the curve to about 0.38 at the top.
  context->drawLinearGradient({{kGlossBottom, kGlossTop}, {0, 1}}, {body.midX(), glossBottom},
                              {body.midX(), bubble.bounds().minY()});
  context->setStrokeColor(kGlossLine);
  context->setLineWidth(0.5);
  context->strokeEllipseInRect(curve);
  context->endTransparencyLayer();
  context->restoreGState();
}
