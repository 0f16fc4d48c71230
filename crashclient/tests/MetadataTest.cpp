/*
 * Checks the metadata side of the crash client: device facts, the app version, the preferences
 * store, the device ID and the identity of the main program. CRPreferences is the shared ground,
 * since device records and IDs are written through it into one dictionary of the standard user
 * defaults, under a key made from the app ID. Several tests read the defaults file as well, to
 * tell what is in memory from what has reached the disk. The device ID tests build keyed archives
 * by hand, leave them on numbered pasteboards and let the finder choose between those and an ID in
 * the settings. The current device and the pasteboards outlive a single test, so the fixtures
 * reset them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "crashclient/CRAppInfo.h"
#include "crashclient/CRDevice.h"
#include "crashclient/CRDeviceId.h"
#include "crashclient/CRMainImage.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/device/Device.h"
#include "platform/formats/PropertyList.h"
#include "platform/system/HostInfo.h"
#include "platform/system/Pasteboard.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/Application.h"
#include "testsupport/Command.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;

namespace {

// The store's key is "vigil_" followed by this ID, and one test spells that key out in full, so
// the two must change together.
constexpr const char* kAppId = "6e96f88da8a3b9f5b3c14674";

class MetadataTest : public crtest::ClientTest {
 protected:
  // currentDevice() is asked for after reset(), so the state cleared belongs to the device that is
  // current by then and not to one a test has put in place.
  void TearDown() override {
    platform::Device::reset();
    platform::Device::currentDevice()->resetState();
    ClientTest::TearDown();
  }
};

/// Device facts of a known phone.
platform::DeviceInfo knownDevice(std::string locale) {
  // Starting from detect() leaves the other facts as the host has them; the texts compared below
  // are fixed, so that the expectations do not vary with the machine.
  platform::DeviceInfo info = platform::Device::detect();
  info.systemName = "Linux";
  info.systemVersion = "6.1.0";
  info.model = "iPhone";
  info.localeIdentifier = std::move(locale);
  return info;
}

}  // namespace

TEST_F(MetadataTest, DeviceDescribesThePlatformsFacts) {
  // The device goes in before currentDevice() is fetched, so the orientation set below lands on
  // the one that deviceFromCurrentDevice() reads.
  platform::Device::setCurrent(knownDevice("nb_NO"));
  auto phone = platform::Device::currentDevice();
  phone->beginGeneratingDeviceOrientationNotifications();
  phone->setOrientation(platform::DeviceOrientation::LandscapeLeft);

  auto device = CRDevice::deviceFromCurrentDevice();
  // Only the language of the locale is kept, so "nb_NO" gives "nb". LandscapeLeft is stored as 3
  // and Portrait, further down, as 1. The platform and the status bar orientation are not part of
  // knownDevice(), so they are compared with what the host and the application report.
  EXPECT_EQ(device->asDictionary(),
            (Dictionary{{"system_name", "Linux"},
                        {"system_version", "6.1.0"},
                        {"model", "iPhone"},
                        {"platform", platform::HostInfo::machine()},
                        {"locale", "nb"},
                        {"carrier", "unknown"},
                        {"mobile_country_code", 0},
                        {"mobile_network_code", 0},
                        {"orientation", 3},
                        {"status_bar_orientation",
                         static_cast<int>(platform::Application::sharedApplication()->statusBarOrientation())}}));
  EXPECT_EQ(device->platform(), platform::HostInfo::machine());
  EXPECT_EQ(device->mobileCountryCode().int64Value(), 0);

  // The orientation is read again on request only.
  phone->setOrientation(platform::DeviceOrientation::Portrait);
  EXPECT_EQ(device->asDictionary()["orientation"], Value(3));
  device->updateOrientation();
  EXPECT_EQ(device->asDictionary()["orientation"], Value(1));
  phone->endGeneratingDeviceOrientationNotifications();

  // Without a language the locale is "en".
  platform::Device::setCurrent(knownDevice(""));
  EXPECT_EQ(CRDevice::deviceFromCurrentDevice()->locale(), "en");
}

TEST_F(MetadataTest, StoredDeviceComesBackWithDefaultsForWhatIsMissing) {
  CRPreferences prefs(kAppId);
  // An empty store and no store at all both give a null pointer, so a caller has one case to
  // handle.
  EXPECT_EQ(CRDevice::deviceFromPersistentState(&prefs), nullptr);
  EXPECT_EQ(CRDevice::deviceFromPersistentState(nullptr), nullptr);

  platform::Device::setCurrent(knownDevice("nb_NO"));
  auto device = CRDevice::deviceFromCurrentDevice();
  device->flushToPersistentState(prefs);
  auto stored = CRDevice::deviceFromPersistentState(&prefs);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isEqual(*device));

  // Unknown keys such as "extra" are dropped. Missing texts become "" and the two mobile codes the
  // number 0, while both orientations become "", although a device read live has numbers there.
  auto partial = CRDevice::deviceFromDeviceInfoDictionary(Value(Dictionary{{"model", "iPad"}, {"extra", 1}}));
  EXPECT_EQ(partial->asDictionary(), (Dictionary{{"system_name", ""},
                                                 {"system_version", ""},
                                                 {"model", "iPad"},
                                                 {"platform", ""},
                                                 {"locale", ""},
                                                 {"carrier", ""},
                                                 {"mobile_country_code", 0},
                                                 {"mobile_network_code", 0},
                                                 {"orientation", ""},
                                                 {"status_bar_orientation", ""}}));
  EXPECT_FALSE(partial->isEqual(*device));
  // Input that is no dictionary, here an array and nil, gives no device at all instead of one
  // filled with defaults.
  EXPECT_EQ(CRDevice::deviceFromDeviceInfoDictionary(Value(Array{1, 2})), nullptr);
  EXPECT_EQ(CRDevice::deviceFromDeviceInfoDictionary(Value()), nullptr);
}

TEST_F(MetadataTest, BatteryMemoryAndDiskComeFromThePlatform) {
  auto device = CRDevice::deviceFromCurrentDevice();
  auto phone = platform::Device::currentDevice();
  // The battery changes after the record was made, yet batteryLevel() follows it, because the
  // level is asked for at each call and not kept in the record. With monitoring off the answer is
  // -1 although 0.5 is known. The value 0.5 has an exact binary form, so the float can be compared
  // as a double without a tolerance.
  phone->setBatteryStatus(platform::BatteryStatus{0.5f, platform::BatteryState::Unplugged});
  EXPECT_EQ(device->batteryLevel().doubleValue(), -1.0);  // monitoring off
  phone->setBatteryMonitoringEnabled(true);
  EXPECT_EQ(device->batteryLevel().doubleValue(), 0.5);
  phone->setBatteryStatus(std::nullopt);

  // Shows only that the platform can measure resident memory here. The figure is not compared with
  // memoryUsage(), as two readings taken at different moments may differ.
  auto resident = platform::ProcessInfo::residentMemory();
  ASSERT_TRUE(resident);
  EXPECT_GT(device->memoryUsage().int64Value(), 0);
  Value freeSpace = device->freeDiskSpace();
  const platform::Number* free = freeSpace.asNumber();
  ASSERT_TRUE(free);
  EXPECT_GT(free->uint64Value(), 0u);
}

TEST_F(MetadataTest, AppVersionFollowsTheVersionRule) {
  // The table fixes the order of the choices. CRAlternateVersion wins as soon as its key is
  // present, even when it is empty. Otherwise a missing or empty CFBundleVersion gives "unknown",
  // even beside a short version of "2.1". Otherwise the build number stands alone, or in brackets
  // after a short version that is not empty.
  struct Case {
    Dictionary info;
    std::string version;
  } cases[] = {
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "345"}}, "2.1 (345)"},
      {{{"CFBundleVersion", "345"}}, "345"},
      {{{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "345"}}, "345"},
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", ""}}, "unknown"},
      {{{"CFBundleShortVersionString", "2.1"}}, "unknown"},
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "345"}, {"CRAlternateVersion", "2.1-beta"}},
       "2.1-beta"},
      {{{"CRAlternateVersion", ""}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CRAppInfo(c.info).appVersion(), c.version) << c.info.description();

  setInfo({{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "77"}, {"CFBundleIdentifier", "no.ysportal"}});
  auto info = CRAppInfo::appInfo();
  EXPECT_EQ(info->appVersion(), "1.4 (77)");
  EXPECT_EQ(info->bundleIdentifier(), "no.ysportal");
  // alternateVersion() gives "" for an absent key, so this call is what tells absent from present
  // but empty.
  EXPECT_FALSE(info->hasAlternateVersion());
  EXPECT_EQ(info->alternateVersion(), "");
}

TEST_F(MetadataTest, PreferencesWriteOnlyChangesAndKeepThemOnDisk) {
  CRPreferences prefs(kAppId);
  EXPECT_EQ(prefs.vigilKey(), "vigil_6e96f88da8a3b9f5b3c14674");
  // There is no root dictionary until the first value is stored.
  EXPECT_FALSE(prefs.getRootDict());
  bool written = false;
  // The flag reports whether the stored dictionary changed: the first 3 is a change, the same 3
  // again is not.
  prefs.storeValue(Value(3), "session_num", "session", &written);
  EXPECT_TRUE(written);
  prefs.storeValue(Value(3), "session_num", "session", &written);
  EXPECT_FALSE(written);
  // Storing nil does not remove an entry: the value 3 is still found in the file below. Removal
  // needs clearValueForKey().
  prefs.storeValue(Value(), "session_num", "session", &written);  // nil
  EXPECT_FALSE(written);
  prefs.storeValue(Value::null(), "x", "session", &written);  // not a property-list value
  EXPECT_FALSE(written);
  prefs.storeValue(Value(true), "opt_out_status", "Vigilability", &written);
  EXPECT_TRUE(written);

  // What a fresh store reads from the file.
  platform::UserDefaults reread(platform::UserDefaults::standardUserDefaults()->path());
  // The layout is three levels deep: the store's key, then the section, then the entry. Neither
  // the nil nor the rejected "x" has left a trace.
  EXPECT_EQ(reread.objectForKey(prefs.vigilKey()),
            Value(Dictionary{{"session", Dictionary{{"session_num", 3}}},
                             {"Vigilability", Dictionary{{"opt_out_status", true}}}}));

  // Clearing a section's last entry leaves the section as an empty dictionary, which getDict()
  // tells apart from one that was never written. The other section is not touched.
  prefs.clearValueForKey("session_num", "session");
  EXPECT_TRUE(prefs.getValueWithKey("session_num", "session").isNil());
  EXPECT_EQ(prefs.getDict("session"), Dictionary());
  EXPECT_FALSE(prefs.getDict("absent"));
  EXPECT_EQ(prefs.getValueWithKey("opt_out_status", "Vigilability"), Value(true));

  // A stored dictionary that is not one reads as empty and is replaced.
  platform::UserDefaults::standardUserDefaults()->setObject(Value("garbage"), prefs.vigilKey());
  EXPECT_FALSE(prefs.getRootDict());
  prefs.storeValue(Value(1), "host", "Vigilability", &written);
  EXPECT_TRUE(written);
  // The new root starts from nothing, so the opt-out status stored earlier is gone along with the
  // text that replaced it.
  EXPECT_EQ(prefs.getRootDict(), (Dictionary{{"Vigilability", Dictionary{{"host", 1}}}}));

  // Many entries at once: the same as one by one, in one write.
  prefs.storeValues(Dictionary{{"host", 1}, {"wifi", 0}, {"bad", Value::null()}}, "Vigilability");
  EXPECT_EQ(prefs.getDict("Vigilability"), (Dictionary{{"host", 1}, {"wifi", 0}}));
  EXPECT_EQ(
      platform::UserDefaults(platform::UserDefaults::standardUserDefaults()->path()).objectForKey(prefs.vigilKey()),
      Value(*prefs.getRootDict()));
}

TEST_F(MetadataTest, PreferencesWrittenInABatchReachTheDiskTogetherWhenTheLastBatchEnds) {
  CRPreferences prefs(kAppId);
  const std::string path = platform::UserDefaults::standardUserDefaults()->path();
  // The file itself, as a new process would find it.
  auto onDisk = [&] {
    // Parses the file at every call and so goes past the values held in memory. When the result is
    // no dictionary, the lambda returns nil.
    const Value file = platform::PropertyList::readFile(path, nullptr, nullptr);
    const Dictionary* root = file.asDictionary();
    return root ? (*root)[prefs.vigilKey()] : Value();
  };
  prefs.storeValue(Value(1), "session_num", "session");
  const Value before = onDisk();
  // Without this check a nil here would make the comparison inside the batch pass just because the
  // file could not be read.
  ASSERT_FALSE(before.isNil());
  {
    CRPreferences::Batch outer(prefs);
    {
      // Batches nest. This inner one has already ended when the file is compared with its earlier
      // state, so its end alone must not write; the end of the outer one does.
      CRPreferences::Batch inner(prefs);
      prefs.storeValue(Value(2), "session_num", "session");
      prefs.storeValues(Dictionary{{"host", 1}, {"wifi", 0}}, "Vigilability");
    }
    // The key was never stored, so clearing it must leave the rest of the section as it was.
    prefs.clearValueForKey("stale", "session");
    // Seen at once, written later.
    EXPECT_EQ(prefs.getValueWithKey("session_num", "session"), Value(2));
    EXPECT_EQ(onDisk(), before);
  }
  EXPECT_EQ(onDisk(), Value(Dictionary{{"session", Dictionary{{"session_num", 2}}},
                                       {"Vigilability", Dictionary{{"host", 1}, {"wifi", 0}}}}));
  // Outside a batch every write is on disk at once again.
  prefs.storeValue(Value(3), "session_num", "session");
  EXPECT_EQ(onDisk(), Value(*prefs.getRootDict()));
}

TEST_F(MetadataTest, PreferencesWritesFromManyThreadsAreAllKept) {
  // Two stores of the same ID, written from two threads into the same
  // dictionary: every read-modify-write must see the others'.
  constexpr int kWrites = 40;
  // Each thread has a CRPreferences of its own, so a lock held per object would not be enough. The
  // keys run from a0 to a39 and from b0 to b39 without overlap, so any lost update leaves fewer
  // than 80 entries at the end.
  auto writer = [](const char* prefix) {
    CRPreferences prefs(kAppId);
    for (int i = 0; i < kWrites; ++i) prefs.storeValue(Value(i), prefix + std::to_string(i), "user_metadata");
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  auto stored = CRPreferences(kAppId).getDict("user_metadata");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u * kWrites);
}

// --- Device ID ------------------------------------------------------------------

namespace {

// A keyed archive links its objects by their index in $objects. This is such a link to entry n, in
// the one-entry dictionary form that XML property lists use.
Value uid(long long n) { return Value(Dictionary{{"CF$UID", Value(platform::Number(n))}}); }

/// A keyed archive of a dictionary of texts and numbers, as another client leaves it on a pasteboard.
Data archive(const Dictionary& entries) {
  // The links are plain indexes, so the order of the add() calls is the format: "$null" at 0, the
  // dictionary at 1, then the keys, the values and last the class. With two entries the keys are 2
  // and 3, the values 4 and 5, and the class 6.
  platform::ArrayBuilder objects;
  objects.add("$null");
  platform::ArrayBuilder keys, values;
  std::vector<Value> keyObjects, valueObjects;
  // Keys and values are gathered in one pass, so the nth key belongs to the nth value.
  for (const auto& [key, value] : entries) {
    keyObjects.push_back(Value(key));
    valueObjects.push_back(value);
  }
  long long next = 2;
  for (size_t i = 0; i < keyObjects.size(); ++i) keys.add(uid(next++));
  for (size_t i = 0; i < valueObjects.size(); ++i) values.add(uid(next++));
  // By now next has moved past the last value, to the place where the class description is added
  // at the end.
  objects.add(Dictionary{{"NS.keys", keys.build()}, {"NS.objects", values.build()}, {"$class", uid(next)}});
  for (const Value& k : keyObjects) objects.add(k);
  for (const Value& v : valueObjects) objects.add(v);
  objects.add(Dictionary{{"$classname", "NSDictionary"}, {"$classes", Array{"NSDictionary", "NSObject"}}});
  Value root(Dictionary{{"$archiver", "NSKeyedArchiver"},
                        {"$version", 100000},
                        {"$top", Dictionary{{"root", uid(1)}}},
                        {"$objects", objects.build()}});
  return *platform::PropertyList::write(root, platform::PropertyListFormat::Binary);
}

std::string boardName(long i) { return "quiedfvhcndoyj-" + std::to_string(i); }

class DeviceIdTest : public MetadataTest {
 protected:
  void SetUp() override { clearBoards(); }
  void TearDown() override {
    clearBoards();
    MetadataTest::TearDown();
  }
  // The boards are removed and not just emptied, because a board that does not exist is a case of
  // its own: it counts as free.
  static void clearBoards() {
    for (long i = 0; i < 5; ++i) platform::Pasteboard::remove(boardName(i));
  }
  static void leave(long i, const Value& value) {
    platform::Pasteboard::withName(boardName(i), true)->setValue(value, CRLegacyDeviceIdFinder::kPasteboardType);
  }
  // This ID lies outside the CRPreferences dictionary, under the plain key "vigil", and is reached
  // through app_settings and vigil_uuid.
  static void setSettingsId(const std::string& id) {
    platform::UserDefaults::standardUserDefaults()->setObject(
        Value(Dictionary{{"app_settings", Dictionary{{"vigil_uuid", id}}}}), "vigil");
  }
  // Created with the fixture, before SetUp() runs. It still finds what a test leaves later, since
  // settings and boards are read at each lookup.
  CRLegacyDeviceIdFinder finder{kAppId, platform::UserDefaults::standardUserDefaults()};
};

}  // namespace

TEST_F(DeviceIdTest, AFreshInstallMakesOneHashedIdAndKeepsIt) {
  CRPreferences prefs(kAppId);
  std::string id = make_device_id(prefs, &finder);
  ASSERT_EQ(id.size(), 65u);
  EXPECT_EQ(id.back(), 'g');
  // The closing 'g' is no hex digit, so a first miss at 64 proves that the 64 characters before it
  // are all lowercase hex.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(prefs.getValueWithKey("stored_id", "device_id"), Value(id));
  EXPECT_EQ(make_device_id(prefs, &finder), id);
  // With an ID stored, no finder is needed.
  EXPECT_EQ(make_device_id(prefs, nullptr), id);
  // Another install makes another ID.
  CRPreferences other("8a90c6a9d98e6c7d90694278");
  EXPECT_NE(make_device_id(other, nullptr), id);
}

TEST_F(DeviceIdTest, AnOlderClientsIdIsTakenOverAndStored) {
  setSettingsId("legacy-settings-id");
  CRPreferences prefs(kAppId);
  // The ID found is used as it stands and is not turned into the 65-character form of a fresh one.
  EXPECT_EQ(make_device_id(prefs, &finder), "legacy-settings-id");
  EXPECT_EQ(prefs.getValueWithKey("stored_id", "device_id"), Value("legacy-settings-id"));
  // Once stored, the stored ID wins.
  setSettingsId("changed");
  EXPECT_EQ(make_device_id(prefs, &finder), "legacy-settings-id");
}

TEST_F(DeviceIdTest, PasteboardsGiveTheShortestIdAndTheirIndexes) {
  // The lengths are 36, 9, 9 and 17 characters. The shortest wins and the first of equals stays,
  // so board 2 is chosen although it names another app. Boards 0 and 3 both carry this app's ID
  // and the later one is reported. Board 4 has no app ID but is in use, so the only free one is 1.
  leave(0, Value(archive({{"uuid", "5F2E0C1A-93D4-4B8E-A1C7-2D9F04B6E311"}, {"app_id", kAppId}})));
  // 1: no pasteboard at all
  leave(2, Value(archive({{"uuid", "short-one"}, {"app_id", "8a90c6a9d98e6c7d90694278"}})));
  leave(3, Value(archive({{"uuid", "other-one"}, {"app_id", kAppId}})));
  leave(4, Value(archive({{"uuid", "longer-than-short"}})));
  auto found = finder.getDeviceUUIDFromPasteboards();
  EXPECT_EQ(found.uuid, "short-one");
  EXPECT_EQ(found.appIdIndex, 3);
  EXPECT_EQ(found.freeIndex, 1);
}

TEST_F(DeviceIdTest, HostilePasteboardContentsCountAsNoId) {
  // Each board fails in its own way: bytes that are no archive, a text where bytes belong, numbers
  // where texts belong, an overlong text, and a text with a line break.
  leave(0, Value(Data::fromString("not an archive at all")));
  leave(1, Value("a text, not archive bytes"));
  leave(2, Value(archive({{"uuid", 42}, {"app_id", 7}})));
  leave(3, Value(archive({{"uuid", std::string(100000, 'x')}, {"app_id", kAppId}})));
  leave(4, Value(archive({{"uuid", "line\nbreak"}})));
  auto found = finder.getDeviceUUIDFromPasteboards();
  EXPECT_EQ(found.uuid, "");
  // A refused ID does not discard its board: the long text on 3 is not taken, but the app ID
  // beside it still counts.
  EXPECT_EQ(found.appIdIndex, 3);
  // A board whose content cannot be decoded counts as free, just like a missing one.
  EXPECT_EQ(found.freeIndex, 0);
  EXPECT_FALSE(finder.lookupId());

  // An archive whose root is not a dictionary.
  clearBoards();
  // The archive itself is well formed, but its root link leads to a text. It is written as XML,
  // whereas archive() writes the binary form.
  Value root(Dictionary{{"$archiver", "NSKeyedArchiver"},
                        {"$version", 100000},
                        {"$top", Dictionary{{"root", uid(1)}}},
                        {"$objects", Array{"$null", "just a text"}}});
  leave(0, Value(*platform::PropertyList::write(root, platform::PropertyListFormat::XML)));
  // Boards 1 to 4 are missing here and so free as well; the lowest index is reported.
  EXPECT_EQ(finder.getDeviceUUIDFromPasteboards().freeIndex, 0);
  CRPreferences prefs(kAppId);
  EXPECT_EQ(make_device_id(prefs, &finder).size(), 65u);
}

TEST_F(DeviceIdTest, LookupPrefersTheShorterOfSettingsAndPasteboardIds) {
  // The shorter text wins: "board" has 5 characters against 11 for "settings-id". An empty board
  // ID counts as none, or it would win every comparison by its length.
  struct Case {
    std::optional<std::string> settings;
    std::optional<std::string> board;
    std::optional<std::string> expected;
  } cases[] = {
      {"settings-id", "board", "board"},
      {"id", "board-id", "id"},
      {"abc", "xyz", "abc"},  // equal length: the settings ID
      {"abc", std::nullopt, "abc"},
      {"abc", "", "abc"},
      {std::nullopt, "xyz", "xyz"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both sources are emptied before each row, since an ID left by the row before would compete
    // with this one.
    platform::UserDefaults::standardUserDefaults()->removeObjectForKey("vigil");
    clearBoards();
    if (c.settings) setSettingsId(*c.settings);
    if (c.board) leave(0, Value(archive({{"uuid", *c.board}})));
    EXPECT_EQ(finder.lookupId(), c.expected) << c.settings.value_or("-") << " / " << c.board.value_or("-");
  }
}

// --- Main image -------------------------------------------------------------------

TEST(CRMainImage, NamesTheMainProgramByItsBuildIdAndPath) {
  std::string exe = platform::ProcessInfo::executablePath();
  auto [out, status] = testsupport::runCommand("readelf -n '" + exe + "' | sed -n 's/.*Build ID: *//p'");
  // A shell pipeline ends with the status of its last command, here sed, so a failing readelf
  // shows up as empty output and is caught by the check below.
  ASSERT_EQ(status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  ASSERT_FALSE(out.empty()) << "the test program has no build-id";
  // readelf prints the ID as lowercase hex without dashes, and the client must give exactly that
  // form.
  EXPECT_EQ(main_image_uuid_string(), out);
  // The name is the last part of the executable's path, so renaming the test program means
  // changing this text.
  EXPECT_EQ(main_image_name(), "crashclient_tests");
  EXPECT_EQ(main_image_arch(), "x86_64");
}
