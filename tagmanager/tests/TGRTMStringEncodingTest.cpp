/*
 * Checks the string encodings against independent tools and hand-worked cases. One set of random
 * byte strings, from randomInputs, goes through the encoder under test as well as through basenc
 * and python3, both started as child processes, and the texts are compared line by line. Alphabets
 * that those tools do not cover are checked by translation from base32hex or by round trips. The
 * remaining tests fix the decoder's rules on leftover bits, padding, synonyms and ignored
 * characters, and the UTF-8 check on decoded strings.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "tagmanager/TGRTMStringEncoding.h"
#include "tagmanager/tests/TGTestSupport.h"

namespace {

using Factory = std::shared_ptr<TGRTMStringEncoding> (*)();

using platform::bytesOf;

// Keeps a refused text (nullopt) apart from one that decodes to no bytes: in base64 "Y" gives
// nullopt and "A" gives "".
std::optional<std::string> decoded(const TGRTMStringEncoding& encoding, std::string_view text) {
  auto bytes = encoding.decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

std::string hexOf(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a negative char, a byte of 0x80 or more would give a negative
  // index after the shift. 0xAB gives hex[10] and hex[11], "ab".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Splits at newlines and keeps empty lines, because the input of length 0 encodes to one.
// "\nZg==\n" gives "" and "Zg==". Text after the last newline is dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

std::string withoutPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Random byte strings of every length from 0 to 70.
std::vector<std::string> randomInputs() {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Since
  // inputs[i] is i bytes long, the index in a failure message is also the length.
  std::mt19937 random(3);
  std::vector<std::string> inputs;
  for (size_t length = 0; length <= 70; ++length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(random() & 0xFF);
    inputs.push_back(bytes);
  }
  return inputs;
}

// One encoding in three implementations: an option of basenc, a Python expression and the factory
// under test.
struct Peer {
  const char* basencOption;
  const char* pythonExpression;  // of the bytes b
  Factory factory;
};

// The Python expressions use double quotes only, because pythonEncodings puts them inside a
// single-quoted shell argument that a single quote would end.
const Peer kPeers[] = {
    {"--base2msbf", "\"\".join(format(x, \"08b\") for x in b)", &TGRTMStringEncoding::binaryStringEncoding},
    {"--base16", "base64.b16encode(b).decode()", &TGRTMStringEncoding::hexStringEncoding},
    {"--base32", "base64.b32encode(b).decode()", &TGRTMStringEncoding::rfc4648Base32StringEncoding},
    {"--base32hex", "base64.b32hexencode(b).decode()", &TGRTMStringEncoding::rfc4648Base32HexStringEncoding},
    {"--base64", "base64.b64encode(b).decode()", &TGRTMStringEncoding::rfc4648Base64StringEncoding},
    {"--base64url", "base64.urlsafe_b64encode(b).decode()", &TGRTMStringEncoding::rfc4648Base64WebsafeStringEncoding},
};

// The peer's encodings of the inputs, one per input, from one run of each tool.
std::vector<std::string> basencEncodings(const Peer& peer, const std::vector<std::string>& inputs) {
  // The directory has to stay in scope until the script has run, since the script reads the input
  // files from it.
  testsupport::TempDir dir("tagmanager-basenc");
  std::string script;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto file = dir.file(std::to_string(i));
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the shell starts. Binary mode keeps newline bytes as they are.
    std::ofstream(file, std::ios::binary) << inputs[i];
    // Without -w0 basenc would wrap long output, and lines() would take one encoding for several:
    // 70 bytes in base 2 are 560 characters. As -w0 also leaves out the final newline, echo
    // supplies it.
    script += std::string("basenc -w0 ") + peer.basencOption + " '" + file.string() + "'; echo\n";
  }
  auto [out, status] = tgtest::run("sh", script);
  EXPECT_EQ(status, 0) << peer.basencOption;
  return lines(out);
}

std::vector<std::string> pythonEncodings(const Peer& peer, const std::vector<std::string>& inputs) {
  std::string input;
  // Hex keeps newlines and zero bytes out of the line-based input. The empty input becomes a blank
  // line, for which Python prints a blank line too, so outputs and inputs stay aligned.
  for (const std::string& bytes : inputs) input += hexOf(bytes) + "\n";
  auto [out, status] = tgtest::run(std::string("python3 -c 'import sys, base64\n"
                                               "for line in sys.stdin:\n"
                                               "  b = bytes.fromhex(line.strip())\n"
                                               "  print(") +
                                       peer.pythonExpression + ")'",
                                   input);
  EXPECT_EQ(status, 0) << peer.pythonExpression;
  return lines(out);
}

}  // namespace

// Each factory encodes and decodes as coreutils' basenc and python3's base64
// module do, with padding on and off.
TEST(TGRTMStringEncoding, FactoriesAgreeWithBasencAndPython) {
  const std::vector<std::string> inputs = randomInputs();
  for (const Peer& peer : kPeers) {
    const std::vector<std::string> fromBasenc = basencEncodings(peer, inputs);
    const std::vector<std::string> fromPython = pythonEncodings(peer, inputs);
    // This has to be an assertion that stops the test: the loop below indexes fromBasenc by the
    // inputs' positions and would read past a shorter list.
    ASSERT_EQ(fromBasenc.size(), inputs.size()) << peer.basencOption;
    // The two tools must agree with each other first, so a mismatch further down points at the
    // encoder.
    ASSERT_EQ(fromPython, fromBasenc) << peer.basencOption;
    auto encoding = peer.factory();
    const bool padsByDefault = encoding->doPad();
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string& expected = fromBasenc[i];
      // The pass before ended with padding off, so the factory's own setting is put back for each
      // input.
      encoding->setDoPad(padsByDefault);
      EXPECT_EQ(encoding->encode(bytesOf(inputs[i])), expected) << peer.basencOption << " length " << i;
      EXPECT_EQ(decoded(*encoding, expected), inputs[i]) << peer.basencOption << " length " << i;
      encoding->setDoPad(false);
      EXPECT_EQ(encoding->encode(bytesOf(inputs[i])), withoutPadding(expected)) << peer.basencOption;
      EXPECT_EQ(decoded(*encoding, withoutPadding(expected)), inputs[i]) << peer.basencOption;
      // Padded text is still accepted with padding off: the setting governs what encode writes,
      // not what decode takes.
      EXPECT_EQ(decoded(*encoding, expected), inputs[i]) << peer.basencOption;
    }
  }
}

// The Crockford alphabet stands for the same 5-bit values as base32hex.
TEST(TGRTMStringEncoding, CrockfordFollowsBase32Hex) {
  const std::string hexAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  const std::string crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto base32hex = TGRTMStringEncoding::rfc4648Base32HexStringEncoding();
  // Padding has to be off before the translation below, because '=' is not in hexAlphabet and find
  // would return npos as the index.
  base32hex->setDoPad(false);
  auto encoding = TGRTMStringEncoding::crockfordBase32StringEncoding();
  EXPECT_FALSE(encoding->doPad());
  for (const std::string& bytes : randomInputs()) {
    std::string expected = base32hex->encode(bytesOf(bytes));
    // Swaps each character for the one at the same position: 'I' is 18 in base32hex and becomes
    // 'J', 'V' is 31 and becomes 'Z'.
    for (char& c : expected) c = crockford[hexAlphabet.find(c)];
    EXPECT_EQ(encoding->encode(bytesOf(bytes)), expected);
    EXPECT_EQ(decoded(*encoding, expected), bytes);
  }
}

TEST(TGRTMStringEncoding, DecodingRules) {
  auto base64 = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  auto hex = TGRTMStringEncoding::hexStringEncoding();
  auto crockford = TGRTMStringEncoding::crockfordBase32StringEncoding();
  struct Case {
    // Borrowed from the shared pointers above, which outlive the table.
    const TGRTMStringEncoding* encoding;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {base64.get(), "YWJj", "abc"},
      {base64.get(), "YWI", "ab"},
      {base64.get(), "YWI=", "ab"},
      {base64.get(), "YWI==", "ab"},
      {base64.get(), "YWI===", "ab"},        // the number of padding characters is not checked
      {base64.get(), "YWJ", std::nullopt},   // leftover bits that are not zero
      {base64.get(), "YW=I", std::nullopt},  // data after padding
      {base64.get(), "Y", std::nullopt},
      {base64.get(), "A", ""},
      {base64.get(), "", ""},
      {base64.get(), "YW I=", std::nullopt},  // white space is no character of the alphabet
      {base64.get(), "YWI=\n", std::nullopt},
      {base64.get(), "YW-_", std::nullopt},         // the URL-safe characters belong to the other alphabet
      {base64.get(), "Y\xC3\xA6I=", std::nullopt},  // not ASCII
      {base64.get(), std::string("YW\0I", 4), std::nullopt},
      {hex.get(), "0a", "\n"},
      {hex.get(), "0A", "\n"},
      {hex.get(), "fF", "\xFF"},
      {hex.get(), "0G", std::nullopt},
      {hex.get(), "A", std::nullopt},
      {crockford.get(), "O", ""},
      {crockford.get(), "00", decoded(*crockford, "OO")},
      {crockford.get(), "1G", "\x0C"},
      {crockford.get(), "LG", "\x0C"},
      {crockford.get(), "ig", "\x0C"},
      {crockford.get(), "IG", "\x0C"},
      {crockford.get(), "lg", "\x0C"},
      {crockford.get(), "1Z", std::nullopt},  // leftover bits
      {crockford.get(), "U0", std::nullopt},
      {crockford.get(), "u0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(*c.encoding, c.text), c.expected) << "'" << c.text << "'";
  // Hex is written in upper case, although decoding takes both cases.
  EXPECT_EQ(hex->encode(bytesOf("\xAB\xCD")), "ABCD");
  EXPECT_EQ(base64->encode(bytesOf("ab")), "YWI=");
  base64->setDoPad(false);
  EXPECT_EQ(base64->encode(bytesOf("ab")), "YWI");
  EXPECT_EQ(base64->encode({}), "");
}

TEST(TGRTMStringEncoding, Alphabets) {
  // Starts with the character 0, so this alphabet must be handed over with its length and not as a
  // C string.
  const std::string ascii128 = [] {
    std::string s;
    for (int c = 0; c < 128; ++c) s += static_cast<char>(c);
    return s;
  }();
  struct Case {
    std::string alphabet;
    bool valid;
  };
  // The accepted alphabets have 2, 4, 8 or 128 distinct ASCII characters, so that each carries a
  // whole number of bits. "abca" has a fitting length but repeats a character, and "0" would carry
  // no bits at all.
  const Case cases[] = {
      {"01", true},
      {"abc", false},
      {"abcd", true},
      {"abca", false},
      {"0", false},
      {"", false},
      {"01234567", true},
      {ascii128, true},
      {ascii128 + ascii128, false},
      {std::string("\xC3\xA6"
                   "bc"),
       false},  // four bytes, but not ASCII
  };
  for (const Case& c : cases)
    EXPECT_EQ(TGRTMStringEncoding::create(c.alphabet) != nullptr, c.valid) << c.alphabet.size();
  EXPECT_EQ(TGRTMStringEncoding::stringEncodingWithString("abc"), nullptr);

  // Alphabets of 8 and 128 characters carry 3 and 7 bits: random bytes round-trip.
  for (const std::string& alphabet : {std::string("01234567"), ascii128}) {
    auto encoding = TGRTMStringEncoding::create(alphabet);
    for (const std::string& bytes : randomInputs()) {
      std::string text = encoding->encode(bytesOf(bytes));
      const size_t bits = alphabet.size() == 8 ? 3 : 7;
      // The bit count divided by the bits per character, rounded up, with no padding: 5 bytes are
      // 40 bits, which take (40 + 2) / 3 = 14 characters or (40 + 6) / 7 = 6.
      EXPECT_EQ(text.size(), (bytes.size() * 8 + bits - 1) / bits);
      EXPECT_EQ(decoded(*encoding, text), bytes);
    }
  }

  // The description shows the alphabet's bytes in hex, in groups of four: 30313233 is "0123".
  EXPECT_EQ(TGRTMStringEncoding::hexStringEncoding()->description(),
            "<Base16 StringEncoder: <30313233 34353637 38394142 43444546>>");
  EXPECT_EQ(TGRTMStringEncoding::binaryStringEncoding()->description(), "<Base2 StringEncoder: <3031>>");
}

TEST(TGRTMStringEncoding, SynonymsIgnoredCharactersAndPadding) {
  auto encoding = TGRTMStringEncoding::create("ABCD");
  encoding->addDecodeSynonyms("xAaBb");  // x has no value yet and gets none; a and b follow A and B
  EXPECT_EQ(decoded(*encoding, "abab"), decoded(*encoding, "ABAB"));
  EXPECT_EQ(decoded(*encoding, "xAAA"), std::nullopt);
  encoding->addDecodeSynonyms("Ab");  // the alphabet's own and earlier synonyms keep their values
  // A lone B is the two bits 01, leftover and not zero, so both sides are nullopt. Had b become a
  // synonym of A, it would be 00 and decode to "".
  EXPECT_EQ(decoded(*encoding, "b"), decoded(*encoding, "B"));

  encoding->ignoreCharacters(" \n");
  EXPECT_EQ(decoded(*encoding, "AB\nA B"), decoded(*encoding, "ABAB"));
  // A character that already has a value, even as a synonym, cannot be ignored, nor can one that
  // is ignored already.
  EXPECT_THROW(encoding->ignoreCharacters("a"), std::logic_error);
  EXPECT_THROW(encoding->ignoreCharacters(" "), std::logic_error);

  encoding->setPaddingChar('.');
  encoding->setDoPad(true);
  // Four characters of two bits fill the byte exactly, so no padding follows although it is on.
  EXPECT_EQ(encoding->encode(bytesOf("\xFF")), "DDDD");
  EXPECT_EQ(encoding->encode(bytesOf("")), "");
  auto base32 = TGRTMStringEncoding::rfc4648Base32StringEncoding();
  base32->setPaddingChar('\xE6');  // not ASCII: refused
  // The padding character is still '='. 0x61 splits into 01100 (M) and 001 filled up to 00100 (E),
  // and six padding characters complete the group of eight.
  EXPECT_EQ(base32->encode(bytesOf("a")), "ME======");
}

TEST(TGRTMStringEncoding, Strings) {
  auto base64 = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  EXPECT_EQ(base64->encodeString("Fjellstue på Gjende"), "RmplbGxzdHVlIHDDpSBHamVuZGU=");
  EXPECT_EQ(base64->stringByDecoding("RmplbGxzdHVlIHDDpSBHamVuZGU="), "Fjellstue på Gjende");
  EXPECT_EQ(base64->stringByDecoding("w6Y="), "æ");
  // The base64 itself is refused here: w and 6 are 110000 111010, which leaves 1010 after the
  // first byte. The next two texts do decode, to the bytes C3 and FF, and fail only as UTF-8.
  EXPECT_EQ(base64->stringByDecoding("w6"), std::nullopt);    // leftover bits
  EXPECT_EQ(base64->stringByDecoding("ww=="), std::nullopt);  // a cut two-byte character
  EXPECT_EQ(base64->stringByDecoding("/w=="), std::nullopt);  // not UTF-8
  // Encoding takes any bytes, valid UTF-8 or not. The explicit length keeps the zero byte inside
  // the string.
  EXPECT_EQ(base64->encodeString(std::string("a\0\xFF", 3)), "YQD/");
}
