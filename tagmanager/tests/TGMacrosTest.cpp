/*
 * Evaluates the tag manager's macros one by one and checks the value message each returns, as text
 * through show(), as a number through integer(), or as the shared default value through
 * isDefault(). The facts the macros read come from process-wide state, the current device and the
 * main bundle, which the fixture sets and TearDown() puts back. Time comes from a virtual clock,
 * the current event from a small source class and the data layer from one filled in the test. The
 * inherited log capture shows whether a macro complained while it fell back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/Clock.h"
#include "platform/system/Bundle.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGMacros.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "testsupport/TempDir.h"

using platform::Dictionary;
using platform::Value;
using tgtest::isDefault;
using tgtest::params;
using tgtest::show;
using tgtest::v;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

/// Device facts and a main bundle that the test sets; the machine's come back afterwards.
class TGMacrosTest : public tgtest::CapturingLogTest {
 protected:
  // The base class is set up first and torn down last, so the log settings cover all that happens
  // in between.
  void SetUp() override {
    CapturingLogTest::SetUp();
    device.model = "iPhone";
    device.systemVersion = "7.1.2";
    device.screenWidth = 320;
    device.screenHeight = 568;
    device.screenScale = 2;
    device.preferredLanguages = {"nb-NO", "en"};
    platform::Device::setCurrent(device);
  }
  void TearDown() override {
    platform::Device::reset();
    platform::Bundle::setMainBundlePath("");
    CapturingLogTest::TearDown();
  }
  // Hands the edited `device` over again; call it after changing fields, as the tests do.
  void setDevice() { platform::Device::setCurrent(device); }
  // Writes the Info.plist before naming the bundle path, so the file is there when the bundle is
  // looked up. A second call replaces the same file. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void setInfo(const Dictionary& info) {
    ASSERT_TRUE(platform::PropertyList::writeFile(Value(info), bundle.file("Info.plist").string(),
                                                  platform::PropertyListFormat::XML, true));
    platform::Bundle::setMainBundlePath(bundle.path().string());
  }
  // A wrong type is recorded as a failure, but the value is still read and returned.
  static int64_t integer(const TGPValuePtr& value) {
    EXPECT_EQ(value->type(), TGPValue::Integer);
    return value->integer();
  }

  platform::DeviceInfo device;
  testsupport::TempDir bundle{"tagmanager-bundle"};
};

class Events : public TGEventNameSource {
 public:
  std::optional<std::string> currentEventName() const override { return name; }
  // Empty at first, which stands for no current event; tests assign it directly.
  std::optional<std::string> name;
};

}  // namespace

TEST_F(TGMacrosTest, DeviceFacts) {
  TGResolution resolution;
  TGLanguage language;
  // Points times scale: 320 x 2 = 640 and 568 x 2 = 1136.
  EXPECT_EQ(show(resolution.evaluate({})), "640x1136");
  // The first preferred language, in lower case.
  EXPECT_EQ(show(language.evaluate({})), "nb-no");
  EXPECT_EQ(show(TGDeviceName().evaluate({})), "iPhone");
  EXPECT_EQ(show(TGOsVersion().evaluate({})), "7.1.2");
  EXPECT_EQ(show(TGSdkVersion().evaluate({})), "7.1.2");
  EXPECT_EQ(show(TGPlatform().evaluate({})), "iOS");

  // Pixels are rounded up.
  device.screenWidth = 320.2;
  device.screenHeight = 480;
  device.screenScale = 1.5;
  device.preferredLanguages = {};
  setDevice();
  // 320.2 x 1.5 = 480.3 becomes 481, while 480 x 1.5 = 720 is exact and stays.
  EXPECT_EQ(show(resolution.evaluate({})), "481x720");
  EXPECT_TRUE(isDefault(language.evaluate({})));
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGMacrosTest, BundleFacts) {
  setInfo({{"CFBundleName", Value("Turkompis")},
           {"CFBundleIdentifier", Value("no.example.turkompis")},
           {"CFBundleShortVersionString", Value("2.4.1")}});
  EXPECT_EQ(show(TGAppName().evaluate({})), "Turkompis");
  EXPECT_EQ(show(TGAppId().evaluate({})), "no.example.turkompis");
  EXPECT_EQ(show(TGAppVersion().evaluate({})), "2.4.1");

  // An empty name falls back to the identifier.
  setInfo({{"CFBundleName", Value("")}, {"CFBundleIdentifier", Value("no.example.turkompis")}});
  EXPECT_EQ(show(TGAppName().evaluate({})), "no.example.turkompis");
  // The log gathers lines over the whole test, so this has to come before the case that logs an
  // error. Falling back to the identifier is not worth a complaint.
  EXPECT_EQ(complaints(), 0u);

  // Neither name nor identifier; no version.
  setInfo({{"CFBundleIdentifier", Value("")}});
  EXPECT_TRUE(isDefault(TGAppName().evaluate({})));
  EXPECT_EQ(logged("RuleTagManager error: Application name cannot be retrieved."), 1u);
  EXPECT_TRUE(isDefault(TGAppVersion().evaluate({})));
}

TEST_F(TGMacrosTest, ConstantsVersionsAndTheClock) {
  TGPValuePtr value = v(Value(platform::Array{Value("a"), Value(int64_t{1})}));
  // Compares pointers: the macro hands back the very message it was given as "value".
  EXPECT_EQ(TGConstantMacro().evaluate(params({{"value", value}})), value);
  EXPECT_EQ(show(TGContainerVersionMacro("17").evaluate({})), "17");
  EXPECT_EQ(show(TGRtmVersionMacro().evaluate({})), "3.12");
  EXPECT_EQ(integer(TGRuntimeVersion().evaluate({})), 92886563);

  // In milliseconds this is 1767225600123.9. The expected 1767225600123 shows that the fraction is
  // cut off, not rounded.
  auto clock = platform::VirtualClock::create(platform::Date(1767225600.1239));
  TGTime time(clock);
  EXPECT_EQ(integer(time.evaluate({})), 1767225600123);
  EXPECT_EQ(integer(time.evaluate({})), 1767225600123);  // the same millisecond
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(integer(time.evaluate({})), 1767225600124);
}

TEST_F(TGMacrosTest, AdvertisingFactsWithoutAProvider) {
  EXPECT_TRUE(isDefault(TGAdvertiserId().evaluate({})));
  EXPECT_TRUE(isDefault(TGAdvertiserIdFixed().evaluate({})));
  EXPECT_TRUE(isDefault(TGMobileAdCampaignUniqueIdMacro().evaluate({})));
  // Unlike the identifiers above, this one answers with a real Boolean, false, and not with the
  // default value.
  TGPValuePtr tracking = TGAdvertisingTrackingEnabledMacro().evaluate({});
  EXPECT_EQ(tracking->type(), TGPValue::Boolean);
  EXPECT_FALSE(tracking->boolean());
}

TEST_F(TGMacrosTest, CurrentEvent) {
  auto events = std::make_shared<Events>();
  TGEventMacro macro(events);
  EXPECT_TRUE(isDefault(macro.evaluate({})));
  events->name = "screen_open";
  EXPECT_EQ(show(macro.evaluate({})), "screen_open");
  events.reset();  // the macro does not keep the runtime
  EXPECT_TRUE(isDefault(macro.evaluate({})));
}

TEST_F(TGMacrosTest, DataLayerValues) {
  auto dataLayer = TGDataLayer::create();
  // "trip" is nested so that a dotted name such as "trip.name" has a level to step into; "gone" is
  // present but null, which must be told apart from a key that is missing.
  dataLayer->push({{"trip", Value(Dictionary{{"name", Value("Besseggen")}, {"days", Value(int64_t{2})}})},
                   {"gone", Value::null()}});
  TGDataLayerMacro macro(dataLayer);
  TGPValuePtr fallback = v("fallback");

  EXPECT_EQ(show(macro.evaluate(params({{"name", v("trip.name")}}))), "Besseggen");
  EXPECT_EQ(show(macro.evaluate(params({{"name", v("trip")}}))), "{name=Besseggen, days=2}");
  // Nothing there: the default_value parameter itself, else the default value.
  EXPECT_EQ(macro.evaluate(params({{"name", v("trip.cabin")}, {"default_value", fallback}})), fallback);
  EXPECT_TRUE(isDefault(macro.evaluate(params({{"name", v("trip.cabin")}}))));
  // The null value is no value, whatever default is given.
  EXPECT_TRUE(isDefault(macro.evaluate(params({{"name", v("gone")}, {"default_value", fallback}}))));
  // A path that runs through the null gives the same as the null itself, whereas the missing
  // "trip.cabin" gives the fallback.
  EXPECT_TRUE(isDefault(macro.evaluate(params({{"name", v("gone.deeper")}, {"default_value", fallback}}))));
}

TEST_F(TGMacrosTest, RandomNumbersWithinTheirBounds) {
  TGRandom random;
  auto draw = [&](const TGFunctionParameters& p) { return integer(random.evaluate(p)); };
  const int64_t defaultMax = 2147483647;
  // The upper bound is left out unless both bounds are equal: 5..6 gives only 5, and 5..5 gives 5.
  // If a bound is missing, is no number, or min exceeds max, both are dropped for 0 and
  // defaultMax. Fractions are cut (2.5 gives 2), and bounds past 64 bits are clamped, so
  // 1e30..1e30 gives kMax. (1 << 60) + 1 has no exact double, so that case fails if integer bounds
  // pass through one.
  struct Case {
    const char* name;
    TGFunctionParameters parameters;
    int64_t low, high;  // inclusive
  } cases[] = {
      {"5..5", params({{"min", v(Value(int64_t{5}))}, {"max", v(Value(int64_t{5}))}}), 5, 5},
      {"5..6", params({{"min", v("5")}, {"max", v("6")}}), 5, 5},  // max itself is not drawn
      {"-7..-7", params({{"min", v("-7")}, {"max", v("-7")}}), -7, -7},
      {"2.5..2.5", params({{"min", v("2.5")}, {"max", v("2.5")}}), 2, 2},
      {"10..1 uses the defaults", params({{"min", v("10")}, {"max", v("1")}}), 0, defaultMax - 1},
      {"only min", params({{"min", v("2147483640")}}), 0, defaultMax - 1},
      {"a bound that is no number", params({{"min", v("3")}, {"max", v("x")}}), 0, defaultMax - 1},
      {"the default value", params({{"min", v("3")}, {"max", TGTypes::defaultValue()}}), 0, defaultMax - 1},
      {"none", {}, 0, defaultMax - 1},
      {"INT64_MAX..INT64_MAX", params({{"min", v(Value(kMax))}, {"max", v(Value(kMax))}}), kMax, kMax},
      {"near INT64_MAX", params({{"min", v(Value(kMax - 1))}, {"max", v(Value(kMax))}}), kMax - 1, kMax - 1},
      {"INT64_MIN..INT64_MIN", params({{"min", v(Value(kMin))}, {"max", v(Value(kMin))}}), kMin, kMin},
      {"the whole 64 bits", params({{"min", v(Value(kMin))}, {"max", v(Value(kMax))}}), kMin, kMax},
      {"beyond 2^53", params({{"min", v(Value((int64_t{1} << 60) + 1))}, {"max", v(Value((int64_t{1} << 60) + 1))}}),
       (int64_t{1} << 60) + 1, (int64_t{1} << 60) + 1},
      {"±1e30", params({{"min", v("-1e30")}, {"max", v("1e30")}}), kMin, kMax},
      {"1e30..1e30", params({{"min", v("1e30")}, {"max", v("1e30")}}), kMax, kMax},
      {"-1e30..0", params({{"min", v("-1e30")}, {"max", v("0")}}), kMin, 0},
  };
  for (const Case& c : cases) {
    // One draw could land within the bounds by luck, so each case is drawn repeatedly.
    for (int i = 0; i < 50; ++i) {
      int64_t n = draw(c.parameters);
      EXPECT_GE(n, c.low) << c.name;
      EXPECT_LE(n, c.high) << c.name;
    }
  }
  // Only "min" is given: it is not used at all.
  bool belowMin = false;
  // If min were honoured, no draw could fall below it. With the defaults nearly all of the range
  // lies below 2147483640, so the loop normally stops at once.
  for (int i = 0; i < 20 && !belowMin; ++i) belowMin = draw(params({{"min", v("2147483640")}})) < 2147483640;
  EXPECT_TRUE(belowMin);
  // A wide range reaches far.
  bool high = false;
  // 4294967296 is 2^32, which a draw of only 32 bits could never exceed. It is a tiny part of
  // 1e15, so 20 tries are ample.
  for (int i = 0; i < 20 && !high; ++i) high = draw(params({{"min", v("0")}, {"max", v("1e15")}})) > 4294967296;
  EXPECT_TRUE(high);
}
