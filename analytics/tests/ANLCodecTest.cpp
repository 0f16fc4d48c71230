// Number texts, percent and query codecs, and compression.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analytics/ANLCompressionUtil.h"
#include "analytics/ANLStringUtil.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/core/Log.h"

namespace {

// Checks the string and compression helpers against fixed tables and against zlib itself. The
// string tests walk tables of input and expected text, and the percent table runs in both
// directions. The compression tests send sample text through the formats, compare the result byte
// for byte with a direct deflate call, inflate it again, and then try broken input. The threaded
// test reports through an atomic counter that is read after the joins.
platform::Data bytes(std::string_view text) { return platform::Data::fromString(text); }

// Text that compresses: words from a small vocabulary, with some noise.
std::string sampleText(size_t size) {
  static const char* words[] = {"Hytte", "Trolltunga", "t=event", "&ec=kart", "sti", "vinter", "Ålesund", "%20"};
  // The fixed seed makes the text repeatable, and a shorter text is a prefix of a longer one.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) {
    text += words[random() % std::size(words)];
    text += static_cast<char>(' ' + random() % 90);
  }
  text.resize(size);
  return text;
}

}  // namespace

TEST(ANLStringUtil, NumberTexts) {
  EXPECT_EQ(ANLStringUtil::intString(-5), "-5");
  EXPECT_EQ(ANLStringUtil::intString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ANLStringUtil::uintString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");

  struct Decimal {
    double value;
    int32_t decimals;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The second argument is the most decimals to keep. Zeros at the end of the fraction go, but not
  // those of the whole part, so 100.0 stays 100. 0.125 lies exactly between 0.12 and 0.13 and goes
  // to the even digit. A negative count cuts nothing here: 1.25 with -1 stays 1.25.
  const Decimal decimals[] = {
      {1.5, 3, "1.5"},
      {2.0, 2, "2"},
      {3, 0, "3"},
      {100.0, 2, "100"},
      {0.125, 2, "0.12"},
      {-0.5, 1, "-0.5"},
      {nan, 2, "nan"},
      {inf, 3, "inf"},
      {-inf, 0, "-inf"},
      {1.25, -1, "1.25"},
      {0.1, 20, "0.10000000000000000555"},                     // what the double holds
      {1e-300, std::numeric_limits<int32_t>::max(), nullptr},  // no giant text: checked below
  };
  for (const Decimal& d : decimals) {
    std::string text = ANLStringUtil::decimalString(d.value, d.decimals);
    if (d.expected) {
      EXPECT_EQ(text, d.expected) << d.value << " with " << d.decimals;
    } else {
      // A double needs at most 1074 decimals to be written exactly, so 1200 leaves room for the
      // exact text of 1e-300 while catching one padded out towards INT32_MAX digits.
      EXPECT_LT(text.size(), 1200u);
      EXPECT_NE(text.back(), '0');
    }
  }

  struct Micros {
    int64_t micros;
    const char* expected;
  };
  // Millionths of a unit, written without a zero before the point: -250000 is -.25, while zero
  // itself is 0. At the int64_t limits a detour through double would lose the last digits.
  const Micros micros[] = {
      {12000000, "12"},
      {0, "0"},
      {500000, ".5"},
      {-250000, "-.25"},
      {12345000, "12.345"},
      {-1000001, "-1.000001"},
      {1, ".000001"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854.775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854.775807"},
  };
  for (const Micros& m : micros) EXPECT_EQ(ANLStringUtil::currencyMicrosString(m.micros), m.expected) << m.micros;
}

TEST(ANLStringUtil, PercentCodec) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Letters, digits and - . _ ~ pass unchanged, a space becomes +, and the other bytes become %
  // with two upper-case hex digits. Å is two bytes in UTF-8, hence %C3%85. The text with a zero
  // byte is given its length, since the literal alone would end at the zero.
  const Case cases[] = {
      {"a b+c&d", "a+b%2Bc%26d"},
      {"AZaz09-._~", "AZaz09-._~"},
      {":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"\"%<>\\^`{|}", "%22%25%3C%3E%5C%5E%60%7B%7C%7D"},
      {"Ålesund ø", "%C3%85lesund+%C3%B8"},
      {"\t\n", "%09%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {"🏔", "%F0%9F%8F%94"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ANLStringUtil::percentEncode(c.text), c.encoded);
    EXPECT_EQ(ANLStringUtil::percentDecode(c.encoded), c.text) << c.encoded;
  }
  // Bytes that are not UTF-8 go out as U+FFFD, so that every line decodes.
  EXPECT_EQ(ANLStringUtil::percentEncode("a\xFF"
                                         "b\xC3"),
            "a%EF%BF%BDb%EF%BF%BD");

  EXPECT_EQ(ANLStringUtil::percentDecode("x+%2B+y"), "x + y");
  EXPECT_EQ(ANLStringUtil::percentDecode("%c3%b8"), "ø");
  // Two kinds of failure: a % without two hex digits after it, and bytes that are not UTF-8. In
  // a%C3%28 the escapes are well formed, but 0x28 cannot follow the lead byte 0xC3.
  for (const char* bad : {"%", "%4", "%zz", "%C3", "%FF", "a%C3%28", "\xFF"})
    EXPECT_EQ(ANLStringUtil::percentDecode(bad), std::nullopt) << bad;
}

TEST(ANLStringUtil, QueriesAndUrls) {
  const platform::Dictionary expected{{"a", "1"}, {"b", ""}, {"c", " x y"}};
  EXPECT_EQ(ANLStringUtil::decodeParametersFromQuery("a=1&b&c=%20x+y"), expected);

  struct Case {
    const char* query;
    platform::Dictionary expected;
  };
  // A repeated name keeps its last value, and a pair splits at its first =, so a=b=c gives b=c. In
  // the last row %FF is not UTF-8, %zz is no escape and x=% is cut short, which leaves utm_medium
  // alone.
  const Case cases[] = {
      {"", {{"", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v&&k=", {{"", ""}, {"k", ""}}},
      // A pair that does not decode is left out; the rest stays.
      {"utm_source=%FF&utm_medium=e%2Dpost&bad%zz=1&x=%", {{"utm_medium", "e-post"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ANLStringUtil::decodeParametersFromQuery(c.query), c.expected) << c.query;

  EXPECT_EQ(ANLStringUtil::decodeParametersFromUrl("https://ut.example/tur?id=7&navn=Preikestolen"),
            (platform::Dictionary{{"id", "7"}, {"navn", "Preikestolen"}}));
  EXPECT_EQ(ANLStringUtil::decodeParametersFromUrl("https://ut.example/tur"), platform::Dictionary());
  EXPECT_EQ(ANLStringUtil::decodeParametersFromUrl("https://ut.example/tur?"), platform::Dictionary());
  // An address that cannot be parsed, here for its unclosed bracket, gives nullopt, while a good
  // address without parameters gives an empty dictionary, so callers can tell the two apart.
  EXPECT_EQ(ANLStringUtil::decodeParametersFromUrl("http://[::1"), std::nullopt);

  EXPECT_EQ(ANLStringUtil::urlParams("page?x=1?y"), "x=1?y");
  EXPECT_EQ(ANLStringUtil::urlParams("page"), "");
  EXPECT_EQ(ANLStringUtil::urlParams("?"), "");
  EXPECT_EQ(ANLStringUtil::stripLeadingAmpersand("&&cd"), "&cd");
  EXPECT_EQ(ANLStringUtil::stripLeadingAmpersand("cd"), "cd");
  EXPECT_EQ(ANLStringUtil::trim(" \t\n Kart\u00A0 \r\n"), "Kart");
}

TEST(ANLCompressionUtil, FormatsLevelsAndRoundTrips) {
  const std::string large = sampleText(20000);
  for (const std::string& text : {std::string("abc"), large}) {
    // Mode 7 names no format and is expected to behave as zlib. The levels go outside 1 to 9 as
    // well: 0 is raised to 1, 42 is lowered to 9, and -1 stands for zlib's default.
    for (int32_t mode :
         {int32_t{kANLCompressionZlib}, int32_t{kANLCompressionGzip}, int32_t{kANLCompressionRawDeflate}, 7}) {
      for (int32_t level : {-1, 0, 1, 6, 9, 42}) {
        SCOPED_TRACE(testing::Message() << "size " << text.size() << " mode " << mode << " level " << level);
        auto compressed = ANLCompressionUtil::gai_dataByCompressingBytes(text.data(), text.size(), level, mode);
        ASSERT_TRUE(compressed);
        const uint8_t* b = compressed->bytes();
        const bool raw = mode == kANLCompressionRawDeflate;
        if (mode == kANLCompressionGzip) {
          EXPECT_EQ(b[0], 0x1F);
          EXPECT_EQ(b[1], 0x8B);
        } else if (!raw) {
          EXPECT_EQ(b[0] & 0x0F, 8);  // deflate, in a zlib header
          // A zlib header read as a big-endian number is a multiple of 31: 0x78 0x9C is 30876, or
          // 31 times 996.
          EXPECT_EQ((b[0] * 256 + b[1]) % 31, 0);
        }
        // The same bytes as zlib at the level held to 1 … 9.
        const int clamped = level == -1 ? Z_DEFAULT_COMPRESSION : std::clamp(level, 1, 9);
        // The window bits also choose zlib's framing: 15 is the largest window with a zlib header,
        // 15 + 16 asks for a gzip header instead, and -15 writes no header.
        const int bits = mode == kANLCompressionGzip ? 31 : (raw ? -15 : 15);
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, clamped, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // deflateBound is asked after the init, since it depends on the stream's settings. With a
        // buffer of that size one deflate call with Z_FINISH can end the stream, so no loop is
        // needed.
        std::vector<uint8_t> direct(deflateBound(&z, text.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = direct.data();
        z.avail_out = static_cast<uInt>(direct.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        direct.resize(z.total_out);
        deflateEnd(&z);
        EXPECT_EQ(*compressed, platform::Data(direct));

        auto back = raw ? ANLCompressionUtil::gai_dataByRawInflatingData(*compressed)
                        : ANLCompressionUtil::gai_dataByInflatingData(*compressed);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->view(), text);
        // Raw deflate inflates only as raw data, and the framed formats only framed.
        platform::LogCapture quiet(false);
        EXPECT_FALSE(raw ? ANLCompressionUtil::gai_dataByInflatingData(*compressed)
                         : ANLCompressionUtil::gai_dataByRawInflatingData(*compressed));
      }
    }
  }
  // The named variants pick their format and zlib's default level.
  const platform::Data abc = bytes("abc");
  EXPECT_EQ(ANLCompressionUtil::gai_dataByGzippingData(abc),
            ANLCompressionUtil::gai_dataByCompressingBytes("abc", 3, -1, kANLCompressionGzip));
  EXPECT_EQ(ANLCompressionUtil::gai_dataByDeflatingData(abc),
            ANLCompressionUtil::gai_dataByCompressingBytes("abc", 3, -1, kANLCompressionZlib));
  EXPECT_EQ(ANLCompressionUtil::gai_dataByRawDeflatingData(abc, 9),
            ANLCompressionUtil::gai_dataByCompressingBytes("abc", 3, 9, kANLCompressionRawDeflate));
}

TEST(ANLCompressionUtil, BadInputGivesNothing) {
  platform::LogCapture log(false);
  const platform::Data gzip = *ANLCompressionUtil::gai_dataByGzippingData(bytes(sampleText(5000)));
  const char one = 'x';

  EXPECT_FALSE(ANLCompressionUtil::gai_dataByGzippingData(platform::Data()));
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingData(platform::Data()));
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByGzippingBytes(nullptr, 10));
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingBytes(nullptr, 10));
  // 4 GiB or more is refused before a byte is read.
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByGzippingBytes(&one, uint64_t{1} << 32));
  // Held in 32 bits this length would become 1, which looks valid for the one byte there. The
  // check therefore has to see the full 64-bit value.
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingBytes(&one, (uint64_t{1} << 32) + 1));
  EXPECT_TRUE(log.lines().empty());

  // Cut short anywhere: nothing, with zlib's complaint.
  for (size_t keep : {size_t{1}, size_t{10}, gzip.size() / 2, gzip.size() - 1}) {
    // The last length lacks one byte of the gzip trailer, so the compressed data is complete but
    // its check is not.
    EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingBytes(gzip.bytes(), keep)) << keep;
  }
  EXPECT_TRUE(log.contains("Error trying to inflate some of the payload, error -5"));

  // Bytes after the end of the stream spoil the whole result.
  std::vector<uint8_t> trailing(gzip.bytes(), gzip.bytes() + gzip.size());
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingData(platform::Data(trailing)));
  EXPECT_TRUE(log.contains("tfinished inflate w/o using all input, 4 bytes left"));

  // The first two bytes, 'n' and 'o', give 28271, which leaves 30 when divided by 31, so zlib
  // refuses the header with -3, Z_DATA_ERROR.
  EXPECT_FALSE(ANLCompressionUtil::gai_dataByInflatingData(bytes("not compressed at all")));
  EXPECT_TRUE(log.contains("Error trying to inflate some of the payload, error -3: incorrect header check"));
}

// Each thread keeps its own zlib working memory: streams on several threads
// at once, of every format, give the bytes back.
TEST(ANLCompressionUtil, ThreadsCompressAtOnce) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied, because the loop changes it while the threads run; good is shared and therefore
    // atomic.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 30; ++i) {
        // Sizes run from 100 to 100 + 997 * 32 = 32004 bytes, and at the same round the threads
        // differ in size.
        const std::string text = sampleText(100 + 997 * static_cast<size_t>(i + t));
        const int32_t mode = (i + t) % 3;
        auto packed = ANLCompressionUtil::gai_dataByCompressingBytes(text.data(), text.size(), i % 10, mode);
        if (!packed) continue;
        auto back = ANLCompressionUtil::gai_dataByInflatingBytes(packed->bytes(), packed->size(),
                                                                 mode == kANLCompressionRawDeflate);
        if (back && back->view() == text) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 30 rounds. A round that fails is left uncounted in its thread, so it shows
  // here as a lower total.
  EXPECT_EQ(good, 120);
}
