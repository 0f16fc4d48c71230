#include <gtest/gtest.h>

#include <set>

#include "platform/text/UUID.h"

using namespace platform;

TEST(UUID, FormsAndParsing) {
  UUID a = UUID::random();
  std::string text = a.string();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(text[i], '-');
  EXPECT_EQ(text[14], '4');  // version 4
  for (char c : text) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'A' && c <= 'F')) << text;
  EXPECT_EQ(UUID::parse(text), a);
  EXPECT_EQ(UUID::parse(a.lowercaseString()), a);
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
  for (const char* bad : {"", "xyz", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                          "E621E1F8C36C495A93FC0C247A3E6E5F0000"}) {
    EXPECT_FALSE(UUID::parse(bad)) << bad;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string next = UUID::random().string();
    // Every one is of version 4 and of the RFC 4122 variant, whatever its random bits.
    ASSERT_EQ(next[14], '4') << next;
    ASSERT_TRUE(next[19] == '8' || next[19] == '9' || next[19] == 'A' || next[19] == 'B') << next;
    seen.insert(next);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
