// The tag manager's codecs and number texts against the usual low-level
// routines, on the same inputs in one run:
//   - base 64 of 1 MiB of random bytes, encoding and decoding, through
//     TGRTMStringEncoding and through OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock;
//   - 100,000 mixed integers and doubles written with objectToString and read
//     back with numberWithString, and the same with std::to_chars/std::from_chars.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// and compare the pairs' medians.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tagmanager/TGRTMStringEncoding.h"
#include "tagmanager/TGTypes.h"

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr size_t kNumbers = 100000;

const std::vector<uint8_t>& randomBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937_64 random(1);
    std::vector<uint8_t> b(kBytes);
    for (auto& x : b) x = static_cast<uint8_t>(random());
    return b;
  }();
  return bytes;
}

const std::string& base64Text() {
  static const std::string text = TGRTMStringEncoding::rfc4648Base64StringEncoding()->encode(randomBytes());
  return text;
}

// Half integers of every size, half doubles of every magnitude, mixed.
struct Numbers {
  std::vector<platform::Value> values;
  std::vector<int64_t> integers;  // the same numbers for the peer: integers ...
  std::vector<double> doubles;    // ... and doubles
  std::vector<bool> isInteger;
};

const Numbers& numbers() {
  static const Numbers n = [] {
    Numbers n;
    std::mt19937_64 random(2);
    for (size_t i = 0; i < kNumbers; ++i) {
      if (random() % 2) {
        auto v = static_cast<int64_t>(random() >> (random() % 64));
        if (random() % 2) v = -v;
        n.values.emplace_back(v);
        n.integers.push_back(v);
        n.doubles.push_back(0);
        n.isInteger.push_back(true);
      } else {
        double d = std::ldexp(static_cast<double>(random() % (uint64_t{1} << 53)), static_cast<int>(random() % 120) - 90);
        if (random() % 2) d = -d;
        n.values.emplace_back(d);
        n.integers.push_back(0);
        n.doubles.push_back(d);
        n.isInteger.push_back(false);
      }
    }
    return n;
  }();
  return n;
}

void BM_Base64Encode_TGRTMStringEncoding(benchmark::State& state) {
  auto encoding = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  for (auto _ : state) {
    std::string text = encoding->encode(randomBytes());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Encode_OpenSSL(benchmark::State& state) {
  const auto& bytes = randomBytes();
  for (auto _ : state) {
    std::string text(4 * ((kBytes + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Decode_TGRTMStringEncoding(benchmark::State& state) {
  auto encoding = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  const std::string& text = base64Text();
  for (auto _ : state) {
    auto bytes = encoding->decode(text);
    if (!bytes || bytes->size() != kBytes) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Decode_OpenSSL(benchmark::State& state) {
  const std::string& text = base64Text();
  for (auto _ : state) {
    // EVP_DecodeBlock leaves the padding bytes in its count; the caller trims them.
    std::vector<uint8_t> bytes(3 * (text.size() / 4));
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("decoding failed");
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    bytes.resize(static_cast<size_t>(n) - padding);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_NumberText_TGTypes(benchmark::State& state) {
  const Numbers& n = numbers();
  for (auto _ : state) {
    double sum = 0;
    for (const platform::Value& value : n.values) {
      platform::Value text = TGTypes::objectToString(value);
      platform::Value back = TGTypes::numberWithString(text.stringView());
      sum += TGTypes::asNumber(back)->doubleValue();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumbers));
}

void BM_NumberText_CharConv(benchmark::State& state) {
  const Numbers& n = numbers();
  for (auto _ : state) {
    double sum = 0;
    char buffer[32];
    for (size_t i = 0; i < kNumbers; ++i) {
      if (n.isInteger[i]) {
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n.integers[i]).ptr;
        int64_t back = 0;
        std::from_chars(buffer, end, back);
        sum += static_cast<double>(back);
      } else {
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n.doubles[i]).ptr;
        double back = 0;
        std::from_chars(buffer, end, back);
        sum += back;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumbers));
}

}  // namespace

BENCHMARK(BM_Base64Encode_TGRTMStringEncoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode_TGRTMStringEncoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumberText_TGTypes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumberText_CharConv)->Unit(benchmark::kMillisecond);
