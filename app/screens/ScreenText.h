#pragma once
// Fonts and glyph texts the guide's screens share.

#include <string>
#include <string_view>

#include "platform/core/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"

namespace screens {

/// The named font at the size; the system font when the name is unknown.
platform::Font namedFont(std::string_view name, double size);
/// The face of a filter row's name: "Menlo-bold" while its switch is on, "Menlo" when off, at 12 points.
platform::Font switchLabelFont(bool on);
/// The text in the icon font at the size and colour.
platform::AttributedString iconText(std::string_view text, double size, const platform::Color& color);
/// One code point of the icon font at the size and colour.
platform::AttributedString glyph(char32_t codePoint, double size, const platform::Color& color);

}  // namespace screens
