// Hit lines, requests and their headers, and lines and bodies decoded by python3.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "analytics/ANLCompressionUtil.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLRequestBuilder.h"
#include "analytics/ANLTrackerModel.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/core/Log.h"

namespace {

using platform::Dictionary;
using platform::Value;

// The shape in which parametersForHit takes a hit: the fields under one key and the time it was
// recorded under another.
Dictionary storedHit(Dictionary parameters, platform::Date timestamp) {
  return {{"timestamp", timestamp}, {"parameters", std::move(parameters)}};
}

}  // namespace

TEST(ANLRequestBuilder, HitLines) {
  // A quarter second is exact in binary, so the expected milliseconds have no rounding error: 1.5
  // seconds earlier is 1767225598.75, sent as 1767225598750.
  auto clock = platform::VirtualClock::create(platform::Date(1767225600.25));
  ANLRequestBuilder builder(clock);
  const platform::Date now = clock->date();
  struct Case {
    const char* name;
    Dictionary parameters;
    platform::Date timestamp;
    std::string line;
  };
  // Fields keep their order in the dictionary, followed by ht, then qt, then z. The queue time qt
  // appears only when it is above zero. For the date before 1970 only ht is held at 0; qt still
  // counts from the real time, 1767225600.25 + 5 seconds.
  const Case cases[] = {
      {"waited 1500 ms",
       {{"&t", "event"}, {"useSecure", "0"}},
       now.addingSeconds(-1.5),
       "t=event&ht=1767225598750&qt=1500"},
      {"from the future: no qt", {{"&t", "event"}}, now.addingSeconds(3), "t=event&ht=1767225603250"},
      {"just now: no qt", {{"&t", "event"}}, now, "t=event&ht=1767225600250"},
      {"empty text: the name alone",
       {{"&t", "event"}, {"&el", ""}, {"&ec", "kart"}},
       now,
       "t=event&el&ec=kart&ht=1767225600250"},
      {"null, nil and other kinds are left out",
       {{"&el", Value::null()}, {"&cd1", Value(platform::Array{"x"})}, {"&t", "item"}, {"&cd2", platform::Date(0)}},
       now,
       "t=item&ht=1767225600250"},
      {"numbers as their text, NaN and infinity included",
       {{"&ev", 14},
        {"&ip", 249.5},
        {"&exf", true},
        {"&cm1", std::numeric_limits<double>::quiet_NaN()},
        {"&cm2", -std::numeric_limits<double>::infinity()}},
       now,
       "ev=14&ip=249.5&exf=1&cm1=nan&cm2=-inf&ht=1767225600250"},
      {"z last, fields without & not at all",
       {{"&z", "1234"}, {"&t", "event"}, {"anlVersion", "3.12"}, {"t", "x"}},
       now,
       "t=event&ht=1767225600250&z=1234"},
      {"names and values encoded",
       {{"&cd", "Kart & sti=1+2 ø"}, {"&a b", "c"}},
       now,
       "cd=Kart+%26+sti%3D1%2B2+%C3%B8&a+b=c&ht=1767225600250"},
      {"a time before 1970 sends 0", {{"&t", "event"}}, platform::Date(-5), "t=event&ht=0&qt=1767225605250"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(builder.parametersForHit(storedHit(c.parameters, c.timestamp)), c.line) << c.name;

  EXPECT_EQ(builder.encodeParameter("&cd", "Kart"), "cd=Kart");
  // Only the first ampersand marks a field and is removed; a second belongs to the name and is
  // encoded. An empty value drops the equals sign too.
  EXPECT_EQ(builder.encodeParameter("&&x", ""), "%26x");
  // The cache buster is left out here because parametersForHit puts it at the end of the line
  // itself. Null values and names without an ampersand are dropped as well.
  EXPECT_EQ(builder.encodeParameters({{"&t", "event"}, {"&z", "1"}, {"&el", Value::null()}, {"tid", "x"}, {"&ev", 3}}),
            (std::vector<std::string>{"t=event", "ev=3"}));
  // Having no text is different from having empty text: without text the field is left out, while
  // empty text still sends its name.
  EXPECT_EQ(builder.parameterValueToString(Value()), std::nullopt);
  EXPECT_EQ(builder.parameterValueToString(Value::null()), std::nullopt);
  EXPECT_EQ(builder.parameterValueToString(false), "0");
}

TEST(ANLRequestBuilder, Requests) {
  anltest::ScopedLogger log;
  ANLRequestBuilder builder;
  // Until another is set, the user agent is the one described by the current device.
  EXPECT_EQ(builder.userAgent(), ANLHitUtil::userAgentString());
  builder.setUserAgent("UsageAnalytics/3.12 (test)");

  // The payload is already encoded and goes into the query unchanged; encoding it again would turn
  // its percent signs into %25.
  auto get = builder.requestGetUrl("https://collect.example/collect", "t=event&ec=kart");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url().absoluteString(), "https://collect.example/collect?t=event&ec=kart");
  EXPECT_EQ(get->httpMethod(), "GET");
  EXPECT_TRUE(get->httpBody().empty());
  EXPECT_EQ(get->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(get->valueForHTTPHeaderField("User-Agent"), "UsageAnalytics/3.12 (test)");
  // A request without a body states no length.
  EXPECT_EQ(get->valueForHTTPHeaderField("Content-Length"), std::nullopt);
  EXPECT_EQ(get->cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  EXPECT_EQ(log->count("verbose", "building URLRequest for https://collect.example/collect"), 1u);

  const std::string payload = "t=event&ec=kart\nt=screenview&cd=Kart";
  struct Case {
    uint64_t compression;
    std::optional<std::string> encoding;
  };
  // The last value, 7, is no known compression: the body goes out as it is and no encoding is
  // announced, so the header and the body still agree.
  for (const Case& c : {Case{kANLRequestUncompressed, std::nullopt}, Case{kANLRequestDeflate, "deflate"},
                        Case{kANLRequestGzip, "gzip"}, Case{7, std::nullopt}}) {
    auto post = builder.requestPostUrl("https://collect.example/batch", payload, c.compression);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->httpMethod(), "POST");
    EXPECT_EQ(post->url().absoluteString(), "https://collect.example/batch");
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Encoding"), c.encoding);
    // The length is that of the body as sent, after compression, not that of the payload.
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Length"), std::to_string(post->httpBody().size()));
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(post->cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    // One function inflates both formats. Without an encoding header the body must already be the
    // payload.
    auto body = c.encoding ? ANLCompressionUtil::gai_dataByInflatingData(post->httpBody()) : post->httpBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), payload);
  }
  if (auto gzip = builder.requestPostUrl("https://collect.example/batch", payload, kANLRequestGzip)) {
    // The first byte of the gzip signature tells this body from a zlib stream, which the inflating
    // above would accept just as well.
    EXPECT_EQ(gzip->httpBody().bytes()[0], 0x1F);
  }

  // The bracket of the IPv6 address is never closed, so there is no valid URL and no request comes
  // back. Callers must check for that.
  EXPECT_FALSE(builder.requestGetUrl("http://[::1", "t=event"));
  EXPECT_FALSE(builder.requestPostUrl("not a url at all", payload, 0));
  platform::LogCapture quiet(false);
  // With nothing to compress there is no body, and so no request either.
  EXPECT_FALSE(builder.requestPostUrl("https://collect.example/batch", "", kANLRequestGzip));
}

// The lines of hits as a model builds them, gzipped into one body as a batch
// goes out, decoded by python3's zlib and urllib.parse: the same pairs come back.
TEST(ANLRequestBuilder, PythonDecodesLinesAndBatches) {
  if (!anltest::havePython()) GTEST_SKIP() << "python3 is not installed; the independent decoding is not checked";
  auto clock = platform::VirtualClock::create();
  ANLRequestBuilder builder(clock);
  ANLTrackerModel model(std::make_shared<anltest::MemoryStore>());
  model.setValue("UA-5820417-3", kANLTrackingId);

  // The texts hold the characters that would break a batch if left unencoded: the newline between
  // hits, the ampersand and equals sign between and inside pairs, plus and percent signs, and
  // letters of several bytes.
  std::vector<Dictionary> hits = {
      ANLDictionaryBuilder::createScreenView().set("Kart", "&cd").build(),
      ANLDictionaryBuilder::createEventWithCategory("søk & finn", "a=b", "1+1 = 2", 12).build(),
      ANLDictionaryBuilder::createTimingWithCategory("last\ntid", 250, "", "%20 ~.-_").build(),
      ANLDictionaryBuilder::createSocialWithNetwork("\"Fjell\" <net>", "?#[]@!$'()*,;", "🏔 Galdhøpiggen").build(),
      ANLDictionaryBuilder::createTransactionWithId("T-7", "Tur\tbutikken", 499.5, 0, Value(), "NOK").build(),
  };
  std::vector<std::map<std::string, std::string>> expected;
  std::string payload;
  for (size_t i = 0; i < hits.size(); ++i) {
    const Dictionary parameters = model.copyWithOverride(hits[i]).buildDictionary();
    // Each hit is one second older than the one before, so the queue times are 1000, 2000 and so
    // on, and a mixed-up order would be noticed.
    const platform::Date timestamp = clock->date().addingSeconds(-static_cast<double>(i + 1));
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : parameters) {
      // The same choice as the builder makes: only text and numbers under names with an ampersand.
      // The cache buster is added separately below.
      if (name.starts_with("&") && name != "&z" && (value.isString() || value.isNumber()))
        fields[name.substr(1)] = value.isString() ? *value.asString() : value.asNumber()->description();
    }
    // Read from the dictionary that is also encoded, because another build would have the next
    // number.
    fields["z"] = *parameters["&z"].asString();
    fields["ht"] = std::to_string(static_cast<uint64_t>(timestamp.secondsSince1970() * 1000));
    fields["qt"] = std::to_string((i + 1) * 1000);
    expected.push_back(fields);
    // The newline stands between hits only. One after the last hit would be decoded as an extra,
    // empty hit.
    if (i) payload += "\n";
    payload += builder.parametersForHit(storedHit(parameters, timestamp));
  }
  auto request = builder.requestPostUrl("https://collect.example/batch", payload, kANLRequestGzip);
  ASSERT_TRUE(request);
  const platform::Data& body = request->httpBody();

  // Each pair comes back as "name<TAB>value" with both parts in hex, a blank line after each hit.
  const std::string program = R"(import sys, zlib, urllib.parse
data = zlib.decompress(sys.stdin.buffer.read(), 31)
for line in data.decode('utf-8').split('\n'):
    for name, value in urllib.parse.parse_qsl(line, keep_blank_values=True):
        print(name.encode('utf-8').hex() + '\t' + value.encode('utf-8').hex())
    print()
)";
  // Hex output keeps tabs and newlines inside values from being taken for separators. The window
  // size 31 makes zlib insist on a gzip stream, and keeping blank values returns names sent
  // without an equals sign as empty text.
  auto [out, status] = anltest::runPython(program, std::string(body.view()));
  ASSERT_EQ(status, 0) << out;

  auto unhex = [](const std::string& hex) {
    std::string text;
    // Two digits make one byte, so UTF-8 letters are put together again from their single bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
  };
  // Decoding starts with one open hit. Each blank line closes it and opens the next, so five hits
  // leave a sixth, empty map that is removed after the loop.
  std::vector<std::map<std::string, std::string>> decoded(1);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      decoded.emplace_back();
      continue;
    }
    size_t tab = line.find('\t');
    // Hex digits never include a tab, so the first one found always separates name from value.
    decoded.back()[unhex(line.substr(0, tab))] = unhex(line.substr(tab + 1));
  }
  decoded.pop_back();
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "hit " << i;

  // The zlib stream of a deflated batch decodes as well.
  auto deflated = builder.requestPostUrl("https://collect.example/batch", payload, kANLRequestDeflate);
  ASSERT_TRUE(deflated);
  // Without a window size, python expects a zlib header and checksum. A raw deflate stream would
  // fail here, so this fixes which of the two forms is sent as "deflate".
  auto [text, deflateStatus] =
      anltest::runPython("import sys, zlib\nsys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))\n",
                         std::string(deflated->httpBody().view()));
  ASSERT_EQ(deflateStatus, 0);
  EXPECT_EQ(text, payload);
}
