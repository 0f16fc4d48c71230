/*
 * Checks four text macros, which encode, hash, join and pick out a regular-expression group, by
 * evaluating them with built parameter maps and comparing the shown result. Expected values come
 * from tables in the tests and, for encodings and digests, also from python3 and the coreutils run
 * as separate processes on the same input. Failures are checked from two sides: the macro returns
 * the default value, shown as "default", and the captured log holds the expected message or stays
 * silent. The log accumulates within a test, so the loops over logged failures clear it before
 * each case.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/crypto/Digest.h"
#include "tagmanager/TGTextMacros.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;
using tgtest::isDefault;
using tgtest::params;
using tgtest::show;
using tgtest::v;

namespace {

class TGTextMacrosTest : public tgtest::CapturingLogTest {
 protected:
  // Evaluates a fresh encoder and returns its result as text. A failure comes back as "default",
  // so a test can compare either outcome with a string.
  std::string encode(const std::string& arg0, const char* input, const char* output, bool noPadding = false) {
    TGFunctionParameters p =
        params({{"arg0", v(arg0.c_str())}, {"input_format", v(input)}, {"output_format", v(output)}});
    // The key is added only when asked for, so the other calls exercise the macro with the
    // parameter absent, not set to false.
    if (noPadding) p["no_padding"] = tgtest::boolValue(true);
    return show(TGEncode().evaluate(p));
  }
  // A null algorithm or input format leaves that parameter out, which is how the tests reach the
  // macro's defaults.
  std::string hash(const std::string& text, const char* algorithm = nullptr, const char* input = nullptr) {
    TGFunctionParameters p = params({{"arg0", v(text.c_str())}});
    if (algorithm) p["algorithm"] = v(algorithm);
    if (input) p["input_format"] = v(input);
    return show(hasher.evaluate(p));
  }

  TGHashMacro hasher;
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// MARK: - Encode

TEST_F(TGTextMacrosTest, EncodeAgreesWithPythonsBase64Module) {
  // The fixed seed makes each run test the same inputs.
  std::mt19937 random(7);
  std::string hexInputs;
  std::vector<std::string> inputs;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 to 40. Zero is left out because an empty text gives the default value and
    // not an encoding.
    std::vector<uint8_t> bytes(1 + random() % 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    inputs.push_back(platform::hexString(bytes, i % 2 == 0));  // either case decodes
    hexInputs += inputs.back() + "\n";
  }
  // Python prints five words per input: base16, base64 with and without padding, then the URL-safe
  // form with and without padding. The order must match the indexes into expected below.
  auto [out, status] = tgtest::run(
      "python3 -c 'import sys, base64\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    s = base64.b64encode(b).decode(); u = base64.urlsafe_b64encode(b).decode()\n"
      "    print(base64.b16encode(b).decode(), s, s.rstrip(\"=\"), u, u.rstrip(\"=\"))'",
      hexInputs);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  for (const std::string& hex : inputs) {
    std::string line;
    // One output line belongs to one input, in order, so a missing line ends the test before the
    // pairs can drift apart.
    ASSERT_TRUE(std::getline(lines, line));
    const std::vector<std::string> expected = words(line);
    ASSERT_EQ(expected.size(), 5u);
    const std::string& b16 = expected[0];
    EXPECT_EQ(encode(hex, "base16", "base16"), b16);
    EXPECT_EQ(encode(hex, "base16", "base64"), expected[1]);
    EXPECT_EQ(encode(hex, "base16", "base64", true), expected[2]);
    EXPECT_EQ(encode(hex, "base16", "base64url"), expected[3]);
    EXPECT_EQ(encode(hex, "base16", "base64url", true), expected[4]);
    // And back, with or without the padding.
    EXPECT_EQ(encode(expected[1], "base64", "base16"), b16);
    EXPECT_EQ(encode(expected[2], "base64", "base16", true), b16);
    // Unpadded input decodes even when no_padding is not given.
    EXPECT_EQ(encode(expected[2], "base64", "base16"), b16);
    EXPECT_EQ(encode(expected[3], "base64url", "base16"), b16);
    EXPECT_EQ(encode(expected[4], "base64url", "base16", true), b16);
  }
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGTextMacrosTest, EncodeDefaultsAndFailures) {
  // Text in, upper-case hexadecimal out, by default.
  EXPECT_EQ(show(TGEncode().evaluate(params({{"arg0", v("abc")}}))), "616263");
  // Text is encoded as its UTF-8 bytes: "å" gives C3A5 and "æ" gives C3A6, so six letters become
  // eight bytes.
  EXPECT_EQ(show(TGEncode().evaluate(params({{"arg0", v("blåbær")}}))), "626CC3A562C3A672");
  // Two bytes are 16 bits, which fill three base64 characters and leave one "=" as padding.
  EXPECT_EQ(encode("ab", "text", "base64"), "YWI=");
  EXPECT_EQ(encode("ab", "text", "base64", true), "YWI");
  // A number is first turned into its text, so 10 is encoded as the characters "1" and "0", 31 and
  // 30 in hexadecimal.
  EXPECT_EQ(show(TGEncode().evaluate(params({{"arg0", v(Value(int64_t{10}))}}))), "3130");
  EXPECT_EQ(complaints(), 0u);

  // An empty text: the default value, silently.
  EXPECT_EQ(encode("", "text", "base16"), "default");
  EXPECT_EQ(complaints(), 0u);

  // Format names are case-sensitive. The invalid inputs cover an odd number of digits, a digit
  // outside hexadecimal, padding in the middle, the wrong alphabet and a space. "YWJ" fails for a
  // subtler reason: three characters carry 18 bits, two bytes use 16, and the two left over are 01
  // where they must be zero. "YWI" ends in 00.
  struct Case {
    const char* arg0;
    const char* input;
    const char* output;
    const char* message;
  } cases[] = {
      {"abc", "text", "text", "Encode: unknown output format: text"},
      {"abc", "text", "Base64", "Encode: unknown output format: Base64"},
      {"abc", "Base64", "base16", "Encode: unknown input format: Base64"},
      {"ABC", "base16", "base64", "Encode: invalid input: ABC"},
      {"0G", "base16", "base64", "Encode: invalid input: 0G"},
      {"YW=I", "base64", "base16", "Encode: invalid input: YW=I"},
      {"YWJ", "base64", "base16", "Encode: invalid input: YWJ"},
      {"a+b/", "base64url", "base16", "Encode: invalid input: a+b/"},
      {"YW I=", "base64", "base16", "Encode: invalid input: YW I="},
  };
  for (const Case& c : cases) {
    // Without this, messages from earlier cases would still be in the log, and the count of one
    // would not belong to this case alone.
    log.clear();
    EXPECT_EQ(encode(c.arg0, c.input, c.output), "default") << c.message;
    EXPECT_EQ(logged(std::string("RuleTagManager error: ") + c.message), 1u) << c.message;
  }
}

// MARK: - Hash

TEST_F(TGTextMacrosTest, HashGivesThePublishedDigests) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string text;
    const char* algorithm;
    const char* digest;
  } cases[] = {
      // RFC 1321's test suite.
      {"", "MD5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "MD5", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "MD5", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "MD5", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "MD5", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "MD5", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "MD5",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-4's examples.
      {"abc", "SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "SHA-1", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million, "SHA-1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"abc", "SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "SHA-256",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abc", "SHA-384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "SHA-384", "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {"abc", "SHA-512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a"
       "9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "SHA-512",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd265"
       "45e"
       "96e55b874be909"},
  };
  // The table holds lower-case digests while the macro answers in upper case. The failure message
  // gives the size, not the text, as one text is a million characters long.
  for (const Case& c : cases)
    EXPECT_EQ(hash(c.text, c.algorithm), upper(c.digest)) << c.algorithm << " " << c.text.size();
  // MD5 by default; base16 input is the bytes it spells.
  EXPECT_EQ(hash("abc"), "900150983CD24FB0D6963F7D28E17F72");
  // "616263" spells the bytes of "abc", so the digest equals the SHA-1 entry for "abc" in the
  // table.
  EXPECT_EQ(hash("616263", "SHA-1", "base16"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGTextMacrosTest, HashAgreesWithTheCoreutilsDigests) {
  const std::pair<const char*, const char*> tools[] = {{"MD5", "md5sum"},
                                                       {"SHA-1", "sha1sum"},
                                                       {"SHA-256", "sha256sum"},
                                                       {"SHA-384", "sha384sum"},
                                                       {"SHA-512", "sha512sum"}};
  std::mt19937 random(11);
  // Strings and not chars, since the last four take two to four bytes each. Picking whole entries
  // keeps the text valid UTF-8.
  const std::vector<std::string> letters = {"a", "b",  "X",  "0", "9", " ", "-", ",",
                                            "!", "\t", "\n", "å", "ø", "€", "𝄞"};
  for (int i = 0; i < 6; ++i) {
    std::string text;
    // Counts letters, not bytes, from 0 to 299; an empty text is a legal draw because hashing it
    // gives a digest.
    const size_t length = random() % 300;
    for (size_t j = 0; j < length; ++j) text += letters[random() % letters.size()];
    for (const auto& [algorithm, tool] : tools) {
      auto [out, status] = tgtest::run(tool, text);
      ASSERT_EQ(status, 0) << tool;
      // The tools print the digest, then a space and the file name, so everything before the first
      // space is the digest in lower case.
      EXPECT_EQ(hash(text, algorithm), upper(out.substr(0, out.find(' ')))) << tool << " on " << text;
    }
  }
}

TEST_F(TGTextMacrosTest, HashFailures) {
  // The default value itself: nothing to hash, nothing logged.
  EXPECT_TRUE(isDefault(hasher.evaluate(params({{"arg0", TGTypes::defaultValue()}}))));
  EXPECT_EQ(complaints(), 0u);

  // A null pointer leaves the parameter out. The "Hash error" message names the algorithm in use
  // even when the input is at fault: "61626" has five digits, no algorithm is given, and the
  // message says MD5.
  struct Case {
    const char* text;
    const char* algorithm;
    const char* input;
    const char* message;
  } cases[] = {
      {"abc", "sha-256", nullptr, "Hash error. Algorithm: sha-256"},
      {"abc", "SHA256", nullptr, "Hash error. Algorithm: SHA256"},
      {"abc", nullptr, "hex", "Hash: unknown input format: hex"},
      // Malformed base16 stays inside the macro.
      {"61626", nullptr, "base16", "Hash error. Algorithm: MD5"},
      {"zz", "SHA-1", "base16", "Hash error. Algorithm: SHA-1"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(hash(c.text, c.algorithm, c.input), "default") << c.message;
    EXPECT_EQ(logged(std::string("RuleTagManager error: ") + c.message), 1u) << c.message;
  }
  try {
    // Called directly, hash() lets the exception reach its caller. Through evaluate(), an unknown
    // algorithm ends in a logged error and the default value, as in the table above.
    hasher.hash({}, "SHA-3");
    ADD_FAILURE() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "NoSuchAlgorithmException");
    EXPECT_EQ(e.reason(), "Unknown algorithmSHA-3");
  }
}

// MARK: - Join

TEST_F(TGTextMacrosTest, JoinTable) {
  const Value abc(Array{Value("a"), Value("b"), Value("c")});
  const Value pairs(Dictionary{{"k", Value("v")}, {"k2", Value("v2")}});
  // With no separators given, items are joined by nothing and keys to values by "=". Backslash
  // escaping covers the backslash and the characters of the separators, one at a time: with the
  // separator "\|", the item "r|s" becomes "r\|s" although it does not contain the whole
  // separator. A separator character of several bytes gets a single backslash in front. The
  // separators placed between items are written as they are.
  struct Case {
    const char* name;
    TGFunctionParameters parameters;
    const char* expected;
  } cases[] = {
      {"list", params({{"arg0", v(abc)}, {"item_separator", v(",")}}), "a,b,c"},
      {"list without a separator", params({{"arg0", v(abc)}}), "abc"},
      {"map without separators", params({{"arg0", v(pairs)}}), "k=vk2=v2"},
      {"map", params({{"arg0", v(pairs)}, {"item_separator", v("&")}, {"key_value_separator", v(":")}}), "k:v&k2:v2"},
      {"backslash before a separator",
       params({{"arg0", v(Value(Array{Value("x,y"), Value("z")}))},
               {"item_separator", v(",")},
               {"escape", v("backslash")}}),
       "x\\,y,z"},
      {"a backslash is doubled", params({{"arg0", v(Value(Array{Value("a\\b")}))}, {"escape", v("backslash")}}),
       "a\\\\b"},
      {"keys and values escaped, separators not",
       params({{"arg0", v(Value(Dictionary{{"a=b", Value("c;d")}}))},
               {"item_separator", v(";")},
               {"escape", v("backslash")}}),
       "a\\=b=c\\;d"},
      {"a separator holding a backslash",
       params({{"arg0", v(Value(Array{Value("p\\q"), Value("r|s")}))},
               {"item_separator", v("\\|")},
               {"escape", v("backslash")}}),
       "p\\\\q\\|r\\|s"},
      {"a separator of several bytes",
       params({{"arg0", v(Value(Array{Value("a→b"), Value("c")}))},
               {"item_separator", v("→")},
               {"escape", v("backslash")}}),
       "a\\→b→c"},
      {"url",
       params(
           {{"arg0", v(Value(Array{Value("a b&c"), Value("ø")}))}, {"item_separator", v("&")}, {"escape", v("url")}}),
       "a%20b%26c&%C3%B8"},
      {"a single text", params({{"arg0", v("x,y")}, {"item_separator", v(",")}, {"escape", v("backslash")}}), "x\\,y"},
      {"a number", params({{"arg0", v(Value(int64_t{42}))}}), "42"},
      {"nested items as text", params({{"arg0", v(Value(Array{Value(Array{Value(int64_t{1}), Value(int64_t{2})})}))}}),
       "[1, 2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(TGJoinerMacro().evaluate(c.parameters)), c.expected) << c.name;
  EXPECT_EQ(complaints(), 0u);

  // Escape names are case-sensitive: "url" works in the table, "URL" is refused with a logged
  // error.
  EXPECT_TRUE(isDefault(TGJoinerMacro().evaluate(params({{"arg0", v(abc)}, {"escape", v("URL")}}))));
  EXPECT_EQ(logged("RuleTagManager error: Joiner: unsupported escape type"), 1u);

  // A map value whose halves differ is no map.
  auto broken = std::make_shared<TGPValue>(*v(pairs));
  // Leaves two keys against one value.
  broken->mutable_map_value()->RemoveLast();
  EXPECT_TRUE(isDefault(TGJoinerMacro().evaluate(params({{"arg0", broken}}))));
}

// MARK: - Regular-expression group

TEST_F(TGTextMacrosTest, RegexGroupTable) {
  const TGPValuePtr text = v("Trip 12 to Gjendebu, 3 days");
  const TGPValuePtr pattern = v("(\\d+) to (\\w+)");
  // Without a group parameter, group 1 is returned. A number outside the pattern's groups gives
  // the default value, including -1 and values too large for an int such as 2^40. A group that
  // took no part in the match differs from one that matched nothing: "(a)|(b)" on "b" gives the
  // default value for group 1, while "a(x*)b" on "ab" gives an empty text.
  struct Case {
    const char* name;
    TGFunctionParameters parameters;
    const char* expected;
  } cases[] = {
      {"group absent: the first", params({{"arg0", text}, {"arg1", pattern}}), "12"},
      {"group 0: the whole match", params({{"arg0", text}, {"arg1", pattern}, {"group", v("0")}}), "12 to Gjendebu"},
      {"group 2", params({{"arg0", text}, {"arg1", pattern}, {"group", v(Value(int64_t{2}))}}), "Gjendebu"},
      {"beyond the groups", params({{"arg0", text}, {"arg1", pattern}, {"group", v("3")}}), "default"},
      {"group 2^40", params({{"arg0", text}, {"arg1", pattern}, {"group", v(Value(int64_t{1} << 40))}}), "default"},
      {"group 1e30", params({{"arg0", text}, {"arg1", pattern}, {"group", v("1e30")}}), "default"},
      {"group -1", params({{"arg0", text}, {"arg1", pattern}, {"group", v("-1")}}), "default"},
      {"no match", params({{"arg0", v("no digits")}, {"arg1", pattern}}), "default"},
      {"a group that took no part", params({{"arg0", v("b")}, {"arg1", v("(a)|(b)")}}), "default"},
      {"the other one did", params({{"arg0", v("b")}, {"arg1", v("(a)|(b)")}, {"group", v("2")}}), "b"},
      {"case matters", params({{"arg0", v("GJENDE")}, {"arg1", v("(gjende)")}}), "default"},
      {"unless ignored",
       params({{"arg0", v("GJENDE")}, {"arg1", v("(gjende)")}, {"ignore_case", tgtest::boolValue(true)}}), "GJENDE"},
      {"an empty group", params({{"arg0", v("ab")}, {"arg1", v("a(x*)b")}}), ""},
      {"the default value as text", params({{"arg0", TGTypes::defaultValue()}, {"arg1", pattern}}), "default"},
      {"the default value as pattern", params({{"arg0", text}, {"arg1", TGTypes::defaultValue()}}), "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(TGRegexGroup().evaluate(c.parameters)), c.expected) << c.name;
  // Covers the whole table: a missing match or an out-of-range group is an ordinary result and
  // must not be logged.
  EXPECT_EQ(complaints(), 0u);

  // Unlike an out-of-range number, a group that is no number at all is logged as an error, and so
  // is a pattern that does not compile, here one with an unclosed parenthesis.
  EXPECT_TRUE(isDefault(TGRegexGroup().evaluate(params({{"arg0", text}, {"arg1", pattern}, {"group", v("first")}}))));
  EXPECT_EQ(logged("RuleTagManager error: Invalid group number: first"), 1u);
  EXPECT_TRUE(isDefault(TGRegexGroup().evaluate(params({{"arg0", text}, {"arg1", v("a(")}}))));
  EXPECT_EQ(logged("RuleTagManager error: Invalid regex pattern: a("), 1u);
}

TEST_F(TGTextMacrosTest, RegexGroupStopsAtTheTimeLimit) {
  // The final "!" rules out a match, but a backtracking matcher finds that out only after trying
  // the ways to split the run of "a" between the two nested repeats, and their number doubles with
  // each further letter.
  const std::string text = std::string(10000, 'a') + "!";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(isDefault(TGRegexGroup().evaluate(params({{"arg0", v(text.c_str())}, {"arg1", v("^((a+)+)$")}}))));
  // The default value would also follow from an ordinary failed match, so the elapsed time is what
  // shows that the search was cut short. The bound is loose to allow for slow machines, and the
  // steady clock is unaffected by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
