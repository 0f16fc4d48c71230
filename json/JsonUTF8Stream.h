#pragma once
// The byte buffer under the tokeniser. Bytes arrive in chunks; the read
// position moves one byte at a time, and consumed bytes are dropped from the
// front only when new bytes are appended, so text already handed out as a
// view stays valid until the next append.
//
// When nothing is left over from earlier chunks, a chunk is read where it
// lies instead of being copied; `keepRemainder` then copies the bytes not yet
// consumed before the caller's chunk goes away.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/text/StringEncoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_detail {
/// The index of the first byte from `index` on that is not 0x20, 0x09, 0x0A or 0x0D.
inline size_t skipWhitespace(const uint8_t* bytes, size_t index, size_t length) {
  auto isSpace = [](uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  // Sixteen bytes at a time from the first: a line break and its indentation
  // mostly end within one block.
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i ret = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t');
  while (length - index >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + index));
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, newline)),
                              _mm_or_si128(_mm_cmpeq_epi8(x, ret), _mm_cmpeq_epi8(x, tab)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ws));
    if (mask != 0xFFFF) return index + static_cast<size_t>(__builtin_ctz(~mask));
    index += 16;
  }
#endif
  while (index < length && isSpace(bytes[index])) ++index;
  return index;
}
}  // namespace json_detail

class JsonUTF8Stream {
 public:
  JsonUTF8Stream();

  /// Drops the bytes before the read position (which becomes 0), then appends.
  /// The bytes must stay in place until `keepRemainder` has been called.
  void appendData(std::span<const uint8_t> data);
  /// Takes a copy of the unconsumed bytes of a chunk that is read in place.
  void keepRemainder();

  /// The byte at the position, without moving; false at the end of the buffer.
  bool getUnichar(char& ch) const {
    if (index_ >= length_) return false;
    ch = static_cast<char>(bytes_[index_]);
    return true;
  }
  /// Moves one byte on and gives the byte there; false at the end of the buffer.
  bool getNextUnichar(char& ch) {
    ++index_;
    return getUnichar(ch);
  }
  /// Scans from the position to the first byte below 0x20, '"' or '\\' and
  /// moves there. The bytes before it are given when they are valid UTF-8,
  /// nothing otherwise. False when the buffer ends first (position unchanged).
  inline bool getStringFragment(std::optional<std::string_view>& fragment);
  void skip() { ++index_; }
  /// Passes over 0x20, 0x09, 0x0A and 0x0D only.
  void skipWhitespace() {
    if (index_ < length_ && bytes_[index_] > ' ') return;  // the usual case: a token follows at once
    index_ = json_detail::skipWhitespace(bytes_, index_, length_);
  }
  /// Passes over whitespace as skipWhitespace does and gives the byte there,
  /// or -1 at the end of the buffer. A token mostly follows at once or after
  /// one space, which is looked at before the run is scanned.
  int nextTokenByte() {
    if (index_ < length_) [[likely]] {
      uint8_t c = bytes_[index_];
      if (c > ' ') return c;
      if (c == ' ' && index_ + 1 < length_ && bytes_[index_ + 1] > ' ') return bytes_[++index_];
    }
    index_ = json_detail::skipWhitespace(bytes_, index_, length_);
    return index_ < length_ ? bytes_[index_] : -1;
  }
  bool haveRemainingCharacters(size_t count) const { return length_ - index_ >= count; }
  /// Moves past the bytes when they follow the position literally.
  bool skipCharacters(const char* chars, size_t length);
  std::string_view stringWithRange(size_t location, size_t length) const {
    return {reinterpret_cast<const char*>(bytes_) + location, length};
  }

  size_t index() const { return index_; }
  void setIndex(size_t index) { index_ = index; }

  /// The buffer as it stands, for scanners that read in bulk.
  const uint8_t* bytes() const { return bytes_; }
  size_t length() const { return length_; }

 private:
  std::vector<uint8_t> data_;
  bool borrowed_ = false;  // bytes_ points into the caller's chunk
  size_t index_ = 0;
  const uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

namespace json_detail {

/// Length of the run of bytes from `p` that are neither below 0x20, '"' nor
/// '\\'; `nonAscii` is set when the run holds a byte of 0x80 or above.
inline size_t scanStringRun(const uint8_t* p, const uint8_t* end, bool& nonAscii) {
  const uint8_t* start = p;
  uint8_t high = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i highBits = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      int n = __builtin_ctz(static_cast<unsigned>(mask));
      // Only the bytes before the stop byte count for the non-ASCII test.
      int highMask = _mm_movemask_epi8(x) & ((1 << n) - 1);
      nonAscii = nonAscii || highMask != 0 || _mm_movemask_epi8(highBits) != 0;
      return static_cast<size_t>(p - start) + static_cast<size_t>(n);
    }
    highBits = _mm_or_si128(highBits, x);
    p += 16;
  }
  if (_mm_movemask_epi8(highBits) != 0) high = 0x80;
#endif
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x20 || c == '"' || c == '\\') break;
    high |= c;
    ++p;
  }
  if (high & 0x80) nonAscii = true;
  return static_cast<size_t>(p - start);
}

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF): the platform's check.
inline bool isValidUTF8(const uint8_t* p, size_t length) {
  return platform::isValidUTF8({reinterpret_cast<const char*>(p), length});
}
/// The same, a sequence at a time (where blocks cannot be checked at once).
inline bool isValidUTF8OneByOne(const uint8_t* p, size_t length) {
  return platform::isValidUTF8SequenceBySequence({reinterpret_cast<const char*>(p), length});
}

}  // namespace json_detail

inline bool JsonUTF8Stream::getStringFragment(std::optional<std::string_view>& fragment) {
  if (index_ >= length_) return false;
  const uint8_t* p = bytes_ + index_;
  bool nonAscii = false;
  size_t n = json_detail::scanStringRun(p, bytes_ + length_, nonAscii);
  if (index_ + n >= length_) return false;
  if (nonAscii && !json_detail::isValidUTF8(p, n)) {
    fragment.reset();
  } else {
    fragment = std::string_view(reinterpret_cast<const char*>(p), n);
  }
  index_ += n;
  return true;
}
