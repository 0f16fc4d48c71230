/*
 * Strokes eight short lines as one path, then lets Label draw its text over them.
 */
#include "app/shell/ORXLabel.h"

#include "platform/graphics/GraphicsContext.h"

using namespace platform;

ClassInfo& ORXLabel::staticClassInfo() {
  static ClassInfo info("ORXLabel", &Label::staticClassInfo());
  return info;
}

void ORXLabel::drawRect(const Rect& rect) {
  if (auto c = GraphicsContext::current()) {
    const double w = rect.size.width;
    const double h = rect.size.height;
    const double m = kMarkLength;
    // Only the rectangle's size is used, so the marks meet the label's corners when it is the
    // whole bounds, starting at zero. With a width of 100 the top right stroke runs from 97 to
    // 100.
    const Point strokes[][2] = {
        {{0, 0}, {m, 0}},     {{0, 0}, {0, m}},      // top left
        {{w - m, 0}, {w, 0}}, {{w, 0}, {w, m}},      // top right
        {{0, h - m}, {0, h}}, {{0, h}, {m, h}},      // bottom left
        {{w - m, h}, {w, h}}, {{w, h - m}, {w, h}},  // bottom right
    };
    // Keeps the colour and line width from carrying over into Label's drawing.
    c->saveGState();
    c->setStrokeColor(Color::black());
    c->setLineWidth(1);
    c->beginPath();
    for (const auto& s : strokes) {
      c->moveToPoint(s[0]);
      c->addLineToPoint(s[1]);
    }
    c->strokePath();
    c->restoreGState();
  }
  Label::drawRect(rect);
}
