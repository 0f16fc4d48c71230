// Well-formed UTF-8, checked sixteen bytes at a time where the processor can.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/text/StringEncoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define YS_HAVE_BLOCK_UTF8 1
#endif

namespace platform {

namespace {

#if defined(YS_HAVE_BLOCK_UTF8)
// UTF-8 checked sixteen bytes at a time, on processors with byte shuffles.
// Each byte is judged with the byte before it: three table look-ups (by the
// high and low half of the byte before, by the high half of the byte itself)
// each give a set of faults the pair may show, and a fault stands when all
// three name it. A third or fourth byte of a sequence, which the byte before
// cannot tell, is judged by the lead two or three bytes back.
namespace block {
constexpr uint8_t kTooShort = 1 << 0;   // a lead byte not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;    // a continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 then 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 then 90..BF, or F5 and up
constexpr uint8_t kSurrogate = 1 << 4;  // ED then A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0 or C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 then 80..8F
constexpr uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation (unless a lead wants it)
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

[[gnu::target("ssse3")]] inline __m128i table(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5,
                                              uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10, uint8_t b11,
                                              uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15) {
  return _mm_setr_epi8(static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                       static_cast<char>(b4), static_cast<char>(b5), static_cast<char>(b6), static_cast<char>(b7),
                       static_cast<char>(b8), static_cast<char>(b9), static_cast<char>(b10), static_cast<char>(b11),
                       static_cast<char>(b12), static_cast<char>(b13), static_cast<char>(b14), static_cast<char>(b15));
}

struct Checker {
  __m128i previous = _mm_setzero_si128();
  __m128i incomplete = _mm_setzero_si128();  // the last block ended inside a sequence
  __m128i error = _mm_setzero_si128();

  [[gnu::target("ssse3")]] void check(__m128i input) {
    if (_mm_movemask_epi8(input) == 0) {
      // ASCII: only a sequence left open by the block before is wrong.
      error = _mm_or_si128(error, incomplete);
      previous = input;
      incomplete = _mm_setzero_si128();
      return;
    }
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i byte1High =
        _mm_shuffle_epi8(table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                               kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                               kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
                         _mm_and_si128(_mm_srli_epi16(prev1, 4), lowNibbles));
    const uint8_t large = kCarry | kTooLarge | kTooLarge1000;
    const __m128i byte1Low = _mm_shuffle_epi8(
        table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
              large, large, large, large, large, large, large, large, large | kSurrogate, large, large),
        _mm_and_si128(prev1, lowNibbles));
    const uint8_t cont = kTooLong | kOverlong2 | kTwoConts;
    const __m128i byte2High = _mm_shuffle_epi8(
        table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
              cont | kOverlong3 | kTooLarge1000 | kOverlong4, cont | kOverlong3 | kTooLarge,
              cont | kSurrogate | kTooLarge, cont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
        _mm_and_si128(_mm_srli_epi16(input, 4), lowNibbles));
    __m128i special = _mm_and_si128(_mm_and_si128(byte1High, byte1Low), byte2High);
    // Bytes two after an E0..FF lead, or three after an F0..FF one, must be
    // continuations: there the look-ups give exactly kTwoConts.
    __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m128i must = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(must, special));
    previous = input;
    // A lead in the last three bytes whose sequence goes past the block.
    incomplete = _mm_subs_epu8(input, table(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1));
  }
};
}  // namespace block

[[gnu::target("ssse3")]] bool isValidUTF8Blocks(const uint8_t* p, size_t length) {
  block::Checker checker;
  size_t i = 0;
  for (; length - i >= 16; i += 16) checker.check(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  // The rest followed by zeros (ASCII), on which a sequence left open at the
  // end fails; all zeros when there is no rest, to judge the last block's end.
  alignas(16) uint8_t tail[16] = {};
  std::memcpy(tail, p + i, length - i);
  checker.check(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(checker.error, _mm_setzero_si128())) == 0xFFFF;
}

const bool kHaveByteShuffles = [] {
  __builtin_cpu_init();  // may run before the compiler's own start-up code has
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

}  // namespace

bool isValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
#if defined(YS_HAVE_BLOCK_UTF8)
  // A short text is checked as fast a sequence at a time.
  if (length >= 16 && kHaveByteShuffles) return isValidUTF8Blocks(p, length);
#endif
  return isValidUTF8SequenceBySequence(text);
}

bool isValidUTF8SequenceBySequence(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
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

}  // namespace platform
