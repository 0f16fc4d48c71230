/*
 * Checks that exchanging two keys swaps what they return for one class without touching its
 * parent, and that a failed exchange changes nothing. Lookups go through ClassInfo objects that
 * live as long as the process, so an exchange outlasts the test that made it. The two tests
 * therefore work on separate subclasses.
 */
#include <gtest/gtest.h>

#include "mustache/MustacheMethodExchange.h"
#include "platform/core/Object.h"

namespace {

class Base : public platform::Object {
  PLATFORM_OBJECT(Base)

 public:
  std::string greeting() const { return "hello"; }
  std::string farewell() const { return "bye"; }
};

class Derived final : public Base {
  PLATFORM_OBJECT(Derived)
};

class Other final : public Base {
  PLATFORM_OBJECT(Other)
};

platform::ClassInfo& Base::staticClassInfo() {
  // Built on the first call. The subclasses register no keys themselves and reach these through
  // their parent pointer.
  static platform::ClassInfo info("Base", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("greeting", &Base::greeting);
    c.addKey("farewell", &Base::farewell);
  });
  return info;
}

platform::ClassInfo& Derived::staticClassInfo() {
  static platform::ClassInfo info("Derived", &Base::staticClassInfo());
  return info;
}

platform::ClassInfo& Other::staticClassInfo() {
  static platform::ClassInfo info("Other", &Base::staticClassInfo());
  return info;
}

TEST(MustacheMethodExchange, InheritedKeysAreExchangedOnTheSubclassOnly) {
  Base base;
  Derived derived;
  platform::ErrorPtr error;
  // Both keys belong to Base, so the exchange has to give Derived entries of its own instead of
  // editing the inherited ones.
  ASSERT_TRUE(MustacheSwizzleMethod(Derived::staticClassInfo(), "greeting", "farewell", &error));
  EXPECT_EQ(derived.valueForKey("greeting"), "bye");
  EXPECT_EQ(derived.valueForKey("farewell"), "hello");
  EXPECT_EQ(base.valueForKey("greeting"), "hello");
  // Twice restores the first state.
  ASSERT_TRUE(MustacheSwizzleMethod(Derived::staticClassInfo(), "greeting", "farewell", &error));
  EXPECT_EQ(derived.valueForKey("greeting"), "hello");
}

TEST(MustacheMethodExchange, MissingKeysChangeNothing) {
  platform::ErrorPtr error;
  EXPECT_FALSE(MustacheSwizzleMethod(Other::staticClassInfo(), "greeting", "nope", &error));
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), -1);
  EXPECT_EQ(error->localizedDescription(), "MustacheSwizzleMethod: alternate method nope not found for class Other");
  // greeting does resolve through Base, so this catches an exchange that copies it down before
  // noticing that nope is absent.
  EXPECT_FALSE(Other::staticClassInfo().hasOwnKey("greeting"));
  EXPECT_FALSE(MustacheSwizzleMethod(Other::staticClassInfo(), "gone", "greeting", &error));
  EXPECT_EQ(error->localizedDescription(), "MustacheSwizzleMethod: original method gone not found for class Other");
}

}  // namespace
