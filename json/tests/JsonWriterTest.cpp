/*
 * Checks the exact text the JSON writers give for a value, and the exact message where they refuse
 * one. Whole values go through write(), which folds a failure into the string it returns, so one
 * comparison covers both outcomes. The JsonStreamWriter tests instead make one call at a time and
 * read the bytes back from an accumulator set as the delegate, because there the state and the
 * output left after a refusal matter too. The last test joins parser and writer in a round trip
 * over a fixture file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/JsonParser.h"
#include "json/JsonParsing.h"
#include "json/JsonProxy.h"
#include "json/JsonStreamWriter.h"
#include "json/JsonStreamWriterAccumulator.h"
#include "json/JsonWriter.h"
#include "json/JsonWriting.h"
#include "json/tests/JsonTestSupport.h"
#include "platform/core/Log.h"
#include "platform/core/Object.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Gives the text, or "error: " and the writer's message. No JSON text begins that way, so a
// failure cannot pass for a success. Each call makes its own writer, which keeps settings and
// errors from reaching the next check.
std::string write(const Value& value, bool sortKeys = false, bool humanReadable = false) {
  JsonWriter writer;
  writer.setSortKeys(sortKeys);
  writer.setHumanReadable(humanReadable);
  auto text = writer.stringWithObject(value);
  return text ? *text : "error: " + writer.error();
}

// An object with a JSON form of its own: the writer puts the dictionary from proxyForJson() in its
// place. 8.5 and 61.5 are exact in binary, so the expected texts need no long row of digits.
class Trail : public platform::Object, public JsonProxy {
  PLATFORM_OBJECT(Trail)
 public:
  Value proxyForJson() const override { return Dictionary{{"id", 9981}, {"punkter", Array{Array{8.5, 61.5}}}}; }
};
// The info is built on the first call and lives as long as the program, so the reference stays
// valid for every object of the class.
platform::ClassInfo& Trail::staticClassInfo() {
  static platform::ClassInfo info("Trail", &platform::Object::staticClassInfo());
  return info;
}

// A proxy that answers itself: refused instead of followed for ever.
class Loop : public platform::Object, public JsonProxy {
  PLATFORM_OBJECT(Loop)
 public:
  // shared_from_this() needs an object already owned by a shared_ptr, which is why the tests
  // create it with make_shared. The cast is there because a const method gets a pointer to const.
  Value proxyForJson() const override { return std::const_pointer_cast<platform::Object>(shared_from_this()); }
};
platform::ClassInfo& Loop::staticClassInfo() {
  static platform::ClassInfo info("Loop", &platform::Object::staticClassInfo());
  return info;
}

// An object that is no proxy, so the writer has nothing to put in its place. The Errors test
// expects the refusal to end in the name "Plain".
class Plain : public platform::Object {
  PLATFORM_OBJECT(Plain)
};
platform::ClassInfo& Plain::staticClassInfo() {
  static platform::ClassInfo info("Plain", &platform::Object::staticClassInfo());
  return info;
}

}  // namespace

TEST(JsonWriter, EscapesControlCharactersAndLeavesTheRest) {
  EXPECT_EQ(write(Array{"line\nfeed\ttab\"quote\\back/slash\x1f"}), R"(["line\nfeed\ttab\"quote\\back/slash\u001f"])");
  EXPECT_EQ(write(Array{std::string("\b\f\r\x0b\x01\0", 6)}), R"(["\b\f\r\u000b\u0001\u0000"])");
  EXPECT_EQ(write(Array{"æøå – \xF0\x9D\x84\x9E"}), "[\"æøå – \xF0\x9D\x84\x9E\"]");
  // Long texts cross the bulk scanner's block boundaries.
  std::string longText = std::string(37, 'a') + "\"" + std::string(20, 'b') + "ø\n";
  // In each copy the quote is at byte 37, "ø" at 58 and 59 and the line feed at 60. The text is
  // written twice so that both copies must come out alike.
  EXPECT_EQ(write(Array{longText, longText}), "[\"" + std::string(37, 'a') + "\\\"" + std::string(20, 'b') +
                                                  "ø\\n\",\"" + std::string(37, 'a') + "\\\"" + std::string(20, 'b') +
                                                  "ø\\n\"]");
}

// Long texts come out the same each time they are written; the longest are
// checked first and escaped piece by piece, their pieces ending anywhere, in
// an escape or a character of two bytes too.
TEST(JsonWriter, LongTexts) {
  // The line has 41 bytes, so the repeated text passes the lengths asked for: 15 lines make 615
  // bytes for 600, and 171 lines make 7011 for 7000. As 41 is odd, pieces of an even size end at a
  // different place in the line each time.
  const std::string line = "Værmelding for Jotunheimen:\t\"skiftende\"\n";
  auto check = [&line](size_t length) {
    std::string text;
    while (text.size() < length) text += line;
    std::string escaped;
    // The expected text is built byte by byte, apart from the writer. Four bytes of each line gain
    // a backslash, so 615 bytes become 675; the two bytes of "æ" pass through singly and join up
    // again.
    for (char c : text)
      escaped += c == '\t'   ? std::string("\\t")
                 : c == '"'  ? std::string("\\\"")
                 : c == '\n' ? std::string("\\n")
                             : std::string(1, c);
    EXPECT_EQ(write(Array{text, "kort", text}), "[\"" + escaped + "\",\"kort\",\"" + escaped + "\"]");
    EXPECT_EQ(write(Dictionary{{text, text}}), "{\"" + escaped + "\":\"" + escaped + "\"}");
    // \xc3 opens a character of two bytes whose second never comes, so the text turns out invalid
    // only at its very last byte.
    EXPECT_EQ(write(Array{text + "\xc3"}), "error: String is not valid UTF-8");
  };
  check(600);
  check(7000);
}

TEST(JsonWriter, KeyOrder) {
  platform::DictionaryBuilder b;
  b.set("b", 1);
  b.set("a", 2);
  b.set("c", 3);
  Value d = b.build();
  EXPECT_EQ(write(d), R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(write(d, true), R"({"a":2,"b":1,"c":3})");

  JsonWriter writer;
  writer.setSortKeys(true);
  // The comparator answers like compare(), with a negative, zero or positive number. Swapping x
  // and y turns the order round: for "a" and "c" it is positive, so "a" goes after "c".
  writer.setSortKeysComparator([](std::string_view x, std::string_view y) { return y.compare(x); });
  EXPECT_EQ(writer.stringWithObject(d), R"({"c":3,"b":1,"a":2})");
}

// Each level is indented by two spaces and a colon is followed by one. Empty containers still get
// a line break between their brackets, at the top level too.
TEST(JsonWriter, HumanReadable) {
  Value d = Dictionary{{"a", 1}, {"b", Array{1, 2}}, {"c", Array{}}, {"d", Dictionary{}}};
  EXPECT_EQ(write(d, false, true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [\n"
            "  ],\n"
            "  \"d\": {\n"
            "  }\n"
            "}");
  EXPECT_EQ(write(Array{}, false, true), "[\n]");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Value value;
    const char* text;
  };
  // Doubles are written with up to 17 significant digits, enough to read the same double back: 0.1
  // shows its rounding, while 0.5 is exact and stays short. Decimals keep their own digits. In
  // exponent form the mantissa is a whole number, so -1.5e-50 becomes -15e-51. The unsigned char
  // must come out as the number 200, not as a character.
  const Case cases[] = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1), "1"},
      {Value(-7LL), "-7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(static_cast<unsigned char>(200)), "200"},
      {Value(0.5), "0.5"},
      {Value(0.1), "0.10000000000000001"},
      {Value(1e300), "1.0000000000000001e+300"},
      {Value(-0.0f), "-0.0"},  // reads back as the negative zero
      {Value(0.0), "0"},
      {Value(*platform::Decimal::fromString("-65.61361699999998")), "-65.61361699999998"},
      {Value(*platform::Decimal::fromString("0.025")), "0.025"},
      {Value(*platform::Decimal::fromString("1200")), "1200"},
      {Value(*platform::Decimal::fromString("12345678901234567890123456789012345678")),
       "12345678901234567890123456789012345678"},
      // Decimals whose plain notation would need more digits than a reader takes.
      {Value(*platform::Decimal::fromString("1e100")), "1e100"},
      {Value(*platform::Decimal::fromString("-1.5e-50")), "-15e-51"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Array{c.value}), "[" + std::string(c.text) + "]") << c.text;
}

// Integers of every length, and decimals of every length at every exponent
// that plain notation covers, are written with the digits they hold.
TEST(JsonWriter, NumbersOfEveryLength) {
  // The seed is fixed, so a failing number comes back on every run.
  uint64_t seed = 11;
  auto next = [&seed] {
    // Unsigned arithmetic wraps round here by design. The lowest bit of such a sequence merely
    // alternates between 0 and 1, so the shift drops it.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 1;
  };
  uint64_t power = 1;
  for (int digits = 1; digits <= 19; ++digits, power *= 10) {
    for (int i = 0; i < 20; ++i) {
      // power is the smallest number with this many digits, and the remainder spans the rest of
      // them: for three digits 100 + (0 to 899) gives 100 to 999. At 19 digits power * 9 still
      // fits 64 bits.
      uint64_t u = power + next() % (power * 9);
      EXPECT_EQ(write(Array{u}), "[" + std::to_string(u) + "]");
      // Some numbers of 19 digits are above the largest int64_t, and those have no signed form to
      // check.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
      auto s = static_cast<int64_t>(u);
      EXPECT_EQ(write(Array{-s, s}), "[-" + std::to_string(u) + "," + std::to_string(u) + "]");
    }
  }
  // The smallest int64_t has no positive counterpart, so negating a number in the loop above
  // cannot reach it.
  EXPECT_EQ(write(Array{std::numeric_limits<int64_t>::min(), 0, 9, 10}), "[-9223372036854775808,0,9,10]");
  for (int digits = 1; digits <= platform::Decimal::kMaxDigits; ++digits) {
    // The first digit is 1 to 9, as a leading zero would shorten the mantissa.
    std::string mantissa = std::to_string(1 + next() % 9);
    while (static_cast<int>(mantissa.size()) < digits) mantissa += static_cast<char>('0' + next() % 10);
    // The upper bound keeps the digits and the zeros appended to them within kMaxDigits: a
    // mantissa two digits short of that gets exponents up to 2.
    for (int e = -37; e <= platform::Decimal::kMaxDigits - digits; e += 3) {
      // For an odd negative e the remainder is -1, which also counts as true, so odd exponents
      // give negative numbers on both sides of zero.
      std::string text = (e % 2 ? "-" : "") + mantissa + "e" + std::to_string(e);
      auto d = platform::Decimal::fromString(text);
      ASSERT_TRUE(d) << text;
      EXPECT_EQ(write(Array{Value(*d)}), "[" + d->toString() + "]") << text;
    }
  }
}

TEST(JsonWriter, Errors) {
  struct Case {
    Value value;
    const char* error;
  };
  // Counts the containers themselves: nested(1) is [] and nested(3) is [[[]]].
  auto nested = [](int depth) {
    Value v = Array{};
    for (int i = 1; i < depth; ++i) v = Array{v};
    return v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A null error marks a value that must be accepted; 32 levels pass and 33 do not, which pins the
  // default limit. Loop gets a different message inside an array than at the top, where only a
  // container, or a proxy for one, will do.
  const Case cases[] = {
      {Array{inf}, "+Infinity is not a valid number in JSON"},
      {Array{-inf}, "-Infinity is not a valid number in JSON"},
      {Array{std::numeric_limits<double>::quiet_NaN()}, "NaN is not a valid number in JSON"},
      {Array{std::numeric_limits<float>::infinity()}, "+Infinity is not a valid number in JSON"},
      {Array{-std::numeric_limits<float>::infinity()}, "-Infinity is not a valid number in JSON"},
      {Array{std::numeric_limits<float>::quiet_NaN()}, "NaN is not a valid number in JSON"},
      {Array{platform::Decimal::notANumber()}, "NaN is not a valid number in JSON"},
      {Array{platform::Date()}, "JSON serialisation not supported for Date"},
      {Array{platform::Data::fromString("x")}, "JSON serialisation not supported for Data"},
      {Dictionary{{"k", std::make_shared<Plain>()}}, "JSON serialisation not supported for Plain"},
      {Array{std::make_shared<Loop>()}, "JSON serialisation not supported for Loop"},
      {std::make_shared<Loop>(), "Not valid type for JSON"},
      {Dictionary{{"ok\xff", 1}}, "JSON object key must be string: ok\xff"},
      {Array{"bad \xc3"}, "String is not valid UTF-8"},
      {nested(32), nullptr},
      {nested(33), "Nested too deep"},
      {Value("bare text"), "Not valid type for JSON"},
      {Value(1), "Not valid type for JSON"},
      {Value(), "Not valid type for JSON"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    auto text = writer.stringWithObject(c.value);
    if (!c.error) {
      EXPECT_TRUE(text) << writer.error();
      continue;
    }
    EXPECT_FALSE(text) << *text;
    EXPECT_EQ(writer.error(), c.error);
  }

  // A depth limit of 0 means no limit, so 40 levels pass where the default stops at 32.
  JsonWriter unlimited;
  unlimited.setMaxDepth(0);
  EXPECT_EQ(unlimited.stringWithObject(nested(40)), std::string(40, '[') + std::string(40, ']'));

  JsonWriter writer;
  platform::ErrorPtr error;
  EXPECT_FALSE(writer.stringWithObject(Value("x"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "org.quorvale.JsonWriter.ErrorDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "Not valid type for JSON");
}

// A refused write leaves bytes and state alone. After the refused number the object still waits
// for a key, so the string "k" is accepted next.
TEST(JsonStreamWriter, StatesRefuseMisplacedWrites) {
  auto accumulator = std::make_shared<JsonStreamWriterAccumulator>();
  JsonStreamWriter writer;
  writer.setDelegate(accumulator);
  auto text = [&] { return std::string(accumulator->data().begin(), accumulator->data().end()); };

  EXPECT_FALSE(writer.writeArrayClose());
  EXPECT_EQ(writer.error(), "Nothing to close");
  EXPECT_TRUE(writer.writeObjectOpen());
  EXPECT_FALSE(writer.writeNumber(1));
  EXPECT_EQ(writer.error(), "JSON object key must be string");
  // While a key is due, a wrong close gets the message about the key; the misfits below are tried
  // after a key, where the message names the container.
  EXPECT_FALSE(writer.writeArrayClose());
  EXPECT_EQ(writer.error(), "JSON object key must be string");
  EXPECT_TRUE(writer.writeString("k"));
  EXPECT_TRUE(writer.writeNull());
  EXPECT_TRUE(writer.writeString("l"));
  EXPECT_TRUE(writer.writeBool(false));
  EXPECT_TRUE(writer.writeObjectClose());
  EXPECT_EQ(text(), R"({"k":null,"l":false})");
  EXPECT_FALSE(writer.writeArrayOpen());
  EXPECT_EQ(writer.error(), "Stream is closed");
  EXPECT_FALSE(writer.writeString("more"));
  EXPECT_EQ(text(), R"({"k":null,"l":false})");

  // A close that does not fit the open container is refused and writes nothing.
  struct Misfit {
    bool object;       // open an object (with the key "k"), else an array
    bool closeObject;  // close with "}", else "]"
    const char* error;
  };
  for (const Misfit& m : {Misfit{false, true, "No object to close here"}, Misfit{true, false, "No array to close here"},
                          Misfit{true, true, "No object to close here"}}) {
    auto out = std::make_shared<JsonStreamWriterAccumulator>();
    JsonStreamWriter w;
    w.setDelegate(out);
    // The object is left with a key and no value. The expected text then ends after "k" without a
    // colon, because the separator comes with the next write.
    ASSERT_TRUE(m.object ? w.writeObjectOpen() && w.writeString("k") : w.writeArrayOpen());
    EXPECT_FALSE(m.closeObject ? w.writeObjectClose() : w.writeArrayClose());
    EXPECT_EQ(w.error(), m.error);
    EXPECT_EQ(std::string(out->data().begin(), out->data().end()), m.object ? R"({"k")" : "[");
  }

  // Bytes written before a failure stay with the delegate.
  auto partial = std::make_shared<JsonStreamWriterAccumulator>();
  JsonStreamWriter second;
  second.setDelegate(partial);
  EXPECT_FALSE(second.writeArray(Array{1, "x", std::nan("")}));
  // No comma follows "x": the separator for the refused NaN is not written either.
  EXPECT_EQ(std::string(partial->data().begin(), partial->data().end()), R"([1,"x")");

  // A text refused as not UTF-8 leaves nothing behind, not even the separator
  // or the line break before it, short or long, as a value or as a key; the
  // writer goes on from where it was.
  const std::string longText(3000, 'a');
  for (bool humanReadable : {false, true}) {
    for (const std::string& good : {std::string("ok"), longText}) {
      const std::string bad = good + "\xc3";
      auto out = std::make_shared<JsonStreamWriterAccumulator>();
      JsonStreamWriter w;
      w.setDelegate(out);
      w.setHumanReadable(humanReadable);
      ASSERT_TRUE(w.writeArrayOpen() && w.writeNumber(1));
      EXPECT_FALSE(w.writeString(bad));
      EXPECT_EQ(w.error(), "String is not valid UTF-8");
      // This passes only if the refused text left the array open after its first element, and the
      // result must hold just one comma.
      ASSERT_TRUE(w.writeString(good) && w.writeArrayClose());
      const std::string quoted = "\"" + good + "\"";
      EXPECT_EQ(std::string(out->data().begin(), out->data().end()),
                humanReadable ? "[\n  1,\n  " + quoted + "\n]" : "[1," + quoted + "]");

      auto keyOut = std::make_shared<JsonStreamWriterAccumulator>();
      JsonStreamWriter k;
      k.setDelegate(keyOut);
      k.setHumanReadable(humanReadable);
      EXPECT_FALSE(k.writeObject(Dictionary{{"k", 1}, {bad, 2}}));
      EXPECT_EQ(k.error(), "JSON object key must be string: " + bad);
      EXPECT_EQ(std::string(keyOut->data().begin(), keyOut->data().end()),
                humanReadable ? "{\n  \"k\": 1" : "{\"k\":1");
    }
  }
}

// Compact containers are written without asking the states; the writer must
// still stand where the states would have it, after a container and where a
// failure stops one, as it does when it writes with white space.
TEST(JsonStreamWriter, StandsWhereTheStatesWouldAfterAWholeContainer) {
  // Gives {"a":[1,{"b":last}]}, three containers deep before last is counted.
  auto inner = [](const Value& last) { return Dictionary{{"a", Array{1, Dictionary{{"b", last}}}}}; };
  const Value failures[] = {
      inner(std::nan("")),                                                     // a value in an object
      Array{1, Array{Dictionary{}, std::numeric_limits<double>::infinity()}},  // an element after the first
      Array{std::make_shared<Plain>()},                                        // the first element
      Dictionary{{"k", Dictionary{{"ok", 1}, {"bad\xff", 2}}}},                // a key after the first
      Dictionary{{"bad\xff", 1}},                                              // the first key
      inner(Array{Array{}}),                                                   // too deep
  };
  for (const Value& failure : failures) {
    // Indexed by humanReadable: 0 is the compact writer, 1 the one with white space. The states
    // are compared by address after both writers are gone and are never followed.
    std::vector<const JsonStreamWriterState*> stacks[2];
    const JsonStreamWriterState* states[2];
    for (bool humanReadable : {false, true}) {
      JsonStreamWriter w;
      w.setHumanReadable(humanReadable);
      // The limit of 5 is there for the last failure alone. The open array is level 1, inner()
      // adds levels 2 to 4, and Array{Array{}} needs 5 and 6.
      w.setMaxDepth(5);
      ASSERT_TRUE(w.writeArrayOpen() && w.writeNull());
      EXPECT_FALSE(w.writeValue(failure));
      stacks[humanReadable] = w.stateStack();
      states[humanReadable] = &w.state();
    }
    EXPECT_EQ(stacks[0], stacks[1]) << failure.description();
    EXPECT_EQ(states[0], states[1]) << failure.description();
  }

  auto out = std::make_shared<JsonStreamWriterAccumulator>();
  JsonStreamWriter w;
  w.setDelegate(out);
  // After each whole container the next call writes a key, which works only if the writer went
  // back to the state of an object between members.
  ASSERT_TRUE(w.writeObjectOpen() && w.writeString("x") && w.writeValue(inner(Array{})) && w.writeString("y") &&
              w.writeArray(Array{}) && w.writeString("z") && w.writeObject(Dictionary{}) && w.writeObjectClose());
  EXPECT_EQ(std::string(out->data().begin(), out->data().end()), R"({"x":{"a":[1,{"b":[]}]},"y":[],"z":{}})");
  EXPECT_FALSE(w.writeNull());
  EXPECT_EQ(w.error(), "Stream is closed");
}

TEST(JsonWriter, ProxyObjectsAreWrittenInTheirPlace) {
  auto trail = std::make_shared<Trail>();
  EXPECT_EQ(write(trail), R"({"id":9981,"punkter":[[8.5,61.5]]})");
  EXPECT_EQ(write(Array{trail}), R"([{"id":9981,"punkter":[[8.5,61.5]]}])");
  EXPECT_EQ(JSONRepresentation(trail), R"({"id":9981,"punkter":[[8.5,61.5]]})");
}

TEST(JsonWriting, JSONRepresentationLogsFailures) {
  platform::LogCapture log(false);
  EXPECT_EQ(JSONRepresentation(Array{"a", 1}), R"(["a",1])");
  // The caller gets no error object here, only an empty result, so the reason is looked for in the
  // log.
  EXPECT_FALSE(JSONRepresentation(Array{std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(log.contains("-JSONRepresentation failed. Error is: +Infinity is not a valid number in JSON"));
}

// A guide answer read, written (compact, sorted and indented) and read again
// comes back the same; written twice it gives the same text.
TEST(JsonWriter, GuideAnswerRoundTrip) {
  // fixture() opens a relative path, so the test has to run in the folder that holds tests/.
  const std::string text = fixture("guide-answer.json");
  JsonParser parser;
  Value answer = parser.objectWithString(text);
  ASSERT_FALSE(answer.isNil()) << parser.error();
  for (bool sortKeys : {false, true}) {
    for (bool humanReadable : {false, true}) {
      std::string written = write(answer, sortKeys, humanReadable);
      Value back = parser.objectWithString(written);
      ASSERT_FALSE(back.isNil()) << parser.error() << "\n" << written;
      EXPECT_EQ(back, answer);
      EXPECT_EQ(write(back, sortKeys, humanReadable), written);
    }
  }
  std::string compact = write(answer);
  // These spots would show a loss of precision: a coordinate of negative zero must keep its sign,
  // and a number of 23 digits, too large for 64 bits, must keep each of them.
  EXPECT_NE(compact.find(R"("coordinates":[[8.7431,61.5032],[8.75012,61.50847])"), std::string::npos);
  EXPECT_NE(compact.find(R"("coordinates":[-0.0,69.6496])"), std::string::npos);
  EXPECT_NE(compact.find(R"("stigning":1200,)"), std::string::npos);
  EXPECT_NE(compact.find("Værmelding: \xF0\x9F\x8C\xA6 skiftende"), std::string::npos);
  EXPECT_NE(compact.find(R"("lengde":12345678901234567890123,)"), std::string::npos);
}
