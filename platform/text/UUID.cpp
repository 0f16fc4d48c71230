#include "platform/text/UUID.h"

#include <uuid/uuid.h>

namespace platform {

UUID UUID::random() {
  Bytes b;
  uuid_generate_random(b.data());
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
