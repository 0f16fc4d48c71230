/*
 * Checks the facts detected about the machine, the parsing of locale names, and the device's
 * changing orientation and battery. Detected facts come from uname and the locale variables,
 * beside fixed phone values, and can be replaced for the whole process until reset. Orientation
 * and battery belong to one shared device object, whose values are readable only while a caller
 * has asked for them. Battery readings from a directory of power supplies are tested apart from
 * that object.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include "platform/device/Device.h"
#include "testsupport/Environment.h"

using namespace platform;

TEST(Device, DetectsThisMachineWithAPhonesDefaults) {
  testsupport::ScopedEnvironment env;
  env.set("LANG", "nb_NO.UTF-8");
  env.set("LANGUAGE", "nb:nn:en_GB");
  // LC_ALL and LC_MESSAGES outrank LANG by POSIX rules, so a value inherited from the machine
  // running the test could decide the locale instead.
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", nullptr);
  DeviceInfo info = Device::detect();
  struct utsname u;
  ::uname(&u);
  // Compared with a fresh uname call rather than fixed text, so the test holds on whatever machine
  // runs it.
  EXPECT_EQ(info.machine, u.machine);
  EXPECT_EQ(info.systemName, u.sysname);
  EXPECT_EQ(info.systemVersion, u.release);
  EXPECT_EQ(info.model, "iPhone");
  EXPECT_EQ(info.userInterfaceIdiom, UserInterfaceIdiom::Phone);
  EXPECT_EQ(info.screenWidth, 320);
  EXPECT_EQ(info.screenHeight, 568);
  EXPECT_EQ(info.screenScale, 2);
  // The codeset is cut off: nb_NO.UTF-8 gives nb_NO.
  EXPECT_EQ(info.localeIdentifier, "nb_NO");
  // The order of LANGUAGE is kept, and underscores become hyphens: en_GB gives en-GB.
  EXPECT_EQ(info.preferredLanguages, (std::vector<std::string>{"nb", "nn", "en-GB"}));

  // The C locale names no language, so US English stands in. LANGUAGE still lists nb first, but is
  // ignored here, as gettext does.
  env.set("LANG", "C");
  info = Device::detect();
  EXPECT_EQ(info.localeIdentifier, "en_US");
  EXPECT_EQ(info.preferredLanguages, std::vector<std::string>{"en"});
}

TEST(Device, FactsCanBeReplaced) {
  DeviceInfo phone = Device::current();
  phone.model = "iPhone";
  phone.systemName = "iPhone OS";
  phone.systemVersion = "7.0";
  phone.localeIdentifier = "en_US";
  Device::setCurrent(phone);
  EXPECT_EQ(Device::current().systemName, "iPhone OS");
  // The replacement is shared by the process; without the reset, later tests would see these
  // facts.
  Device::reset();
  EXPECT_NE(Device::current().systemName, "iPhone OS");
}

// Both separators are accepted. A script between language and country is skipped and the country
// is put in capitals, so zh_Hant_tw gives TW; a numeric region such as 419 counts as a country,
// and a missing one gives empty text.
TEST(Device, LocaleCodes) {
  EXPECT_EQ(localeLanguageCode("nb_NO"), "nb");
  EXPECT_EQ(localeLanguageCode("en-US"), "en");
  EXPECT_EQ(localeCountryCode("nb_NO"), "NO");
  EXPECT_EQ(localeCountryCode("zh_Hant_tw"), "TW");
  EXPECT_EQ(localeCountryCode("es-419"), "419");
  EXPECT_EQ(localeCountryCode("en"), "");
}

// --- The device's changing state ---------------------------------------------

#include <fstream>

#include "platform/runtime/NotificationCenter.h"
#include "testsupport/TempDir.h"

namespace {

// The device outlives each test, so its state is reset on both sides: before, against what earlier
// tests left, and after, for those that follow.
struct DeviceStateTest : ::testing::Test {
  void SetUp() override { device->resetState(); }
  void TearDown() override { device->resetState(); }
  std::shared_ptr<Device> device = Device::currentDevice();
};

}  // namespace

TEST_F(DeviceStateTest, OrientationIsPostedOnlyWhileGenerated) {
  std::vector<DeviceOrientation> posted;
  auto token = NotificationCenter::defaultCenter().addObserver(std::string(kDeviceOrientationDidChangeNotification), {},
                                                               [&](const Notification& n) {
                                                                 auto sender = n.object.as<Device>();
                                                                 // A failed ASSERT here leaves just this callback,
                                                                 // before a wrong or null sender is used.
                                                                 ASSERT_EQ(sender, device);
                                                                 posted.push_back(sender->orientation());
                                                               });
  EXPECT_EQ(device->orientation(), DeviceOrientation::Unknown);
  device->setOrientation(DeviceOrientation::LandscapeLeft);  // not generated: silent
  EXPECT_TRUE(posted.empty());

  // Requests are counted: two begins need two ends, so Portrait is still posted after the first
  // end. LandscapeLeft, set before generation began, appears once in the expected list although it
  // is set again below.
  device->beginGeneratingDeviceOrientationNotifications();
  device->beginGeneratingDeviceOrientationNotifications();
  EXPECT_TRUE(device->isGeneratingDeviceOrientationNotifications());
  device->setOrientation(DeviceOrientation::LandscapeLeft);  // unchanged
  device->setOrientation(DeviceOrientation::FaceUp);
  device->endGeneratingDeviceOrientationNotifications();
  device->setOrientation(DeviceOrientation::Portrait);  // still one generator left
  device->endGeneratingDeviceOrientationNotifications();
  device->endGeneratingDeviceOrientationNotifications();  // one too many: harmless
  device->setOrientation(DeviceOrientation::PortraitUpsideDown);
  EXPECT_EQ(posted, (std::vector<DeviceOrientation>{DeviceOrientation::LandscapeLeft, DeviceOrientation::FaceUp,
                                                    DeviceOrientation::Portrait}));
  // Reads Unknown although PortraitUpsideDown was just set, as no one is generating any more.
  EXPECT_EQ(device->orientation(), DeviceOrientation::Unknown);
}

// A status set while monitoring is off is kept but hidden: the level reads -1, meaning unknown,
// until monitoring is turned on, and then the earlier 0.42 shows. A level out of range does not
// spoil the state that came with it.
TEST_F(DeviceStateTest, BatteryOnlyWhileMonitored) {
  device->setBatteryStatus(BatteryStatus{0.42f, BatteryState::Charging});
  EXPECT_EQ(device->batteryLevel(), -1.0f);
  EXPECT_EQ(device->batteryState(), BatteryState::Unknown);
  device->setBatteryMonitoringEnabled(true);
  EXPECT_FLOAT_EQ(device->batteryLevel(), 0.42f);
  EXPECT_EQ(device->batteryState(), BatteryState::Charging);
  device->setBatteryStatus(BatteryStatus{1.5f, BatteryState::Full});  // out of range: unknown level
  EXPECT_EQ(device->batteryLevel(), -1.0f);
  EXPECT_EQ(device->batteryState(), BatteryState::Full);
}

TEST(Battery, ReadsTheFirstBatteryOfThePowerSupplies) {
  testsupport::TempDir dir;
  // Lays out one supply as a directory with a small file per fact, each ending in a newline the
  // reader must cope with. An empty capacity or status leaves that file out.
  auto supply = [&](const std::string& name, const std::string& type, const std::string& capacity,
                    const std::string& status) {
    std::filesystem::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / "type") << type << "\n";
    if (!capacity.empty()) std::ofstream(dir.path() / name / "capacity") << capacity << "\n";
    if (!status.empty()) std::ofstream(dir.path() / name / "status") << status << "\n";
  };
  EXPECT_FALSE(readBatteryStatus(dir.path().string()));
  EXPECT_FALSE(readBatteryStatus((dir.path() / "missing").string()));
  supply("AC", "Mains", "", "");
  supply("BAT0", "Battery", "many", "Charging");  // unreadable: passed over
  // Neither supply yields a reading: one is mains power, the other has a capacity that is no
  // number.
  EXPECT_FALSE(readBatteryStatus(dir.path().string()));

  // Capacity is a percentage, so 57 becomes 0.57. "Not charging" counts as unplugged, and an
  // unknown state still comes with its level.
  struct Case {
    const char* capacity;
    const char* status;
    float level;
    BatteryState state;
  } cases[] = {
      {"57", "Charging", 0.57f, BatteryState::Charging},     {"100", "Full", 1.0f, BatteryState::Full},
      {"12", "Discharging", 0.12f, BatteryState::Unplugged}, {"80", "Not charging", 0.8f, BatteryState::Unplugged},
      {"30", "Unknown", 0.3f, BatteryState::Unknown},
  };
  for (const Case& c : cases) {
    // Each round overwrites BAT1's files, while the unreadable BAT0 stays in place and must be
    // passed over every time.
    supply("BAT1", "Battery", c.capacity, c.status);
    auto status = readBatteryStatus(dir.path().string());
    ASSERT_TRUE(status) << c.status;
    EXPECT_FLOAT_EQ(status->level, c.level) << c.status;
    EXPECT_EQ(status->state, c.state) << c.status;
  }
}
