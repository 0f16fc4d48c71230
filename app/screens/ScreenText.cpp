#include "app/screens/ScreenText.h"

#include "platform/ui/views/IconFont.h"

namespace screens {

platform::Font namedFont(std::string_view name, double size) {
  return platform::Font::fontWithName(name, size).value_or(platform::Font::systemFont(size));
}

platform::Font switchLabelFont(bool on) { return namedFont(on ? "Menlo-bold" : "Menlo", 12); }

platform::AttributedString iconText(std::string_view text, double size, const platform::Color& color) {
  return platform::AttributedString(text, {.font = platform::IconFont::font(size), .color = color});
}

platform::AttributedString glyph(char32_t codePoint, double size, const platform::Color& color) {
  return iconText(platform::IconFont::character(codePoint), size, color);
}

}  // namespace screens
