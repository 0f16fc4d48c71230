/*
 * Checks how the filter dialog's switches are built, stored and combined, without showing any
 * dialog. Each element ties one bit to one key in the user defaults; the dialog joins the bits
 * that are on into a word, and static functions test an object's category against such a word. A
 * stored value counts as off when it reads as a negative number, and a missing value counts as on.
 * The tests share the standard defaults as their state, so each one runs in its own sandbox.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXFilterElement.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/IconFont.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;

namespace {

// The keys that the switches may write. The list is only searched, so its order carries no
// meaning.
const std::vector<std::string> kKeys = {"cabinVisible",        "footTripVisible",    "bikeTripVisible",
                                        "climbingTripVisible", "paddleTripVisible",  "skiTripVisible",
                                        "summerTripsVisible",  "winterTripsVisible", "compassVisible"};

// Keeps the type of the element at each call, so repeated changes of one switch stay visible as
// repeated entries.
class Recorder : public ORXFilterElementDelegate {
 public:
  void filterChangedState(ORXFilterElement& element) override { changed.push_back(element.type()); }
  std::vector<int> changed;
};

class FilterTest : public ::testing::Test {
 protected:
  std::shared_ptr<UserDefaults> defaults() { return UserDefaults::standardUserDefaults(); }

  // A member of the fixture, so it is made anew for each test. Tests that expect empty defaults
  // rely on this, as others leave switches stored.
  testsupport::ScopedSandbox home;
};

TEST_F(FilterTest, TheDialogBuildsTheNineElementsInFourLists) {
  struct Row {
    int type;
    const char* name;
    const char* key;
    char32_t glyph;
  };
  ORXFilterDialog filter;
  // A failed ASSERT returns from this lambda only. A list of the wrong length is thus not indexed,
  // and the calls that follow still check the other lists.
  auto check = [](const std::vector<std::shared_ptr<ORXFilterElement>>& list, const std::vector<Row>& rows) {
    ASSERT_EQ(list.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      EXPECT_EQ(list[i]->type(), rows[i].type);
      EXPECT_EQ(list[i]->name(), rows[i].name);
      EXPECT_EQ(list[i]->key(), rows[i].key);
      EXPECT_EQ(list[i]->icon(), IconFont::character(rows[i].glyph));
      EXPECT_EQ(list[i]->userDefaults(), UserDefaults::standardUserDefaults());
    }
  };
  check(filter.points(), {{1, "Hytter", "cabinVisible", 0xE602}});
  // The order is that of the rows and not of the bits: paddling, 256, stands before skiing, 128.
  check(filter.suggestions(), {{16, "Fottur", "footTripVisible", 0xE606},
                               {32, "Sykkeltur", "bikeTripVisible", 0xE608},
                               {64, "Klatretur", "climbingTripVisible", 0xE60A},
                               {256, "Padletur", "paddleTripVisible", 0xE609},
                               {128, "Skitur", "skiTripVisible", 0xE607}});
  check(filter.treks(),
        {{4, "Sommerstier", "summerTripsVisible", 0xE60C}, {8, "Vinterløyper", "winterTripsVisible", 0xE60C}});
  check(filter.settings(), {{2048, "Kompass", "compassVisible", 0xE62C}});
  EXPECT_EQ(filter.sections(), (std::vector<std::string>{"Steder:", "Turforslag:", "Stier:", "Verktøy:"}));
}

TEST_F(FilterTest, OnFirstStartEverySwitchIsOnAndReadingWritesNothing) {
  ORXFilterDialog filter;
  // 1 + 4 + 8 + 16 + 32 + 64 + 128 + 256 + 2048 = 2557. The bits 2, 512 and 1024 belong to no
  // switch.
  EXPECT_EQ(filter.filterFlags(), 2557U);
  EXPECT_EQ(filter.filterFlags(), 0x9FDU);
  for (long type : {1, 4, 8, 16, 32, 64, 128, 256, 2048}) EXPECT_TRUE(filter.isTypeEnabled(type)) << type;
  EXPECT_TRUE(defaults()->dictionaryRepresentation().empty());
  // Reading must not even create the file, which is a stricter check than finding no entries.
  EXPECT_FALSE(std::filesystem::exists(defaults()->path()));
}

TEST_F(FilterTest, StoredValuesOfAnyKindReadAsOnOrOffAndStayAsTheyWere) {
  struct Case {
    const char* what;
    Value stored;
    bool on;
  };
  // The sign of the number read decides, and what cannot be read as a number is on. The large
  // values guard against a cut to 32 bits: 10^18 would keep 0xA7640000, negative as an int, and
  // turn off, while -10^18 would keep 0x589C0000 and turn on.
  const std::vector<Case> cases = {
      {"0", Value(0), true},
      {"5", Value(5), true},
      {"-1", Value(-1), false},
      {"-7", Value(-7), false},
      {"10^18", Value(int64_t{1000000000000000000}), true},
      {"-10^18", Value(int64_t{-1000000000000000000}), false},
      {"1e300", Value(1e300), true},
      {"-1e300", Value(-1e300), false},
      {"a text", Value("fjellet"), true},
      {"a text holding -2", Value("-2"), false},
      {"a text holding 10^18", Value("1000000000000000000"), true},
      {"a date", Value(Date(1.7e9)), true},
      {"false", Value(false), true},
      {"an array", Value(Array{Value(-1)}), true},
  };
  ORXFilterDialog filter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(defaults()->setObject(c.stored, "paddleTripVisible"));
    ASSERT_TRUE(defaults()->setObject(c.stored, "compassVisible"));
    EXPECT_EQ(filter.isTypeEnabled(256), c.on);
    // Both keys hold the same value, so both bits fall together: 2557 - 256 - 2048 = 253.
    const unsigned long expected = c.on ? 2557U : 2557U & ~(256UL | 2048UL);
    EXPECT_EQ(filter.filterFlags(), expected);
    // Reading leaves the stored value as it is; it is not rewritten as 1 or -1.
    EXPECT_EQ(defaults()->objectForKey("paddleTripVisible"), c.stored);
  }
}

TEST_F(FilterTest, SettingASwitchStoresOneOrMinusOneOnDiskAndTellsTheDelegate) {
  auto recorder = std::make_shared<Recorder>();
  ORXFilterDialog filter;
  filter.setFilterDelegate(recorder);
  // Run after the delegate is set, and the element is looked up only after that, so that it is one
  // that knows the recorder.
  filter.setupFilter();
  auto ski = filter.filterElementForType(128);
  ASSERT_TRUE(ski);
  EXPECT_EQ(ski->delegate(), recorder);

  ski->setEnabled(false);
  EXPECT_EQ(defaults()->integerForKey("skiTripVisible"), -1);
  // A second UserDefaults on the same path has to read the file, so it sees only what was really
  // written and not what the shared object holds in memory.
  EXPECT_EQ(UserDefaults(defaults()->path()).integerForKey("skiTripVisible"), -1);  // on disk already
  EXPECT_FALSE(ski->isEnabled());
  ski->setEnabled(true);
  EXPECT_EQ(UserDefaults(defaults()->path()).integerForKey("skiTripVisible"), 1);
  // One call for each change, off and on again.
  EXPECT_EQ(recorder->changed, (std::vector<int>{128, 128}));

  // Another dialog reads the same switches.
  ski->setEnabled(false);
  ORXFilterDialog other;
  EXPECT_FALSE(other.isTypeEnabled(128));
  EXPECT_EQ(other.filterFlags(), 2557U & ~128UL);
}

TEST_F(FilterTest, AnElementWithoutAKeyIsOffAndCannotBeSwitched) {
  auto recorder = std::make_shared<Recorder>();
  auto element = ORXFilterElement::create(16, "Fottur", std::nullopt, IconFont::character(0xE606), recorder);
  EXPECT_FALSE(element->isEnabled());
  element->setEnabled(true);
  // Both directions are tried: without a key neither may store a value or tell the delegate.
  element->setEnabled(false);
  EXPECT_FALSE(element->isEnabled());
  EXPECT_TRUE(recorder->changed.empty());
  EXPECT_TRUE(defaults()->dictionaryRepresentation().empty());

  // In a dialog, a keyless element drops out of the word.
  ORXFilterDialog filter;
  filter.filterElementForType(16)->setKey(std::nullopt);
  // 2557 - 16 = 2541. No key means off, unlike a key without a stored value, which means on.
  EXPECT_EQ(filter.filterFlags(), 2557U & ~16UL);
  EXPECT_FALSE(filter.isTypeEnabled(16));
}

TEST_F(FilterTest, LookupsFindTheElementOfEachBitAndNothingElse) {
  ORXFilterDialog filter;
  const std::vector<std::pair<long, const char*>> found = {
      {1, "Hytter"},     {4, "Sommerstier"}, {8, "Vinterløyper"}, {16, "Fottur"},    {32, "Sykkeltur"},
      {64, "Klatretur"}, {128, "Skitur"},    {256, "Padletur"},   {2048, "Kompass"},
  };
  for (const auto& [type, name] : found) {
    auto element = filter.filterElementForType(type);
    ASSERT_TRUE(element) << type;
    EXPECT_EQ(element->name(), name);
    EXPECT_EQ(element->type(), type);
  }
  // Bits without a switch (2, 512, 1024, 4096), no bit at all, and mixtures such as 3 = 1 + 2 and
  // the full word 2557 all find nothing. The type has to match exactly; sharing a bit is not
  // enough.
  for (long type : {0L, 2L, 3L, 512L, 1024L, -1L, 4096L, 2557L, 1L << 40}) {
    EXPECT_EQ(filter.filterElementForType(type), nullptr) << type;
    EXPECT_FALSE(filter.isTypeEnabled(type)) << type;
  }
}

TEST_F(FilterTest, CategoriesMapToTheirBits) {
  // Negative categories have no bit, 1 to 6 have one each, and 22 and those from 1000 up share the
  // cabin bit 1. The others here fall to bit 2. Cut to 32 bits, 1L << 40 would be 0 and give 2
  // instead of 1.
  const std::vector<std::pair<long, unsigned long>> table = {
      {-1000000, 0}, {-1, 0}, {0, 2},  {1, 16}, {2, 128}, {3, 32},   {4, 256},  {5, 512},     {6, 64},
      {7, 2},        {21, 2}, {22, 1}, {23, 2}, {999, 2}, {1000, 1}, {1011, 1}, {1 << 30, 1}, {1L << 40, 1},
  };
  for (const auto& [category, bit] : table) {
    SCOPED_TRACE(category);
    EXPECT_EQ(ORXFilterDialog::filterBitForCategory(category), bit);
    // A category without a bit stays hidden even when the word has every bit set.
    EXPECT_EQ(ORXFilterDialog::isCategoryEnabled(category, ~0UL), bit != 0);
    // The word holds every bit but the category's own, so no other bit may let it through.
    EXPECT_FALSE(ORXFilterDialog::isCategoryEnabled(category, ~bit));
  }
  EXPECT_TRUE(ORXFilterDialog::isCategoryEnabled(22, 1));
  EXPECT_TRUE(ORXFilterDialog::isCategoryEnabled(1000, 1));
  EXPECT_TRUE(ORXFilterDialog::isCategoryEnabled(999, 2));
  EXPECT_TRUE(ORXFilterDialog::isCategoryEnabled(5, 512));
  // A word built from the switches never holds 2 or 512.
  ORXFilterDialog filter;
  for (long category : {0L, 5L, 7L, 500L, 999L})
    EXPECT_FALSE(ORXFilterDialog::isCategoryEnabled(category, filter.filterFlags())) << category;
}

TEST_F(FilterTest, SwitchesHideTheirCategories) {
  ORXFilterDialog filter;
  filter.filterElementForType(256)->setEnabled(false);
  EXPECT_EQ(filter.filterFlags() & 256, 0U);
  // Category 4 maps to 256, the bit just turned off, while category 2 maps to 128 and still shows.
  EXPECT_FALSE(ORXFilterDialog::isCategoryEnabled(4, filter.filterFlags()));
  EXPECT_TRUE(ORXFilterDialog::isCategoryEnabled(2, filter.filterFlags()));
  filter.filterElementForType(128)->setEnabled(false);
  EXPECT_FALSE(ORXFilterDialog::isCategoryEnabled(2, filter.filterFlags()));

  for (long type : {1, 16, 32, 64}) filter.filterElementForType(type)->setEnabled(false);
  // The six switches for places and trips are now off, so none of the bits that categories are
  // tested against is left.
  EXPECT_EQ(filter.filterFlags() & ORXFilterDialog::kObjectBits, 0U);
  // The two trail switches and the compass were not touched: 4 + 8 + 2048 = 2060.
  EXPECT_EQ(filter.filterFlags(), 4U | 8U | 2048U);
  // Only the nine keys were written.
  for (const auto& [key, value] : defaults()->dictionaryRepresentation()) {
    EXPECT_NE(std::find(kKeys.begin(), kKeys.end(), key), kKeys.end()) << key;
    // Turning a switch off stores -1, and the three switches left alone have no entry at all.
    EXPECT_EQ(value, Value(-1)) << key;
  }
}

}  // namespace
