#pragma once
// A table-driven codec between bytes and text for any ASCII alphabet whose
// size is a power of two from 2 to 128: each character carries k = log2(size)
// bits, the first byte's most significant bit first.
//
// Decoding is lenient where RFC 4648 is strict: the number of padding
// characters is not checked (only padding may follow the first one),
// synonyms can be added (lower-case hex digits, look-alike letters), and
// characters can be ignored; it is strict about leftover bits, which must be
// zero.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

class TGRTMStringEncoding {
  struct Passkey {};

 public:
  /// nullptr when the alphabet is not ASCII, its length is no power of two
  /// from 2 to 128, or a character repeats. Padding is off.
  static std::shared_ptr<TGRTMStringEncoding> create(std::string_view alphabet);
  static std::shared_ptr<TGRTMStringEncoding> stringEncodingWithString(std::string_view alphabet) {
    return create(alphabet);
  }

  /// "01", no padding.
  static std::shared_ptr<TGRTMStringEncoding> binaryStringEncoding();
  /// Upper-case base 16, no padding; lower-case digits decode too.
  static std::shared_ptr<TGRTMStringEncoding> hexStringEncoding();
  /// RFC 4648 base 32 and base 32 with the extended hex alphabet, "=" padding.
  static std::shared_ptr<TGRTMStringEncoding> rfc4648Base32StringEncoding();
  static std::shared_ptr<TGRTMStringEncoding> rfc4648Base32HexStringEncoding();
  /// Base 32 without I, L, O and U, no padding; lower case, o/O for 0 and
  /// i/I/l/L for 1 decode too.
  static std::shared_ptr<TGRTMStringEncoding> crockfordBase32StringEncoding();
  /// RFC 4648 base 64 ("+" and "/") and its URL- and file-name-safe form
  /// ("-" and "_"), "=" padding.
  static std::shared_ptr<TGRTMStringEncoding> rfc4648Base64StringEncoding();
  static std::shared_ptr<TGRTMStringEncoding> rfc4648Base64WebsafeStringEncoding();

  TGRTMStringEncoding(Passkey, std::string alphabet, int shift);

  /// Walks the text with a current value: a character that has a value makes
  /// it current, one that has none gets the current value ("AaBb" gives "a"
  /// the value of "A"). The alphabet's own characters never change. A text
  /// that is not ASCII changes nothing.
  void addDecodeSynonyms(std::string_view synonyms);
  /// Marks each character as skipped on decoding. Throws std::logic_error
  /// ("Character already mapped") for a character that already has a meaning.
  void ignoreCharacters(std::string_view characters);

  bool doPad() const { return doPad_; }
  void setDoPad(bool doPad) { doPad_ = doPad; }
  /// Stores the padding character and marks it as padding on decoding. A
  /// character outside ASCII is refused (nothing changes).
  void setPaddingChar(char c);

  /// The text of the bytes; with padding on, filled with the padding
  /// character to a whole number of groups (8 bits by k bits).
  std::string encode(std::span<const uint8_t> bytes) const;
  /// encode of the text's UTF-8 bytes.
  std::string encodeString(std::string_view text) const;
  /// The bytes, or nothing for text that is not ASCII, has a character outside
  /// the alphabet (and not ignored), data after padding, or leftover bits that
  /// are not zero.
  std::optional<platform::Data> decode(std::string_view text) const;
  /// decode read as UTF-8; nothing when decoding fails or the bytes are not UTF-8.
  std::optional<std::string> stringByDecoding(std::string_view text) const;

  /// "<Base64 StringEncoder: <41424344 ...>>": the alphabet size and the alphabet's bytes.
  std::string description() const;

 private:
  static constexpr int32_t kUnknown = -1;
  static constexpr int32_t kPadding = -2;
  static constexpr int32_t kIgnored = -3;

  std::string charMap_;                      // the alphabet; character i stands for i
  std::array<int32_t, 128> reverseCharMap_;  // per ASCII code: its value, or kUnknown/kPadding/kIgnored
  int shift_;                                // k, bits per character
  uint32_t mask_;                            // 2^k - 1
  bool doPad_ = false;
  char paddingChar_ = 0;
  int padLen_;  // characters per padded group: lcm(8, k) / k
};
