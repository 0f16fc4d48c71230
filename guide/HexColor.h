#pragma once
// Colours from hexadecimal text ("#b50e21", "0a0") and from 8-bit components.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Color.h"

/// colorWithHexString(text, 1).
std::optional<platform::Color> colorWithHexString(std::string_view text);
/// The colour of a text of three or six hex digits, with or without a leading
/// "#". Any other length is a caller's mistake: it is logged with the
/// assertion message and gives no colour. A pair that holds no hex digit
/// reads as 0.
std::optional<platform::Color> colorWithHexString(std::string_view text, double alpha);

/// Each component divided by 255 in single precision; alpha 1.
platform::Color colorWith8BitRed(int red, int green, int blue);
platform::Color colorWith8BitRed(int red, int green, int blue, double alpha);

/// "#abc" becomes "#aabbcc"; any text that is not "#" and three characters
/// comes back unchanged.
std::string hexStringTransformFromThreeCharacters(std::string_view text);

/// The hexadecimal number at the start of the text (after white space and an
/// optional "0x"), as many digits as there are; 0 when there is none, the
/// largest value when it does not fit.
uint32_t hexValueToUnsigned(std::string_view text);
