/*
 * Checks where the program keeps its files: the home folder worked out from environment variables,
 * the folders beneath it, and unique names for temporary files. The first test changes variables
 * through a scoped environment and the second works in a scoped sandbox. The last one starts a
 * separate program, since what happens while a process exits can't be watched from inside the test
 * process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "testsupport/Command.h"
#include "testsupport/Environment.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

using namespace platform;

TEST(Sandbox, HomeComesFromTheEnvironment) {
  testsupport::TempDir dir;
  testsupport::ScopedEnvironment env;
  env.set("YSPORTAL_HOME", dir.path().c_str());
  EXPECT_EQ(Sandbox::defaultHome(), dir.path().string());
  // Passing null takes the variable out of play before the next one is tried. YSPORTAL_HOME comes
  // back unchanged, while XDG_DATA_HOME gains "/ysportal" and HOME gains "/.local/share/ysportal".
  env.set("YSPORTAL_HOME", nullptr);
  env.set("XDG_DATA_HOME", "/data/user");
  EXPECT_EQ(Sandbox::defaultHome(), "/data/user/ysportal");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/home/tur");
  EXPECT_EQ(Sandbox::defaultHome(), "/home/tur/.local/share/ysportal");
}

TEST(Sandbox, FoldersOfAFreshHome) {
  testsupport::ScopedSandbox sandbox;
  std::string home = sandbox.home().string();
  EXPECT_EQ(Sandbox::home(), home);
  EXPECT_EQ(Sandbox::documentsDirectory(), home + "/Documents");
  EXPECT_EQ(Sandbox::libraryDirectory(), home + "/Library");
  EXPECT_EQ(Sandbox::cachesDirectory(), home + "/Library/Caches");
  EXPECT_EQ(Sandbox::preferencesDirectory(), home + "/Library/Preferences");
  EXPECT_EQ(Sandbox::applicationSupportDirectory(), home + "/Library/Application Support");
  EXPECT_EQ(Sandbox::temporaryDirectory(), home + "/tmp");
  for (const auto& folder : {Sandbox::documentsDirectory(), Sandbox::cachesDirectory(), Sandbox::preferencesDirectory(),
                             Sandbox::applicationSupportDirectory(), Sandbox::temporaryDirectory()}) {
    EXPECT_TRUE(FileManager::isDirectory(folder)) << folder;
  }
  std::string unique = FileManager::uniquePath(Sandbox::temporaryDirectory(), "body");
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(unique.rfind(home + "/tmp/", 0), 0u);
  EXPECT_TRUE(unique.ends_with(".body"));
  // The test itself puts no file at the first path, yet a second call with the same arguments must
  // give another name.
  EXPECT_NE(unique, FileManager::uniquePath(Sandbox::temporaryDirectory(), "body"));
}

// A thread still at work while the process exits (the analytics store opening
// its file) may ask for the home, the defaults or the reachability provider
// after the static objects are destroyed: it gets them as they were.
TEST(Sandbox, ProcessWideStateOutlivesTheStaticObjectsAtExit) {
  testsupport::TempDir kept;
  testsupport::TempDir fallback;
  // Text this long doesn't fit inside a std::string object and lives on the heap.
  const std::string home = (kept.path() / "a-home-too-long-for-a-short-text").string();
  auto [out, status] = testsupport::runCommand("YSPORTAL_HOME='" + fallback.path().string() + "' " +
                                               PLATFORM_LATE_USER + " '" + home + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, fallback.path().string() + " 1 1\n");
}
