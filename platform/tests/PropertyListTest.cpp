/*
 * Tests reading property lists in XML, binary and the old text form, and writing them in the first
 * two. A value goes through write to bytes and back through read, which works out the format from
 * the bytes and can report it; results are compared as values and, where it matters, by kind.
 * Other tests feed the reader hand-written or damaged input, where a nil value with an error is
 * often the expected answer. The last one takes the same route through files on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/files/FileManager.h"
#include "platform/formats/PropertyList.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// One dictionary with samples of what a property list can hold, chosen at the edges: 255, 65535
// and 4294967295 are the largest values of one, two and four unsigned bytes, and "min" and
// "unsigned" are the ends of the 64-bit ranges. The 300-letter text, the 200 data bytes and the
// array of 20 exceed the 14 that a binary object's first byte can give as a length, so they need
// the longer form.
Value everyKind() {
  std::string longText(300, 'x');
  return Dictionary{
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"small", 7},
      {"byte", 255},
      {"short", 65535},
      {"int", 4294967295LL},
      {"large", 1234567890123LL},
      {"negative", -42},
      {"min", std::numeric_limits<long long>::min()},
      {"unsigned", std::numeric_limits<unsigned long long>::max()},
      {"real", 3.25},
      {"tiny", 1e-300},
      {"float", 0.5f},
      {"text", "plain"},
      {"unicode", "blåbær 🍓 & <tag>"},
      {"long", longText},
      {"empty", ""},
      {"data", Data::fromString(std::string("\x00\x01\xFFzz", 5))},
      {"bigData", Data(std::vector<uint8_t>(200, 0xAB))},
      {"date", Date(1234567890)},
      {"oldDate", Date(-1234567890)},
      {"array", Array{1, "two", Array{}, Dictionary{}}},
      {"nested", Dictionary{{"a", Dictionary{{"b", Array{true, "plain"}}}}}},
      {"many", Array(std::vector<Value>(20, Value("same")))},
  };
}

}  // namespace

TEST(PropertyList, RoundTripsEveryKindInBothFormats) {
  Value original = everyKind();
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    ErrorPtr error;
    auto bytes = PropertyList::write(original, format, &error);
    ASSERT_TRUE(bytes) << (error ? error->description() : "");
    PropertyListFormat read;
    // The reader is not told the format; it detects it from the bytes and stores it in the
    // variable named read.
    Value back = PropertyList::read(*bytes, &read, &error);
    EXPECT_EQ(read, format);
    ASSERT_TRUE(back.isDictionary()) << (error ? error->description() : "");
    EXPECT_EQ(back, original) << static_cast<int>(format);
    // Kinds survive, not only values.
    EXPECT_TRUE(back["true"].isBoolean());
    EXPECT_TRUE(back["real"].asNumber()->isFloatingPoint());
    EXPECT_TRUE(back["small"].asNumber()->isInteger());
    // 2^64 - 1 has no exact double, so a number that passed through floating point on the way
    // would come back changed.
    EXPECT_EQ(back["unsigned"].asNumber()->uint64Value(), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(back["min"].asNumber()->int64Value(), std::numeric_limits<long long>::min());
  }
}

TEST(PropertyList, SpecialRealsAndSubSecondDates) {
  Value v = Array{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), Date(0.5)};
  auto binary = PropertyList::read(*PropertyList::write(v, PropertyListFormat::Binary));
  EXPECT_EQ(binary, v);  // binary keeps fractions of a second
  auto xml = PropertyList::read(*PropertyList::write(v, PropertyListFormat::XML));
  // HUGE_VAL is positive infinity with IEEE doubles, so both infinities have to survive being
  // written as text.
  EXPECT_EQ(xml[size_t(0)].asNumber()->doubleValue(), HUGE_VAL);
  EXPECT_EQ(xml[size_t(1)].asNumber()->doubleValue(), -HUGE_VAL);
  EXPECT_EQ(xml[size_t(2)], Value(Date(0)));  // XML dates hold whole seconds
  auto nan = PropertyList::read(*PropertyList::write(Value(std::nan("")), PropertyListFormat::XML));
  // NaN is unequal even to itself, so the result cannot be checked by comparing values.
  EXPECT_TRUE(std::isnan(nan.asNumber()->doubleValue()));
}

TEST(PropertyList, RefusesValuesItCannotHold) {
  // In order: nil, null, a null inside an array, an error object inside a dictionary, a control
  // character, U+FFFF in a text and U+FFFE in a key. XML 1.0 allows none of these three
  // characters, so the writer has to check keys as well as values.
  for (const Value& v : {Value(), Value::null(), Value(Array{Value::null()}),
                         Value(Dictionary{{"e", Value(Error::make("d", 1))}}), Value(std::string("a\x01")),
                         Value(std::string("a\xEF\xBF\xBF")), Value(Dictionary{{"\xEF\xBF\xBE", Value(1)}})}) {
    ErrorPtr error;
    EXPECT_FALSE(PropertyList::write(v, PropertyListFormat::XML, &error)) << v.description();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), PropertyList::kWriteInvalidError);
  }
  EXPECT_FALSE(PropertyList::write(Value(Array{Value::null()}), PropertyListFormat::Binary));
  // The old text form can be read but not written.
  EXPECT_FALSE(PropertyList::write(Value(1), PropertyListFormat::OpenStep));
  EXPECT_TRUE(PropertyList::write(Value(std::string("a\x01")), PropertyListFormat::Binary));  // binary carries any text

  // Dates only where they can be read back: XML carries the years 0 to 9999,
  // binary any finite time.
  const Date far(1e12), nan(std::nan(""));
  // 1e12 seconds is more than 31,000 years past 1970, beyond any four-digit year. One such date
  // inside an array is enough to refuse the whole write, although the date beside it is fine.
  EXPECT_FALSE(PropertyList::write(Value(Array{Date(0), far}), PropertyListFormat::XML));
  EXPECT_FALSE(PropertyList::write(Value(nan), PropertyListFormat::XML));
  EXPECT_FALSE(PropertyList::write(Value(nan), PropertyListFormat::Binary));
  EXPECT_EQ(PropertyList::read(*PropertyList::write(Value(far), PropertyListFormat::Binary)), Value(far));
  // The last second an XML date can express; the next one would need a five-digit year.
  const Date last(253402300799.0);  // 9999-12-31 23:59:59
  EXPECT_EQ(PropertyList::read(*PropertyList::write(Value(last), PropertyListFormat::XML)), Value(last));
}

TEST(PropertyList, ReadsXMLWrittenByHand) {
  // Covers spellings that a person may use: a comment, spaces around an integer, a hexadecimal
  // integer, a real with an exponent, Base64 broken over lines, and entity and character
  // references.
  const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//x//DTD PLIST 1.0//EN" "http://127.0.0.1:9/never-fetched.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
  <key>name</key><string>Hytte &amp; tur</string>
  <key>count</key><integer> -12 </integer>
  <key>hex</key><integer>0x1F</integer>
  <key>ratio</key><real>2.5e-1</real>
  <key>on</key><true/>
  <key>when</key><date>2001-01-01T00:00:00Z</date>
  <key>blob</key><data>
    AAEC
    AwQ=
  </data>
  <key>list</key><array><string>a</string><array/></array>
  <key>latin</key><string>bl&#229;</string>
</dict>
</plist>)";
  ErrorPtr error;
  Value v = PropertyList::read(Data::fromString(text), nullptr, &error);
  ASSERT_TRUE(v.isDictionary()) << (error ? error->description() : "");
  EXPECT_EQ(v["name"], Value("Hytte & tur"));
  EXPECT_EQ(v["count"], Value(-12));
  // 0x1F is 1 * 16 + 15 = 31.
  EXPECT_EQ(v["hex"], Value(31));
  EXPECT_EQ(v["ratio"], Value(0.25));
  EXPECT_EQ(v["on"], Value(true));
  // Reference dates count from 2001-01-01 00:00:00 UTC, so the date in the text is zero.
  EXPECT_EQ(v["when"], Value(Date::fromReferenceDate(0)));
  // AAEC decodes to 0, 1, 2 and AwQ= to 3, 4, where the single = marks a last group one byte
  // short. The line break and the indent between the groups are skipped.
  EXPECT_EQ(v["blob"], Value(Data(std::vector<uint8_t>{0, 1, 2, 3, 4})));
  EXPECT_EQ(v["list"], Value(Array{"a", Array{}}));
  // The reference &#229; is the code point U+00E5, which UTF-8 writes as the two bytes C3 A5.
  EXPECT_EQ(v["latin"], Value("bl\xC3\xA5"));
}

TEST(PropertyList, MalformedInputGivesAnError) {
  // XML comes first, then binary, then the old text form. All go through the same call, so the
  // reader also has to tell the forms apart: "<0a0>" is hex data of the old form although it
  // begins with the same character as XML.
  const char* bad[] = {
      "<plist><dict><key>a</key></dict></plist>",                  // key without value
      "<plist><dict><string>a</string></dict></plist>",            // value without key
      "<plist><integer>12x</integer></plist>",                     // bad integer
      "<plist><integer>99999999999999999999</integer></plist>",    // out of range
      "<plist><real>1.5.5</real></plist>",                         // bad real
      "<plist><date>2001-02-30T00:00:00Z</date></plist>",          // no such day
      "<plist><data>!!!!</data></plist>",                          // bad Base64
      "<plist><string>a</plist>",                                  // not well-formed
      "<plist><widget/></plist>",                                  // unknown element
      "<plist><true>x</true></plist>",                             // content in a boolean
      "<plist><string>a</string><string>b</string></plist>",       // two values
      "<?xml version=\"1.0\"?>",                                   // empty
      "bplist00",                                                  // truncated binary
      "bplist01xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",  // unknown version
      "{ a = 1; ",                                                 // unterminated
      "( 1, 2",                                                    // unterminated
      "\"open",                                                    // unterminated string
      "<0a0>",                                                     // odd hex digits
      "{ a = (1 2); }",                                            // missing comma
  };
  for (const char* text : bad) {
    ErrorPtr error;
    Value v = PropertyList::read(Data::fromString(text), nullptr, &error);
    EXPECT_TRUE(v.isNil()) << text;
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    // Either code will do here, since the table mixes corrupt input with a version the reader does
    // not know.
    EXPECT_TRUE(error->code() == PropertyList::kReadCorruptError ||
                error->code() == PropertyList::kReadUnknownVersionError);
  }
}

TEST(PropertyList, BinaryReaderSurvivesDamage) {
  auto bytes = PropertyList::write(everyKind(), PropertyListFormat::Binary);
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> b(bytes->bytes(), bytes->bytes() + bytes->size());
  // Every truncation that keeps the format's mark fails cleanly.
  for (size_t n = 8; n < b.size(); ++n) {
    // Starting at 8 keeps the mark whole, so the binary reader is the one being tested. A binary
    // list ends in a 32-byte trailer that says where its objects are, so any cut leaves other
    // bytes in the trailer's place, or too few.
    EXPECT_TRUE(PropertyList::read(std::span(b.data(), n)).isNil()) << n;
  }
  // Flipping any single byte never crashes; the result is either an error or some value.
  for (size_t i = 0; i < b.size(); ++i) {
    // Each round damages a fresh copy, so exactly one byte differs from the good data; the XOR
    // inverts all its bits, so it is sure to change.
    std::vector<uint8_t> damaged = b;
    damaged[i] ^= 0xFF;
    (void)PropertyList::read(damaged);
  }
}

TEST(PropertyList, BinaryCyclesAndSharedObjects) {
  // One array that holds itself: header, object 0 = array of one reference to 0.
  std::vector<uint8_t> cycle = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08};
  uint8_t trailer[32] = {};
  // One-byte offsets, one-byte references, one object, and the offset table at 10: eight bytes of
  // header and two of array come before it. The table's only entry, 0x08, is where the array
  // starts.
  trailer[6] = 1, trailer[7] = 1, trailer[15] = 1, trailer[31] = 10;
  cycle.insert(cycle.end(), trailer, trailer + 32);
  ErrorPtr error;
  // The reference leads back to the array being read, so the reader has to notice that it is still
  // inside object 0 instead of recursing without end.
  EXPECT_TRUE(PropertyList::read(cycle, nullptr, &error).isNil());
  ASSERT_TRUE(error);

  // Thirty levels of arrays that each hold the next one twice: read once per object, not 2^30 times.
  std::vector<uint8_t> dag = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint8_t> offsets;
  for (int i = 0; i < 30; ++i) {
    offsets.push_back(static_cast<uint8_t>(dag.size()));
    // Array i takes three bytes, a marker and two references to object i + 1, so it starts at 8 +
    // 3 * i: 8, 11 and so on up to 95 for i = 29.
    dag.insert(dag.end(), {0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  }
  offsets.push_back(static_cast<uint8_t>(dag.size()));
  // Object 30, the leaf that the last array holds twice, is a true.
  dag.push_back(0x09);
  // The leaf sits at 98, so the offset table begins at 99. All offsets stay below 256, as the
  // one-byte casts and the trailer need; many more levels would break that.
  uint8_t table = static_cast<uint8_t>(dag.size());
  dag.insert(dag.end(), offsets.begin(), offsets.end());
  uint8_t t2[32] = {};
  // 31 objects are the thirty arrays and the leaf.
  t2[6] = 1, t2[7] = 1, t2[15] = 31, t2[31] = table;
  dag.insert(dag.end(), t2, t2 + 32);
  Value v = PropertyList::read(dag);
  ASSERT_TRUE(v.isArray());
  Value leaf = v;
  // Every path down ends at the same leaf; this one takes the second element at each level.
  for (int i = 0; i < 30; ++i) leaf = leaf[size_t(1)];
  EXPECT_EQ(leaf, Value(true));
}

TEST(PropertyList, ReadsTheOldTextFormAndStringsTables) {
  // Takes in a line comment and a block comment, quoted and bare words, hex data with a space in
  // it, and a comma after the last list item, which must not add an empty one.
  Value old = PropertyList::read(Data::fromString(
      "// settings\n{ name = \"Ysportal\"; list = (a, \"b c\", ); empty = (); bytes = <0001 ff>; /* note */ nested = { "
      "x = y; }; }"));
  EXPECT_EQ(old, Value(Dictionary{{"name", "Ysportal"},
                                  {"list", Array{"a", "b c"}},
                                  {"empty", Array{}},
                                  {"bytes", Data(std::vector<uint8_t>{0, 1, 0xff})},
                                  {"nested", Dictionary{{"x", "y"}}}}));

  // A strings table has no braces around it, yet reads as a dictionary. A key without a value
  // stands for itself, as "same" does. \U with four hex digits, in upper or lower case, gives one
  // character: 00e5 becomes the bytes C3 A5.
  const char* strings =
      "/* Menu */\n"
      "\"Hytter\" = \"Cabins\";\n"
      "\"quote\" = \"say \\\"hi\\\"\\n\";\n"
      "\"unicode\" = \"\\U00e5\\U00E6\";\n"
      "\"same\";\n"
      "plain = word;\n";
  PropertyListFormat format;
  Value table = PropertyList::read(Data::fromString(strings), &format);
  EXPECT_EQ(format, PropertyListFormat::OpenStep);
  EXPECT_EQ(table, Value(Dictionary{{"Hytter", "Cabins"},
                                    {"quote", "say \"hi\"\n"},
                                    {"unicode", "\xC3\xA5\xC3\xA6"},
                                    {"same", "same"},
                                    {"plain", "word"}}));
  // The same table in UTF-16 with a byte-order mark.
  std::vector<uint8_t> utf16 = {0xFF, 0xFE};
  // A zero after each ASCII character makes it a little-endian UTF-16 unit, matching the FF FE
  // mark at the front.
  for (char c : std::string("\"a\" = \"b\";")) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
  EXPECT_EQ(PropertyList::read(utf16), Value(Dictionary{{"a", "b"}}));
  // Blank text is an empty table and no error, whereas an XML header with nothing after it is
  // refused above.
  EXPECT_EQ(PropertyList::read(Data::fromString("  ")), Value(Dictionary{}));
}

TEST(PropertyList, Files) {
  testsupport::TempDir dir;
  std::string path = dir.file("settings.plist").string();
  ASSERT_TRUE(PropertyList::writeFile(everyKind(), path, PropertyListFormat::Binary, true));
  // The path is all that readFile is given here, so it too has to find out by itself that the
  // content is binary.
  EXPECT_EQ(PropertyList::readFile(path), everyKind());
  ErrorPtr error;
  EXPECT_TRUE(PropertyList::readFile(dir.file("missing.plist").string(), nullptr, &error).isNil());
  ASSERT_TRUE(error);
  // A file that is not there has a code of its own, so a caller can tell it from one that is
  // present but corrupt.
  EXPECT_EQ(error->code(), kFileReadNoSuchFileError);
}
