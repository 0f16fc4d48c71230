/*
 * Every setter reads the current frame, builds a whole new rectangle and ends in one setFrame
 * call, so the parts it does not name are carried over unchanged.
 */
#include "map/callout/CVFrameAdditions.h"

#include <algorithm>

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::View;

Point frameOrigin(const View& view) { return view.frame().origin; }
void setFrameOrigin(View& view, Point origin) { view.setFrame(Rect(origin, view.frame().size)); }
double frameX(const View& view) { return view.frame().origin.x; }
void setFrameX(View& view, double x) { setFrameOrigin(view, {x, frameY(view)}); }
double frameY(const View& view) { return view.frame().origin.y; }
void setFrameY(View& view, double y) { setFrameOrigin(view, {frameX(view), y}); }
Size frameSize(const View& view) { return view.frame().size; }
void setFrameSize(View& view, Size size) { view.setFrame(Rect(view.frame().origin, size)); }
double frameWidth(const View& view) { return view.frame().size.width; }
void setFrameWidth(View& view, double width) { setFrameSize(view, {width, frameHeight(view)}); }
double frameHeight(const View& view) { return view.frame().size.height; }
void setFrameHeight(View& view, double height) { setFrameSize(view, {frameWidth(view), height}); }

double frameLeft(const View& view) { return frameX(view); }
double frameTop(const View& view) { return frameY(view); }
double frameRight(const View& view) { return frameX(view) + frameWidth(view); }
double frameBottom(const View& view) { return frameY(view) + frameHeight(view); }

// The far edge is worked out from the old frame before the new one is set. For x 10 and width 90
// the right edge is 100, so left 30 gives width 70, while left 200 moves the origin to 200 with
// width 0.
void setFrameLeft(View& view, double left) {
  const Rect f = view.frame();
  view.setFrame(Rect(left, f.origin.y, std::max(frameRight(view) - left, 0.0), f.size.height));
}

void setFrameTop(View& view, double top) {
  const Rect f = view.frame();
  view.setFrame(Rect(f.origin.x, top, f.size.width, std::max(frameBottom(view) - top, 0.0)));
}

// The origin stays even when the new edge lies before it: x 10 with right 0 keeps x at 10 and
// gives width 0.
void setFrameRight(View& view, double right) { setFrameWidth(view, std::max(right - frameX(view), 0.0)); }

void setFrameBottom(View& view, double bottom) { setFrameHeight(view, std::max(bottom - frameY(view), 0.0)); }
