// A damaged store file and the files beside it are moved aside whole or not
// at all, whichever move fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "guide/internal/StoreFiles.h"
#include "platform/files/FileManager.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The files in the folder, by name, with what they hold.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

}  // namespace

TEST(StoreFiles, TheStoreFileAndItsSideFilesMoveTogetherOrNotAtAll) {
  const std::map<std::string, std::string> before = {
      {"YS_1_2.sqlite", "pages"}, {"YS_1_2.sqlite-wal", "a log"}, {"YS_1_2.sqlite-shm", "its index"}};
  const std::map<std::string, std::string> moved = {
      {"kept", "pages"}, {"kept-wal", "a log"}, {"kept-shm", "its index"}};
  struct Case {
    const char* fails;  // the file whose move fails; nothing: none does
    bool whole;
  };
  for (const Case c : {Case{nullptr, true}, Case{"YS_1_2.sqlite", false}, Case{"YS_1_2.sqlite-wal", false},
                       Case{"YS_1_2.sqlite-shm", false}}) {
    SCOPED_TRACE(c.fails ? c.fails : "none");
    testsupport::TempDir dir;
    for (const auto& [name, bytes] : before) std::ofstream(dir.file(name), std::ios::binary) << bytes;
    int moves = 0;
    const guide_detail::MoveFile move = [&](const std::string& from, const std::string& to, platform::ErrorPtr* e) {
      ++moves;
      if (c.fails && fs::path(from).filename() == c.fails) {
        *e = platform::Error::make("NSCocoaErrorDomain", 513, "refused");
        return false;
      }
      return platform::FileManager::moveItem(from, to, e);
    };
    platform::ErrorPtr error;
    EXPECT_EQ(guide_detail::moveStoreFiles(dir.file("YS_1_2.sqlite").string(), dir.file("kept").string(), move, &error),
              c.whole);
    EXPECT_EQ(filesIn(dir.path()), c.whole ? moved : before);
    if (!c.whole) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->localizedDescription(), "refused");
    }
    // The store file's move comes first: when it fails, nothing else is tried.
    if (c.fails && std::string_view(c.fails) == "YS_1_2.sqlite") {
      EXPECT_EQ(moves, 1);
    }
  }
}
