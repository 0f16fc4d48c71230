#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

using namespace platform;

TEST(UserDefaults, ValuesSurviveAReopen) {
  testsupport::ScopedSandbox sandbox;
  auto defaults = UserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults, UserDefaults::standardUserDefaults());
  EXPECT_EQ(defaults->path().rfind(Sandbox::preferencesDirectory(), 0), 0u);
  EXPECT_EQ(defaults->integerForKey("cabinVisible"), 0);  // never set
  EXPECT_TRUE(defaults->setObject("Ysportal_iOS_1.2", "UserAgent"));
  EXPECT_TRUE(defaults->setInteger(-1, "cabinVisible"));
  EXPECT_TRUE(defaults->setBool(true, "flag"));
  EXPECT_TRUE(defaults->setDouble(1.5, "ratio"));
  EXPECT_TRUE(defaults->setObject(Dictionary{{"device_id", Dictionary{{"stored_id", "abc"}}}}, "vigil_app"));
  EXPECT_TRUE(defaults->setObject(Data::fromString("xyz"), "blob"));
  EXPECT_TRUE(defaults->setObject(Date(12345), "when"));

  UserDefaults::resetStandardUserDefaults();
  auto reopened = UserDefaults::standardUserDefaults();
  EXPECT_NE(reopened, defaults);
  EXPECT_EQ(reopened->stringForKey("UserAgent"), "Ysportal_iOS_1.2");
  EXPECT_EQ(reopened->integerForKey("cabinVisible"), -1);
  EXPECT_TRUE(reopened->boolForKey("flag"));
  EXPECT_EQ(reopened->doubleForKey("ratio"), 1.5);
  EXPECT_EQ((*reopened->dictionaryForKey("vigil_app"))["device_id"]["stored_id"], Value("abc"));
  EXPECT_EQ(reopened->dataForKey("blob")->view(), "xyz");
  EXPECT_EQ(reopened->objectForKey("when"), Value(Date(12345)));

  EXPECT_TRUE(reopened->removeObjectForKey("UserAgent"));
  EXPECT_FALSE(UserDefaults(reopened->path()).stringForKey("UserAgent"));
}

TEST(UserDefaults, ConversionsAndRegisteredDefaults) {
  testsupport::TempDir dir;
  UserDefaults d(dir.file("p.plist").string());
  d.setObject("42", "text");
  d.setObject("YES", "yes");
  d.setObject(7, "number");
  EXPECT_EQ(d.integerForKey("text"), 42);
  EXPECT_EQ(d.doubleForKey("text"), 42.0);
  EXPECT_TRUE(d.boolForKey("yes"));
  EXPECT_EQ(d.stringForKey("number"), "7");
  EXPECT_FALSE(d.arrayForKey("text"));
  d.registerDefaults(Dictionary{{"number", 1}, {"fallback", "on"}});
  EXPECT_EQ(d.integerForKey("number"), 7);  // a stored value wins
  EXPECT_EQ(d.stringForKey("fallback"), "on");
  EXPECT_EQ(d.dictionaryRepresentation()["fallback"], Value("on"));
  EXPECT_FALSE(UserDefaults(d.path()).stringForKey("fallback"));  // never written
}

TEST(UserDefaults, WritesOnlyWhenAValueChanges) {
  testsupport::TempDir dir;
  std::string path = dir.file("p.plist").string();
  UserDefaults d(path);
  d.setInteger(1, "switch");
  ASSERT_TRUE(d.synchronize());
  ASSERT_TRUE(FileManager::removeItem(path));
  EXPECT_TRUE(d.setInteger(1, "switch"));  // same value: nothing to write
  EXPECT_TRUE(d.removeObjectForKey("missing"));
  EXPECT_TRUE(d.synchronize());
  EXPECT_FALSE(FileManager::fileExists(path));
  EXPECT_TRUE(d.setBool(true, "switch"));  // another kind of value is a change
  EXPECT_TRUE(d.synchronize());
  EXPECT_TRUE(FileManager::fileExists(path));
}

TEST(UserDefaults, ChangesOfOneTurnAreWrittenTogetherBeforeTheLoopWaits) {
  testsupport::TempDir dir;
  std::string path = dir.file("p.plist").string();
  UserDefaults d(path);
  for (int i = 0; i < 20; ++i) d.setInteger(i, format("k%d", i));
  EXPECT_FALSE(FileManager::fileExists(path));  // nothing written while the turn runs
  EXPECT_EQ(d.integerForKey("k19"), 19);        // yet every reader sees the changes

  ASSERT_TRUE(RunLoop::main().runUntil([&] { return FileManager::fileExists(path); }, std::chrono::seconds(5)));
  auto written = PropertyList::readFile(path);
  ASSERT_TRUE(written.asDictionary());
  EXPECT_EQ(written.asDictionary()->size(), 20u);

  // A turn without changes writes nothing.
  ASSERT_TRUE(FileManager::removeItem(path));
  RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(20));
  EXPECT_FALSE(FileManager::fileExists(path));
}

TEST(UserDefaults, PendingChangesAreWrittenAtExit) {
  // The child is this program run again for this test alone; the parent
  // tells it where to write.
  const char* given = std::getenv("YS_TEST_DEFAULTS_PATH");
  std::optional<testsupport::TempDir> dir;
  if (!given) dir.emplace();
  const std::string path = given ? given : dir->file("p.plist").string();
  ASSERT_EQ(::setenv("YS_TEST_DEFAULTS_PATH", path.c_str(), 1), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A store that is never destroyed: only the exit writes it.
        static auto* kept = new UserDefaults(path);
        kept->setObject("kept", "k");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("YS_TEST_DEFAULTS_PATH");
  EXPECT_EQ(UserDefaults(path).stringForKey("k"), "kept");
}

TEST(UserDefaults, RefusesValuesAPropertyListCannotHold) {
  testsupport::TempDir dir;
  UserDefaults d(dir.file("p.plist").string());
  LogCapture capture(false);
  EXPECT_FALSE(d.setObject(Value::null(), "k"));
  EXPECT_FALSE(d.setObject(Array{Value::null()}, "k"));
  EXPECT_TRUE(d.objectForKey("k").isNil());
  EXPECT_TRUE(capture.contains("not a property-list value"));
}

TEST(UserDefaults, UnreadableFileStartsEmptyAndIsReplaced) {
  testsupport::TempDir dir;
  std::string path = dir.file("p.plist").string();
  ASSERT_TRUE(FileManager::writeFile(path, std::string_view("bplist00 garbage"), true));
  LogCapture capture(false);
  UserDefaults d(path);
  EXPECT_TRUE(capture.contains("Cannot read user defaults"));
  EXPECT_TRUE(d.dictionaryRepresentation().empty());
  EXPECT_TRUE(d.setObject("v", "k"));
  EXPECT_EQ(UserDefaults(path).stringForKey("k"), "v");
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
  testsupport::TempDir dir;
  std::string path = dir.file("p.plist").string();
  UserDefaults d(path);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 10; ++i) d.setInteger(i, format("t%d-%d", t, i));
    });
  }
  for (auto& t : threads) t.join();
  UserDefaults reopened(path);
  EXPECT_EQ(reopened.dictionaryRepresentation().size(), 40u);
  EXPECT_EQ(reopened.integerForKey("t3-9"), 9);
}

TEST(UserDefaults, SynchronizeTakesUpChangesOfAnotherStore) {
  testsupport::TempDir dir;
  std::string path = dir.file("p.plist").string();
  UserDefaults a(path), b(path);
  ASSERT_TRUE(a.setObject("from a", "k"));
  EXPECT_FALSE(b.stringForKey("k"));
  EXPECT_TRUE(b.synchronize());
  EXPECT_EQ(b.stringForKey("k"), "from a");
}
