// Default containers in JSON and property-list form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/JsonParsing.h"
#include "platform/core/Error.h"
#include "platform/formats/PropertyList.h"
#include "tagmanager/TGRuntime.h"
#include "tagmanager/TGSerialization.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"

namespace {

// Wraps a fragment in a complete property-list document, so a test spells out only the part it is
// about. The span borrows the bytes of xml, which must outlive the read. A parse error fails the
// calling test through EXPECT_FALSE but does not stop it.
platform::Value plist(const std::string& body) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
  platform::ErrorPtr error;
  platform::Value value = platform::PropertyList::read(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()), nullptr, &error);
  EXPECT_FALSE(error) << error->description();
  return value;
}

/// Each macro as "name: value message", with its function checked.
std::vector<std::string> macros(const TGExpandedResource& resource) {
  std::vector<std::string> out;
  for (const auto& [name, calls] : resource.allMacros()) {
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->propertyForKey("function")->function_id(), "_c");
    // Only two properties are read by name here; the count makes a dropped or additional one fail
    // too.
    EXPECT_EQ(calls[0]->properties().size(), 3u);
    out.push_back(name + ": " + calls[0]->propertyForKey("value")->ShortDebugString());
  }
  return out;
}

// Turns the outcome into text: "name: reason" for a NamedException, "nothing" when the call
// returns. A missing exception therefore shows up as a plain string mismatch, while exceptions of
// other types pass through to the test framework.
std::string raised(const platform::Value& object) {
  try {
    TGSerialization::expandedResourceFromDeserializedObject(object);
  } catch (const platform::NamedException& e) {
    return e.name() + ": " + e.reason();
  }
  return "nothing";
}

class TGSerializationTest : public tgtest::CapturingLogTest {};

TEST_F(TGSerializationTest, JsonAndPropertyListEntriesBecomeConstantMacros) {
  // The names are in alphabetical order although both inputs start with "heltall", so this
  // comparison also relies on the order in which allMacros() iterates. The fraction 2.5 is
  // expected as a String, whereas 1 stays an Integer.
  const std::vector<std::string> expected = {
      "enkel: type: String string: \"tekst\"",
      "flyt: type: String string: \"2.5\"",
      "heltall: type: Integer integer: 1",
      "kart: type: Map map_key { type: String string: \"indre\" } map_value { type: Boolean boolean: false }",
      "sann: type: Boolean boolean: true",
  };
  auto fromJson = TGSerialization::expandResourceFromData(
      R"({"heltall": 1, "flyt": 2.5, "sann": true, "enkel": "tekst", "kart": {"indre": false}})");
  EXPECT_EQ(macros(*fromJson), expected);
  EXPECT_TRUE(fromJson->rules().empty());

  // The same dictionary, compared with the same list: a real must become the text "2.5" just as a
  // JSON fraction does, and the nested dictionary must become a Map.
  auto fromPlist = TGSerialization::expandedResourceFromDeserializedObject(
      plist("<dict><key>heltall</key><integer>1</integer><key>flyt</key><real>2.5</real><key>sann</key><true/>"
            "<key>enkel</key><string>tekst</string><key>kart</key><dict><key>indre</key><false/></dict></dict>"));
  EXPECT_EQ(macros(*fromPlist), expected);

  // The runtime reads them like any container's macros.
  auto runtime = TGRuntime::runtimeWithResource(fromJson, TGDataLayer::create(), nullptr, nullptr);
  EXPECT_EQ(tgtest::show(runtime->evaluateMacroReference("flyt")->value()), "2.5");
  EXPECT_EQ(tgtest::show(runtime->evaluateMacroReference("kart")->value()), "{indre=false}");
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGSerializationTest, EmptyOrNonMapContainersHaveNoMacros) {
  EXPECT_TRUE(TGSerialization::expandResourceFromData("{}")->allMacros().empty());
  // A lone string or number at the top level gives a resource without macros and does not raise.
  EXPECT_TRUE(TGSerialization::expandResourceFromData("\"bare tekst\"")->allMacros().empty());
  EXPECT_TRUE(TGSerialization::expandResourceFromData("42")->allMacros().empty());
  // Text that does not parse also ends in an empty resource, not in an exception.
  EXPECT_TRUE(TGSerialization::expandResourceFromData("{ikke json")->allMacros().empty());
}

TEST_F(TGSerializationTest, ListsNullsDatesAndDataAreNotSupported) {
  EXPECT_EQ(raised(JSONValue(R"({"liste": [1, 2]})")), "NotSupportedException: Type Array is not supported");
  // The null sits one level down, so the conversion has to reach into nested maps and let the
  // exception out from there.
  EXPECT_EQ(raised(JSONValue(R"({"kart": {"tom": null}})")), "NotSupportedException: Type Null is not supported");
  EXPECT_EQ(raised(plist("<dict><key>dato</key><date>2024-05-17T12:00:00Z</date></dict>")),
            "NotSupportedException: Type Date is not supported");
  EXPECT_EQ(raised(plist("<dict><key>data</key><data>AAE=</data></dict>")),
            "NotSupportedException: Type Data is not supported");
  // Unlike a top-level string or number, a top-level array raises.
  EXPECT_EQ(raised(JSONValue("[1]")), "NotSupportedException: Type Array is not supported");
  // The entry point taking JSON text passes the exception on; only unparsable text is turned into
  // an empty resource.
  EXPECT_THROW(TGSerialization::expandResourceFromData(R"({"a": [1]})"), platform::NamedException);
}

}  // namespace
