// A file lock keeps other processes out while its holder lives, and is let
// go when the holder is killed or lets it go, not when the holder closes
// another descriptor of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/ErrorCodes.h"
#include "platform/files/FileLock.h"
#include "platform/system/ProcessInfo.h"
#include "testsupport/Command.h"
#include "testsupport/Environment.h"
#include "testsupport/TempDir.h"

using platform::ErrorPtr;
using platform::FileLock;

namespace {
constexpr const char* kHolder = "YS_FILE_LOCK_HOLDER";  // the child's lock file
constexpr const char* kTaker = "YS_FILE_LOCK_TAKER";    // the file a child tries to lock once

// What another process hears when it tries to take the lock on the file:
// "taken", or "refused, held by <process id>".
std::string anotherProcessTries(const std::string& path) {
  const auto [output, status] =
      testsupport::runCommand(std::string(kTaker) + "='" + path + "' '" + platform::ProcessInfo::executablePath() +
                              "' --gtest_filter=FileLockTest.ClosingAnotherDescriptorOfTheFileKeepsTheLock");
  for (const char* said : {"taken", "refused, held by"}) {
    const size_t at = output.find(said);
    if (at != std::string::npos) return output.substr(at, output.find('\n', at) - at);
  }
  return output;
}
}  // namespace

TEST(FileLockTest, AnotherProcessIsRefusedWithTheHoldersIdUntilTheHolderIsKilled) {
  if (const char* path = std::getenv(kHolder)) {
    // The child: takes the lock, says so, and holds it until it is killed.
    auto lock = FileLock::create(path);
    std::printf("%s %d\n", lock ? "held by" : "refused to", static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  testsupport::TempDir dir;
  const std::string path = dir.file("home.lock").string();
  testsupport::ScopedEnvironment env;
  env.set(kHolder, path.c_str());
  testsupport::PipedProcess child(
      {platform::ProcessInfo::executablePath(),
       "--gtest_filter=FileLockTest.AnotherProcessIsRefusedWithTheHoldersIdUntilTheHolderIsKilled"});
  ASSERT_TRUE(child.started());
  std::string said;
  while (auto line = child.readLine())
    if (line->starts_with("held by ") || line->starts_with("refused to ")) {
      said = *line;
      break;
    }
  ASSERT_TRUE(said.starts_with("held by ")) << said;
  const pid_t holder = static_cast<pid_t>(std::stol(said.substr(8)));

  pid_t other = -1;
  ErrorPtr error;
  EXPECT_EQ(FileLock::create(path, &other, &error), nullptr);
  EXPECT_EQ(other, holder);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), EWOULDBLOCK);
  EXPECT_NE(error->localizedDescription().find(std::to_string(holder)), std::string::npos)
      << error->localizedDescription();

  // Killed, the holder leaves the lock to the next process (this one).
  child.kill();
  error = nullptr;
  auto lock = FileLock::create(path, &other, &error);
  EXPECT_NE(lock, nullptr);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(error, nullptr);

  // A file that cannot be made: no holder, and why.
  EXPECT_EQ(FileLock::create(dir.file("missing/home.lock").string(), &other, &error), nullptr);
  EXPECT_EQ(other, 0);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ENOENT);
}

TEST(FileLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  if (const char* path = std::getenv(kTaker)) {
    pid_t other = 0;
    auto lock = FileLock::create(path, &other);
    std::printf(lock ? "taken\n" : "refused, held by %d\n", static_cast<int>(other));
    return;
  }
  testsupport::TempDir dir;
  const std::string path = dir.file("home.lock").string();
  auto lock = FileLock::create(path);
  ASSERT_NE(lock, nullptr);
  const std::string held = "refused, held by " + std::to_string(::getpid());
  EXPECT_EQ(anotherProcessTries(path), held);

  // The process opens the file otherwise and closes it again.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_EQ(anotherProcessTries(path), held);
  // A second lock from this process is refused as well (and closes what it opened).
  pid_t holder = 0;
  EXPECT_EQ(FileLock::create(path, &holder), nullptr);
  EXPECT_EQ(holder, ::getpid());
  EXPECT_EQ(anotherProcessTries(path), held);

  lock.reset();
  EXPECT_EQ(anotherProcessTries(path), "taken");
}
