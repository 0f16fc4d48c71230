#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files/FileManager.h"
#include "platform/text/Path.h"
#include "testsupport/TempDir.h"

using namespace platform;

TEST(FileManager, WritesReadsListsMovesAndRemoves) {
  testsupport::TempDir dir;
  std::string root = dir.path().string();
  std::string nested = appendingPathComponent(root, "a/b/c");
  ASSERT_TRUE(FileManager::createDirectory(nested, true));
  EXPECT_TRUE(FileManager::createDirectory(nested, true));  // already there
  EXPECT_TRUE(FileManager::isDirectory(nested));

  std::string file = appendingPathComponent(nested, "x.txt");
  ASSERT_TRUE(FileManager::writeFile(file, std::string_view("hello"), true));
  EXPECT_EQ(FileManager::contentsOfFile(file)->view(), "hello");
  EXPECT_EQ(FileManager::fileSize(file), 5u);
  ASSERT_TRUE(FileManager::writeFile(file, std::string_view("hi"), false));
  EXPECT_EQ(FileManager::contentsOfFile(file)->view(), "hi");
  EXPECT_TRUE(FileManager::modificationDate(file));
  EXPECT_GT(*FileManager::freeSpace(root), 0u);

  ASSERT_TRUE(FileManager::writeFile(appendingPathComponent(nested, "a.txt"), Data(), true));
  EXPECT_EQ(*FileManager::contentsOfDirectory(nested), (std::vector<std::string>{"a.txt", "x.txt"}));

  std::string moved = appendingPathComponent(root, "moved.txt");
  ASSERT_TRUE(FileManager::moveItem(file, moved));
  EXPECT_FALSE(FileManager::fileExists(file));
  ASSERT_TRUE(FileManager::copyItem(appendingPathComponent(root, "a"), appendingPathComponent(root, "copy")));
  EXPECT_TRUE(FileManager::fileExists(appendingPathComponent(root, "copy/b/c/a.txt")));
  ASSERT_TRUE(FileManager::removeItem(appendingPathComponent(root, "a")));
  EXPECT_FALSE(FileManager::fileExists(nested));
}

TEST(FileManager, ErrorsCarryTheirCodes) {
  testsupport::TempDir dir;
  std::string root = dir.path().string();
  std::string missing = appendingPathComponent(root, "missing");
  std::string there = appendingPathComponent(root, "there");
  ASSERT_TRUE(FileManager::writeFile(there, std::string_view("x"), true));

  ErrorPtr e;
  EXPECT_FALSE(FileManager::contentsOfFile(missing, &e));
  EXPECT_EQ(e->code(), kFileReadNoSuchFileError);
  EXPECT_EQ(e->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(e->userInfo()["NSFilePath"], Value(missing));
  ASSERT_TRUE(e->underlyingError());
  EXPECT_EQ(e->underlyingError()->domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(e->underlyingError()->code(), ENOENT);

  EXPECT_FALSE(FileManager::removeItem(missing, &e));
  EXPECT_EQ(e->code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileManager::moveItem(there, there, &e));
  EXPECT_EQ(e->code(), kFileWriteFileExistsError);
  EXPECT_FALSE(FileManager::createDirectory(appendingPathComponent(missing, "sub"), false, &e));
  EXPECT_EQ(e->code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileManager::createDirectory(there, false, &e));
  EXPECT_EQ(e->code(), kFileWriteFileExistsError);
  EXPECT_FALSE(FileManager::writeFile(appendingPathComponent(missing, "f"), std::string_view("x"), true, &e));
  EXPECT_EQ(e->code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileManager::contentsOfFile(root, &e));  // a folder is not a file
  EXPECT_FALSE(FileManager::contentsOfDirectory(there, &e));
  EXPECT_TRUE(FileManager::syncFolder(root));
  EXPECT_FALSE(FileManager::syncFolder(missing, &e));
  EXPECT_EQ(e->code(), kFileNoSuchFileError);
  EXPECT_FALSE(FileManager::syncFolder(there, &e));  // a file is not a folder
}

TEST(FileManager, AtomicWritesNeverShowAHalfWrittenFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("state").string();
  const std::string a(size_t{256} * 1024, 'a'), b(size_t{256} * 1024, 'b');
  ASSERT_TRUE(FileManager::writeFile(path, std::string_view(a), true));
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      auto data = FileManager::contentsOfFile(path);
      if (!data || (data->view() != a && data->view() != b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(FileManager::writeFile(path, std::string_view(i % 2 ? a : b), true));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  // No temporary file is left behind, and the mode of the file is kept.
  EXPECT_EQ(*FileManager::contentsOfDirectory(dir.path().string()), std::vector<std::string>{"state"});
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(FileManager::writeFile(path, std::string_view("x"), true));
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new file: 0644 less the umask.
  mode_t mask = ::umask(027);
  ASSERT_TRUE(FileManager::writeFile(dir.file("new").string(), std::string_view("x"), true));
  ::umask(mask);
  ::stat(dir.file("new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(FileManager, ACrashMidWriteLeavesAWholeFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("store").string();
  const std::string old(1024, 'o');
  ASSERT_TRUE(FileManager::writeFile(path, std::string_view(old), true));
  const std::string next(8 << 20, 'n');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) (void)FileManager::writeFile(path, std::string_view(next), true);
  }
  // Kill the writer once it is inside a write (its temporary file exists).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (FileManager::contentsOfDirectory(dir.path().string())->size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
  auto data = FileManager::contentsOfFile(path);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->view() == old || data->view() == next) << data->size();
}

TEST(Path, Operations) {
  EXPECT_EQ(lastPathComponent("/tmp/scratch.tiff"), "scratch.tiff");
  EXPECT_EQ(lastPathComponent("/tmp/"), "tmp");
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(lastPathComponent(""), "");
  EXPECT_EQ(pathExtension("/a/logo.PNG"), "PNG");
  EXPECT_EQ(pathExtension("/a/index"), "");
  EXPECT_EQ(pathExtension("/a/.hidden"), "");
  EXPECT_EQ(pathExtension("/a.b/c"), "");
  EXPECT_EQ(deletingLastPathComponent("/tmp/scratch.tiff"), "/tmp");
  EXPECT_EQ(deletingLastPathComponent("/tmp/"), "/");
  EXPECT_EQ(deletingLastPathComponent("scratch"), "");
  EXPECT_EQ(deletingPathExtension("/tmp/a.tar.gz"), "/tmp/a.tar");
  EXPECT_EQ(appendingPathComponent("/tmp/", "/a"), "/tmp/a");
  EXPECT_EQ(appendingPathComponent("", "a"), "a");
  EXPECT_EQ(appendingPathExtension("/tmp/a", "txt"), "/tmp/a.txt");
  EXPECT_EQ(pathComponents("/tmp/a/"), (std::vector<std::string>{"/", "tmp", "a", "/"}));
  EXPECT_EQ(standardizingPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(standardizingPath("/../a"), "/a");
  EXPECT_EQ(standardizingPath("a/../../b"), "../b");
}
