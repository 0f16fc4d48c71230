/*
 * Checks that KeyedArchive::unarchive rebuilds the value under an archive's root and refuses input
 * it cannot rebuild. The bytes come from fixture files or from property lists built here, whose
 * objects refer to one another by index through uid(). A refusal returns a nil Value and fills the
 * ErrorPtr, while an archived null comes back as a null Value, so the tests ask isNil() for one
 * and isNull() for the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/ErrorCodes.h"
#include "platform/files/FileManager.h"
#include "platform/formats/KeyedArchive.h"
#include "platform/formats/PropertyList.h"

using namespace platform;

namespace {

Data fixture(const std::string& name) {
  auto data = FileManager::contentsOfFile("tests/fixtures/keyedarchive/" + name);
  // A missing file fails the test without stopping it: the caller goes on with empty Data, which
  // unarchive refuses in turn.
  EXPECT_TRUE(data) << name;
  return data ? *data : Data();
}

Value uid(long long n) { return Value(Dictionary{{"CF$UID", Value(Number(n))}}); }

}  // namespace

TEST(KeyedArchive, ReadsADictionaryLeftOnAPasteboard) {
  ErrorPtr error;
  Value ids = KeyedArchive::unarchive(fixture("device-id.bin"), &error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(
      ids, Value(Dictionary{{"uuid", "5f2e0c1a-93d4-4b8e-a1c7-2d9f04b6e311"}, {"app_id", "6e96f88da8a3b9f5b3c14674"}}));
}

TEST(KeyedArchive, ReadsEveryKindOfValueAndSharedObjects) {
  ErrorPtr error;
  Value p = KeyedArchive::unarchive(fixture("parameters.bin"), &error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(p["t"], Value("screenview"));
  EXPECT_EQ(p["cd"], Value("Kart"));
  EXPECT_EQ(p["items"], Value(Array{Value(3), Value(2.5), Value(3)}));
  EXPECT_EQ(p["when"], Value(Date::fromReferenceDate(0.5)));
  EXPECT_EQ(p["raw"], Value(Data(std::vector<uint8_t>{0, 1, 0xfe})));
  EXPECT_TRUE(p["none"].isNull());
  EXPECT_EQ(p["text"], Value("Fløyen"));
  EXPECT_TRUE(KeyedArchive::unarchive(fixture("null-root.bin")).isNull());
}

TEST(KeyedArchive, XMLArchivesReadTheSame) {
  // The XML form writes each reference as a dictionary with "CF$UID".
  Value archive(Dictionary{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", 100000},
      {"$top", Dictionary{{"root", uid(1)}}},
      {"$objects",
       Array{"$null", Dictionary{{"NS.keys", Array{uid(2)}}, {"NS.objects", Array{uid(3)}}, {"$class", uid(4)}}, "cid",
             "35009a79-1a05-49d7-b876-2b884d0f825b",
             Dictionary{{"$classname", "NSMutableDictionary"},
                        {"$classes", Array{"NSMutableDictionary", "NSDictionary", "NSObject"}}}}},
  });
  // The references run by index: root is object 1, whose key is object 2, "cid", whose value is
  // object 3 and whose class is object 4, so one pair comes out.
  auto xml = PropertyList::write(archive, PropertyListFormat::XML);
  ASSERT_TRUE(xml);
  EXPECT_EQ(KeyedArchive::unarchive(*xml), Value(Dictionary{{"cid", "35009a79-1a05-49d7-b876-2b884d0f825b"}}));
}

TEST(KeyedArchive, RefusesWhatItCannotRebuild) {
  struct Case {
    const char* what;
    Data bytes;
    const char* reason;
  } cases[] = {
      {"an object containing itself", fixture("cycle.bin"), "contains itself"},
      {"a reference past the objects", fixture("out-of-range.bin"), "points past"},
      {"an object of another class", fixture("other-class.bin"), "TGBoolean"},
      {"a plain property list", *PropertyList::write(Value(Dictionary{{"a", 1}}), PropertyListFormat::Binary),
       "not a keyed archive"},
      {"no property list at all", Data::fromString("bplist00 broken"), "not a property list"},
      {"empty input", Data(), "correct format"},
  };
  for (const Case& c : cases) {
    // A fresh ErrorPtr for each case, so that an error left by the one before cannot pass for this
    // one's.
    ErrorPtr error;
    EXPECT_TRUE(KeyedArchive::unarchive(c.bytes, &error).isNil()) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->domain(), kCocoaErrorDomain) << c.what;
    EXPECT_EQ(error->code(), KeyedArchive::kReadCorruptError) << c.what;
    EXPECT_NE(error->localizedDescription().find(c.reason), std::string::npos)
        << c.what << ": " << error->localizedDescription();
  }
}

TEST(KeyedArchive, RefusesNestingDeeperThanTheStackAllows) {
  // Arrays each holding the next, deeper than the stack would allow: refused.
  const long long depth = 10000;
  // "$null" takes index 0, so array i sits at index i and can name i + 1; the last, 10000, is
  // empty. No reference loops or points outside the objects, which leaves depth as the reason to
  // refuse.
  std::vector<Value> objects{Value("$null")};
  for (long long i = 1; i <= depth; ++i)
    objects.push_back(
        Value(Dictionary{{"NS.objects", i < depth ? Array{uid(i + 1)} : Array{}}, {"$class", uid(depth + 1)}}));
  // Lands at index 10001, the depth + 1 that the arrays give as their class.
  objects.push_back(Value(Dictionary{{"$classname", "NSArray"}}));
  Value archive(Dictionary{{"$archiver", "NSKeyedArchiver"},
                           {"$top", Dictionary{{"root", uid(1)}}},
                           {"$objects", Array(std::move(objects))}});
  ErrorPtr error;
  EXPECT_TRUE(KeyedArchive::unarchive(*PropertyList::write(archive, PropertyListFormat::Binary), &error).isNil());
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("too deeply"), std::string::npos);
}
