/*
 * Pins down the tag manager's boolean object and the small wrappers that pair a value with a
 * static flag. The boolean tests keep identity apart from equality: two shared instances exist,
 * while parsing, creating and copying give separate objects that still compare equal by flag. The
 * archive and wrapper tests cover the round trip and the answers for missing content.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/core/Format.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGObjectAndStatic.h"

TEST(TGBoolean, FromText) {
  struct Case {
    const char* text;
    int expected;  // 1 true, 0 false, -1 none
  };
  // The whole text must match without regard to case. Nothing is trimmed and no prefix is
  // accepted, so " true", "truex" and "t" give none, as does "1".
  const Case cases[] = {{"true", 1},   {"TRUE", 1}, {"tRuE", 1},     {"false", 0},  {"FALSE", 0},
                        {"yes", -1},   {"1", -1},   {"", -1},        {" true", -1}, {"true ", -1},
                        {"truex", -1}, {"t", -1},   {"\xC3\xA6", -1}};
  for (const Case& c : cases) {
    auto boolean = TGBoolean::booleanWithString(c.text);
    if (c.expected < 0) {
      EXPECT_EQ(boolean, nullptr) << c.text;
    } else {
      ASSERT_NE(boolean, nullptr) << c.text;
      EXPECT_EQ(boolean->boolValue(), c.expected == 1) << c.text;
      // A new instance every time, never the shared one.
      EXPECT_NE(boolean, c.expected ? TGBoolean::yes() : TGBoolean::no());
    }
  }
}

TEST(TGBoolean, SharedInstancesEqualityHashAndCopies) {
  EXPECT_EQ(TGBoolean::yes(), TGBoolean::yes());
  EXPECT_TRUE(TGBoolean::yes()->boolValue());
  EXPECT_FALSE(TGBoolean::no()->boolValue());

  auto otherTrue = TGBoolean::booleanWithBool(true);
  // Comparing the pointers tests identity; isEqual on the next line tests the flag.
  EXPECT_NE(otherTrue, TGBoolean::yes());
  EXPECT_TRUE(TGBoolean::yes()->isEqual(*otherTrue));
  EXPECT_FALSE(TGBoolean::yes()->isEqual(*TGBoolean::no()));
  // The hashes are fixed numbers, and a separate true instance must give the same one as the
  // shared instance, since equal objects need equal hashes.
  EXPECT_EQ(TGBoolean::yes()->hash(), 123u);
  EXPECT_EQ(TGBoolean::no()->hash(), 838u);
  EXPECT_EQ(otherTrue->hash(), 123u);

  auto copy = TGBoolean::no()->copy();
  EXPECT_NE(copy, TGBoolean::no());
  EXPECT_TRUE(copy->isEqual(*TGBoolean::no()));

  // As plain values: equal by flag, printed as true/false, never equal to a number.
  EXPECT_EQ(platform::Value(TGBoolean::yes()), platform::Value(otherTrue));
  EXPECT_NE(platform::Value(TGBoolean::yes()), platform::Value(1));
  // A platform bool is a different kind of value from a wrapped TGBoolean, so the two are unequal
  // even when both are true.
  EXPECT_NE(platform::Value(TGBoolean::yes()), platform::Value(true));
  EXPECT_EQ(platform::format("%@/%@", platform::Value(TGBoolean::yes()), platform::Value(TGBoolean::no())),
            "true/false");
}

TEST(TGBoolean, Archive) {
  for (bool flag : {true, false}) {
    platform::Dictionary archive = TGBoolean::booleanWithBool(flag)->encode();
    EXPECT_EQ(archive, (platform::Dictionary{{"value", flag}}));
    EXPECT_EQ(TGBoolean::decode(archive)->boolValue(), flag);
  }
  // An archive without the "value" key decodes to an object holding false, not to null.
  EXPECT_FALSE(TGBoolean::decode({})->boolValue());
}

TEST(TGObjectAndStatic, Wrappers) {
  TGObjectAndStatic object(platform::Value("a"), true);
  EXPECT_EQ(object.object(), platform::Value("a"));
  EXPECT_TRUE(object.isStatic());

  // A wrapper around a null boolean reads as false, whatever its static flag.
  EXPECT_FALSE(TGBooleanAndStatic(nullptr, true).boolValue());
  EXPECT_TRUE(TGBooleanAndStatic::booleanWithBool(true, false)->boolValue());
  EXPECT_FALSE(TGBooleanAndStatic::booleanWithBool(true, false)->isStatic());
  auto wrapped = TGBooleanAndStatic::booleanWithBoolean(TGBoolean::no(), true);
  // The wrapper keeps the very instance it was given, here the shared one.
  EXPECT_EQ(wrapped->boolean(), TGBoolean::no());
  EXPECT_FALSE(wrapped->boolValue());

  auto value = std::make_shared<TGPValue>();
  auto valueAndStatic = TGPValueAndStatic::valueWithValue(value, true);
  EXPECT_EQ(valueAndStatic->value(), value);  // the same message, not a copy
  EXPECT_TRUE(valueAndStatic->isStatic());

  auto set = TGSetAndStatic<std::set<int>>::setWithSet({3, 1}, false);
  EXPECT_EQ(set->set(), (std::set<int>{1, 3}));
  EXPECT_FALSE(set->isStatic());
}
