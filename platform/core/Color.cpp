#include "platform/core/Color.h"

#include "platform/core/Format.h"

namespace platform {

std::string Color::description() const { return format("RGBA %g %g %g %g", red, green, blue, alpha); }

}  // namespace platform
