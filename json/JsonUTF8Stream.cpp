#include "json/JsonUTF8Stream.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_detail {

bool isValidUTF8(const uint8_t* p, size_t length) {
  const uint8_t* end = p + length;
  while (p < end) {
    if (*p < 0x80) {
      // A run of ASCII: to its end, sixteen or eight bytes at a time.
#if defined(__SSE2__)
      while (end - p >= 16) {
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (mask != 0) {
          p += __builtin_ctz(mask);
          break;
        }
        p += 16;
      }
#endif
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    uint8_t c = *p;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= need; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += need + 1;
  }
  return true;
}

}  // namespace json_detail

JsonUTF8Stream::JsonUTF8Stream() { data_.reserve(4096); }

void JsonUTF8Stream::appendData(std::span<const uint8_t> data) {
  keepRemainder();
  if (index_ >= data_.size()) {
    data_.clear();
    index_ = 0;
    borrowed_ = true;
    bytes_ = data.data();
    length_ = data.size();
    return;
  }
  if (index_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min(index_, data_.size())));
    index_ = 0;
  }
  data_.insert(data_.end(), data.begin(), data.end());
  bytes_ = data_.data();
  length_ = data_.size();
}

void JsonUTF8Stream::keepRemainder() {
  if (!borrowed_) return;
  data_.assign(bytes_ + std::min(index_, length_), bytes_ + length_);
  borrowed_ = false;
  index_ = 0;
  bytes_ = data_.data();
  length_ = data_.size();
}

bool JsonUTF8Stream::skipCharacters(const char* chars, size_t length) {
  if (!haveRemainingCharacters(length) || std::memcmp(bytes_ + index_, chars, length) != 0) return false;
  index_ += length;
  return true;
}
