// The hit environment and the tracker model.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "analytics/ANLFields.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLTrackerModel.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/device/Device.h"
#include "platform/system/Bundle.h"
#include "platform/text/UUID.h"
#include "platform/text/Unicode.h"
#include "testsupport/TempDir.h"

namespace {

// The hash of each character's first UTF-16 code unit, from the last to the first.
uint32_t hashOfUnits(const std::u16string& firstUnits) {
  // An independent copy of the hash for checking the library. It starts at 0 and returns 0 for
  // empty text, where anlHash gives 1, so it serves only for text that isn't empty.
  uint32_t h = 0;
  for (auto it = firstUnits.rbegin(); it != firstUnits.rend(); ++it) {
    uint32_t c = *it;
    // The shifted value is cut to 28 bits before the unit is added twice, once as it is and once
    // 14 bits up. For "a", 97 + 97 * 16384 = 1589345, the value expected below.
    h = ((h << 6) & 0x0FFFFFFF) + c + (c << 14);
    // Bits 21 to 27 are folded into the lowest seven and also stay where they are. In "abc" the
    // step for "b" reaches 105421090, whose high bits are 50, and the fold gives 105421072.
    if (uint32_t g = h & 0x0FE00000) h ^= g >> 21;
  }
  return h;
}

std::shared_ptr<platform::Bundle> bundleWithInfo(const testsupport::TempDir& dir, const std::string& entries) {
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before the bundle is read. The entries are pasted in as raw XML and must be well formed.
  std::ofstream(dir.file("Info.plist")) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                           "<plist version=\"1.0\"><dict>"
                                        << entries << "</dict></plist>\n";
  return platform::Bundle::create(dir.path().string());
}

// Both answers are public fields read anew at each call, so a test can change the identifier or
// the flag between two hits of the same model. An empty optional stands for no identifier.
class ScopedAdIdAccess : public ANLAdIdAccess {
 public:
  std::optional<std::string> identifier = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
  bool tracking = true;
  std::optional<std::string> retrieveId() override { return identifier; }
  bool retrieveTrackingFlag() override { return tracking; }
};

}  // namespace

TEST(ANLHitUtil, SamplingHash) {
  // Empty text has a value of its own, which the helper above does not reproduce.
  EXPECT_EQ(ANLHitUtil::anlHash(""), 1u);
  EXPECT_EQ(ANLHitUtil::anlHash("a"), 1589345u);
  EXPECT_EQ(ANLHitUtil::anlHash("abc"), 37651568u);
  // A client id: long enough for the high bits to fold back.
  EXPECT_EQ(ANLHitUtil::anlHash("5b1a7f4e-0c1d-4e5f-8a9b-0c1d2e3f4a5b"),
            hashOfUnits(u"5b1a7f4e-0c1d-4e5f-8a9b-0c1d2e3f4a5b"));

  // Characters as the user sees them: a letter with its combining marks, a
  // flag or an emoji sequence, CR LF, each count once, by their first unit.
  struct Case {
    const char* text;
    // What the hash should see: one UTF-16 unit for each visible character. An emoji outside the
    // basic plane gives only its high surrogate, as 0xD83C for the mountain.
    std::u16string firstUnits;
  };
  const Case cases[] = {
      {"e\u0301te", u"ete"},
      {"a\u0308\u0323b", u"ab"},
      {"\r\nx", u"\rx"},
      {"ø\r\n", u"ø\r"},
      {"🏔x", u"\xD83Cx"},
      {"🇳🇴!", u"\xD83C!"},
      {"👩\u200D👩\u200D👧", u"\xD83D"},
      {"Ålesund", u"Ålesund"},
  };
  for (const Case& c : cases) EXPECT_EQ(ANLHitUtil::anlHash(c.text), hashOfUnits(c.firstUnits)) << c.text;
  // Bytes that are not UTF-8 count as U+FFFD, one per bad byte.
  EXPECT_EQ(ANLHitUtil::anlHash("\xFF"
                                "a\xC3"),
            hashOfUnits(u"\uFFFDa\uFFFD"));
}

TEST(ANLHitUtil, Environment) {
  // An empty language list falls back to English; otherwise the first entry is taken, in lower
  // case. The country is what follows the underscore of the locale, and empty if there is none.
  EXPECT_EQ(ANLHitUtil::systemLanguageFromLanguages({}), "en");
  EXPECT_EQ(ANLHitUtil::systemLanguageFromLanguages({"NB-NO", "en"}), "nb-no");
  EXPECT_EQ(ANLHitUtil::systemCountryFromLocale("nb_NO"), "no");
  EXPECT_EQ(ANLHitUtil::systemCountryFromLocale("nb"), "");
  EXPECT_EQ(ANLHitUtil::userAgentString("UsageAnalytics", "3.12", "iPhone", "Linux", "6.1", "nb", "no"),
            "UsageAnalytics/3.12 (iPhone; U; CPU Linux 6.1 like Mac OS X; nb-no)");

  // The detected device fills in the fields that the test doesn't set, and the override then makes
  // the results below the same on any machine.
  platform::DeviceInfo device = platform::Device::detect();
  device.model = "iPhone";
  device.systemName = "Linux";
  device.systemVersion = "6.1.0";
  device.preferredLanguages = {"nb-NO", "en"};
  device.localeIdentifier = "nb_NO";
  device.screenWidth = 320;
  device.screenHeight = 568;
  device.screenScale = 2;
  platform::Device::setCurrent(device);
  // The language already includes a region and the country is appended to it all the same, hence
  // "nb-no-no".
  EXPECT_EQ(ANLHitUtil::userAgentString(), "UsageAnalytics/3.12 (iPhone; U; CPU Linux 6.1.0 like Mac OS X; nb-no-no)");
  // Points times scale: 320 * 2 by 568 * 2.
  EXPECT_EQ(ANLHitUtil::systemScreenResolution(), "640x1136");
  device.screenWidth = 568.6;  // a screen wider than high, and not whole pixels
  device.screenHeight = 320;
  platform::Device::setCurrent(device);
  // The shorter side comes first whichever way the screen is turned, and 568.6 * 2 = 1137.2
  // becomes 1137.
  EXPECT_EQ(ANLHitUtil::systemScreenResolution(), "640x1137");
  // The override is global, so it is lifted before other tests build hits.
  platform::Device::reset();

  EXPECT_FALSE(ANLHitUtil::deviceModelVersion().empty());
  // The difference is cut to whole milliseconds, 1500.9 to 1500, and is negative when the second
  // date is earlier. NaN has to be caught before the conversion, since turning it into an integer
  // is undefined in C++.
  EXPECT_EQ(ANLHitUtil::millisecondsElapsedFrom(platform::Date(100), platform::Date(101.5009)), 1500);
  EXPECT_EQ(ANLHitUtil::millisecondsElapsedFrom(platform::Date(101.5), platform::Date(100)), -1500);
  EXPECT_EQ(ANLHitUtil::millisecondsElapsedFrom(platform::Date(0), platform::Date(std::nan(""))), 0);

  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string id = ANLHitUtil::generateClientId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, platform::lowercase(id));
    EXPECT_TRUE(platform::UUID::parse(id));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  // md5("IDFA-1:cid-1"), as python's hashlib gives it.
  EXPECT_EQ(ANLHitUtil::hashIdfa("IDFA-1", "cid-1"), "64e196436fae7db46ddc551769267ff7");
}

TEST(ANLFields, IndexedNames) {
  EXPECT_EQ(ANLFields::contentGroupForIndex(1), "&cg1");
  EXPECT_EQ(ANLFields::customDimensionForIndex(20), "&cd20");
  EXPECT_EQ(ANLFields::customMetricForIndex(0), "&cm0");
  // The index is a full unsigned 64-bit number and no range is enforced: 0 and the largest value
  // both give a name.
  EXPECT_EQ(ANLFields::customMetricForIndex(UINT64_MAX), "&cm18446744073709551615");
}

TEST(ANLTrackerModel, DefaultsFromTheBundle) {
  anltest::ScopedLogger log;
  struct Case {
    std::string entries;
    platform::Dictionary expected;
  };
  // The first bundle has everything. In the second the empty name is replaced by the identifier,
  // and the missing version leaves its field out. The third has neither name nor identifier, so
  // both fields are absent.
  const Case cases[] = {
      {"<key>CFBundleName</key><string>Ysportal</string>"
       "<key>CFBundleIdentifier</key><string>no.ysportal.app</string>"
       "<key>CFBundleShortVersionString</key><string>2.4</string>",
       {{"&an", "Ysportal"}, {"&av", "2.4"}, {"&aid", "no.ysportal.app"}, {"anlVersion", "3.12"}}},
      {"<key>CFBundleName</key><string></string><key>CFBundleIdentifier</key><string>no.ysportal.app</string>",
       {{"&an", "no.ysportal.app"}, {"&aid", "no.ysportal.app"}, {"anlVersion", "3.12"}}},
      {"<key>CFBundleShortVersionString</key><string>2.4</string>", {{"&av", "2.4"}, {"anlVersion", "3.12"}}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("analytics-bundle");
    EXPECT_EQ(ANLTrackerModel::defaultParametersOfBundle(*bundleWithInfo(dir, c.entries)), c.expected) << c.entries;
  }
  // The logger spans all three bundles, so this also shows that the first two gave no warning.
  EXPECT_EQ(log->count("warning", "could not load application name or identifier."), 1u);
}

TEST(ANLTrackerModel, BuildsTheHit) {
  auto store = std::make_shared<anltest::MemoryStore>();
  ANLTrackerModel model(store);
  model.setValue("UA-5820417-3", kANLTrackingId);
  model.setValue("Kart", kANLScreenName);
  // The hit type goes in as an override on a copy, the way a single send adds fields without
  // changing the tracker.
  const platform::Dictionary hit = model.copyWithOverride({{"&t", "screenview"}}).buildDictionary();

  std::vector<std::string> keys = hit.keys();
  std::set<std::string> fields(keys.begin(), keys.end());
  std::set<std::string> required;
  for (const std::string& field : ANLTrackerModel::requiredParameters()) required.insert(field);
  for (const char* field : {"&ul", "&dm", "&sr", "&a", "&_crc", "&cid", "&ds", "anlVersion"})
    EXPECT_TRUE(required.contains(field)) << field;
  // A required field must be in the hit even when it has no value; presence is checked here, not
  // content.
  for (const std::string& field : required) EXPECT_TRUE(fields.contains(field)) << field;
  // With no access object installed these fields are missing altogether, which is different from
  // being null.
  EXPECT_FALSE(fields.contains("&idfa"));  // nothing here reads the advertising identifier
  EXPECT_FALSE(fields.contains("&ate"));

  EXPECT_EQ(hit["&t"], platform::Value("screenview"));
  EXPECT_EQ(hit["&tid"], platform::Value("UA-5820417-3"));
  EXPECT_EQ(hit["&cd"], platform::Value("Kart"));
  EXPECT_EQ(hit["&cid"], platform::Value(*store->clientId()));
  EXPECT_EQ(hit["&ds"], platform::Value("app"));
  EXPECT_EQ(hit["&_crc"], platform::Value("0"));
  EXPECT_EQ(hit["&v"], platform::Value("1"));
  EXPECT_EQ(hit["&_v"], platform::Value("mi3.1.2"));
  // The expected values come from the same utility functions, so the test holds on whatever device
  // it runs.
  EXPECT_EQ(hit["&dm"], platform::Value(ANLHitUtil::deviceModelVersion()));
  EXPECT_EQ(hit["&ul"], platform::Value(ANLHitUtil::systemLanguage()));
  EXPECT_EQ(hit["&sr"], platform::Value(ANLHitUtil::systemScreenResolution()));
  // The override went into the copy only.
  EXPECT_FALSE(model.parameters().contains("&t"));
}

TEST(ANLTrackerModel, FieldsSetOnTheModelWin) {
  auto store = std::make_shared<anltest::MemoryStore>();
  ANLTrackerModel model(store);
  const platform::Value storeId(*store->clientId());
  struct Case {
    platform::Dictionary set;
    const char* field;
    platform::Value expected;
  };
  // A value set by the caller replaces the default and keeps its kind: the number 7 stays a
  // number. The two version fields are the exception and are overwritten when the hit is built.
  const Case cases[] = {
      {{{"&cid", ""}}, "&cid", storeId},  // an empty client id is the store's
      {{{"&cid", "eigen-klient"}}, "&cid", "eigen-klient"},
      {{{"&an", "Turplanlegger"}}, "&an", "Turplanlegger"},
      {{{"&ul", "se"}}, "&ul", "se"},
      {{{"&_v", "x"}, {"&v", "2"}}, "&_v", "mi3.1.2"},  // forced
      {{{"&_v", "x"}, {"&v", "2"}}, "&v", "1"},
      {{{"&ds", 7}}, "&ds", 7},
      {{{"&cd5", "vinter"}}, "&cd5", "vinter"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so nothing set in one is left for the next.
    EXPECT_EQ(model.copyWithOverride(c.set).buildDictionary()[c.field], c.expected) << c.field;
  }
  // Set to nil, a field is present and null: it hides its default.
  ANLTrackerModel cleared = model;
  // A nil value is stored as null instead of removing the key. Removing it would bring the default
  // back.
  cleared.setValue(platform::Value(), kANLAppName);
  cleared.setValue(platform::Value(), kANLLanguage);
  EXPECT_TRUE(cleared.valueForKey(kANLAppName).isNull());
  EXPECT_TRUE(cleared.buildDictionary()["&an"].isNull());
  EXPECT_TRUE(cleared.buildDictionary()["&ul"].isNull());
  EXPECT_FALSE(model.valueForKey(kANLLanguage).isNilOrNull());
  // A key that was never set reads as nil, so callers can tell it from one that was cleared.
  EXPECT_TRUE(model.valueForKey("&nothing").isNil());

  // Without a store there is no client id: the field is null.
  anltest::ScopedLogger log;
  ANLTrackerModel storeless;
  EXPECT_EQ(log->count("warning", "nil dataStore, new dataStore instance being created for testing."), 1u);
  EXPECT_TRUE(storeless.buildDictionary()["&cid"].isNull());
}

TEST(ANLTrackerModel, CacheBusterAndScreenViewCounter) {
  ANLTrackerModel model(std::make_shared<anltest::MemoryStore>());
  const uint64_t first = std::stoull(model.buildDictionary()["&z"].asString()->c_str());
  const uint64_t second = std::stoull(model.buildDictionary()["&z"].asString()->c_str());
  // Each build takes the next number, so building the same model twice never gives identical hits
  // here.
  EXPECT_EQ(second, first + 1);

  // One below the largest signed 32-bit number: the next view reaches 2147483647, and the one
  // after starts again at 1, not at 0 or a negative number.
  ANLTrackerModel::setScreenViewCounter(2147483646);
  model.willSendScreenView();
  EXPECT_EQ(model.buildDictionary()["&a"], platform::Value("2147483647"));
  model.willSendScreenView();
  EXPECT_EQ(model.buildDictionary()["&a"], platform::Value("1"));

  // Trackers on several threads advance the one counter without losing a step.
  ANLTrackerModel::setScreenViewCounter(1);
  constexpr int kThreads = 8;
  constexpr int kViews = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&model] {
      // Each thread has its own model, so the counter is the only thing they all change. Copying
      // only reads the shared one.
      ANLTrackerModel own = model;
      for (int i = 0; i < kViews; ++i) own.willSendScreenView();
    });
  }
  for (auto& thread : threads) thread.join();
  // Starting at 1, 8 * 20000 views end at 160001. An increment lost between threads would give
  // less.
  EXPECT_EQ(model.adnetId(), platform::Value(std::to_string(1 + kThreads * kViews)));
}

TEST(ANLTrackerModel, AdvertisingIdentifierBookkeeping) {
  auto store = std::make_shared<anltest::MemoryStore>();
  ANLTrackerModel model(store);
  // The model is given no clock, so the timestamps are placed relative to the real time.
  const int64_t now = static_cast<int64_t>(platform::Date::now().secondsSince1970());

  // A day window that has passed starts again at 0; a current one keeps its count.
  store->setIdfaChangeCount(3);
  // Five seconds past a full day, so the window has run out. Reading the count then sets it to 0
  // and opens a new window at the current time, checked with five seconds of slack.
  store->setLastChangeTimeStamp(now - 86400 - 5);
  EXPECT_EQ(model.crc(), platform::Value("0"));
  EXPECT_NEAR(static_cast<double>(store->lastChangeTimeStamp()), static_cast<double>(now), 5);
  store->setIdfaChangeCount(2);
  EXPECT_EQ(model.crc(), platform::Value("2"));

  auto access = std::make_shared<ScopedAdIdAccess>();
  ANLTrackerModel::setAdIdAccess(access);
  // An installed access object is not enough: until collection is allowed the identifier reads as
  // nil, and the field is in the hit as null.
  EXPECT_TRUE(model.idfa().isNil());  // collection not allowed
  EXPECT_TRUE(model.buildDictionary()["&idfa"].isNull());
  model.setAllowIDFACollection(true);

  // Kept from before the first build, because building a hit may replace the client id in the
  // store.
  const std::string firstClient = *store->clientId();
  platform::Dictionary hit = model.buildDictionary();
  EXPECT_EQ(hit["&idfa"], platform::Value(*access->identifier));
  EXPECT_EQ(hit["&ate"], platform::Value("1"));
  // The identifier itself isn't compared with the stored value; only its hash with the client id
  // is kept.
  EXPECT_EQ(store->hashedIdfa(), ANLHitUtil::hashIdfa(*access->identifier, firstClient));
  EXPECT_EQ(store->clientId(), firstClient);  // the first identifier seen is no change
  EXPECT_EQ(store->idfaChangeCount(), 2);

  // A new identifier: one more change, a new client id, and its hash kept with it.
  access->identifier = "0C7B0E1D-7A2F-4E44-9D55-1F1B9A7E2C11";
  access->tracking = false;
  // The new identifier no longer matches the stored hash, so this build counts a change, 2 to 3,
  // draws a new client id and hashes again with it. That has to happen before the client id is
  // read, because this same hit must already carry the new one.
  hit = model.buildDictionary();
  EXPECT_EQ(store->idfaChangeCount(), 3);
  EXPECT_NE(store->clientId(), firstClient);
  EXPECT_EQ(hit["&cid"], platform::Value(*store->clientId()));
  EXPECT_EQ(hit["&ate"], platform::Value("0"));
  EXPECT_EQ(store->hashedIdfa(), ANLHitUtil::hashIdfa(*access->identifier, *store->clientId()));
  model.buildDictionary();
  EXPECT_EQ(store->idfaChangeCount(), 3);  // the same identifier again

  access->identifier.reset();
  EXPECT_TRUE(model.buildDictionary()["&idfa"].isNull());
  // The access object is static. Clearing it removes the field from the hit again, which the tests
  // that expect no advertising identifier depend on.
  ANLTrackerModel::setAdIdAccess(nullptr);
  EXPECT_FALSE(model.buildDictionary().contains("&idfa"));
}
