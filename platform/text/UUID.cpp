#include "platform/text/UUID.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>

namespace platform {

UUID UUID::random() {
  // The kernel's random bytes in one call: libuuid's own generator reseeds
  // and asks the process and user ids on every call, which shows in code
  // that names each temporary file with a UUID.
  Bytes b;
  size_t filled = 0;
  while (filled < b.size()) {
    ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      uuid_generate_random(b.data());
      return UUID(b);
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return UUID(b);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  Bytes b;
  if (uuid_parse(buffer, b.data()) != 0) return std::nullopt;
  return UUID(b);
}

std::string UUID::string() const {
  char buffer[37];
  uuid_unparse_upper(bytes_.data(), buffer);
  return buffer;
}

std::string UUID::lowercaseString() const {
  char buffer[37];
  uuid_unparse_lower(bytes_.data(), buffer);
  return buffer;
}

}  // namespace platform
