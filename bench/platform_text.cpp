// The text helpers on the texts they meet: a saved object page checked as
// UTF-8 before it is shown. The peers are the checks the object page and the
// tag manager's store had of their own (runs of ASCII eight bytes at a time,
// and every sequence decoded).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/Utf8.h"
#include "platform/text/StringEncoding.h"

using namespace platform;

namespace {

// An object page as saved: markup and Norwegian text, mostly ASCII (64 KiB).
const std::string& savedPage() {
  static const std::string page = [] {
    std::string p = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Fjellhytta</title></head><body>";
    while (p.size() < std::size_t{64} * 1024)
      p += "<p class=\"omtale\">Hytta ligger ved Skåla, åpen hele året. Ærlig talt: øl, vafler og "
           "utsikt over fjorden.</p>\n<a href=\"https://tur.example.org/hytte/1234\">Les mer</a>\n";
    return p + "</body></html>";
  }();
  return page;
}

bool eightBytesAtATime(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t i = 0; i < text.size();) {
    if (uint64_t word = 0; i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    if (decodeUTF8(text, i) == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

bool decodingEverySequence(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (decodeUTF8(text, i) == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

template <bool (*check)(std::string_view)>
void validUTF8(benchmark::State& state) {
  const std::string& page = savedPage();
  for (auto _ : state) benchmark::DoNotOptimize(check(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

bool platformCheck(std::string_view text) { return isValidUTF8(text); }

}  // namespace

void BM_IsValidUTF8SavedPage(benchmark::State& state) { validUTF8<platformCheck>(state); }
BENCHMARK(BM_IsValidUTF8SavedPage);
void BM_IsValidUTF8SavedPage_EightBytesAtATime(benchmark::State& state) { validUTF8<eightBytesAtATime>(state); }
BENCHMARK(BM_IsValidUTF8SavedPage_EightBytesAtATime);
void BM_IsValidUTF8SavedPage_DecodingEverySequence(benchmark::State& state) { validUTF8<decodingEverySequence>(state); }
BENCHMARK(BM_IsValidUTF8SavedPage_DecodingEverySequence);
