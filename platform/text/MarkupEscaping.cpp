/*
 * Copies text in runs of unchanged bytes and puts a character reference in place of each byte that
 * needs one. With SSE2 a scan of sixteen bytes at a time finds those bytes and the plain loop
 * finishes the tail; without it the plain loop does all the work. Both share the run pointer.
 */
#include "platform/text/MarkupEscaping.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

const char* reference(char c, EscapedQuotes quotes) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return quotes != EscapedQuotes::None ? "&quot;" : nullptr;
    case '\'': return quotes == EscapedQuotes::Both ? "&apos;" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

// text must not point into out, whose storage may move as it grows.
void appendEscapingMarkup(std::string& out, std::string_view text, EscapedQuotes quotes) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // the bytes not yet appended start here
  // For "a<b" this appends "a" and "&lt;" and moves run to "b", which the final append writes.
  auto escapeAt = [&](const char* at, const char* replacement) {
    out.append(run, static_cast<size_t>(at - run));
    out.append(replacement);
    run = at + 1;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time to the next byte that may need escaping (a quote
  // not asked for compares as "&").
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  const __m128i quote = _mm_set1_epi8(quotes != EscapedQuotes::None ? '"' : '&');
  const __m128i apos = _mm_set1_epi8(quotes == EscapedQuotes::Both ? '\'' : '&');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, amp)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, apos), _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt))));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // __builtin_ctz is undefined for 0, so an empty mask has to be handled first.
    if (mask == 0) {
      p += 16;
      continue;
    }
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit.
    p += __builtin_ctz(mask);
    escapeAt(p, reference(*p, quotes));
    ++p;
  }
#endif
  for (; p < end; ++p)
    if (const char* replacement = reference(*p, quotes)) escapeAt(p, replacement);
  out.append(run, static_cast<size_t>(end - run));
}

std::string escapingMarkup(std::string_view text, EscapedQuotes quotes) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  appendEscapingMarkup(out, text, quotes);
  return out;
}

}  // namespace platform
