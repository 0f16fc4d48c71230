#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/core/Value.h"

using namespace platform;

TEST(Value, DescriptionTable) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(), "(null)"},
      {Value::null(), "<null>"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(42), "42"},
      {Value(-7LL), "-7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(1.0), "1"},
      {Value(1e20), "1e+20"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(0.1f), "0.1"},
      {Value(*Decimal::fromString("-12.50")), "-12.5"},
      {Value("tekst"), "tekst"},
      {Value(Data::fromString("\x01\x02\x03\x04\x05")), "<01020304 05>"},
      {Value(Date::fromReferenceDate(0)), "2001-01-01 00:00:00 +0000"},
      {Value(Date(1e12)), "33658-09-27 01:46:40 +0000"},  // beyond the years a short can count
      {Value(Date(-1e12)), "-29719-04-05 22:13:20 +0000"},
      {Value(Array{1, "a b"}), "(\n    1,\n    \"a b\"\n)"},
      {Value(Array{}), "(\n)"},
      {Value(Dictionary{{"k", Array{Value::null()}}}), "{\n    k = (\n        <null>\n    );\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.expected);
}

TEST(Value, KindsAndAccess) {
  EXPECT_EQ(Value().kind(), Value::Kind::Nil);
  EXPECT_EQ(Value::null().kind(), Value::Kind::Null);
  EXPECT_FALSE(Value() == Value::null());
  EXPECT_EQ(Value(true).kind(), Value::Kind::Boolean);
  EXPECT_TRUE(Value(true).isNumber());
  EXPECT_EQ(Value(1).kind(), Value::Kind::Number);
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).kind(), Value::Kind::Nil);

  Value doc = Dictionary{{"list", Array{10, 20}}, {"name", "Preikestolen"}};
  EXPECT_EQ(doc["list"][1], Value(20));
  EXPECT_TRUE(doc["list"][5].isNil());
  EXPECT_TRUE(doc["missing"]["deeper"].isNil());
  EXPECT_EQ(doc.valueForKey("name"), Value("Preikestolen"));
  EXPECT_EQ(Value(1), Value(1.0));  // numbers compare by value across kinds
  EXPECT_EQ(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));
}

TEST(Dictionary, KeepsInsertionOrderAndReplacesInPlaceAcrossIndexGrowth) {
  DictionaryBuilder b;
  for (int i = 0; i < 100; ++i) b.set("k" + std::to_string(i), i);
  b.set("k3", "three");  // replaced in place
  b.set("k5", Value());  // nil removes
  EXPECT_TRUE(b.remove("k7"));
  EXPECT_FALSE(b.remove("k7"));
  Dictionary d = b.build();
  ASSERT_EQ(d.size(), 98u);
  EXPECT_EQ(d.begin()[3].first, "k3");
  EXPECT_EQ(d["k3"], Value("three"));
  EXPECT_FALSE(d.contains("k5"));
  for (int i = 8; i < 100; ++i) {
    EXPECT_EQ(d["k" + std::to_string(i)], Value(i)) << i;
  }
  EXPECT_EQ(b.size(), 0u);  // the builder was emptied by build()

  DictionaryBuilder copy(d);  // a copy does not change the original
  copy.set("new", 1);
  EXPECT_FALSE(d.contains("new"));
}

TEST(Number, TypeCodesAndConversions) {
  struct Case {
    Number n;
    char code;
    Number::Type type;
  };
  const Case cases[] = {
      {Number(true), 'B', Number::Type::Bool},
      {Number(static_cast<signed char>(-3)), 'c', Number::Type::Char},
      {Number(static_cast<unsigned char>(200)), 'C', Number::Type::UChar},
      {Number(static_cast<short>(-300)), 's', Number::Type::Short},
      {Number(static_cast<unsigned short>(60000)), 'S', Number::Type::UShort},
      {Number(-70000), 'i', Number::Type::Int},
      {Number(4000000000u), 'I', Number::Type::UInt},
      {Number::ofType(Number::Type::Long, -5), 'l', Number::Type::Long},
      {Number::ofType(Number::Type::ULong, 5), 'L', Number::Type::ULong},
      {Number(-5L), 'q', Number::Type::LongLong},  // long is 64-bit, as on the phone
      {Number(5ULL), 'Q', Number::Type::ULongLong},
      {Number(1.5f), 'f', Number::Type::Float},
      {Number(1.5), 'd', Number::Type::Double},
      {Number(*Decimal::fromString("1.5")), 'd', Number::Type::Decimal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.typeCode(), c.code);
    EXPECT_EQ(c.n.type(), c.type);
    // Rebuilding a number of the same type from its integer value keeps it.
    if (c.n.isInteger()) {
      EXPECT_EQ(Number::ofType(c.type, c.n.int64Value()), c.n) << c.code;
    }
  }
  EXPECT_EQ(Number(std::numeric_limits<uint64_t>::max()).int64Value(), -1);    // bit pattern kept
  EXPECT_EQ(Number(1e300).int64Value(), std::numeric_limits<int64_t>::max());  // saturates
  EXPECT_EQ(Number(std::nan("")).int64Value(), 0);
  EXPECT_LT(Number(-1).compare(Number(std::numeric_limits<uint64_t>::max())), 0);
  EXPECT_EQ(Number(*Decimal::fromString("0.5")), Number(0.5));
}

TEST(Decimal, ExactTextRoundTrip) {
  const std::string thirtyEight = "12345678901234567890123456789012345678";
  struct Case {
    const char* text;
    std::string printed;
  };
  const Case cases[] = {
      {"1", "1"},        {"-0.5", "-0.5"}, {"1e-128", "0." + std::string(127, '0') + "1"}, {"0.00120", "0.0012"},
      {"1.5E3", "1500"}, {"-0", "0"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::fromString(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->toString(), c.printed) << c.text;
    EXPECT_EQ(Decimal::fromString(d->toString()), d) << c.text;
  }
  auto big = Decimal::fromString(thirtyEight);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->toString(), thirtyEight);
  EXPECT_EQ(Decimal::fromString("-" + thirtyEight + ".0e-10")->toString(), "-1234567890123456789012345678.9012345678");

  EXPECT_FALSE(Decimal::fromString(thirtyEight + "9"));  // 39 digits
  EXPECT_TRUE(Decimal::fromString(thirtyEight + "0"));   // a trailing zero is only scale
  EXPECT_FALSE(Decimal::fromString("1e-129"));
  EXPECT_TRUE(Decimal::fromString("1e127"));
  EXPECT_FALSE(Decimal::fromString(thirtyEight + "e128"));
  for (const char* bad : {"", "-", ".", "1e", "1e+", "1.2.3", "abc", "1 "})
    EXPECT_FALSE(Decimal::fromString(bad)) << bad;
  EXPECT_EQ(Decimal::fromString("123456789.123")->toDouble(), 123456789.123);
  EXPECT_TRUE(Decimal::notANumber().isNaN());
}

// Decimals read as doubles round exactly as the C library reads their text:
// short and long mantissas, the edges of the exponent range, halfway
// cases and a sweep of 17-digit coordinates.
TEST(Decimal, ToDoubleRoundsAsTheTextReads) {
  auto expectSame = [](const std::string& text) {
    auto d = Decimal::fromString(text);
    ASSERT_TRUE(d) << text;
    double expected = std::strtod(text.c_str(), nullptr);
    double actual = d->toDouble();
    EXPECT_EQ(std::bit_cast<uint64_t>(actual), std::bit_cast<uint64_t>(expected)) << text << " gives " << actual;
  };
  for (const char* text : {"0",
                           "1",
                           "-1",
                           "0.1",
                           "-65.613616999999977",
                           "9007199254740993",
                           "9007199254740992.5",
                           "1e22",
                           "1e23",
                           "1e-22",
                           "1e-23",
                           "1.7976931348623157e127",
                           "2.2250738585072011e-100",
                           "123456789012345678901234567890",
                           "0.30000000000000004",
                           "9223372036854775807.5",
                           "1e127",
                           "1e-128",
                           "-12345678901234567890123456789012345678e-128",
                           "1.0000000000000001110223024625156540423",
                           "1.0000000000000001110223024625156540424",
                           "5e-128",
                           "18446744073709551615e100"})
    expectSame(text);
  uint64_t seed = 7;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t digits = (seed >> 11) % 100000000000000000ull;
    int exponent = static_cast<int>((seed >> 3) % 60) - 45;
    expectSame(std::to_string(digits) + "e" + std::to_string(exponent));
  }
}

namespace {

class Place : public Object {
  PLATFORM_OBJECT(Place)
 public:
  std::string name() const { return "Gaustatoppen"; }
  double height() const { return 1883; }
};

class Cabin : public Place {
  PLATFORM_OBJECT(Cabin)
 public:
  int beds() const { return 12; }
  std::string name2() const { return "override"; }
};

}  // namespace

ClassInfo& Place::staticClassInfo() {
  static ClassInfo info("Place", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("name", &Place::name);
    c.addKey("height", &Place::height);
  });
  return info;
}

ClassInfo& Cabin::staticClassInfo() {
  static ClassInfo info("Cabin", &Place::staticClassInfo(), [](ClassInfo& c) { c.addKey("beds", &Cabin::beds); });
  return info;
}

TEST(Object, KeyValueCodingWalksSuperclasses) {
  auto cabin = std::make_shared<Cabin>();
  EXPECT_EQ(cabin->valueForKey("beds"), Value(12));
  EXPECT_EQ(cabin->valueForKey("name"), Value("Gaustatoppen"));
  EXPECT_EQ(cabin->valueForKey("height"), Value(1883));
  EXPECT_TRUE(cabin->valueForKey("nothing").isNil());
  EXPECT_TRUE(std::make_shared<Place>()->valueForKey("beds").isNil());  // not upwards
  EXPECT_EQ(cabin->className(), "Cabin");
  EXPECT_TRUE(cabin->isKindOf(Place::staticClassInfo()));
  EXPECT_FALSE(std::make_shared<Place>()->isKindOf(Cabin::staticClassInfo()));

  Value v(cabin);
  EXPECT_EQ(v.valueForKey("beds"), Value(12));
  EXPECT_EQ(v.as<Place>(), cabin);
  EXPECT_EQ(v.description().rfind("<Cabin: 0x", 0), 0u);
}

TEST(Error, CarriesDomainCodeAndUnderlyingError) {
  auto underlying = Error::make("SQDatabase", 5, "database is locked");
  auto e =
      Error::make("NRHTTPRequestErrorDomain", 1, Dictionary{{std::string(Error::kUnderlyingErrorKey), underlying}});
  EXPECT_EQ(e->underlyingError(), underlying);
  EXPECT_EQ(underlying->localizedDescription(), "database is locked");
  EXPECT_EQ(e->localizedDescription(), "The operation couldn\u2019t be completed. (NRHTTPRequestErrorDomain error 1.)");
  EXPECT_EQ(underlying->description(),
            "Error Domain=SQDatabase Code=5 \"database is locked\" UserInfo={\n    NSLocalizedDescription = \"database "
            "is locked\";\n}");
  EXPECT_EQ(Value(e).valueForKey("code"), Value(1));

  try {
    throw NamedException("KMAbstractMethodInvocation", "subclass must implement");
  } catch (const NamedException& ex) {
    EXPECT_EQ(ex.name(), "KMAbstractMethodInvocation");
    EXPECT_EQ(ex.reason(), "subclass must implement");
  }
}

TEST(Dictionary, BuiltFromPlacedEntriesAsIfSetInTurn) {
  using Entries = std::vector<Dictionary::Entry>;
  // Small and indexed sizes, each without and with a repeated key and a nil value.
  for (int n : {3, 20}) {
    Entries plain;
    for (int i = 0; i < n; ++i) plain.emplace_back("k" + std::to_string(i), i);
    Dictionary d = DictionaryBuilder(plain).build();
    ASSERT_EQ(d.size(), static_cast<size_t>(n));
    EXPECT_EQ(d.begin()[n - 1].first, "k" + std::to_string(n - 1));
    EXPECT_EQ(d["k1"], Value(1));

    Entries repeated = plain;
    repeated.emplace_back("k1", "last");   // keeps the first place, takes the last value
    repeated.emplace_back("k2", Value());  // nil removes
    Dictionary r = DictionaryBuilder(repeated).build();
    ASSERT_EQ(r.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(r.begin()[1].first, "k1");
    EXPECT_EQ(r["k1"], Value("last"));
    EXPECT_FALSE(r.contains("k2"));
    EXPECT_EQ(r["k0"], Value(0));
  }
  EXPECT_TRUE(DictionaryBuilder(Entries{}).build().empty());
}

TEST(Dictionary, BuilderFoldsRepeatedKeysWheneverRead) {
  // Small, indexed and large builders; repeats are set before and after the
  // builder is read, and the builder is used again after build().
  DictionaryBuilder b;
  for (int n : {3, 20, 300}) {
    for (int i = 0; i < n; ++i) b.set("k" + std::to_string(i), i);
    b.set("k1", "first repeat");
    EXPECT_EQ(b.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(*b.find("k1"), Value("first repeat")) << n;
    b.set("k1", "last");
    b.set("k" + std::to_string(n - 1), Value());  // nil removes even a key set unchecked
    b.set("new", true);
    Dictionary d = b.build();
    ASSERT_EQ(d.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(d.begin()[1].first, "k1") << n;
    EXPECT_EQ(d["k1"], Value("last")) << n;
    EXPECT_FALSE(d.contains("k" + std::to_string(n - 1))) << n;
    EXPECT_EQ(d.begin()[n - 1].first, "new") << n;
    for (int i = 2; i < n - 1; ++i) ASSERT_EQ(d["k" + std::to_string(i)], Value(i)) << n << " " << i;
    EXPECT_TRUE(b.empty());
  }

  // One key set over and over stays one entry.
  for (int i = 0; i < 10000; ++i) b.set("counter", i);
  Dictionary counter = b.build();
  ASSERT_EQ(counter.size(), 1u);
  EXPECT_EQ(counter["counter"], Value(9999));

  // A builder copied from an indexed dictionary finds and replaces its keys.
  Dictionary big = [] {
    DictionaryBuilder f;
    for (int i = 0; i < 50; ++i) f.set("k" + std::to_string(i), i);
    return f.build();
  }();
  DictionaryBuilder copy(big);
  copy.set("k7", "seven");
  Dictionary changed = copy.build();
  EXPECT_EQ(changed.size(), 50u);
  EXPECT_EQ(changed.begin()[7].second, Value("seven"));
  EXPECT_EQ(big["k7"], Value(7));
}

// Keys kept once in a table: dictionaries of the same keys share the texts,
// read, find and copy them as any other, and outlive the table.
TEST(Dictionary, KeysKeptOnceInATableAreSharedAndOutliveIt) {
  // Short keys and keys past what a text holds in itself.
  auto key = [](int i) {
    return i % 2 ? "a key longer than a short text " + std::to_string(i) : "k" + std::to_string(i);
  };
  std::vector<Dictionary> built;
  {
    KeyTable table;
    DictionaryBuilder b;
    for (int n : {3, 40}) {  // read in turn, and through the index
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < n; ++i) b.emplace(table, key(i)) = Value(i + round);
        built.push_back(b.build());
      }
    }
    // Own and shared keys in one dictionary; a repeated key keeps its first place and last value.
    b.emplace(table, "k0") = 1;
    b.set("own", 2);
    b.emplace(table, "k0") = 3;
    built.push_back(b.build());
  }
  EXPECT_EQ(&built[0].begin()->first, &built[1].begin()->first);
  EXPECT_EQ(&built[2].begin()[39].first, &built[3].begin()[39].first);
  EXPECT_EQ(&built[0].begin()->first, &built[4].begin()->first);
  for (size_t d = 0; d < 4; ++d) {
    int n = d < 2 ? 3 : 40, round = static_cast<int>(d % 2), i = 0;
    ASSERT_EQ(built[d].size(), static_cast<size_t>(n));
    for (const auto& [k, v] : built[d]) {
      EXPECT_EQ(k, key(i));
      EXPECT_EQ(v, Value(i + round));
      EXPECT_EQ(built[d][key(i)], Value(i + round));
      ++i;
    }
    EXPECT_FALSE(built[d].contains("k1"));
  }
  EXPECT_EQ(built[4].keys(), (std::vector<std::string>{"k0", "own"}));
  EXPECT_EQ(built[4], (Dictionary{{"own", 2}, {"k0", 3}}));

  // A builder copied from a dictionary of shared keys changes it as a copy.
  DictionaryBuilder copy(built[3]);
  copy.set(key(5), "five");
  EXPECT_TRUE(copy.remove(key(0)));
  copy.emplace(key(40)) = 40;
  Dictionary changed = copy.build();
  Dictionary mixedCopy = DictionaryBuilder(built[4]).build();
  Dictionary original = built[3];
  built.clear();
  ASSERT_EQ(changed.size(), 40u);
  EXPECT_EQ(changed.begin()->first, key(1));
  EXPECT_EQ(changed[key(5)], Value("five"));
  EXPECT_EQ(changed.begin()[39].first, key(40));
  EXPECT_EQ(original[key(5)], Value(6));
  EXPECT_EQ(mixedCopy, (Dictionary{{"k0", 3}, {"own", 2}}));
}

// Keys of one length that differ in a single byte, wherever it lies, are told
// apart, in a dictionary read in turn and through its index; a key set as its
// own text folds into the same key taken from a table.
TEST(Dictionary, KeysDifferingInOneByteAreToldApart) {
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 40}) {
    std::vector<std::string> keys{std::string(n, 'a'), std::string(n + 1, 'a')};
    for (size_t i = 0; i < n; ++i) {
      keys.emplace_back(n, 'a');
      keys.back()[i] = 'b';
    }
    KeyTable table;
    DictionaryBuilder own, shared;
    for (size_t j = 0; j < keys.size(); ++j) {
      own.set(keys[j], Value(j));
      shared.emplace(table, keys[j]) = Value(j);
    }
    shared.set(keys.back(), "again");
    Dictionary a = own.build(), b = shared.build();
    ASSERT_EQ(a.size(), keys.size()) << n;
    ASSERT_EQ(b.size(), keys.size()) << n;
    for (size_t j = 0; j + 1 < keys.size(); ++j) {
      EXPECT_EQ(a[keys[j]], Value(j)) << n << " " << j;
      EXPECT_EQ(b[keys[j]], Value(j)) << n << " " << j;
    }
    EXPECT_EQ(b[keys.back()], Value("again")) << n;
    EXPECT_FALSE(a.contains(std::string(n + 2, 'a'))) << n;
  }
}

// A full table starts another store; a dictionary filled across the change
// keeps every key, the ones after it as texts of its own.
TEST(Dictionary, KeyTableStartsAnotherStoreWhenFull) {
  KeyTable table;
  DictionaryBuilder open, b;
  open.emplace(table, "first") = 1;
  b.emplace(table, "first") = 0;
  Dictionary before = b.build();
  for (size_t i = 0; i < KeyTable::kStoreRoom; ++i) b.emplace(table, "k" + std::to_string(i)) = Value(i);
  Dictionary many = b.build();
  open.emplace(table, "after") = 2;
  open.emplace(table, "first") = 3;
  Dictionary across = open.build();
  b.emplace(table, "first") = 4;
  Dictionary later = b.build();

  EXPECT_NE(&later.begin()->first, &before.begin()->first);
  EXPECT_EQ(across, (Dictionary{{"first", 3}, {"after", 2}}));
  EXPECT_EQ(across.begin()->first, "first");
  ASSERT_EQ(many.size(), KeyTable::kStoreRoom);
  EXPECT_EQ(many.begin()[KeyTable::kStoreRoom - 1].first, "k" + std::to_string(KeyTable::kStoreRoom - 1));
  for (size_t i : {size_t{0}, KeyTable::kStoreRoom - 2, KeyTable::kStoreRoom - 1})
    EXPECT_EQ(many["k" + std::to_string(i)], Value(i)) << i;
}

// A nested builder gives what a dictionary builder filled with the same keys
// from a table gives: its order, its values (a repeated key keeps its first
// place and its last value, nil removes a key) and an index that finds every
// key, also when repeats leave fewer entries than were set (40 set, 20 kept:
// a smaller index; 17 set, 16 kept: none), and with a dictionary built inside
// it between a key and its value.
TEST(NestedDictionaryBuilder, BuildsWhatADictionaryBuilderBuilds) {
  auto keysOf = [](int count, int distinct) {
    std::vector<std::string> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = "k" + std::to_string(i % distinct);
    return keys;
  };
  const std::vector<std::vector<std::string>> cases{
      {},
      {"a"},
      {"a", "b", "a"},
      keysOf(5, 5),
      keysOf(6, 5),
      keysOf(16, 16),
      keysOf(17, 17),
      keysOf(17, 16),
      keysOf(40, 40),
      keysOf(40, 20),
      keysOf(100, 3),
  };
  KeyTable table, referenceTable;
  ContainerArena arena;
  NestedDictionaryBuilder nested;
  for (bool withNil : {false, true}) {
    for (const auto& keys : cases) {
      DictionaryBuilder reference;
      nested.open();
      for (size_t i = 0; i < keys.size(); ++i) {
        Value value = withNil && i == keys.size() / 2 ? Value() : Value(static_cast<int>(i));
        reference.emplace(referenceTable, keys[i]) = value;
        nested.key(table, keys[i]);
        if (i == 1) {
          // A dictionary inside, of the same keys, as this one's value.
          nested.open();
          nested.key(table, keys[0]);
          nested.add(Value("inner"));
          Dictionary inner = nested.close(table, arena);
          EXPECT_EQ(inner, (Dictionary{{keys[0], "inner"}}));
          value = withNil ? value : Value(inner);
          reference.emplace(referenceTable, keys[i]) = value;
        }
        nested.add(value);
      }
      Dictionary expected = reference.build(), built = nested.close(table, arena);
      std::string label = std::to_string(keys.size()) + (withNil ? " with nil" : "");
      EXPECT_EQ(nested.depth(), 0u);
      EXPECT_EQ(built.keys(), expected.keys()) << label;
      EXPECT_EQ(built.description(), expected.description()) << label;
      for (const auto& key : keys) EXPECT_EQ(built[key], expected[key]) << label << " " << key;
      EXPECT_FALSE(built.contains("absent")) << label;
    }
  }
}

// Dictionaries open while the table starts another store keep every key: a
// small one whose keys lie in both stores, and a large one filled across the
// change.
TEST(NestedDictionaryBuilder, KeepsKeysAcrossAnotherStore) {
  KeyTable table;
  ContainerArena arena;
  NestedDictionaryBuilder nested;
  nested.open();
  nested.key(table, "first");
  nested.add(1);
  nested.key(table, "many");
  nested.open();
  for (size_t i = 0; i < KeyTable::kStoreRoom + 10; ++i) {
    nested.key(table, "k" + std::to_string(i));
    nested.add(Value(i));
  }
  Dictionary many = nested.close(table, arena);
  nested.add(many);
  nested.key(table, "after");
  nested.add(2);
  nested.key(table, "first");
  nested.add(3);
  Dictionary outer = nested.close(table, arena);

  EXPECT_EQ(outer.keys(), (std::vector<std::string>{"first", "many", "after"}));
  EXPECT_EQ(outer["first"], Value(3));
  EXPECT_EQ(outer["after"], Value(2));
  ASSERT_EQ(many.size(), KeyTable::kStoreRoom + 10);
  for (size_t i : {size_t{0}, KeyTable::kStoreRoom - 1, KeyTable::kStoreRoom, KeyTable::kStoreRoom + 9})
    EXPECT_EQ(many["k" + std::to_string(i)], Value(i)) << i;
  EXPECT_EQ(outer["many"], Value(many));
}

// Reads "{a:1,b:{c:2},a:3}" (keys of letters and digits, values of one digit
// or a dictionary) into the nested builder and, for reference, into
// dictionary builders.
struct NestedReader {
  KeyTable& table;
  KeyTable& referenceTable;
  ContainerArena& arena;
  NestedDictionaryBuilder& nested;
  std::string_view text;
  size_t at = 0;

  // The dictionary at `at` as built, and as expected.
  std::pair<Dictionary, Dictionary> read() {
    ++at;
    nested.open();
    DictionaryBuilder reference;
    while (text[at] != '}') {
      size_t colon = text.find(':', at);
      std::string key(text.substr(at, colon - at));
      at = colon + 1;
      nested.key(table, key);
      if (text[at] == '{') {
        auto [built, expected] = read();
        nested.add(built);
        reference.emplace(referenceTable, key) = expected;
      } else {
        int value = text[at++] - '0';
        nested.add(value);
        reference.emplace(referenceTable, key) = Value(value);
      }
      if (text[at] == ',') ++at;
    }
    ++at;
    return {nested.close(table, arena), reference.build()};
  }
};

// Dictionaries whose keys follow one another in changing orders, in turn and
// nested: the same key followed by others in objects of other shapes, the
// first key of the dictionaries under one key changing, inner dictionaries
// that use the outer one's keys, repeated keys on both levels, and
// dictionaries large enough for an index.
TEST(NestedDictionaryBuilder, DictionariesOfChangingShapesReadAsBuilt) {
  auto many = [](int count, const std::string& tail) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + ":" + std::to_string(i % 10) + ",";
    return text + tail + "}";
  };
  const std::vector<std::string> documents{
      "{id:1,idstr:2,text:3,user:{id:4,idstr:5,name:6,entities:{description:7}}}",
      "{id:1,idstr:2,name:3}",
      "{entities:{hashtags:1},user:{entities:{url:2,description:3}}}",
      "{a:1,b:{a:2,c:3},c:4}",
      "{a:1,b:{a:2,a:3,c:4},a:5}",
      "{x:{},y:{p:1},z:{}}",
      "{}",
      many(20, "inner:" + many(3, "k0:9")),
      many(20, "k3:7"),
      many(17, "k16:1"),
  };
  KeyTable table, referenceTable;
  ContainerArena arena;
  NestedDictionaryBuilder nested;
  for (int round = 0; round < 3; ++round) {
    for (size_t d = 0; d < documents.size(); ++d) {
      NestedReader reader{table, referenceTable, arena, nested, documents[d]};
      auto [built, expected] = reader.read();
      std::string label = "round " + std::to_string(round) + ", " + documents[d];
      EXPECT_EQ(nested.depth(), 0u) << label;
      EXPECT_EQ(built.keys(), expected.keys()) << label;
      EXPECT_EQ(built.description(), expected.description()) << label;
      for (const auto& [key, value] : expected) EXPECT_EQ(built[key], value) << label << " " << key;
      EXPECT_FALSE(built.contains("absent")) << label;
    }
  }
}

// The keys a builder expects at the top of a document lie in the store of
// the last key it looked up: once the table has started another store and
// every dictionary of the first is gone, a dictionary of the first shape is
// read from the new one (ASan shows a key read from the store let go of).
TEST(NestedDictionaryBuilder, ExpectsNoKeyOfAStoreLetGo) {
  KeyTable table;
  ContainerArena arena;
  NestedDictionaryBuilder nested;
  auto shape = [&](int first) {
    nested.open();
    nested.key(table, "a");
    nested.add(first);
    nested.key(table, "b");
    nested.add(first + 1);
    return nested.close(table, arena);
  };
  EXPECT_EQ(shape(1), (Dictionary{{"a", 1}, {"b", 2}}));
  nested.open();
  for (size_t i = 0; i < KeyTable::kStoreRoom + 10; ++i) {
    nested.key(table, "k" + std::to_string(i));
    nested.add(Value(i));
  }
  EXPECT_EQ(nested.close(table, arena).size(), KeyTable::kStoreRoom + 10);
  EXPECT_EQ(shape(3), (Dictionary{{"a", 3}, {"b", 4}}));
}

// Dictionaries of one shape and of shapes that differ from it in a key of
// the same length, in turn: each has its own keys in its own order, and a key
// the dictionaries share is the same text in each.
TEST(Dictionary, KeysFromATableFollowEachShapeInTurn) {
  const std::vector<std::vector<std::string>> shapes{
      {"type", "id", "geometry", "properties"},
      {"type", "ix", "geometry", "properties"},        // one key differs in its last byte
      {"type", "id", "properties"},                    // one key left out
      {"type", "id", "geometry", "properties", "id"},  // a key repeated: first place, last value
      {"id", "type"},
  };
  KeyTable table;
  DictionaryBuilder b;
  std::vector<Dictionary> built;
  for (int round = 0; round < 3; ++round) {
    for (const auto& shape : shapes) {
      for (size_t i = 0; i < shape.size(); ++i) b.emplace(table, shape[i]) = Value(static_cast<int>(i));
      built.push_back(b.build());
    }
  }
  for (size_t d = 0; d < built.size(); ++d) {
    const auto& shape = shapes[d % shapes.size()];
    std::vector<std::string> keys(shape.begin(), shape.end() - (d % shapes.size() == 3 ? 1 : 0));
    EXPECT_EQ(built[d].keys(), keys) << d;
    auto lastId = std::find(shape.rbegin(), shape.rend(), "id");
    EXPECT_EQ(built[d]["id"], lastId == shape.rend() ? Value() : Value(static_cast<int>(shape.rend() - lastId - 1)))
        << d;
    EXPECT_EQ(&built[d].begin()->first == &built[0].begin()->first, keys[0] == "type") << d;
  }
  EXPECT_EQ(&built[1].begin()[2].first, &built[13].begin()[2].first);
}

// Long keys set as texts of their own, most of them removed or set to nil
// again between sets of another key: the rest keep their order and values.
TEST(Dictionary, KeysLeftAfterManyRemovedKeepTheirOrder) {
  auto key = [](int i) { return "nøkkel nummer " + std::to_string(i) + " med plass til en lang tekst"; };
  DictionaryBuilder b;
  for (int i = 0; i < 3000; ++i) {
    b.set(key(i), i);
    b.set("teller", i);
    if (i % 10 == 0) continue;
    if (i % 2)
      b.set(key(i), Value());
    else
      EXPECT_TRUE(b.remove(key(i)));
  }
  Dictionary d = b.build();
  ASSERT_EQ(d.size(), 301u);
  EXPECT_EQ(d.begin()[1].first, "teller");
  EXPECT_EQ(d["teller"], Value(2999));
  for (int i = 0; i < 3000; i += 10) {
    size_t at = i == 0 ? 0 : static_cast<size_t>(i / 10 + 1);
    ASSERT_EQ(d.begin()[at].first, key(i)) << i;
    ASSERT_EQ(d[key(i)], Value(i)) << i;
  }
}

TEST(Array, BuilderReusedAndItemsShared) {
  ArrayBuilder b;
  b.add(1);
  b.add("two");
  Array first = b.build();
  b.add(Array{3});
  Array second = b.build();
  EXPECT_EQ(first, (Array{1, "two"}));
  EXPECT_EQ(second, (Array{Array{3}}));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(ArrayBuilder(first).build(), first);

  EXPECT_EQ(first.items().size(), 2u);
  EXPECT_EQ(first.items()[1], Value("two"));
  EXPECT_TRUE(Array().items().empty());
}

TEST(Dictionary, EmplaceIsSetWithTheValuePutInPlace) {
  DictionaryBuilder small;
  small.set("x", 1);
  small.emplace("a") = 1;
  small.emplace("b");  // left nil: not added
  small.emplace("a") = 2;
  small.emplace("x");  // left nil: removes the key
  EXPECT_EQ(small.build(), (Dictionary{{"a", 2}}));

  // The same steps by set() and by emplace(), read now and then: repeated
  // keys, nil values and keys left without a value, small and indexed.
  for (int keys : {5, 40}) {
    DictionaryBuilder bySet, byEmplace;
    uint32_t seed = 7;
    for (int step = 0; step < 2000; ++step) {
      seed = seed * 1103515245 + 12345;
      std::string key = "k" + std::to_string((seed >> 8) % keys);
      Value value = (seed >> 20) % 7 == 0 ? Value() : Value(step);
      bySet.set(key, value);
      Value& place = byEmplace.emplace(key);
      if (!value.isNil()) place = value;
      if (step % 97 == 0) {
        ASSERT_EQ(byEmplace.size(), bySet.size()) << keys << " " << step;
        Value* found = byEmplace.find(key);
        EXPECT_EQ(found ? *found : Value(), value) << keys << " " << step;
      }
      if (step % 500 == 499) {
        Dictionary a = bySet.build(), b = byEmplace.build();
        ASSERT_EQ(a.size(), b.size()) << keys << " " << step;
        EXPECT_EQ(a.keys(), b.keys()) << keys << " " << step;
        EXPECT_EQ(a, b) << keys << " " << step;
      }
    }
  }
}

// Releasing a value nested far deeper than any stack allows: arrays and
// dictionaries in turn, a level still held elsewhere surviving intact, and
// siblings beside the deep chain released too.
TEST(Value, DeeplyNestedValuesReleaseWithoutExhaustingTheStack) {
  constexpr int kDepth = 100000;
  auto depthOf = [](Value v) {
    int depth = 0;
    for (;;) {
      if (auto a = v.asArray()) {
        v = (*a)[0];
      } else if (auto d = v.asDictionary()) {
        v = (*d)["inner"];
      } else {
        return depth;
      }
      ++depth;
    }
  };
  Value kept;
  {
    Value v = "leaf";
    for (int i = 0; i < kDepth; ++i) {
      if (i % 2 == 0)
        v = Array{v, Array{i}, Dictionary{{"n", i}}};
      else
        v = Dictionary{{"inner", v}, {"sibling", Array{i, "x"}}};
      if (i == kDepth / 2 + 1) kept = v;  // a dictionary
    }
    EXPECT_EQ(depthOf(v), kDepth);
  }
  EXPECT_EQ(depthOf(kept), kDepth / 2 + 2);
  EXPECT_EQ(kept["sibling"], (Array{kDepth / 2 + 1, "x"}));
  kept = Value();

  // Released on another thread too, where the work list starts afresh.
  Value other = 1;
  for (int i = 0; i < kDepth; ++i) other = Array{other};
  std::thread([v = std::move(other)]() mutable { v = Value(); }).join();
}

TEST(Value, SixteenBytesHoldingEveryKindThroughCopiesMovesAndAssignments) {
  EXPECT_EQ(sizeof(Value), 16u);
  EXPECT_EQ(sizeof(Number), 16u);
  // Decimals wider than 64 bits of digits are held apart; narrow ones in place.
  const Decimal wide = *Decimal::fromString("-1234567890123456789012345678.9012345678");
  const Decimal narrow = *Decimal::fromString("-65.61361699999998");
  auto object = std::make_shared<Object>();
  const Value values[] = {Value(),
                          Value::null(),
                          Value(true),
                          Value(INT64_MIN),
                          Value(UINT64_MAX),
                          Value(-0.0),
                          Value(wide),
                          Value(narrow),
                          Value(Decimal::notANumber()),
                          Value(""),
                          Value("en tekst lengre enn seksten tegn"),
                          Value(Data::fromString("abc")),
                          Value(Date(1e9)),
                          Value(Array{1, "to"}),
                          Value(Dictionary{{"k", wide}}),
                          Value(object)};
  for (const Value& v : values) {
    Value copy = v;
    EXPECT_EQ(copy.kind(), v.kind());
    EXPECT_EQ(copy.description(), v.description());
    if (!v.isNumber() || !v.asNumber()->isDecimal() || !v.asNumber()->decimal()->isNaN()) {
      EXPECT_EQ(copy, v);
    }
    Value moved = std::move(copy);
    EXPECT_EQ(moved.description(), v.description());
    Value assigned = Array{moved};
    assigned = assigned[size_t{0}];  // a value held inside the one assigned to
    EXPECT_EQ(assigned.description(), v.description());
    assigned = std::move(moved);
    EXPECT_EQ(assigned.description(), v.description());
  }
  EXPECT_EQ(values[6].asNumber()->decimal()->toString(), "-1234567890123456789012345678.9012345678");
  EXPECT_EQ(values[7].asNumber()->decimal()->toString(), "-65.61361699999998");
  EXPECT_EQ(*values[9].asString(), "");
  EXPECT_EQ(values[15].asObject(), object);
  Number n = *values[6].asNumber();
  n = *values[7].asNumber();
  EXPECT_EQ(n, Number(narrow));
  EXPECT_NE(n, Number(wide));
}

TEST(Value, ContainerCountsPastThirtyTwoBitsAreRefused) {
  EXPECT_EQ(detail::containerCount(UINT32_MAX), UINT32_MAX);
  EXPECT_THROW((void)detail::containerCount(size_t{UINT32_MAX} + 1), std::length_error);
}

TEST(Value, TextsMadeTogetherShareBlocksAndOutliveWhatMadeThem) {
  std::vector<Value> kept;
  Value empty, first;
  {
    TextArena arena;
    std::vector<Value> all;
    all.reserve(700);
    for (int i = 0; i < 700; ++i)  // enough for the blocks to grow a few times
      all.push_back(arena.make(i % 3 == 0 ? "kort " + std::to_string(i)
                                          : "en tekst lengre enn seksten tegn, nummer " + std::to_string(i)));
    empty = arena.make("");
    first = all.front();
    for (size_t i = 0; i < all.size(); i += 97) kept.push_back(all[i]);
    Value moved = std::move(all.back());
    EXPECT_TRUE(all.back().isNil());
    kept.push_back(moved);
  }  // the arena and most values made in each block are gone
  EXPECT_EQ(*empty.asString(), "");
  EXPECT_EQ(empty, Value(""));
  EXPECT_EQ(first.stringView(), "kort 0");
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept[1], Value("en tekst lengre enn seksten tegn, nummer 97"));
  EXPECT_EQ(kept.back().description(), "kort 699");
  Dictionary d{{"k", kept[2]}};
  kept.clear();
  EXPECT_EQ(d["k"].stringView(), "en tekst lengre enn seksten tegn, nummer 194");
}

// Texts an arena keeps as bytes read the same through stringView(), asString()
// and equality as texts made alone, whatever their length (across the length
// past which a text gets a block of its own) and bytes; the std::string asked
// for stays the same one for every copy and outlives the arena.
TEST(Value, ArenaTextsReadTheSameAsTextsMadeAlone) {
  const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 100, 4079, 4080, 4081, 4088, 5000, 20000};
  auto textOf = [](size_t length, size_t seed) {
    std::string text;
    for (size_t i = 0; text.size() < length; ++i)
      text += (i + seed) % 29 == 0 ? std::string("\xC3\xB8") : std::string(1, static_cast<char>('a' + (i + seed) % 26));
    text.resize(length);
    text[length / 2] = '\0';  // a zero byte is text like any other
    return text;
  };
  std::vector<std::string> expected;
  std::vector<Value> kept;
  std::vector<const std::string*> asked;
  {
    TextArena arena;
    std::vector<Value> all;
    for (size_t round = 0; round < 40; ++round)  // enough for several blocks
      for (size_t length : lengths) {
        expected.push_back(textOf(length, round));
        all.push_back(arena.make(expected.back()));
      }
    for (size_t i = 0; i < all.size(); ++i) {
      const Value& v = all[i];
      ASSERT_TRUE(v.isString()) << i;
      EXPECT_EQ(v.stringView(), expected[i]) << i;
      EXPECT_EQ(v, Value(expected[i])) << i;
      EXPECT_EQ(v.description(), expected[i]) << i;
      if (i % 3 == 0) {
        const std::string* s = v.asString();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(*s, expected[i]) << i;
        Value copy = v;
        EXPECT_EQ(copy.asString(), s) << i;  // made once, shared by the copies
      }
    }
    for (size_t i = 0; i < all.size(); i += 5) {
      kept.push_back(all[i]);
      asked.push_back(i % 3 == 0 ? all[i].asString() : nullptr);
    }
  }  // the arena and the other values in each block are gone
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k].stringView(), expected[k * 5]) << k;
    EXPECT_EQ(*kept[k].asString(), expected[k * 5]) << k;
    if (asked[k]) {
      EXPECT_EQ(kept[k].asString(), asked[k]) << k;
    }
  }
}

// Values are shared across threads: threads asking at once for the
// std::string of the same arena texts all get the one that stays.
TEST(Value, ArenaTextsAskedForByManyThreadsAtOnceGiveOneString) {
  std::vector<Value> texts;
  {
    TextArena arena;
    for (int i = 0; i < 300; ++i)
      texts.push_back(arena.make("en tekst lengre enn seksten tegn, nummer " + std::to_string(i)));
  }
  constexpr int kThreads = 4;
  std::vector<std::vector<const std::string*>> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&texts, &mine = seen[static_cast<size_t>(t)], t] {
      for (size_t i = 0; i < texts.size(); ++i) {
        // Each thread goes its own way through the texts, so some meet on the same one.
        size_t at = t % 2 ? texts.size() - 1 - i : i;
        Value copy = texts[at];
        mine.push_back(copy.asString());
      }
      if (t % 2) std::reverse(mine.begin(), mine.end());
    });
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(*seen[0][i], "en tekst lengre enn seksten tegn, nummer " + std::to_string(i));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)][i], seen[0][i]) << i;
  }
}

// A tree read from many texts and containers in shared blocks and chunks is
// let go of while some of its parts are kept (by values and by an object
// released inside the tree): the kept parts stay whole, and the sanitizer
// checks nothing is freed early or leaked.
TEST(Value, PartsOfATreeOutliveItsRelease) {
  struct Keeper : Object {
    explicit Keeper(Value v) : kept(std::move(v)) {}
    Value kept;
  };
  std::vector<Value> kept;
  Value tree;
  {
    TextArena texts;
    ContainerArena containers;
    KeyTable keys;
    ArrayBuilder features;
    for (int i = 0; i < 2000; ++i) {
      ArrayBuilder point;
      point.add(Value(i));
      point.add(texts.make("en tekst lengre enn seksten tegn, nummer " + std::to_string(i)));
      DictionaryBuilder feature;
      feature.emplace(keys, "punkt") = point.build(containers);
      feature.emplace(keys, "navn") = texts.make("sted " + std::to_string(i));
      if (i % 3 == 1) feature.emplace(keys, "holder") = Value(std::make_shared<Keeper>(features.items().back()));
      features.add(feature.build(containers));
      if (i % 7 == 0) kept.push_back(features.items().back()["punkt"]);
      if (i % 11 == 0) kept.push_back(features.items().back()["navn"]);
    }
    tree = features.build(containers);
  }
  tree = Value();
  ASSERT_EQ(kept.size(), 286u + 182u);
  for (const Value& v : kept) {
    if (v.isArray())
      EXPECT_EQ(v[size_t{1}].stringView(),
                "en tekst lengre enn seksten tegn, nummer " + std::to_string(v[size_t{0}].asNumber()->intValue()));
    else
      EXPECT_EQ(v.stringView().substr(0, 5), "sted ");
  }
}

// Containers built in an arena's chunks, small and large, nested and on their
// own: the ones kept outlive the arena and the others made beside them (the
// sanitizer checks nothing is freed early or leaked), and equal the same
// containers built alone.
TEST(Value, ContainersBuiltInAnArenaOutliveWhatMadeThem) {
  auto item = [](int i, int size) {
    ArrayBuilder items;
    for (int j = 0; j < size; ++j) items.add(j % 2 ? Value(i * j) : Value("punkt " + std::to_string(j)));
    return items;
  };
  std::vector<Value> kept, expected;
  {
    ContainerArena arena;
    std::vector<Value> all;
    for (int i = 0; i < 600; ++i) {
      int size = i % 50 == 0 ? 400 : i % 7;  // some too large for a chunk
      ArrayBuilder items = item(i, size), same = item(i, size);
      DictionaryBuilder inArena, alone;
      inArena.set("id", Value(i));
      alone.set("id", Value(i));
      inArena.set("punkter", Value(items.build(arena)));
      alone.set("punkter", Value(same.build()));
      all.emplace_back(inArena.build(arena));
      if (i % 61 == 0 || size == 400) expected.emplace_back(alone.build());
    }
    for (size_t i = 0; i < all.size(); ++i)
      if (i % 61 == 0 || i % 50 == 0) kept.push_back(i % 2 ? all[i] : all[i]["punkter"]);
  }
  ASSERT_EQ(kept.size(), expected.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const Value& want = kept[i].isArray() ? expected[i]["punkter"] : expected[i];
    EXPECT_EQ(kept[i], want) << i;
  }
  EXPECT_EQ(kept[1][size_t{399}], Value(50 * 399));  // the second kept: i = 50, its points alone
}
