#pragma once
// A universally unique identifier of 16 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  /// The nil UUID (all zero).
  UUID() = default;
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  /// A new random (version 4) UUID.
  static UUID random();
  /// Reads the 36-character form in either case; nothing for anything else.
  static std::optional<UUID> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  /// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper-case hex in groups 8-4-4-4-12.
  std::string string() const;
  /// The same in lower case.
  std::string lowercaseString() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform
