/*
 * Checks bundles against a fixture directory: information values, resource paths, and the choice
 * of localized strings and files by the device's languages. The main bundle and the device's
 * languages are state of the whole process, so the tests put both back when they are done.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/device/Device.h"
#include "platform/system/Bundle.h"

using namespace platform;

namespace {

// Resolved against the working directory at start-up, so the tests must run from the directory
// that contains "tests".
const std::string kFixture = std::filesystem::absolute("tests/fixtures/bundle").string();

// Sets the device's languages for one test.
struct Languages {
  explicit Languages(std::vector<std::string> languages) {
    // Starts from the current device, so only the languages change.
    DeviceInfo info = Device::current();
    info.preferredLanguages = std::move(languages);
    Device::setCurrent(info);
  }
  ~Languages() { Device::reset(); }
};

}  // namespace

TEST(Bundle, InformationAndResources) {
  Bundle::setMainBundlePath(kFixture);
  auto bundle = Bundle::mainBundle();
  // Repeated calls answer the same object, not an equal copy.
  EXPECT_EQ(bundle, Bundle::mainBundle());
  EXPECT_EQ(bundle->bundleIdentifier(), "no.ysportal.test");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"), Value("1.2"));
  EXPECT_EQ(bundle->infoDictionary()["CFBundleVersion"], Value("345"));
  EXPECT_EQ(bundle->pathForResource("kartmap", "plist"), kFixture + "/kartmap.plist");
  EXPECT_EQ(bundle->pathForResource("kartmap.plist", ""), kFixture + "/kartmap.plist");
  EXPECT_EQ(bundle->pathForResource("page", "mustache", "templates"), kFixture + "/templates/page.mustache");
  EXPECT_FALSE(bundle->pathForResource("missing", "png"));
  EXPECT_FALSE(bundle->pathForResource("page", "mustache"));  // not at the top level
  EXPECT_EQ(bundle->pathsForResources("txt"), std::vector<std::string>{kFixture + "/shared.txt"});
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "nb"}));
  // Set at run time (the screens' version label, the user agent), and removed again.
  bundle->setObjectForInfoDictionaryKey(Value("3.1"), "CFBundleShortVersionString");
  bundle->setObjectForInfoDictionaryKey(Value("x"), "YSExtra");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"), Value("3.1"));
  EXPECT_EQ(bundle->infoDictionary()["YSExtra"], Value("x"));
  // An empty Value removes the key; the other keys stay, as CFBundleVersion shows.
  bundle->setObjectForInfoDictionaryKey(Value(), "YSExtra");
  EXPECT_FALSE(bundle->infoDictionary().contains("YSExtra"));
  EXPECT_EQ(bundle->infoDictionary()["CFBundleVersion"], Value("345"));
  Bundle::setMainBundlePath("");
  // The path exists but is a file, not a directory, so no bundle comes of it.
  EXPECT_FALSE(Bundle::create(kFixture + "/shared.txt"));
}

TEST(Bundle, LocalizedLookupFollowsThePreferredLanguages) {
  auto bundle = Bundle::create(kFixture);
  ASSERT_TRUE(bundle);
  {
    Languages norwegian({"nb-NO", "en"});
    // "nb-NO" finds the bundle's "nb": the region is dropped when there is no closer match.
    EXPECT_EQ(bundle->preferredLocalizations(), (std::vector<std::string>{"nb", "en"}));
    EXPECT_EQ(bundle->localizedString("Cabins", ""), "Hytter");
    EXPECT_EQ(bundle->pathForResource("flag", "txt"), kFixture + "/nb.lproj/flag.txt");
    EXPECT_EQ(bundle->localizedString("open", "", "Menu"), "\xC3\x85pne");
    // A key the table lacks: the value given, else the key.
    EXPECT_EQ(bundle->localizedString("greeting", ""), "greeting");
    EXPECT_EQ(bundle->localizedString("greeting", "Hei"), "Hei");
    EXPECT_EQ(bundle->localizedString("x", "", "NoSuchTable"), "x");
  }
  auto other = Bundle::create(kFixture);  // tables are kept per bundle: a fresh one sees the new language
  // The Norwegian setting has ended with its block, so the two never overlap and each reset
  // belongs to its own setting.
  Languages german({"de"});
  // The bundle has no German, so English steps in.
  EXPECT_EQ(other->preferredLocalizations(), std::vector<std::string>{"en"});
  EXPECT_EQ(other->localizedString("Cabins", ""), "Cabins");
  // English has this key, yet under "nb", "en" above the answer was the key itself: a missing
  // entry does not fall through to the next language.
  EXPECT_EQ(other->localizedString("greeting", ""), "Hello %@");
  EXPECT_EQ(other->pathForResource("flag", "txt"), kFixture + "/en.lproj/flag.txt");
}
