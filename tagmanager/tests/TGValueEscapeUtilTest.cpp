/*
 * Tests the escaping of tag values at two levels: the URL encoder and decoder on plain strings,
 * and the calls that apply numbered escapings to a typed value with its static flag. A refused
 * escaping is recognised by two things together, the same input object coming back and one line in
 * the captured log. The encoder is also compared with Python's on random texts, so python3 must be
 * available where the tests run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/core/Log.h"
#include "platform/core/Utf8.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/TGValueEscapeUtil.h"
#include "tagmanager/tests/TGTestSupport.h"

namespace {

// Goes through objectToValue so that type and string are both set, unlike the incomplete values
// that one test builds by hand.
std::shared_ptr<TGPValueAndStatic> stringValue(const std::string& text, bool isStatic) {
  return TGPValueAndStatic::valueWithValue(TGTypes::objectToValue(platform::Value(text)), isStatic);
}

}  // namespace

TEST(TGValueEscapeUtil, EscapeUriKeepsTheStaticFlag) {
  for (bool isStatic : {true, false}) {
    auto input = stringValue("a b&c", isStatic);
    auto escaped = TGValueEscapeUtil::applyEscaping(TGPValue::EscapeUri, input);
    // The result must be a new object, and the last check below confirms that the input kept its
    // text, since the same value may be in use elsewhere.
    ASSERT_NE(escaped, input);
    EXPECT_EQ(escaped->value()->type(), TGPValue::String);
    EXPECT_EQ(escaped->value()->string(), "a%20b%26c");
    EXPECT_EQ(escaped->isStatic(), isStatic);
    EXPECT_EQ(input->value()->string(), "a b&c");
  }
}

TEST(TGValueEscapeUtil, RefusedEscapingsLogAndGiveTheInput) {
  // Provides the "RuleTagManager error:" lines that the captures below compare with.
  TGLog::setLogger(std::make_shared<TGDefaultLogger>());
  auto integer = TGPValueAndStatic::valueWithValue(TGTypes::objectToValue(platform::Value(7)), true);
  auto noString = std::make_shared<TGPValue>();
  noString->set_type(TGPValue::String);  // a String value whose string is not set
  auto withoutString = TGPValueAndStatic::valueWithValue(noString, true);
  auto untyped = std::make_shared<TGPValue>();
  untyped->set_string("a");  // a string, but the type is not set
  auto withoutType = TGPValueAndStatic::valueWithValue(untyped, false);
  auto text = stringValue("a b", true);

  struct Case {
    int32_t code;
    std::shared_ptr<TGPValueAndStatic> input;
    const char* logged;
  };
  // Each case has one reason to fail: the first four pair a good string with a refused code, the
  // last four pair the accepted code 12 with a value that is no usable string. A null input comes
  // back as null.
  const Case cases[] = {
      {1, text, "RuleTagManager error: Unsupported Value Escaping: 1"},
      {16, text, "RuleTagManager error: Unsupported Value Escaping: 16"},
      {0, text, "RuleTagManager error: Unsupported Value Escaping: 0"},
      {-5, text, "RuleTagManager error: Unsupported Value Escaping: -5"},
      {12, integer, "RuleTagManager error: Escaping can only be applied to strings."},
      {12, withoutString, "RuleTagManager error: Escaping can only be applied to strings."},
      {12, withoutType, "RuleTagManager error: Escaping can only be applied to strings."},
      {12, nullptr, "RuleTagManager error: Escaping can only be applied to strings."},
  };
  for (const Case& c : cases) {
    // A new capture for each case lets the whole log be compared, so a second line would fail as
    // well.
    platform::LogCapture log(false);
    EXPECT_EQ(TGValueEscapeUtil::applyEscaping(c.code, c.input), c.input) << c.logged;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
  }
}

TEST(TGValueEscapeUtil, EscapingsApplyInOrder) {
  auto input = stringValue("ø %", false);
  EXPECT_EQ(TGValueEscapeUtil::applyEscapings({}, input), input);
  const int32_t twice[] = {12, 12};
  // The second pass escapes the percent signs of the first: "ø %" becomes "%C3%B8%20%25", and then
  // every "%" turns into "%25".
  EXPECT_EQ(TGValueEscapeUtil::applyEscapings(twice, input)->value()->string(), "%25C3%25B8%2520%2525");
  platform::LogCapture log(false);
  // A refused code does not end the chain. Codes 1 and 3 each log and pass the value on, so only
  // 12 changes it.
  const int32_t mixed[] = {1, 12, 3};
  auto result = TGValueEscapeUtil::applyEscapings(mixed, input);
  EXPECT_EQ(result->value()->string(), "%C3%B8%20%25");
  EXPECT_EQ(log.count("Unsupported Value Escaping"), 2u);
}

// urlEncode agrees with python3's urllib.parse.quote(text, safe="") on random
// UTF-8 texts (every ASCII character, and letters from two to four bytes).
TEST(TGValueEscapeUtil, UrlEncodeAgreesWithPython) {
  // A constant seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(11);
  // The first three take two bytes in UTF-8, the next three take three, and the last two take
  // four.
  const char32_t others[] = {0xE6, 0xF8, 0xE5, 0x20AC, 0x2028, 0xFEFF, 0x1F3D4, 0x10FFFF};
  std::string input;
  std::vector<std::string> texts;
  for (int t = 0; t < 200; ++t) {
    std::string text;
    size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) {
      if (random() % 4 == 0) {
        platform::appendUTF8(text, others[random() % std::size(others)]);
      } else {
        // Gives 1 to 127, which leaves out only NUL among the ASCII characters.
        text += static_cast<char>(1 + random() % 127);  // NUL included below
      }
    }
    // The explicit length is needed, because a plain literal would end at the NUL.
    if (t == 0) text = std::string("a\0b", 3);
    texts.push_back(text);
  }
  // One text per line, written as hex so that any byte travels.
  for (const std::string& text : texts) {
    // The unsigned type keeps both hex indexes within 0 to 15; for 0xC3 they are 12 and 3, written
    // "c3". An empty text becomes an empty line, which Python answers with an empty line.
    for (unsigned char c : text) {
      static const char* hex = "0123456789abcdef";
      input += hex[c >> 4];
      input += hex[c & 15];
    }
    input += '\n';
  }
  auto [out, status] = tgtest::run(
      "python3 -c 'import sys, urllib.parse\n"
      "for line in sys.stdin: print(urllib.parse.quote(bytes.fromhex(line.strip()), safe=\"\"))'",
      input);
  ASSERT_EQ(status, 0) << out;
  size_t at = 0;
  for (const std::string& text : texts) {
    // Output lines can be matched to texts by position, because a newline inside a text is itself
    // escaped and cannot split a line.
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(TGValueEscapeUtil::urlEncode(text), out.substr(at, end - at));
    EXPECT_EQ(TGValueEscapeUtil::urlDecode(TGValueEscapeUtil::urlEncode(text)), text);
    at = end + 1;
  }
}

TEST(TGValueEscapeUtil, UrlDecode) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A refused text gives no value, which differs from the empty string that "" decodes to. A plus
  // sign stays a plus sign here.
  const Case cases[] = {
      {"a%20b%26c", "a b&c"},
      {"%C3%B8l", "øl"},
      {"%c3%b8", "ø"},
      {"plain+text", "plain+text"},
      {"", ""},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%C3", std::nullopt},     // cut in the middle of a two-byte character
      {"%E2%82", std::nullopt},  // and of a three-byte one
      {"%C3%28", std::nullopt},  // not UTF-8
      {"%FF", std::nullopt},
      {"\xC3", std::nullopt},  // invalid UTF-8 given as it is
      {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(TGValueEscapeUtil::urlDecode(c.text), c.expected) << c.text;
}
