/*
 * Converts bytes to and from text over an alphabet whose size is a power of two, each alphabet
 * character carrying shift_ bits, most significant first. Both directions first run Groups over
 * whole groups, then finish bit by bit with an accumulator; decoding also uses that second loop
 * from the first group holding a special character. The reverse map drives decoding: values from 0
 * are digits, negative ones mark unknown, ignored and padding characters. Set up synonyms, ignored
 * characters and padding before sharing an encoding between threads, since the setters change it
 * without a lock.
 */
#include "tagmanager/TGRTMStringEncoding.h"

#include <bit>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/text/StringEncoding.h"

namespace {

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whole groups of lcm(8, K) bits (at most 7 bytes, taken as one word), the
// group's size known to the compiler. Encoding takes every whole group of the
// input; decoding stops before the first group with a character that is not
// in the alphabet (padding, ignored, unknown, or not ASCII), where the caller
// goes on character by character.
template <int K>
struct Groups {
  // For K = 6 the lcm is 24: 4 characters for 3 bytes. K = 7 is the largest at 56 bits, 8
  // characters for 7 bytes, and still fits the 64-bit word.
  static constexpr int kChars = std::lcm(8, K) / K;
  static constexpr int kBytes = std::lcm(8, K) / 8;
  static constexpr uint64_t kMask = (uint64_t{1} << K) - 1;

  /// Bytes taken.
  static size_t encode(const uint8_t* in, size_t n, char* out, const char* alphabet) {
    size_t i = 0;
    for (; i + kBytes <= n; i += kBytes, out += kChars) {
      uint64_t word = 0;
      for (int b = 0; b < kBytes; ++b) word = (word << 8) | in[i + static_cast<size_t>(b)];
      // The low K bits belong to the last character, so the group is filled backwards: with K = 6,
      // bytes 4D 61 6E hold 19, 22, 5, 46, which is "TWFu" in Base64.
      for (int c = kChars - 1; c >= 0; --c) {
        out[c] = alphabet[word & kMask];
        word >>= K;
      }
    }
    return i;
  }

  /// Characters taken; `out` advances by the bytes written.
  static size_t decode(const char* text, size_t length, uint8_t*& out, const int32_t* reverse) {
    size_t i = 0;
    for (; i + kChars <= length; i += kChars) {
      uint64_t word = 0;
      int32_t special = 0;
      unsigned char high = 0;
      for (int c = 0; c < kChars; ++c) {
        auto ch = static_cast<unsigned char>(text[i + static_cast<size_t>(c)]);
        high |= ch;
        int32_t value = reverse[ch & 0x7F];
        // The sign bit survives the OR, so one test covers the whole group; this needs every
        // marker in the map to be negative.
        special |= value;
        word = (word << K) | static_cast<uint32_t>(value);
      }
      // Breaking before any write leaves i and out at the group's start, so the caller rereads the
      // whole group.
      if ((high & 0x80) || special < 0) break;
      for (int b = kBytes - 1; b >= 0; --b) {
        out[b] = static_cast<uint8_t>(word);
        word >>= 8;
      }
      out += kBytes;
    }
    return i;
  }
};

template <class F>
auto withGroups(int k, F&& f) {
  // Turns the run-time width into a template argument. The default is 7, as create allows no
  // alphabet beyond 128 characters.
  switch (k) {
    case 1: return f(Groups<1>{});
    case 2: return f(Groups<2>{});
    case 3: return f(Groups<3>{});
    case 4: return f(Groups<4>{});
    case 5: return f(Groups<5>{});
    case 6: return f(Groups<6>{});
    default: return f(Groups<7>{});
  }
}

std::shared_ptr<TGRTMStringEncoding> padded(std::shared_ptr<TGRTMStringEncoding> encoding) {
  encoding->setPaddingChar('=');
  encoding->setDoPad(true);
  return encoding;
}

}  // namespace

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::create(std::string_view alphabet) {
  if (!isAscii(alphabet)) return nullptr;
  size_t size = alphabet.size();
  if (size < 2 || size > 128 || !std::has_single_bit(size)) return nullptr;
  auto encoding = std::make_shared<TGRTMStringEncoding>(Passkey{}, std::string(alphabet), std::countr_zero(size));
  for (size_t i = 0; i < size; ++i) {
    int32_t& entry = encoding->reverseCharMap_[static_cast<unsigned char>(alphabet[i])];
    if (entry != kUnknown) return nullptr;  // a repeated character
    entry = static_cast<int32_t>(i);
  }
  return encoding;
}

TGRTMStringEncoding::TGRTMStringEncoding(Passkey, std::string alphabet, int shift)
    : charMap_(std::move(alphabet)), shift_(shift), mask_((1u << shift) - 1), padLen_(std::lcm(8, shift) / shift) {
  reverseCharMap_.fill(kUnknown);
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::binaryStringEncoding() { return create("01"); }

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::hexStringEncoding() {
  auto encoding = create("0123456789ABCDEF");
  encoding->addDecodeSynonyms("AaBbCcDdEeFf");
  return encoding;
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::rfc4648Base32StringEncoding() {
  return padded(create("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::rfc4648Base32HexStringEncoding() {
  return padded(create("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::crockfordBase32StringEncoding() {
  auto encoding = create("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
  return encoding;
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::rfc4648Base64StringEncoding() {
  return padded(create("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

std::shared_ptr<TGRTMStringEncoding> TGRTMStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  return padded(create("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

// Order matters: a mapped character sets the value that the unmapped ones after it take. In
// "0oO1iIlL" o and O become 0, and i, I, l and L become 1; unmapped characters before the first
// mapped one stay unknown.
void TGRTMStringEncoding::addDecodeSynonyms(std::string_view synonyms) {
  if (!isAscii(synonyms)) return;
  int32_t current = kUnknown;
  for (char c : synonyms) {
    int32_t& entry = reverseCharMap_[static_cast<unsigned char>(c)];
    if (entry != kUnknown) {
      current = entry;
    } else {
      entry = current;
    }
  }
}

void TGRTMStringEncoding::ignoreCharacters(std::string_view characters) {
  if (!isAscii(characters)) return;
  for (char c : characters) {
    int32_t& entry = reverseCharMap_[static_cast<unsigned char>(c)];
    // A character listed twice throws too, since its first occurrence has already marked it.
    if (entry != kUnknown) throw std::logic_error("Character already mapped");
    entry = kIgnored;
  }
}

void TGRTMStringEncoding::setPaddingChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return;
  paddingChar_ = c;
  reverseCharMap_[static_cast<unsigned char>(c)] = kPadding;
}

std::string TGRTMStringEncoding::encode(std::span<const uint8_t> bytes) const {
  size_t n = bytes.size();
  if (n == 0) return {};
  const auto k = static_cast<size_t>(shift_);
  // One byte at 6 bits needs (8 + 5) / 6 = 2 characters, and padding rounds that up to 4.
  size_t length = (n * 8 + k - 1) / k;
  size_t paddedLength = length;
  if (doPad_) paddedLength = (length + padLen_ - 1) / padLen_ * padLen_;
  std::string out(paddedLength, paddingChar_);
  char* o = out.data();
  const char* alphabet = charMap_.data();
  const uint8_t* in = bytes.data();

  size_t i = withGroups(shift_, [&](auto groups) { return groups.encode(in, n, o, alphabet); });
  // groups.encode took the output pointer by value, so it is advanced here: 6 bytes at 6 bits are
  // 6 / 3 * 4 = 8 characters.
  o += i / (static_cast<size_t>(padLen_) * k / 8) * static_cast<size_t>(padLen_);
  // The rest, a bit at a time; the last character is filled with zero bits.
  uint32_t acc = 0;
  size_t bits = 0;
  for (; i < n; ++i) {
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= k) {
      bits -= k;
      *o++ = alphabet[(acc >> bits) & mask_];
    }
    // Keeps only the unused bits, fewer than k, so the accumulator never holds more than 14 bits.
    acc &= (1u << bits) - 1;
  }
  // The byte 4D leaves the bits 01, which become 010000 = 16, so Base64 gives "TQ" before padding.
  if (bits > 0) *o++ = alphabet[(acc << (k - bits)) & mask_];
  if (o != out.data() + length) throw std::logic_error("Underflowed output buffer");
  return out;
}

std::string TGRTMStringEncoding::encodeString(std::string_view text) const { return encode(platform::bytesOf(text)); }

std::optional<platform::Data> TGRTMStringEncoding::decode(std::string_view text) const {
  const auto k = static_cast<uint32_t>(shift_);
  // An upper bound, as ignored and padding characters yield no bits; the resize at the end cuts it
  // to what was written.
  std::vector<uint8_t> out(text.size() * k / 8);
  uint8_t* o = out.data();
  uint8_t* const end = o + out.size();
  // Whole groups end on a byte, so the bit-wise walk starts afresh after them.
  size_t start = withGroups(
      shift_, [&](auto groups) { return groups.decode(text.data(), text.size(), o, reverseCharMap_.data()); });
  uint32_t acc = 0;
  uint32_t bits = 0;
  bool padding = false;
  for (char ch : text.substr(start)) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;
    int32_t value = reverseCharMap_[c];
    if (value >= 0) {
      if (padding) return std::nullopt;  // data after padding
      acc = (acc << k) | static_cast<uint32_t>(value);
      bits += k;
      if (bits >= 8) {
        bits -= 8;
        if (o == end) throw std::logic_error("Overflowed buffer");
        *o++ = static_cast<uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    } else if (value == kPadding) {
      // Ignored characters and more padding may still follow. The count is not compared with
      // padLen_, so "TQ" and "TQ==" both decode.
      padding = true;
    } else if (value != kIgnored) {
      return std::nullopt;
    }
  }
  // "TQ" leaves four zero bits and gives 4D; "TR" leaves 0001 and is refused.
  if (acc != 0) return std::nullopt;  // leftover bits that are not zero
  out.resize(static_cast<size_t>(o - out.data()));
  return platform::Data(std::move(out));
}

std::optional<std::string> TGRTMStringEncoding::stringByDecoding(std::string_view text) const {
  auto bytes = decode(text);
  // Decoded bytes that are not valid UTF-8 give nothing, just like text that does not decode.
  if (!bytes || !platform::isValidUTF8(bytes->view())) return std::nullopt;
  return std::string(bytes->view());
}

std::string TGRTMStringEncoding::description() const {
  return "<Base" + std::to_string(1u << shift_) +
         " StringEncoder: " + platform::Data(charMap_.data(), charMap_.size()).description() + ">";
}
