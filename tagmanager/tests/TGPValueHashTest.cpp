// The structural hash of value messages.

#include <gtest/gtest.h>

#include <random>

#include "tagmanager/TGPValueHash.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"

namespace {

using tgtest::list;
using tgtest::v;

// The exact numbers fit (31 + content) * 31 for values without references: true gives 32 * 31 =
// 992, false 31 * 31 = 961, and the integer 5 gives 36 * 31. A change to the hash formula has to
// update them.
TEST(TGPValueHashTest, FollowsTheFieldsEqualityCompares) {
  EXPECT_EQ(TGPValueHash(*tgtest::boolValue(true)), 992u);
  EXPECT_EQ(TGPValueHash(*tgtest::boolValue(false)), 961u);
  EXPECT_EQ(TGPValueHash(*v(platform::Value(int64_t{5}))), 36u * 31);

  auto ab = v(list({"a", "b"})), ba = v(list({"b", "a"}));
  EXPECT_NE(TGPValueHash(*ab), TGPValueHash(*ba));
  EXPECT_EQ(TGPValueHash(*ab), TGPValueHash(*v(list({"a", "b"}))));

  // The same pairs listed in the other order.
  TGPValue forward, backward;
  // Keys and values are parallel lists matched by position. Field-by-field equality sees their
  // order, so the hash may tell these two maps apart.
  forward.set_type(TGPValue::Map);
  *forward.add_map_key() = *v("a"), *forward.add_map_key() = *v("b");
  *forward.add_map_value() = *v(platform::Value(1)), *forward.add_map_value() = *v(platform::Value(2));
  backward.set_type(TGPValue::Map);
  *backward.add_map_key() = *v("b"), *backward.add_map_key() = *v("a");
  *backward.add_map_value() = *v(platform::Value(2)), *backward.add_map_value() = *v(platform::Value(1));
  EXPECT_NE(TGPValueHash(forward), TGPValueHash(backward));

  // Escaping does not take part; references do.
  auto plain = TGTypes::macroReferenceToValue("navn");
  const int32_t uri[] = {TGPValue::EscapeUri};
  auto escaped = TGTypes::macroReferenceToValue("navn", uri);
  EXPECT_EQ(TGPValueHash(*plain), TGPValueHash(*escaped));
  TGPValue unmarked = *plain;
  unmarked.clear_contains_references();
  // The contains_references flag enters last and adds exactly 1.
  EXPECT_EQ(TGPValueHash(*plain), TGPValueHash(unmarked) + 1);
}

// Random value trees: messages that compare equal field by field hash equal,
// also when one of them was read back from its bytes.
TEST(TGPValueHashTest, EqualMessagesHashEqual) {
  // The fixed seed gives the same trees on every run, so a failure can be repeated.
  std::mt19937 random(44);
  std::function<void(TGPValue&, int)> fill = [&](TGPValue& value, int depth) {
    // Draws codes 1 to 8; TagReference, 9, is left out.
    int type = 1 + static_cast<int>(random() % 8);
    // Below depth 3 lists, maps and templates become strings, which ends the recursion at depth 4.
    if (depth > 3 && (type == 2 || type == 3 || type == 7)) type = 1;
    value.set_type(static_cast<TGPValue::Type>(type));
    if (random() % 3 == 0) value.set_contains_references(true);
    if (random() % 4 == 0) value.add_escaping(TGPValue::EscapeUri);
    int items = static_cast<int>(random() % 4);
    switch (type) {
      // Only five different texts, so that two independent trees are equal often enough to be of
      // use.
      case 1: value.set_string(std::to_string(random() % 5)); break;
      case 2:
        for (int i = 0; i < items; ++i) fill(*value.add_list_item(), depth + 1);
        break;
      case 3:
        for (int i = 0; i < items; ++i) fill(*value.add_map_key(), depth + 1), fill(*value.add_map_value(), depth + 1);
        break;
      case 4: value.set_macro_reference(std::to_string(random() % 5)); break;
      case 5: value.set_function_id(std::to_string(random() % 5)); break;
      case 6: value.set_integer(static_cast<int64_t>(random() % 5) - 2); break;
      case 7:
        for (int i = 0; i < items; ++i) fill(*value.add_template_token(), depth + 1);
        break;
      default: value.set_boolean(random() % 2); break;
    }
  };
  int equalPairs = 0;
  for (int i = 0; i < 2000; ++i) {
    TGPValue a, b;
    fill(a, 0);
    fill(b, 0);
    TGPValue copy;
    ASSERT_TRUE(copy.ParseFromString(a.SerializeAsString()));
    EXPECT_EQ(TGPValueHash(a), TGPValueHash(copy));
    // Only this direction is required. Unequal messages may share a hash, for example when they
    // differ just in escaping.
    if (TGPIsEqual(a, b)) {
      ++equalPairs;
      EXPECT_EQ(TGPValueHash(a), TGPValueHash(b)) << a.ShortDebugString();
    }
  }
  // Without enough equal pairs the check inside the loop would hardly run, and the test would pass
  // without proving much.
  EXPECT_GT(equalPairs, 10);
}

}  // namespace
