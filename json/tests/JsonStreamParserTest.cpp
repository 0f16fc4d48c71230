/*
 * Tests the byte-level scanners first, then the stream parser, then the one-shot functions built
 * for whole texts. Most parser tests feed a StreamRig, whole or in chunks, and compare the status,
 * the error text and the documents its collector received. Others install a delegate of their own
 * and record the state and depth the parser shows at an event. Generated input comes from fixed
 * seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json/JsonParser.h"
#include "json/JsonParsing.h"
#include "json/JsonStreamParserState.h"
#include "json/JsonTokeniser.h"
#include "json/tests/JsonTestSupport.h"
#include "platform/core/Bytes.h"
#include "platform/core/Log.h"

using platform::Value;

TEST(JsonTokeniser, TokenKinds) {
  JsonTokeniser tokeniser;
  // The number is followed by a space because a number ends only where another byte shows that it
  // does; the trailing whitespace must yield no token of its own.
  std::string_view text = " [ ] { } , : -12.5e1 \"s\" true false null \t\r\n";
  tokeniser.appendData(platform::bytesOf(text));
  JsonTokenValue value;
  std::vector<JsonToken> kinds;
  // The loop leans on the order of the enum: it ends at the first kind that does not compare
  // greater than JsonTokenEof, and all the kinds expected below must lie above it.
  for (JsonToken kind; (kind = tokeniser.getToken(value)) > JsonTokenEof;) kinds.push_back(kind);
  EXPECT_EQ(kinds,
            (std::vector<JsonToken>{JsonTokenArrayStart, JsonTokenArrayEnd, JsonTokenObjectStart, JsonTokenObjectEnd,
                                    JsonTokenSeparator, JsonTokenKeyValueSeparator, JsonTokenNumber, JsonTokenString,
                                    JsonTokenTrue, JsonTokenFalse, JsonTokenNull}));
}

// Text is checked for UTF-8 in blocks: each well-formed or broken sequence
// reads the same at every place across the blocks' edges, in text of every
// length around a block's, and in a string the parser reads.
TEST(JsonTokeniser, UTF8ChecksAgreeAcrossBlocks) {
  struct Case {
    std::string bytes;
    // The verdict holds for the bytes by themselves and with ASCII around them, since an ASCII
    // byte can neither complete a sequence nor break a finished one.
    bool valid;
  };
  // Several cases stand in pairs on either side of a rule of UTF-8. ED 9F BF is the last sequence
  // before the surrogates and ED A0 80 the first surrogate; F4 8F BF BF is the highest code point
  // and F4 90 80 80 the first above it.
  const Case cases[] = {
      {"\xC3\xA5", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x8D\x93", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xE0\xA0\x80", true},
      {"\xF0\x90\x80\x80", true},
      {"\xC2\x80", true},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"\xBF\xBF", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x8D", false},
      {"\xC3\xA5\xA5", false},
      {"\xE2\x82\xAC\x80", false},
      {"\xC3\x41", false},
      {"\xF0\x9F\x41\x93", false},
  };
  for (const Case& c : cases) {
    // Starting at offsets 0 to 34 moves a sequence over the edges at 16 and 32: a three-byte one
    // with 15 bytes before it has one byte in the first block and two in the next.
    for (size_t before = 0; before <= 34; ++before) {
      // With nothing after it, a sequence cut short meets the end of the text; with one or more
      // letters it meets a byte that cannot continue it. Both must be refused. Seventeen letters
      // carry the text on past a further 16-byte block.
      for (size_t after : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}}) {
        // ASCII before, a well-formed two-byte letter between, so blocks hold both kinds.
        std::string text(before, 'a');
        // Two bytes replace two, so the length stays at before. With 6 bytes before, the letter
        // takes places 2 and 3, and the plain letters at 4 and 5 keep it apart from the sequence
        // under test.
        if (before >= 6) text.replace(before - 4, 2, "\xC3\xB8");
        text += c.bytes + std::string(after, 'b');
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        EXPECT_EQ(json_detail::isValidUTF8(p, text.size()), c.valid) << before << "+" << after;
        EXPECT_EQ(json_detail::isValidUTF8OneByOne(p, text.size()), c.valid) << before << "+" << after;
      }
    }
    StreamRig rig;
    // The sequence starts at byte 22 here, after the bracket, the quote and twenty letters. The
    // closing quote is present, so a sequence cut short is an error and not a reason to wait for
    // more data.
    std::string json = "[\"" + std::string(20, 'a') + c.bytes + std::string(20, 'b') + "\"]";
    EXPECT_EQ(rig.parser.parse(json), c.valid ? JsonStreamParserComplete : JsonStreamParserError);
  }
  // Texts of mixed sequences, some cut short, agree with the check a sequence at a time.
  const char* pieces[] = {"a", "\xC3\xA6", "\xE3\x81\x82", "\xF0\x9F\x98\x80", "\xE3\x81", "\x80", "\xED\xA0\x80"};
  // Unsigned arithmetic wraps by definition, so this start gives the same texts on all platforms.
  uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // The piece count runs from 0 to 39 and starts again, which gives fifty texts of each count in
    // 2000 rounds.
    size_t count = round % 40;
    for (size_t i = 0; i < count; ++i) {
      seed = seed * 1103515245 + 12345;
      // Broken pieces are rare, so well-formed texts of every length come up.
      size_t which = (seed >> 16) % 64;
      // Values 0 to 59 pick one of the four well-formed pieces. The remaining four pick a broken
      // one: 60 and 63 give index 4, 61 gives 5 and 62 gives 6. So about one piece in sixteen is
      // broken.
      text += pieces[which < 60 ? which % 4 : 4 + which % 3];
    }
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // The two checks are held against each other because the verdict cannot be told from the
    // pieces: E3 81 followed by 80 is broken in its parts but well-formed when joined.
    EXPECT_EQ(json_detail::isValidUTF8(p, text.size()), json_detail::isValidUTF8OneByOne(p, text.size())) << round;
  }
}

// Whitespace is passed over in blocks: a run of every length stops at the
// first other byte (a token's, a control byte that is not whitespace, or a
// non-ASCII one), from any start, and a run to the end stops there.
TEST(JsonTokeniser, WhitespaceRunsEndAtTheirFirstOtherByte) {
  // The array also holds a terminating zero at index 4, which the remainder by 4 below keeps out
  // of the text.
  const char kSpaces[] = " \t\n\r";
  // A start of 3 shifts the run against the blocks and puts bytes before it that must not be
  // looked at. The result is an index into the whole text, not the length of the run.
  for (size_t start : {size_t{0}, size_t{3}}) {
    // Forty bytes cover two full blocks of sixteen and a tail of eight, so both the block loop and
    // the byte loop come into play where SSE2 is used.
    for (size_t run = 0; run <= 40; ++run) {
      // 0x0B is whitespace to the C library's isspace but not to JSON, and 0x80 is negative where
      // char is signed, so a signed comparison with the space would go wrong.
      for (char stop : {'x', '\x0b', '\x80'}) {
        std::string text(start, 'a');
        for (size_t i = 0; i < run; ++i) text += kSpaces[i % 4];
        text += stop;
        // Whitespace after the stop byte makes the scan find the first other byte and not merely
        // the end of the text. With a run of 11 from 0, the text is one block of 16 whose single
        // clear bit in the mask is bit 11.
        text += "    ";
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        EXPECT_EQ(json_detail::skipWhitespace(bytes, start, text.size()), start + run) << run << " from " << start;
      }
      // Nothing stops the run here, so the result must be the length. A run of 0 from 0 gives an
      // empty text and the answer 0; a run of 32 leaves the byte loop nothing to do.
      std::string text(start, 'a');
      text.append(run, ' ');
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      EXPECT_EQ(json_detail::skipWhitespace(bytes, start, text.size()), text.size()) << run << " to the end";
    }
  }
}

// Every message the tokeniser and the states give, and the inputs that only wait.
TEST(JsonStreamParser, StatusAndMessageTable) {
  struct Case {
    std::string input;
    // The status after a single call to parse with the whole input; waiting means that the text is
    // a sound beginning which more bytes could finish.
    JsonStreamParserStatus status;
    // The exact message, empty for an input that completes or waits.
    const char* error;
  };
  // These are the six characters of an escape, backslash included, and not the code unit. It is
  // the first half of a surrogate pair, so the result depends on what the cases put after it.
  const std::string high = "\\uD834";
  // The limits have their passing partners in NumberKinds: 38 digits are read there and 39 refused
  // here, and an exponent of 127 passes where 128 fails. Fraction digits count too: 1.5e-128 is 15
  // with exponent -129, one below the lowest accepted. For depth, 32 open containers pass and the
  // next one fails, whether it is an array or an object.
  const Case cases[] = {
      {"[1,2]", JsonStreamParserComplete, ""},
      {"[1,2", JsonStreamParserWaitingForData, ""},
      {"", JsonStreamParserWaitingForData, ""},
      {"  \n", JsonStreamParserWaitingForData, ""},
      {"[tru", JsonStreamParserWaitingForData, ""},
      {"[\"" + high + "\\uDD1", JsonStreamParserWaitingForData, ""},  // the low unit is not all here yet
      {"[\"" + high + "\\", JsonStreamParserWaitingForData, ""},
      {"[\"\\u00", JsonStreamParserWaitingForData, ""},
      {"[\"abc", JsonStreamParserWaitingForData, ""},
      {"[-", JsonStreamParserWaitingForData, ""},
      {"[1e+", JsonStreamParserWaitingForData, ""},
      {"[+1]", JsonStreamParserError, "Leading + is illegal in number"},
      {"[x]", JsonStreamParserError, "Illegal start of token [x]"},
      {"[trux]", JsonStreamParserError, "Expected 'true' after initial 't'"},
      {"[nul1]", JsonStreamParserError, "Expected 'null' after initial 'n'"},
      {"[fals]", JsonStreamParserError, "Expected 'false' after initial 'f'"},
      {"[01]", JsonStreamParserError, "Leading zero is illegal in number"},
      {"[-01]", JsonStreamParserError, "Leading zero is illegal in number"},
      {"[1.]", JsonStreamParserError, "No digits after decimal point"},
      {"[1e]", JsonStreamParserError, "No digits in exponent"},
      {"[1e-]", JsonStreamParserError, "No digits in exponent"},
      {"[-]", JsonStreamParserError, "No digits after initial minus"},
      {"[-x]", JsonStreamParserError, "No digits after initial minus"},
      {"[1e200]", JsonStreamParserError, "Exponent out of range"},
      {"[1e128]", JsonStreamParserError, "Exponent out of range"},
      {"[1.5e-128]", JsonStreamParserError, "Exponent out of range"},
      {"[" + std::string(39, '7') + "]", JsonStreamParserError, "Precision is too high"},
      {"[\"a\xff\"]", JsonStreamParserError, "Broken Unicode encoding"},
      {"[\"\xc3\x28\"]", JsonStreamParserError, "Broken Unicode encoding"},
      {"[\"\xed\xa0\x80\"]", JsonStreamParserError, "Broken Unicode encoding"},  // an encoded surrogate
      {"[\"\xc0\xaf\"]", JsonStreamParserError, "Broken Unicode encoding"},      // overlong
      // Past a long run of plain bytes, and in a run after an escape.
      {"[\"" + std::string(20, 'a') + "\xc3\xa5\xe2\x82\"]", JsonStreamParserError, "Broken Unicode encoding"},
      {"[\"\\n" + std::string(20, 'a') + "\xff\"]", JsonStreamParserError, "Broken Unicode encoding"},
      {"[\"a\tb\"]", JsonStreamParserError, "Unescaped control character [0x09]"},
      {"[\"\\a\\u0001\x1f\"]", JsonStreamParserError, "Illegal escape character"},
      {"[\"\\u0001\x1f\"]", JsonStreamParserError, "Unescaped control character [0x1F]"},
      {"[\"\\u12G4\"]", JsonStreamParserError, "Invalid hex quad"},
      {"[\"\\uDD1E\"]", JsonStreamParserError, "Invalid high character in surrogate pair"},
      {"[\"" + high + "abcdef\"]", JsonStreamParserError, "Missing low character in surrogate pair"},
      {"[\"" + high + "\\u0041\"]", JsonStreamParserError, "Invalid low character in surrogate pair"},
      {"[\"" + high + "\\uZZZZ\"]", JsonStreamParserError, "Invalid hex quad"},
      {"[1,]", JsonStreamParserError, "Token 'end of array' not expected as array value"},
      {"[1 2]", JsonStreamParserError, "Token 'number' not expected after array value"},
      {"[:]", JsonStreamParserError, "Token 'key-value separator' not expected at array start"},
      {"[1:2]", JsonStreamParserError, "Token 'key-value separator' not expected after array value"},
      {"[1,,2]", JsonStreamParserError, "Token 'value separator' not expected as array value"},
      {"{\"a\",1}", JsonStreamParserError, "Token 'value separator' not expected after object key"},
      {"{\"a\"::1}", JsonStreamParserError, "Token 'key-value separator' not expected as object value"},
      {"[1],", JsonStreamParserError, "Token 'value separator' not expected after outer-most array or object"},
      {"{\"a\" 1}", JsonStreamParserError, "Token 'number' not expected after object key"},
      {"{,}", JsonStreamParserError, "Token 'value separator' not expected at beginning of object"},
      {"{1:2}", JsonStreamParserError, "Token 'number' not expected at beginning of object"},
      {"{\"a\":}", JsonStreamParserError, "Token 'end of object' not expected as object value"},
      {"{\"a\":1 \"b\"}", JsonStreamParserError, "Token 'string' not expected after object value"},
      {"{\"a\":1,}", JsonStreamParserError, "Token 'end of object' not expected in place of object key"},
      {"{\"a\":1,null:2}", JsonStreamParserError, "Token 'null' not expected in place of object key"},
      {"1 ", JsonStreamParserError, "Token 'number' not expected before outer-most array or object"},
      {"1", JsonStreamParserWaitingForData, ""},  // the number might go on
      {"\"a\"", JsonStreamParserError, "Token 'string' not expected before outer-most array or object"},
      {"]", JsonStreamParserError, "Token 'end of array' not expected before outer-most array or object"},
      {"[1] [2]", JsonStreamParserError, "Token 'start of array' not expected after outer-most array or object"},
      {"{} true", JsonStreamParserError, "Token 'boolean' not expected after outer-most array or object"},
      {std::string(32, '[') + std::string(32, ']'), JsonStreamParserComplete, ""},
      {std::string(33, '['), JsonStreamParserError, "Input depth exceeds max depth of 32"},
      {std::string(32, '[') + "{", JsonStreamParserError, "Input depth exceeds max depth of 32"},
  };
  for (const auto& c : cases) {
    // An error is final for a parser, so the cases cannot share one.
    StreamRig rig;
    EXPECT_EQ(rig.parser.parse(c.input), c.status) << c.input;
    EXPECT_EQ(rig.parser.error(), c.error) << c.input;
    // Waiting and complete must both leave the parser in a state that is not the error state, so
    // the flag has to agree with the status in both directions.
    EXPECT_EQ(rig.parser.state().isError(), c.status == JsonStreamParserError) << c.input;
  }
}

// Checks which kind of number a text becomes: a 64-bit integer when it is written whole and fits,
// a decimal when it has a fraction or an exponent or is too large. The description shows that no
// digit was lost on the way.
TEST(JsonStreamParser, NumberKinds) {
  struct Case {
    const char* input;
    // In this table 'q' goes with the integers and 'd' with the decimals.
    char typeCode;
    // Kept apart from the type code because both are asked of the number, and they must agree.
    bool decimal;
    std::string description;  // empty: not checked
  };
  // The written form does not decide how the digits are kept. 1.2e3 reads as 1200 but stays a
  // decimal, 2.50E-2 loses its last zero, and -1.50e127 becomes 15 followed by 126 zeros. An
  // integer has no negative zero, so -0 is plain 0.
  const Case cases[] = {
      {"0", 'q', false, "0"},
      {"-0", 'q', false, "0"},
      {"42", 'q', false, "42"},
      {"-9223372036854775808", 'q', false, "-9223372036854775808"},
      {"9223372036854775807", 'q', false, "9223372036854775807"},
      // 19 digits beyond the signed 64-bit range become decimals instead of wrapping.
      {"9223372036854775808", 'd', true, "9223372036854775808"},
      {"-9999999999999999999", 'd', true, "-9999999999999999999"},
      {"18446744073709551615", 'd', true, "18446744073709551615"},
      {"1234567890123456789012345", 'd', true, "1234567890123456789012345"},
      {"12345678901234567890123456789012345678", 'd', true, "12345678901234567890123456789012345678"},
      {"1.5", 'd', true, "1.5"},
      {"-.5", 'd', true, "-0.5"},
      {"-65.61361699999998", 'd', true, "-65.61361699999998"},
      {"1.2e3", 'd', true, "1200"},
      {"2.50E-2", 'd', true, "0.025"},
      {"1e127", 'd', true, "1" + std::string(127, '0')},
      {"10e127", 'd', true, "1" + std::string(128, '0')},  // a zero the exponent cannot take
      {"-1.50e127", 'd', true, "-15" + std::string(126, '0')},
      {"1e-128", 'd', true, "0." + std::string(127, '0') + "1"},
      {"0.1e-127", 'd', true, "0." + std::string(127, '0') + "1"},
      {"1.00000000000000000001", 'd', true, "1.00000000000000000001"},
  };
  for (const auto& c : cases) {
    StreamRig rig;
    // The brackets serve two ends: a bare number is refused as a document, and the closing bracket
    // shows the parser where the number stops.
    ASSERT_EQ(rig.parser.parse("[" + std::string(c.input) + "]"), JsonStreamParserComplete)
        << c.input << rig.parser.error();
    // The literal 0 can also turn into a null pointer, and the subscript takes keys as well as
    // positions, so the index is given its type.
    const platform::Number* n = rig.collector->documents.at(0)[size_t{0}].asNumber();
    ASSERT_TRUE(n) << c.input;
    EXPECT_EQ(n->typeCode(), c.typeCode) << c.input;
    EXPECT_EQ(n->isDecimal(), c.decimal) << c.input;
    if (!c.description.empty()) {
      EXPECT_EQ(n->description(), c.description) << c.input;
    }
  }
}

// A zero keeps the sign it was written with; it is the float zero whenever a
// fraction or an exponent was written.
TEST(JsonStreamParser, SignedZero) {
  struct Case {
    const char* input;
    // The sign the double must carry, taken from the minus in the text.
    bool negative;
  };
  // The value is zero whatever the exponent says, so 0e5 and -0.0E-3 belong here too. The two long
  // ones check that a long row of zeros does not push the number into another kind.
  const Case cases[] = {{"0.0", false},
                        {"0e5", false},
                        {"0.000", false},
                        {"-0.0", true},
                        {"-0e5", true},
                        {"-0.0E-3", true},
                        {"0.0000000000000000000000", false},
                        {"-0.0000000000000000000000", true}};
  for (const auto& c : cases) {
    Value v = JSONValue("[" + std::string(c.input) + "]");
    const platform::Number* n = v[size_t{0}].asNumber();
    ASSERT_TRUE(n) << c.input;
    // A decimal or an integer would lose the sign, so the kind is checked before the value.
    EXPECT_EQ(n->typeCode(), 'f') << c.input;
    // Negative and positive zero compare equal, so this line says nothing of the sign; signbit
    // below does.
    EXPECT_EQ(n->doubleValue(), 0.0) << c.input;
    EXPECT_EQ(std::signbit(n->doubleValue()), c.negative) << c.input;
  }
}

// Every number read back as a double rounds as the C library reads its text:
// mantissas either side of 2^53, powers of ten either side of 10^22, 19 and
// 20 digits, the edges of the exponent range.
TEST(JsonStreamParser, NumbersReadAsDoublesRoundAsTheirText) {
  // 9007199254740993 is 2^53 + 1 and lies halfway between two doubles, so it must round to the
  // even one, 9007199254740992. 1e22 is the largest power of ten that a double holds exactly; 1e23
  // already needs rounding.
  const char* texts[] = {"9007199254740991",
                         "9007199254740992",
                         "9007199254740993",
                         "-9007199254740993.0",
                         "900719925474099.1",
                         "900719925474099.3",
                         "1e22",
                         "1e23",
                         "-1e-22",
                         "1e-23",
                         "4.35e22",
                         "4.35e23",
                         "8.5e-20",
                         "1234567890123456789",
                         "1234567890123456789e-22",
                         "1.234567890123456789e3",
                         "12345678901234567890e-5",
                         "-65.613616999999977",
                         "0.30000000000000004",
                         "2.2250738585072014e-100",
                         "1e-128",
                         "1.7976931348623157e127",
                         "-9223372036854775808",
                         "123.456e-20"};
  std::string json = "[";
  // The size is 1 while the text holds just the bracket, so the first number gets no comma before
  // it.
  for (const char* text : texts) json += std::string(json.size() > 1 ? "," : "") + text;
  Value v = JSONValue(json + "]");
  for (size_t i = 0; i < std::size(texts); ++i) {
    const platform::Number* n = v[i].asNumber();
    ASSERT_TRUE(n) << texts[i];
    // The bits are compared, which allows no tolerance: a result that is off by one in the last
    // place fails, and so would a zero with the wrong sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(n->doubleValue()), std::bit_cast<uint64_t>(std::strtod(texts[i], nullptr)))
        << texts[i] << " reads as " << n->doubleValue();
  }
}

// The usual short numbers are read at once where plenty of bytes lie on both
// sides of them, the rest by the full scan: a number reads the same (kind,
// digits, double, or the error) wherever it stands in a document.
TEST(JsonStreamParser, NumbersReadTheSameWhereverTheyStand) {
  // The list mixes short numbers, numbers with too many digits for a short path, and malformed
  // ones, since an error must also be the same in both places.
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "7",
                                    "-12",
                                    "0.5",
                                    "-0.5",
                                    "12.50",
                                    "12.0",
                                    "-7.000",
                                    "10.0",
                                    "100.50",
                                    "0.10",
                                    "-0.000",
                                    "120.0000000000000000",
                                    "0.0",
                                    "-0.0",
                                    "0.05",
                                    "-65.613616999999977",
                                    "43.420273000000009",
                                    "1.5e3",
                                    "1.5E-3",
                                    "2e+2",
                                    "0.1234567890123456",
                                    "0.12345678901234567",
                                    "123.4567890123456789",
                                    "123.45678901234567891",
                                    "1234567890123456.1",
                                    "9007199254740993.1",
                                    "99999999999999999",
                                    "9223372036854775807",
                                    "-9223372036854775808",
                                    std::string(33, '7'),
                                    "1." + std::string(33, '3'),
                                    "-" + std::string(38, '9'),
                                    "0123",
                                    "-",
                                    "1.",
                                    "1.e5",
                                    "-.5",
                                    "01.5",
                                    "1.5.5",
                                    "1e",
                                    "--1"};
  // Every count of digits on either side of the point, up to past what is read at once.
  for (int whole = 1; whole <= 18; ++whole) {
    std::string digits;
    // Steps of 7 modulo 9 give the digits 1, 8, 6, 4, 2, 9 and so on. None is zero, so no number
    // gets a leading zero and becomes an error by accident.
    for (int i = 0; i < whole; ++i) digits += static_cast<char>('1' + (i * 7) % 9);
    texts.push_back(digits);
    texts.push_back("-" + digits);
    for (int fraction = 1; fraction <= 18; ++fraction) {
      std::string after;
      // Steps of 5 give 1, 6, 2, 7, 3 and so on, again without a zero, so the fraction's last
      // digit counts.
      for (int i = 0; i < fraction; ++i) after += static_cast<char>('1' + (i * 5) % 9);
      std::string number = digits;
      number.append(".").append(after);
      texts.push_back(number);
      // append changes number itself, after the positive text was copied into the list. The
      // negative one therefore has an extra trailing zero: 1.1 is followed by -1.10. The longest
      // has 18 + 18 + 1 = 37 digits, still within the 38 that can be read.
      texts.push_back("-" + number.append("0"));
    }
  }
  // The result goes out through a reference because ASSERT_TRUE returns without a value, which a
  // lambda returning a string would not allow.
  auto read = [](const std::string& json, std::string& outcome) {
    StreamRig rig;
    JsonStreamParserStatus status = rig.parser.parse(json);
    if (status != JsonStreamParserComplete) {
      // The message becomes the outcome, so a number that fails in one place and reads in the
      // other, or fails with another message, shows up as a difference.
      outcome = "error: " + rig.parser.error();
      return;
    }
    const platform::Number* n = rig.collector->documents.at(0)[size_t{0}].asNumber();
    ASSERT_TRUE(n) << json;
    // Joins kind, digits and the bits of the double, so that one comparison covers all three. The
    // number 7 gives "q 7 4619567317775286272".
    outcome = std::string(1, n->typeCode()) + (n->isDecimal() ? " decimal " : " ") + n->description() + " " +
              std::to_string(std::bit_cast<uint64_t>(n->doubleValue()));
  };
  for (const std::string& text : texts) {
    std::string alone, amid;
    // Here the number has a single byte on either side, too few for reading a block around it.
    read("[" + text + "]", alone);
    // Here 21 bytes stand before the number and 63 after it, counting the comma, the spaces and
    // the final "1]".
    read("[" + std::string(20, ' ') + text + "," + std::string(60, ' ') + "1]", amid);
    EXPECT_EQ(amid, alone) << text;
    // Malformed texts are left out because strtod reads as far as it can: it would take 1.5 from
    // 1.5.5 and report a number where the parser reports an error.
    if (alone.starts_with("error") || text == "-0") continue;  // "-0" is the integer zero
    // The double rounds as the C library reads the text.
    std::string expected = std::to_string(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)));
    // The space in front ties the match to the whole last field; without it a longer number with
    // the same ending would pass.
    EXPECT_TRUE(amid.ends_with(" " + expected)) << text << ": " << amid;
  }
}

TEST(JsonStreamParser, StringsAndEscapes) {
  // The raw literal hands the backslashes to the parser as they stand, so the parser does the
  // decoding and not the C++ compiler. The letters written directly reach it as UTF-8.
  Value v = JSONValue(
      R"(["plain", "tab\tquote\"slash\/back\\", "\u00e5\u00C6", "\uD834\uDD1E", "nul\u0000x", "æøå", "\b\f\n\r"])");
  ASSERT_TRUE(v.isArray());
  EXPECT_EQ(v[size_t{0}], Value("plain"));
  EXPECT_EQ(v[1], Value("tab\tquote\"slash/back\\"));
  EXPECT_EQ(v[2], Value("åÆ"));
  EXPECT_EQ(v[3], Value("\xF0\x9D\x84\x9E"));  // U+1D11E
  // The length is given because a string built from the pointer alone would end at the zero byte.
  // The escaped zero must not cut the text short.
  EXPECT_EQ(v[4], Value(std::string("nul\0x", 5)));
  EXPECT_EQ(v[5], Value("æøå"));
  EXPECT_EQ(v[6], Value("\b\f\n\r"));
  // Keys get the same treatment; a repeated key keeps its first place and the last value.
  Value d = JSONValue(R"({"n\u00f8kkel": 1, "b": 2, "n\u00f8kkel": 3})");
  // Three members were written and two remain, since the repeated key is merged with its first
  // appearance.
  ASSERT_EQ(d.asDictionary()->size(), 2u);
  EXPECT_EQ(d.asDictionary()->begin()->first, "nøkkel");
  // The key was written with an escape and is looked up by the letter itself.
  EXPECT_EQ(d["nøkkel"], Value(3));
}

// Every split of a realistic answer into two chunks, and one byte at a time,
// reads the same as the whole.
TEST(JsonStreamParser, EverySplitPointGivesTheSameDocument) {
  const std::string text = fixture("guide-answer.json");
  // An empty text would leave the loops below with next to nothing to check.
  ASSERT_FALSE(text.empty());
  StreamRig whole;
  ASSERT_EQ(whole.parser.parse(text), JsonStreamParserComplete) << whole.parser.error();
  ASSERT_EQ(whole.collector->documents.size(), 1u);
  const Value expected = whole.collector->documents[0];

  // The index of the brace that ends the outermost object. If the text had 100 bytes and ended in
  // a brace and a newline, this would be 98, and 99 would be the first split whose first chunk
  // holds the whole object.
  const size_t closing = text.rfind('}');
  // Both ends are included, so an empty chunk comes first at split 0 and last at the full size.
  // The parser has to accept either.
  for (size_t split = 0; split <= text.size(); ++split) {
    StreamRig rig;
    JsonStreamParserStatus first = rig.parser.parse(std::string_view(text).substr(0, split));
    ASSERT_EQ(first, split > closing ? JsonStreamParserComplete : JsonStreamParserWaitingForData) << split;
    // When the first chunk already held the document, the second is whitespace or nothing, and the
    // status must stay complete.
    ASSERT_EQ(rig.parser.parse(std::string_view(text).substr(split)), JsonStreamParserComplete)
        << split << rig.parser.error();
    // A document finished in the first chunk must not be handed out again by the second call.
    ASSERT_EQ(rig.collector->documents.size(), 1u) << split;
    ASSERT_EQ(rig.collector->documents[0], expected) << split;
  }

  StreamRig bytewise;
  JsonStreamParserStatus status = JsonStreamParserWaitingForData;
  // The byte lives in a variable that is gone after its turn, so the parser must have copied
  // whatever it has not yet consumed before parse returns.
  for (char c : text) status = bytewise.parser.parse(std::string_view(&c, 1));
  EXPECT_EQ(status, JsonStreamParserComplete);
  ASSERT_EQ(bytewise.collector->documents.size(), 1u);
  EXPECT_EQ(bytewise.collector->documents[0], expected);
}

TEST(JsonStreamParser, MultipleDocumentsAndLevelsToSkip) {
  {
    // One document: complete without, waiting with multiple documents; one array either way.
    StreamRig single, multiple(true);
    EXPECT_EQ(single.parser.parse("[1,2]"), JsonStreamParserComplete);
    // With multiple documents, the end of one is no end of the input: another may follow, so the
    // parser goes on waiting.
    EXPECT_EQ(multiple.parser.parse("[1,2]"), JsonStreamParserWaitingForData);
    EXPECT_EQ(single.collector->documents, multiple.collector->documents);
    EXPECT_EQ(single.collector->documents, (std::vector<Value>{platform::Array{1, 2}}));
  }
  {
    StreamRig rig(true);
    // Documents may follow one another with nothing, a newline or spaces between them. The last
    // array is left open for the next chunk to close.
    EXPECT_EQ(rig.parser.parse("{\"a\":1}[true,null]\n{}  [\"x\""), JsonStreamParserWaitingForData);
    EXPECT_EQ(rig.parser.parse("]"), JsonStreamParserWaitingForData);
    // The array split between the two calls arrives once and whole, after the three that were
    // finished earlier.
    EXPECT_EQ(rig.collector->documents,
              (std::vector<Value>{platform::Dictionary{{"a", 1}}, platform::Array{true, Value::null()},
                                  platform::Dictionary{}, platform::Array{"x"}}));
  }
  {
    // Inner objects arrive one by one; the outer array is never built.
    StreamRig rig(false, 1);
    // The second argument of the rig is the number of outer levels to skip. Values directly inside
    // the skipped array arrive singly, plain ones too, while the array under "p" lies deeper and
    // stays part of its object.
    EXPECT_EQ(rig.parser.parse(R"([{"id":1,"p":[1,{}]},{"id":2},7,"s"])"), JsonStreamParserComplete);
    EXPECT_EQ(rig.collector->documents,
              (std::vector<Value>{platform::Dictionary{{"id", 1}, {"p", platform::Array{1, platform::Dictionary{}}}},
                                  platform::Dictionary{{"id", 2}}, Value(7), Value("s")}));
  }
  {
    // Two levels of a feature collection skipped: each member of each feature.
    StreamRig rig(false, 2);
    // The 3 stands just one level down, above the depth that is being skipped to, and is still
    // handed out. The keys of the skipped levels are not part of what arrives.
    EXPECT_EQ(rig.parser.parse(R"({"features":[{"a":1},{"b":[2]}],"n":3})"), JsonStreamParserComplete);
    EXPECT_EQ(rig.collector->documents,
              (std::vector<Value>{platform::Dictionary{{"a", 1}}, platform::Dictionary{{"b", platform::Array{2}}},
                                  Value(3)}));
  }
}

// Containers of every size nested in each other: arrays of up to 70 values
// (past the room the reader first keeps for the elements of its open arrays)
// in and around dictionaries of up to 40 keys, some repeated (first place,
// last value), read as built by hand, whole and in two chunks.
TEST(JsonStreamParser, NestedContainersOfEverySizeReadAsBuilt) {
  // The start of the sequence; it carries on through the four documents, so they differ from each
  // other but are the same in each run.
  uint64_t seed = 3;
  auto next = [&seed](uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the upper 31 bits, as the low bits of such a generator repeat after short
    // periods. The result lies from 0 to n - 1, so n must not be zero.
    return static_cast<uint32_t>(seed >> 33) % n;
  };
  // A soft limit: containers already begun are still filled up, with plain numbers, so the count
  // can fall below zero.
  int budget = 0;  // values left to make
  // Appends JSON to text and builds the same value by hand in step with it, so the expected
  // document owes nothing to the parser. It is a std::function because the lambda calls itself by
  // name.
  std::function<Value(std::string&, int)> make = [&](std::string& text, int depth) -> Value {
    --budget;
    // At depth 0 the draw is between array and dictionary, since a bare number is not a document.
    // Five levels down, or with the budget spent, a number is forced, which ends the recursion.
    uint32_t kind = depth >= 5 || budget <= 0 ? 2 : next(depth == 0 ? 2 : 3);
    if (kind == 0) {
      // The draw gives 0 to 70, so empty arrays come up as well.
      uint32_t count = next(71);
      platform::ArrayBuilder array;
      text += '[';
      for (uint32_t i = 0; i < count; ++i) {
        if (i) text += ',';
        array.add(make(text, depth + 1));
      }
      text += ']';
      return array.build();
    }
    if (kind == 1) {
      uint32_t count = next(41);
      platform::DictionaryBuilder dictionary;
      text += '{';
      for (uint32_t i = 0; i < count; ++i) {
        if (i) text += ',';
        // The names come from a range a little wider than the count: for 40 members there are 51
        // names, so repeats are likely but most keys differ.
        std::string key = "k" + std::to_string(next(count + count / 4 + 1));
        text += '"' + key + "\":";
        // The builder receives a repeated key in the same order as the text shows it, so builder
        // and parser have to settle repeats alike.
        dictionary.set(key, make(text, depth + 1));
      }
      text += '}';
      return dictionary.build();
    }
    auto n = static_cast<int>(next(1000));
    text += std::to_string(n);
    return Value(n);
  };
  for (int document = 0; document < 4; ++document) {
    std::string text;
    // Must be set before make runs, as the last document has used it up or left a rest behind.
    budget = 4000;
    const Value expected = make(text, 0);
    // Taken before parsing, for comparison with three separate readings.
    const std::string description = expected.description();
    Value whole = JSONValue(text);
    EXPECT_EQ(whole.description(), description) << document;
    EXPECT_EQ(expected, whole) << document;  // each key looked up in what was read
    // Both cuts must fall before the last bracket for the first call to wait. A text of two bytes
    // would break that, as 2 / 2 + 1 takes in all of it, but the fixed seed keeps such texts from
    // turning up by chance.
    for (size_t split : {text.size() / 3, text.size() / 2 + 1}) {
      StreamRig rig;
      EXPECT_EQ(rig.parser.parse(std::string_view(text).substr(0, split)), JsonStreamParserWaitingForData);
      ASSERT_EQ(rig.parser.parse(std::string_view(text).substr(split)), JsonStreamParserComplete) << rig.parser.error();
      ASSERT_EQ(rig.collector->documents.size(), 1u);
      EXPECT_EQ(rig.collector->documents[0].description(), description) << document << " split at " << split;
    }
  }
}

// The objects of a document share their keys' texts, long keys too, and the
// document outlives the parser; documents parsed after it read the same.
TEST(JsonStreamParser, ObjectsShareTheirKeysAndOutliveTheParser) {
  // Declared outside the block so that the values are still there when the rig, and the parser in
  // it, are gone.
  std::vector<Value> documents;
  {
    StreamRig rig(true);
    EXPECT_EQ(rig.parser.parse(R"([{"id":1,"a name longer than a short text":"x"},{"id":2,)"
                               R"("a name longer than a short text":"y","extra":{"id":3}}] {"id":4})"),
              JsonStreamParserWaitingForData);
    documents = rig.collector->documents;
  }
  ASSERT_EQ(documents.size(), 2u);
  const Value& list = documents[0];
  const auto* first = list[size_t{0}].asDictionary();
  const auto* second = list[size_t{1}].asDictionary();
  // The addresses below are reached through these pointers, so the test stops here if either
  // element is not a dictionary.
  ASSERT_TRUE(first && second);
  // Addresses are compared, not texts: equal keys in separate copies would fail. Position 1 is the
  // long key in both objects.
  EXPECT_EQ(&first->begin()[1].first, &second->begin()[1].first);
  // Sharing also reaches across depths: the "id" of the first object is the same text as the one
  // inside "extra".
  EXPECT_EQ(&first->begin()->first, &list[size_t{1}]["extra"].asDictionary()->begin()->first);
  EXPECT_EQ(list,
            Value(platform::Array{
                platform::Dictionary{{"id", 1}, {"a name longer than a short text", "x"}},
                platform::Dictionary{
                    {"id", 2}, {"a name longer than a short text", "y"}, {"extra", platform::Dictionary{{"id", 3}}}},
            }));
  // For the second document just the contents are checked; whether it shares its keys with the
  // first is left open.
  EXPECT_EQ(documents[1], Value(platform::Dictionary{{"id", 4}}));
}

// Who is handed a document sees the parser as it stands at that token, both
// when the parser drives the adapter itself and when a delegate passes its
// events on.
TEST(JsonStreamParser, WhoIsHandedADocumentSeesTheParserWhereItStands) {
  // Ignores the documents and notes the parser's state and depth at the moment they are handed
  // over.
  class Watcher : public JsonStreamParserAdapterDelegate {
   public:
    void parserFoundArray(JsonStreamParser& p, platform::Array) override { note(p); }
    void parserFoundObject(JsonStreamParser& p, Value) override { note(p); }
    std::vector<std::string> seen;

   private:
    void note(const JsonStreamParser& p) {
      // The size of the stack is the number of containers still open around this place.
      seen.push_back(p.state().name() + " / " + std::to_string(p.stateStack().size()));
    }
  };
  struct Case {
    const char* input;
    bool multiple;
    unsigned long levelsToSkip;
    std::vector<std::string> seen;
  };
  // A container is handed over once it is closed, so the parser already stands after it, while a
  // plain value is handed over with the parser still at its place. In the third case the object is
  // seen "after array value" and the 2 "as array value", both with one container open. With
  // multiple documents, the parser is back before the next one.
  const Case cases[] = {
      {R"({"a":1})", false, 0, {"after outer-most array or object / 0"}},
      {R"([1] {"b":2})", true, 0, {"before outer-most array or object / 0", "before outer-most array or object / 0"}},
      {R"([{"a":1},2])", false, 1, {"after array value / 1", "as array value / 1"}},
      {R"({"k":{"a":[3]}})", false, 2, {"after object value / 2"}},
  };
  for (const Case& c : cases) {
    for (bool forwarded : {false, true}) {
      // Watcher, adapter and forwarder are held in local variables until the parse is over, so
      // that none of them is gone when an event arrives.
      auto watcher = std::make_shared<Watcher>();
      auto adapter = std::make_shared<JsonStreamParserAdapter>();
      adapter->setDelegate(watcher);
      adapter->setLevelsToSkip(c.levelsToSkip);
      auto forwarder = std::make_shared<Forwarder>(*adapter);
      JsonStreamParser parser;
      parser.setSupportMultipleDocuments(c.multiple);
      if (forwarded)
        parser.setDelegate(forwarder);
      else
        parser.setDelegate(adapter);
      // The status differs between cases, waiting with multiple documents and complete without, so
      // the test just rules out an error.
      EXPECT_NE(parser.parse(c.input), JsonStreamParserError) << c.input;
      EXPECT_EQ(watcher->seen, c.seen) << c.input << (forwarded ? " forwarded" : " direct");
    }
  }
}

// Every event with the state the parser stands in and the depth, for a
// document that passes every place of an object and an array with each kind of
// whitespace between tokens: read whole, in two chunks split anywhere and a
// byte at a time. A receiver that puts the parser in error is followed.
TEST(JsonStreamParser, EveryEventSeesThePlaceItStandsInAndChunksChangeNothing) {
  // Writes down each event with the state name and depth it saw, and can put the parser in error
  // from inside an event.
  class Recorder : public JsonStreamParserDelegate {
   public:
    std::vector<std::string> seen;
    size_t failAt = 0;  // the event after which the receiver puts the parser in error (0: none)

    void parserFoundObjectStart(JsonStreamParser& p) override { note(p, "{"); }
    void parserFoundObjectKey(JsonStreamParser& p, std::string_view key) override {
      note(p, "key " + std::string(key));
    }
    void parserFoundObjectEnd(JsonStreamParser& p) override { note(p, "}"); }
    void parserFoundArrayStart(JsonStreamParser& p) override { note(p, "["); }
    void parserFoundArrayEnd(JsonStreamParser& p) override { note(p, "]"); }
    void parserFoundBoolean(JsonStreamParser& p, bool value) override { note(p, value ? "true" : "false"); }
    void parserFoundNull(JsonStreamParser& p) override { note(p, "null"); }
    void parserFoundNumber(JsonStreamParser& p, const platform::Number& n) override { note(p, n.description()); }
    void parserFoundString(JsonStreamParser& p, std::string_view text) override {
      note(p, "text " + std::string(text));
    }

   private:
    void note(JsonStreamParser& p, const std::string& event) {
      seen.push_back(event + " / " + p.state().name() + " / " + std::to_string(p.stateStack().size()));
      // The event is noted first, so the count starts at 1 and a failAt of 0 matches nothing.
      if (seen.size() == failAt) p.setState(JsonStreamParserStateError::sharedInstance());
    }
  };
  const std::string text = "{\"a\" : [1,true , {}, -2.5e1,false],\n\t\"b\":{\"c\":null,\r\n  \"d\":\"x\"} ,\"e\":[ ]}";
  // The start of a container is seen before it is entered and its end after it is left, so both
  // show the outer depth: the outermost braces stand at 0. A key or plain value shows the place it
  // fills, before the parser moves on.
  const std::vector<std::string> expected = {
      "{ / before outer-most array or object / 0",
      "key a / at beginning of object / 1",
      "[ / as object value / 1",
      "1 / at array start / 2",
      "true / as array value / 2",
      "{ / as array value / 2",
      "} / after array value / 2",
      "-25 / as array value / 2",
      "false / as array value / 2",
      "] / after object value / 1",
      "key b / in place of object key / 1",
      "{ / as object value / 1",
      "key c / at beginning of object / 2",
      "null / as object value / 2",
      "key d / in place of object key / 2",
      "text x / as object value / 2",
      "} / after object value / 1",
      "key e / in place of object key / 1",
      "[ / as object value / 1",
      "] / after object value / 1",
      "} / after outer-most array or object / 0",
  };
  // The cuts are end positions in rising order and the rest of the text forms the last chunk, so
  // no cuts at all means one call. Only the status of the last call reaches the caller.
  auto read = [&text](const std::vector<size_t>& cuts, size_t failAt, JsonStreamParserStatus& status) {
    auto recorder = std::make_shared<Recorder>();
    recorder->failAt = failAt;
    JsonStreamParser parser;
    parser.setDelegate(recorder);
    size_t from = 0;
    for (size_t cut : cuts) {
      status = parser.parse(std::string_view(text).substr(from, cut - from));
      from = cut;
    }
    status = parser.parse(std::string_view(text).substr(from));
    return recorder->seen;
  };
  JsonStreamParserStatus status{};
  EXPECT_EQ(read({}, 0, status), expected);
  EXPECT_EQ(status, JsonStreamParserComplete);
  std::vector<size_t> everyByte;
  for (size_t split = 1; split < text.size(); ++split) {
    EXPECT_EQ(read({split}, 0, status), expected) << split;
    EXPECT_EQ(status, JsonStreamParserComplete) << split;
    // Gathers the positions 1 to size - 1, which together cut the text into single bytes for the
    // read after the loop.
    everyByte.push_back(split);
  }
  EXPECT_EQ(read(everyByte, 0, status), expected);
  EXPECT_EQ(status, JsonStreamParserComplete);

  // Put in error after a key, a value, a container's end: the reading stops
  // there. After a container's start the container is read to its end first,
  // where the saved state takes it.
  struct Stop {
    // Number of the event, counted from 1, in which the receiver sets the error state.
    size_t failAt;
    // How many events arrive in all, the one that set the error included.
    size_t seen;
  };
  // In Stop{3, 10} the error is set at the start of the array under "a", which is event 3. Its
  // contents still arrive, up to the closing bracket as event 10. In the others no event follows
  // the one that set the error.
  for (const Stop& stop : {Stop{2, 2}, Stop{4, 4}, Stop{7, 7}, Stop{10, 10}, Stop{14, 14}, Stop{21, 21}, Stop{3, 10}}) {
    const std::vector<std::string> seen = read({}, stop.failAt, status);
    EXPECT_EQ(status, JsonStreamParserError) << stop.failAt;
    ASSERT_EQ(seen.size(), stop.seen) << stop.failAt;
    // The last event is left out of the comparison because the end of the array in Stop{3, 10} is
    // seen after the saved error state has come back, so its state name need not match the list.
    EXPECT_TRUE(std::equal(seen.begin(), seen.end() - 1, expected.begin())) << stop.failAt;
  }
}

// A receiver may set any place, also one inside a container where none is
// open. Closing a container that was never opened is then an error, read
// whole or a byte at a time, by the adapter or by any other receiver.
TEST(JsonStreamParser, AClosePlacedWhereNoContainerIsOpenIsAnError) {
  class Counter : public JsonStreamParserDelegate {
   public:
    const JsonStreamParserState* placeAtEnd = nullptr;  // set by the first container end, if any
    int events = 0;
    void parserFoundObjectStart(JsonStreamParser&) override { ++events; }
    void parserFoundObjectKey(JsonStreamParser&, std::string_view) override { ++events; }
    void parserFoundObjectEnd(JsonStreamParser& p) override { end(p); }
    void parserFoundArrayStart(JsonStreamParser&) override { ++events; }
    void parserFoundArrayEnd(JsonStreamParser& p) override { end(p); }
    void parserFoundBoolean(JsonStreamParser&, bool) override { ++events; }
    void parserFoundNull(JsonStreamParser&) override { ++events; }
    void parserFoundNumber(JsonStreamParser&, const platform::Number&) override { ++events; }
    void parserFoundString(JsonStreamParser&, std::string_view) override { ++events; }

   private:
    void end(JsonStreamParser& p) {
      ++events;
      // The exchange clears the pointer before the state is set, so just the first end moves the
      // parser and later ends find it null and leave the state alone.
      if (placeAtEnd != nullptr) p.setState(*std::exchange(placeAtEnd, nullptr));
    }
  };
  struct Case {
    const JsonStreamParserState* before;  // set before the first byte
    const JsonStreamParserState* atEnd;   // set at the first container's end
    std::string text;
  };
  // The states are shared instances, so the table can hold plain pointers to them without owning
  // anything.
  const JsonStreamParserState* objectStart = &JsonStreamParserStateObjectStart::sharedInstance();
  const JsonStreamParserState* objectGotValue = &JsonStreamParserStateObjectGotValue::sharedInstance();
  const JsonStreamParserState* arrayStart = &JsonStreamParserStateArrayStart::sharedInstance();
  const JsonStreamParserState* arrayGotValue = &JsonStreamParserStateArrayGotValue::sharedInstance();
  // In ",[1,{}],2]" the comma, the inner array and the 2 all fit a place after an array value;
  // just the last bracket has nothing to close. In "{}}" the first brace closes the object, the
  // receiver then claims to be inside another, and the second brace fails.
  const Case cases[] = {
      {objectStart, nullptr, "}"},       {objectGotValue, nullptr, " }"},        {arrayStart, nullptr, "]"},
      {arrayGotValue, nullptr, "]"},     {arrayGotValue, nullptr, ",[1,{}],2]"}, {nullptr, objectGotValue, "{}}"},
      {nullptr, arrayGotValue, "[[]]]"}, {nullptr, arrayGotValue, "[], 3]"},
  };
  for (const Case& c : cases) {
    for (bool byteAtATime : {false, true}) {
      // Takes the parser as a parameter so that the counter's parser and the rig's are driven in
      // the same way.
      auto read = [&](JsonStreamParser& parser) {
        if (c.before != nullptr) parser.setState(*c.before);
        JsonStreamParserStatus status = JsonStreamParserWaitingForData;
        if (byteAtATime) {
          for (char byte : c.text) status = parser.parse(std::string_view(&byte, 1));
        } else {
          status = parser.parse(c.text);
        }
        return status;
      };
      auto counter = std::make_shared<Counter>();
      counter->placeAtEnd = c.atEnd;
      JsonStreamParser parser;
      parser.setDelegate(counter);
      EXPECT_EQ(read(parser), JsonStreamParserError) << c.text << " " << byteAtATime;
      // Only part of the message is compared, as the token and the place it names differ from case
      // to case.
      EXPECT_NE(parser.error().find("not expected"), std::string::npos) << parser.error();

      if (c.atEnd != nullptr) continue;  // the adapter sets no place of its own
      StreamRig rig;
      EXPECT_EQ(read(rig.parser), JsonStreamParserError) << c.text << " " << byteAtATime;
    }
  }
}

TEST(JsonStreamParser, ErrorStateIsFinal) {
  StreamRig rig;
  EXPECT_EQ(rig.parser.parse("[1,]"), JsonStreamParserError);
  const std::string first = rig.parser.error();
  // This text would be complete in a fresh parser; here it must change neither the status nor the
  // first message.
  EXPECT_EQ(rig.parser.parse("[1,2]"), JsonStreamParserError);
  EXPECT_EQ(rig.parser.error(), first);
  // The array was never closed, so nothing had been handed out when the error came.
  EXPECT_TRUE(rig.collector->documents.empty());
  EXPECT_EQ(rig.parser.state().name(), "in error");
}

TEST(JsonStreamParser, DelegateGoneMeansEventsGoNowhere) {
  JsonStreamParser parser;
  {
    auto adapter = std::make_shared<JsonStreamParserAdapter>();
    parser.setDelegate(adapter);
  }
  // The block that held the adapter has ended. The parser must still follow the text to its end
  // and report it complete with no one receiving the events.
  EXPECT_EQ(parser.parse("[1,{\"a\":2}]"), JsonStreamParserComplete);
}

TEST(JsonParser, OneShotErrors) {
  // One parser serves all the calls below, so an error from one text must not carry over to the
  // next, unlike in the stream parser.
  JsonParser parser;
  EXPECT_TRUE(parser.objectWithString(std::nullopt).isNil());
  EXPECT_EQ(parser.error(), "Input was 'nil'");
  EXPECT_TRUE(parser.objectWithData(std::nullopt).isNil());
  EXPECT_EQ(parser.error(), "Input was 'nil'");
  // Text that is present but empty gets another message than text that is absent.
  EXPECT_TRUE(parser.objectWithString("").isNil());
  EXPECT_EQ(parser.error(), "Unexpected end of input");
  // The stream parser would wait for more after this text; in a one-shot call no more can come, so
  // it is an error.
  EXPECT_TRUE(parser.objectWithString("{\"a\":[1").isNil());
  EXPECT_EQ(parser.error(), "Unexpected end of input");

  platform::ErrorPtr error;
  EXPECT_TRUE(parser.objectWithString("[1,]", &error).isNil());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "org.quorvale.JsonParser.ErrorDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "Token 'end of array' not expected as array value");

  // The limit holds for later calls too. The third bracket goes past it, while [[1]] fits it
  // exactly and reads well right after the failure.
  parser.setMaxDepth(2);
  EXPECT_TRUE(parser.objectWithString("[[[1]]]").isNil());
  EXPECT_EQ(parser.error(), "Input depth exceeds max depth of 2");
  EXPECT_EQ(parser.objectWithData(platform::Data::fromString("[[1]]")), Value(platform::Array{platform::Array{1}}));
}

TEST(JsonParsing, JSONValueLogsFailures) {
  // Has to be in place before the calls, since the messages they log are looked up in it.
  platform::LogCapture log(false);
  EXPECT_EQ(JSONValue(platform::Data::fromString("{\"a\":true}")), Value(platform::Dictionary{{"a", true}}));
  EXPECT_TRUE(JSONValue("[01]").isNil());
  EXPECT_TRUE(log.contains("-JSONValue failed. Error is: Leading zero is illegal in number"));
  // Empty data counts as a text that ends too early, not as absent input, which the logged reason
  // confirms.
  EXPECT_TRUE(JSONValue(platform::Data()).isNil());
  EXPECT_TRUE(log.contains("-JSONValue failed. Error is: Unexpected end of input"));
}
