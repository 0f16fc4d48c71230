#pragma once
// The rounded border of a text field: drawn by the field itself, or by a
// search bar beneath its field so that typing redraws only the text.

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Path.h"

namespace platform::views_internal {

inline void drawRoundedFieldBorder(GraphicsContext& c, const Rect& frame) {
  Path shape = Path::roundedRect(frame.insetBy(0.5, 0.5), 5);
  c.setFillColor(Color::white());
  c.addPath(shape);
  c.fillPath();
  c.setStrokeColor(Color::withWhite(0.8f, 1));
  c.setLineWidth(1);
  c.addPath(shape);
  c.strokePath();
}

}  // namespace platform::views_internal
