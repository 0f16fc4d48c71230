/*
 * Turns device settings into the texts a hit carries, and does the hashing for sampling and for
 * the advertising identifier. systemLanguage, systemCountry and the short userAgentString read the
 * current device and leave the wording to siblings that take plain arguments. The state kept
 * between calls is the device model and one break iterator per thread. anlHash walks its text
 * backwards by character and feeds step one UTF-16 unit for each.
 */
#include "analytics/ANLHitUtil.h"

#include <unicode/ubrk.h>

#include <cmath>

#include "analytics/ANLLogger.h"
#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/Utf8.h"
#include "platform/crypto/Digest.h"
#include "platform/device/Device.h"
#include "platform/system/HostInfo.h"
#include "platform/text/UUID.h"
#include "platform/text/Unicode.h"

std::string ANLHitUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
  return languages.empty() ? std::string("en") : platform::lowercase(languages.front());
}

std::string ANLHitUtil::systemLanguage() {
  return systemLanguageFromLanguages(platform::Device::current().preferredLanguages);
}

std::string ANLHitUtil::systemCountryFromLocale(std::string_view localeIdentifier) {
  return platform::lowercase(platform::localeCountryCode(localeIdentifier));
}

std::string ANLHitUtil::systemCountry() {
  return systemCountryFromLocale(platform::Device::current().localeIdentifier);
}

// A failed lookup gives "", and that result is kept as well: the lookup is not tried again while
// the process lives.
std::string ANLHitUtil::deviceModelVersion() {
  // Never destroyed: hits may still be built on the analytics thread while the process exits.
  static const platform::NeverDestroyed<std::string> model(platform::HostInfo::string("hw.machine").value_or(""));
  return *model;
}

std::string ANLHitUtil::systemScreenResolution() {
  const platform::DeviceInfo device = platform::Device::current();
  double width = device.screenWidth * device.screenScale;
  double height = device.screenHeight * device.screenScale;
  // Bounds wider than high are turned, so the shorter side is printed first: 1024 by 768 points at
  // scale 2 give "1536x2048".
  if (device.screenWidth > device.screenHeight) std::swap(width, height);
  return platform::format("%dx%d", static_cast<int>(width), static_cast<int>(height));
}

std::string ANLHitUtil::userAgentString() {
  const platform::DeviceInfo device = platform::Device::current();
  // The language keeps its region, so "nb-NO" with country "NO" ends the text in "nb-no-no". The
  // model is the device's own model name, not the "hw.machine" value.
  return userAgentString(kANLLibraryName, kANLLibraryVersion, device.model, device.systemName, device.systemVersion,
                         systemLanguage(), systemCountry());
}

std::string ANLHitUtil::userAgentString(std::string_view product, std::string_view version,
                                        std::string_view deviceModel, std::string_view systemName,
                                        std::string_view systemVersion, std::string_view systemLanguage,
                                        std::string_view systemCountry) {
  return platform::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
                          systemVersion, systemLanguage, systemCountry);
}

int64_t ANLHitUtil::millisecondsElapsedFrom(platform::Date from, platform::Date to) {
  const double ms = to.secondsSince(from) * 1000.0;
  // Dates a quarter of a billion years apart, or not numbers, have no answer in 64 bits.
  if (!(std::fabs(ms) < 9.2e18)) return 0;
  return static_cast<int64_t>(ms);
}

namespace {

// Mixes one unit into the hash. Only the low 22 bits of the old value survive the shift and mask;
// bits 21 to 27 of the sum are then folded into the lowest seven. For "ab", 'b' gives 1605730; 'a'
// makes that 104356065, whose upper bits are 49, and the XOR leaves 104356048. Changing any
// constant moves clients to other sampling buckets.
void step(uint32_t& h, char16_t unit) {
  const uint32_t c = unit;
  h = ((h << 6) & 0x0FFFFFFF) + c + (c << 14);
  const uint32_t g = h & 0x0FE00000;
  if (g != 0) h ^= g >> 21;
}

// One character break iterator per thread, set to each text in turn.
struct CharacterBreaks {
  // Null when ICU could not open it; anlHash then falls back to code points. An iterator holds its
  // text and position, so threads must not share one.
  UBreakIterator* iterator = nullptr;
  CharacterBreaks() {
    UErrorCode error = U_ZERO_ERROR;
    iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &error);
    if (U_FAILURE(error)) iterator = nullptr;
  }
  ~CharacterBreaks() {
    if (iterator) ubrk_close(iterator);
  }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;
};

}  // namespace

uint32_t ANLHitUtil::anlHash(std::string_view text) {
  if (text.empty()) return 1;
  uint32_t h = 0;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Every ASCII character stands alone, except CR LF, which is one.
    for (size_t i = text.size(); i > 0;) {
      --i;
      // Steps back onto the CR, so the pair is hashed once, by 13, as the break rules below would
      // do.
      if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') --i;
      step(h, static_cast<char16_t>(text[i]));
    }
    return h;
  }
  std::u16string units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = platform::decodeUTF8(text, i);
    // Above U+FFFF a code point becomes a surrogate pair: U+1F600 gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  thread_local CharacterBreaks breaks;
  UErrorCode error = U_ZERO_ERROR;
  // The iterator refers to the buffer without copying it, so `units` must stay unchanged until the
  // walk is over.
  if (breaks.iterator) ubrk_setText(breaks.iterator, units.data(), static_cast<int32_t>(units.size()), &error);
  if (!breaks.iterator || U_FAILURE(error)) {
    // Without the break rules, each code point counts on its own.
    for (size_t i = units.size(); i > 0;) {
      --i;
      if (i > 0 && units[i] >= 0xDC00 && units[i] < 0xE000 && units[i - 1] >= 0xD800 && units[i - 1] < 0xDC00) --i;
      step(h, units[i]);
    }
    return h;
  }
  // The last boundary is the end of the text and is not a valid index, so hashing begins with the
  // one before it. An "e" followed by U+0301 is one character and counts by its "e" alone.
  ubrk_last(breaks.iterator);
  for (int32_t start = ubrk_previous(breaks.iterator); start != UBRK_DONE; start = ubrk_previous(breaks.iterator))
    step(h, units[static_cast<size_t>(start)]);
  // Leave no pointer to this text behind.
  static const UChar kEmpty[1] = {0};
  ubrk_setText(breaks.iterator, kEmpty, 0, &error);
  return h;
}

std::string ANLHitUtil::generateClientId() { return platform::UUID::random().lowercaseString(); }

std::string ANLHitUtil::hashIdfa(std::string_view identifier, std::string_view clientId) {
  // The client id is part of the input, so the same identifier hashes differently under a new
  // client id.
  return platform::hexString(platform::md5(platform::format("%@:%@", identifier, clientId)));
}
