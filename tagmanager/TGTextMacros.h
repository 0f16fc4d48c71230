#pragma once
// The macros that transform texts given as parameters: "_enc" re-encodes,
// "_hsh" hashes, "_jn" joins a list or map, "_reg" extracts a pattern's
// capture group. All are cacheable; every failure logs at error level and
// gives TGTypes::defaultValue().

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/crypto/Digest.h"
#include "tagmanager/TGFunctionCallImplementation.h"

/// "_enc": "arg0" read as "input_format" ("text", the default, "base16",
/// "base64" or "base64url") and written as "output_format" ("base16", the
/// default, "base64" or "base64url"); "no_padding" leaves out the base-64
/// padding. An empty "arg0" gives the default value without a log.
class TGEncode final : public TGFunctionCallImplementation {
 public:
  TGEncode() : TGFunctionCallImplementation(std::string(functionId()), {std::string(arg0Key())}) {}
  static constexpr std::string_view functionId() { return "_enc"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view noPaddingKey() { return "no_padding"; }
  static constexpr std::string_view inputFormatKey() { return "input_format"; }
  static constexpr std::string_view outputFormatKey() { return "output_format"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// A digest of bytes.
class TGHashAlgorithm {
 public:
  virtual ~TGHashAlgorithm() = default;
  virtual platform::Data hashData(std::span<const uint8_t> bytes) const = 0;
};

/// One of the platform's digests.
template <platform::DigestAlgorithm Algorithm>
class TGPlatformHashAlgorithm final : public TGHashAlgorithm {
 public:
  platform::Data hashData(std::span<const uint8_t> bytes) const override { return platform::digest(Algorithm, bytes); }
};

using TGMD5HashAlgorithm = TGPlatformHashAlgorithm<platform::DigestAlgorithm::MD5>;
using TGSha1HashAlgorithm = TGPlatformHashAlgorithm<platform::DigestAlgorithm::SHA1>;
using TGSha256HashAlgorithm = TGPlatformHashAlgorithm<platform::DigestAlgorithm::SHA256>;
using TGSha384HashAlgorithm = TGPlatformHashAlgorithm<platform::DigestAlgorithm::SHA384>;
using TGSha512HashAlgorithm = TGPlatformHashAlgorithm<platform::DigestAlgorithm::SHA512>;

/// "_hsh": the digest of "arg0" (as "input_format": "text", the default, or
/// "base16") with "algorithm" ("MD5", the default, "SHA-1", "SHA-256",
/// "SHA-384", "SHA-512"; exact names), as upper-case hexadecimal. An unknown
/// algorithm, and malformed base16 input, log "Hash error. Algorithm: " and
/// the name.
class TGHashMacro final : public TGFunctionCallImplementation {
 public:
  TGHashMacro();
  static constexpr std::string_view functionId() { return "_hsh"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view algorithmKey() { return "algorithm"; }
  static constexpr std::string_view inputFormatKey() { return "input_format"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }

  /// The digest; raises "NoSuchAlgorithmException" ("Unknown algorithm" and
  /// the name) for a name the table does not hold.
  platform::Data hash(std::span<const uint8_t> bytes, std::string_view algorithm) const;
  const std::map<std::string, std::shared_ptr<const TGHashAlgorithm>, std::less<>>& hashAlgorithms() const {
    return hashAlgorithms_;
  }

 private:
  const std::map<std::string, std::shared_ptr<const TGHashAlgorithm>, std::less<>> hashAlgorithms_;
};

/// "_jn": a list's items, or a map's key-value pairs, as one text: items
/// joined with "item_separator" (default empty), keys and values with
/// "key_value_separator" (default "="); each item, key and value escaped as
/// "escape" says ("url", or "backslash" before a backslash or a separator's
/// character). Anything else is its text, escaped.
class TGJoinerMacro final : public TGFunctionCallImplementation {
 public:
  enum EscapeType { kNone = 0, kUrl = 1, kBackslash = 2 };
  /// The separators' characters, each the UTF-8 bytes of one code point.
  using CharacterSet = std::set<std::string, std::less<>>;

  TGJoinerMacro() : TGFunctionCallImplementation(std::string(functionId()), {std::string(arg0Key())}) {}
  static constexpr std::string_view functionId() { return "_jn"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view itemSeparatorKey() { return "item_separator"; }
  static constexpr std::string_view keyValueSeparatorKey() { return "key_value_separator"; }
  static constexpr std::string_view escapeKey() { return "escape"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }

  /// Adds each character of the text to the set.
  static void addTo(CharacterSet& set, std::string_view text);
  static std::string escape(std::string_view text, EscapeType type, const CharacterSet& charsToBackslashEscape);
};

/// "_reg": the text of capture group "group" (default 1; 0 is the whole
/// match) of the first match of pattern "arg1" anywhere in "arg0",
/// case-insensitive when "ignore_case" is true. No match, a group beyond the
/// pattern's, a group that took no part, a negative group, or a match stopped
/// by the time limit give the default value.
class TGRegexGroup final : public TGFunctionCallImplementation {
 public:
  TGRegexGroup()
      : TGFunctionCallImplementation(std::string(functionId()), {std::string(toMatchKey()), std::string(regexKey())}) {}
  static constexpr std::string_view functionId() { return "_reg"; }
  static constexpr std::string_view toMatchKey() { return "arg0"; }
  static constexpr std::string_view regexKey() { return "arg1"; }
  static constexpr std::string_view ignoreCaseKey() { return "ignore_case"; }
  static constexpr std::string_view groupKey() { return "group"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};
