// Expanding container resources: the resources are written as text in
// fixtures/expansion/ and encoded by protoc (make-fixtures.sh).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGResourceUtil.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failed parse the test is marked as failed but goes on with whatever the message
// holds.
TGPResource readResource(const std::string& name) {
  std::string bytes = tgtest::readFile(tgtest::fixture("expansion/" + name + ".pb"));
  TGPResource resource;
  EXPECT_TRUE(TGPParseFromData(resource, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) << name;
  return resource;
}

// Fixture whose base class captures the log, so that tests can count the lines written. allLines()
// joins them for failure messages.
class TGResourceUtilTest : public tgtest::CapturingLogTest {
 protected:
  std::string allLines() const {
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    return text;
  }

  /// The expansion's failure: the exception's name and reason, checked, and how often it was raised.
  void expectInvalid(const TGPResource& resource, const std::string& message) {
    // Counting makes an expansion that throws nothing fail too; the checks in the handler alone
    // would be skipped without a word.
    int raised = 0;
    try {
      TGResourceUtil::expandResource(resource);
    } catch (const platform::NamedException& e) {
      ++raised;
      EXPECT_EQ(e.name(), "InvalidResourceException");
      EXPECT_EQ(e.reason(), "Resource is invalid");
    }
    EXPECT_EQ(raised, 1);
    // The full message must appear once, and the bare prefix once as well, so the expected line is
    // the only error. Both counts cover the whole log, so a caller that checks several resources
    // has to clear it in between.
    EXPECT_EQ(logged("RuleTagManager error: " + message), 1u) << allLines();
    EXPECT_EQ(logged("RuleTagManager error:"), 1u) << allLines();
  }
};

TEST_F(TGResourceUtilTest, ExpandsEveryIndexWithSharedCallsAndValues) {
  auto resource = TGResourceUtil::expandResource(readResource("whole"));
  EXPECT_EQ(resource->version(), "12");
  EXPECT_EQ(resource->resourceFormatVersion(), 3);

  const auto& named = resource->macrosByName("sted");
  ASSERT_EQ(named.size(), 1u);
  const auto& macro = *named[0];
  // The later push value wins; neither is a property.
  EXPECT_EQ(macro.properties().size(), 3u);
  // The push value is taken out of the properties and is reached through pushAfterEvaluate()
  // instead.
  EXPECT_EQ(macro.propertyForKey("push_after_evaluate"), nullptr);
  ASSERT_TRUE(macro.pushAfterEvaluate());
  EXPECT_EQ(
      macro.pushAfterEvaluate()->ShortDebugString(),
      "type: Map map_key { type: String string: \"Bergen\" } map_value { type: Template contains_references: true "
      "template_token { type: String string: \"Bergen\" } template_token { type: MacroReference "
      "macro_reference: \"sted\" contains_references: true escaping: EscapeUri } }");
  EXPECT_EQ(macro.propertyForKey("value")->ShortDebugString(),
            "type: Map map_key { type: String string: \"sted\" } map_value { type: List list_item { type: String "
            "string: \"Bergen\" } list_item { type: String string: \"Bergen\" } }");

  // A macro without "instance_name" is filed under "".
  ASSERT_EQ(resource->macrosByName("").size(), 1u);
  EXPECT_EQ(resource->allMacros().size(), 2u);

  // Rules hold the very calls of the macro list; a value used by two properties is one object.
  ASSERT_EQ(resource->rules().size(), 1u);
  const auto& rule = *resource->rules()[0];
  ASSERT_EQ(rule.addMacros().size(), 1u);
  // Compares pointers, not contents: an equal copy of the call would fail here.
  EXPECT_EQ(rule.addMacros()[0], named[0]);
  EXPECT_EQ(rule.removeMacros()[0], resource->macrosByName("")[0]);
  ASSERT_EQ(rule.positivePredicates().size(), 1u);
  const auto& predicate = *rule.positivePredicates()[0];
  // Pointer equality again: both arguments name the same value, which is expanded once and shared.
  EXPECT_EQ(predicate.propertyForKey("arg0"), predicate.propertyForKey("arg1"));
  EXPECT_EQ(predicate.propertyForKey("function")->function_id(), "_eq");
  EXPECT_EQ(complaints(), 0u) << allLines();

  // The byte size counts names and serialised values.
  EXPECT_EQ(predicate.approximateByteSize(), static_cast<int32_t>(8 + 4 + 4 + 7 + 2 * 10));
  EXPECT_NE(resource->description().find("Version: 12 Format: 3"), std::string::npos);
}

// A shared message: texts and other leaves are used in place, and the
// expansion keeps the message alive.
TEST_F(TGResourceUtilTest, SharedMessagesLendTheirLeaves) {
  auto message = std::make_shared<TGPResource>(readResource("whole"));
  // Watches the message without owning it, so it can tell when the last owner lets go.
  std::weak_ptr<TGPResource> alive = message;
  // The address is taken before the move below. It stays good, because moving the shared pointer
  // hands over ownership and leaves the message where it is.
  const TGPValue* bergen = &message->value(2);
  // Moving gives up the test's only owning pointer, so from here on the expansion alone keeps the
  // message alive.
  auto resource = TGResourceUtil::expandResource(std::shared_ptr<const TGPResource>(std::move(message)));
  const auto& predicate = *resource->rules()[0]->positivePredicates()[0];
  EXPECT_EQ(predicate.propertyForKey("arg0").get(), bergen);
  EXPECT_FALSE(alive.expired());
  // Ends the life of everything reached through the resource; predicate and bergen must not be
  // used after this.
  resource.reset();
  EXPECT_TRUE(alive.expired());
}

TEST_F(TGResourceUtilTest, EmptyResourceKeepsItsVersion) {
  auto resource = TGResourceUtil::expandResource(readResource("empty"));
  EXPECT_TRUE(resource->rules().empty());
  EXPECT_TRUE(resource->allMacros().empty());
  EXPECT_EQ(resource->version(), "v7");
  EXPECT_EQ(resource->resourceFormatVersion(), 3);
}

TEST_F(TGResourceUtilTest, BrokenResourcesFailOnceWithTheirLine) {
  struct Case {
    const char* fixture;
    const char* message;
  };
  // The expected texts are complete messages. The number for "negative-property" is 2^64 - 1,
  // which is the index -1 turned into an unsigned 64-bit value.
  const std::vector<Case> cases = {
      {"self-cycle", "Value cycle detected.  Current value reference: 1.  Previous value references: (\n    1\n)."},
      {"key-past-end", "Index out of bounds detected: 1 in keys"},
      {"value-past-end", "Index out of bounds detected: 1 in values"},
      {"negative-property", "Index out of bounds detected: 18446744073709551615 in properties"},
      {"uneven-map", "Uneven map keys (3) and map values (2)"},
      {"rule-predicate-past-end", "Index out of bounds detected: 10 in predicates"},
      {"missing-macro-name", "Missing macro name reference"},
      {"missing-serving-value", "Expected a ServingValue and didn't get one"},
      {"tag-reference", "Invalid value: type: TagReference tag_reference: \"piksel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // expectInvalid wants exactly one error in the log, so the lines of the case before have to
    // go.
    log.clear();
    expectInvalid(readResource(c.fixture), c.message);
  }
  // The warning comes from the "tag-reference" case. It is still in the log only because that case
  // is last; a case added after it would clear it away.
  EXPECT_EQ(logged("RuleTagManager warning: Tag type of TagReference shouldn't be present"), 1u);
}

// Hostile shapes built in code: nothing may exhaust the stack or the memory.
TEST_F(TGResourceUtilTest, DeepAndExplodingValuesAreRefused) {
  constexpr int n = 100'000;
  TGPResource chain;     // value i lists value i + 1
  TGPResource reversed;  // value i lists value i - 1: each is expanded from already expanded parts
  // The ends differ on purpose. In chain, value 0 is the outermost list, and expanding it leads
  // down through all the others. In reversed, value 0 is the leaf, so each list finds its item
  // already expanded, and its depth must be known from that finished part.
  for (int i = 0; i < n; ++i) {
    auto* value = chain.add_value();
    value->set_type(i + 1 < n ? TGPValue::List : TGPValue::String);
    if (i + 1 < n) value->MutableExtension(TGPServingValue::ext)->add_list_item(i + 1);
    auto* back = reversed.add_value();
    back->set_type(i ? TGPValue::List : TGPValue::String);
    if (i) back->MutableExtension(TGPServingValue::ext)->add_list_item(i - 1);
  }
  expectInvalid(chain, "Value nesting deeper than 100 levels at value reference 100");
  log.clear();
  expectInvalid(reversed, "Value nesting deeper than 100 levels at value reference 100");

  // Each value lists the next one twice: 2^60 nodes if copied out.
  TGPResource doubling;
  // Only 60 values, well within the limit of 100 levels, so it is the size limit that has to stop
  // this one. Copied out, the last value is 1 node, the one before it 3, and the one 20 levels up
  // 2^20 - 1 = 1,048,575, more than the million allowed.
  for (int i = 0; i < 60; ++i) {
    auto* value = doubling.add_value();
    value->set_type(i + 1 < 60 ? TGPValue::List : TGPValue::String);
    auto* serving = value->MutableExtension(TGPServingValue::ext);
    if (i + 1 < 60) serving->add_list_item(i + 1), serving->add_list_item(i + 1);
  }
  log.clear();
  // The expected text stops before the number of the value, so the test does not depend on where
  // the limit is hit.
  expectInvalid(doubling, "Expanded values larger than 1000000 value nodes at value reference");
}

TEST_F(TGResourceUtilTest, BuildersFileMacrosByNameAndDescribeThemselves) {
  auto builder = TGExpandedResource::builder();
  auto call = TGExpandedFunctionCall::builder();
  call.addPropertyWithValue(tgtest::v("a"), "instance_name");
  // The second value under the same key replaces the first, so the macro is filed under "b" alone.
  call.addPropertyWithValue(tgtest::v("b"), "instance_name");
  auto made = call.build();
  builder.addMacro(made);
  // The copy is an object of its own with the same name; both are kept, in one list.
  builder.addMacro(made->copy());
  auto resource = builder.build();
  ASSERT_EQ(resource->macrosByName("b").size(), 2u);
  EXPECT_NE(resource->macrosByName("b")[0], resource->macrosByName("b")[1]);
  // A name that was never filed gives an empty list, not a failure.
  EXPECT_TRUE(resource->macrosByName("a").empty());
  EXPECT_EQ(resource->version(), "");
  EXPECT_EQ(made->description(),
            "Properties: {\n    instance_name = type: String string: \"b\";\n} pushAfterEvaluate: (null)");
}

}  // namespace
