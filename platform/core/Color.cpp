/*
 * Writes a colour as text in a form chosen by its space; a grey prints red as its level.
 */
#include "platform/core/Color.h"

#include "platform/core/Format.h"

namespace platform {

std::string Color::description() const {
  switch (space) {
    case Space::White: return format("W %g %g", red, alpha);
    case Space::Pattern: return "PATTERN";
    case Space::RGB: break;
  }
  return format("RGBA %g %g %g %g", red, green, blue, alpha);
}

}  // namespace platform
