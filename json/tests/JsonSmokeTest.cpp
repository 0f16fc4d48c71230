/*
 * Parses one small document and writes it back.
 */
#include <gtest/gtest.h>

#include "json/JsonParser.h"
#include "json/JsonWriter.h"

TEST(JsonSmoke, RoundTrip) {
  JsonParser p;
  auto v = p.objectWithString(R"({"a":[1,2.5,"x\u00e5",true,null,-0.0,12345678901234567890123]})");
  ASSERT_FALSE(v.isNil()) << p.error();
  JsonWriter w;
  auto s = w.stringWithObject(v);
  ASSERT_TRUE(s) << w.error();
  // The escaped letter comes back as UTF-8, and -0.0 keeps its sign.
  EXPECT_EQ(*s, R"({"a":[1,2.5,"xå",true,null,-0,12345678901234567890123]})");
}
