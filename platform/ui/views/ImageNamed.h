#pragma once
// Images by name from the application's bundle, and plain colour images.
//
//   imageView->setImage(imageNamed("vinter.png"));
//   button->setBackgroundImage(imageWithColor(anorak), kControlStateHighlighted);

#include <string_view>

#include "platform/core/Color.h"
#include "platform/graphics/Image.h"

namespace platform {

/// The main bundle's image resource of that name ("ys2_bgtile", or with its
/// extension, "blackArrow.png"); without an extension PNG, then JPEG. The
/// "@2x" file is taken when the main screen's scale is 2 and the bundle has
/// one. Kept once loaded; null (and logged once) when there is none.
ImagePtr imageNamed(std::string_view name);

/// An image of the size (points, at the main screen's scale) filled with the colour.
ImagePtr imageWithColor(const Color& color, Size size = {1, 1});

}  // namespace platform
