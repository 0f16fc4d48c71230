#pragma once
// Internal to platform_graphics: fonts and text under cairo and pango.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <mutex>

#include "platform/graphics/Font.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Text.h"

namespace platform::graphics_internal {

/// Serialises every use of pango and fontconfig (their font maps and caches
/// are shared by all threads).
std::recursive_mutex& textMutex();

/// A new pango context on the platform's own font map and fixed font options.
/// Call with textMutex() held; the caller unreferences it.
PangoContext* newTextContext();

/// The pango description of a font. Caller frees it.
PangoFontDescription* fontDescription(const Font& font);

/// Drops the kept text layouts (the fonts changed). Call with textMutex() held.
void forgetTextLayouts();

/// What the layout's lines are made of: the same for layouts that share them.
const void* sharedLines(const TextLayout& layout);

/// Ink rectangle of the layout relative to its top left corner; null when
/// nothing would be drawn.
Rect textInkBounds(const TextLayout& layout);

/// Draws the layout with its top left at origin (user space of ctm); cr's
/// matrix is the identity on entry and on return. Plain runs are shown from
/// their kept glyphs, the same pixels pango's renderer gives; with
/// `throughRenderer` every run goes through the renderer.
void paintText(cairo_t* cr, const TextLayout& layout, Point origin, const AffineTransform& ctm, double alpha,
               bool throughRenderer = false);

/// Whether the layout's runs are all shown from kept glyphs (on targets that
/// do not keep text).
bool drawsGlyphsDirectly(const TextLayout& layout);

}  // namespace platform::graphics_internal
