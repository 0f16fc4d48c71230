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
  env.set("LC_ALL", nullptr);
  env.set("LC_MESSAGES", nullptr);
  DeviceInfo info = Device::detect();
  struct utsname u;
  ::uname(&u);
  EXPECT_EQ(info.machine, u.machine);
  EXPECT_EQ(info.systemName, u.sysname);
  EXPECT_EQ(info.systemVersion, u.release);
  EXPECT_EQ(info.model, "iPhone");
  EXPECT_EQ(info.userInterfaceIdiom, UserInterfaceIdiom::Phone);
  EXPECT_EQ(info.screenWidth, 320);
  EXPECT_EQ(info.screenHeight, 568);
  EXPECT_EQ(info.screenScale, 2);
  EXPECT_EQ(info.localeIdentifier, "nb_NO");
  EXPECT_EQ(info.preferredLanguages, (std::vector<std::string>{"nb", "nn", "en-GB"}));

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
  Device::reset();
  EXPECT_NE(Device::current().systemName, "iPhone OS");
}

TEST(Device, LocaleCodes) {
  EXPECT_EQ(localeLanguageCode("nb_NO"), "nb");
  EXPECT_EQ(localeLanguageCode("en-US"), "en");
  EXPECT_EQ(localeCountryCode("nb_NO"), "NO");
  EXPECT_EQ(localeCountryCode("zh_Hant_tw"), "TW");
  EXPECT_EQ(localeCountryCode("es-419"), "419");
  EXPECT_EQ(localeCountryCode("en"), "");
}
