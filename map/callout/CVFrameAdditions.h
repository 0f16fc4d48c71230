#pragma once
// Shortcuts on a view's frame, used throughout the callout code: read or
// replace one part of the frame and keep the rest. Moving the left (top)
// edge keeps the right (bottom) edge where it is; moving the right (bottom)
// edge keeps the origin. In those four the width or height never drops
// below 0.

#include "platform/graphics/Geometry.h"
#include "platform/ui/views/View.h"

platform::Point frameOrigin(const platform::View& view);
void setFrameOrigin(platform::View& view, platform::Point origin);
double frameX(const platform::View& view);
void setFrameX(platform::View& view, double x);
double frameY(const platform::View& view);
void setFrameY(platform::View& view, double y);
platform::Size frameSize(const platform::View& view);
void setFrameSize(platform::View& view, platform::Size size);
double frameWidth(const platform::View& view);
void setFrameWidth(platform::View& view, double width);
double frameHeight(const platform::View& view);
void setFrameHeight(platform::View& view, double height);

double frameLeft(const platform::View& view);
double frameTop(const platform::View& view);
/// x + width.
double frameRight(const platform::View& view);
/// y + height.
double frameBottom(const platform::View& view);
void setFrameLeft(platform::View& view, double left);
void setFrameTop(platform::View& view, double top);
void setFrameRight(platform::View& view, double right);
void setFrameBottom(platform::View& view, double bottom);
