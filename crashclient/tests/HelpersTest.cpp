/*
 * Calls the client's free helper functions with ordinary and broken input: timestamps, JSON
 * values, nil checks, text cutting, network type and last location. Broken input is expected to
 * give a quiet result such as 0, a nil value or an empty optional, while require_non_nil throws.
 * Reachability flags and the current location outlive a single call, so the tests that set them
 * clear them again before ending.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crashclient/CRHelpers.h"
#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "testsupport/TempDir.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::Value;

TEST(CRHelpers, TimeStampsAreGMTTextsInBothFormats) {
  // 2014-03-05 09:07:02.345 GMT.
  Date date(1394010422.345);
  EXPECT_EQ(timestamp_string_from_date(date), "2014-03-05T09:07:02");
  EXPECT_EQ(timestamp_ms_string_from_date(date), "2014-03-05T09:07:02.345Z");
  // Date is built from seconds since 1970: 1394010422 is 16134 days plus 32822 seconds, which is
  // 09:07:02. The parser answers in seconds since the reference date, so both sides are compared
  // on that scale.
  EXPECT_DOUBLE_EQ(timestamp_from_string("2014-03-05T09:07:02"), Date(1394010422).secondsSinceReferenceDate());
  EXPECT_NEAR(timestamp_from_ms_string("2014-03-05T09:07:02.345Z"), date.secondsSinceReferenceDate(), 1e-6);
  // Texts that do not read count as the reference date.
  for (const char* bad : {"", "2014-03-05 09:07:02", "yesterday", "2014-03-05T09:07:02.345Z"})
    EXPECT_EQ(timestamp_from_string(bad), 0) << bad;
  // Each parser reads only its own format. The price of answering 0 is that a bad text cannot be
  // told from the reference date itself.
  EXPECT_EQ(timestamp_from_ms_string("2014-03-05T09:07:02"), 0);
  // The text carries no fraction, so the round trip can lose almost a second; the tolerance of 2
  // also covers the time between the two clock readings.
  EXPECT_NEAR(timestamp_from_string(timestamp_string_now()), Date::now().secondsSinceReferenceDate(), 2);
  EXPECT_EQ(seconds_from_milliseconds(60000), 60);
  EXPECT_TRUE(std::isnan(seconds_from_milliseconds(std::nan(""))));
}

TEST(CRHelpers, InfinitiesTravelAsTexts) {
  // JSON has no number for infinity or NaN, so these become strings while finite values stay
  // numbers.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_value_from_double(inf), Value("INFINITY"));
  EXPECT_EQ(json_value_from_double(-inf), Value("-INFINITY"));
  EXPECT_EQ(json_value_from_double(std::nan("")), Value("NAN"));
  EXPECT_EQ(json_value_from_double(2.5), Value(2.5));

  // Numeric text is not parsed: "12" gives 0, and only the special words are read from strings.
  struct Case {
    Value value;
    double expected;
  } cases[] = {
      {Value(2.5), 2.5},          {Value("INFINITY"), inf}, {Value("+infinity"), inf},
      {Value("-infinity"), -inf}, {Value("12"), 0},         {Value(), 0},
      {Value::null(), 0},         {Value(Array{1}), 0},     {Value(int64_t{7}), 7},
      {Value(true), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(double_from_json_value(c.value), c.expected) << c.value.description();
  // NaN differs from itself, so it cannot sit in the table, where EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(double_from_json_value(Value("nan"))));
}

TEST(CRHelpers, JSONHelpersAnswerNothingInsteadOfFailing) {
  EXPECT_EQ(json_object_from_data(std::string_view(R"({"a":[1,"b",null]})")),
            Value(Dictionary{{"a", Array{1, "b", Value::null()}}}));
  // A bare number or string is refused too: the top level has to be an object or an array.
  for (const char* bad : {"", "{", "12", "\"text\"", "{\"a\":1} trailing", "\xff\xfe"})
    EXPECT_TRUE(json_object_from_data(std::string_view(bad)).isNil()) << bad;
  EXPECT_EQ(json_string_from_object(Value(Dictionary{{"k", Array{1, true}}})), "{\"k\":[1,true]}");
  EXPECT_FALSE(json_string_from_object(Value()));
  // Neither NaN nor raw bytes can be written as JSON.
  EXPECT_FALSE(json_data_from_object(Value(Array{std::nan("")})));
  EXPECT_FALSE(json_data_from_object(Value(Array{platform::Data::fromString("x")})));

  testsupport::TempDir dir;
  std::string path = dir.file("x.js").string();
  EXPECT_TRUE(json_write_to_file(Value(Array{"a", 1}), path, true));
  EXPECT_EQ(json_object_from_file(path), Value(Array{"a", 1}));
  EXPECT_FALSE(json_write_to_file(Value(Array{std::nan("")}), dir.file("y.js").string(), true));
  EXPECT_TRUE(json_object_from_file(dir.file("y.js").string()).isNil());
}

TEST(CRHelpers, NilGuards) {
  // Value() and Value::null() are two kinds of nothing. This check accepts both, whereas
  // require_non_nil below stops only the first.
  EXPECT_TRUE(is_nil_or_null(Value()));
  EXPECT_TRUE(is_nil_or_null(Value::null()));
  EXPECT_FALSE(is_nil_or_null(Value(0)));
  try {
    require_non_nil(Value());
    FAIL() << "nil passed";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "PreventNil");
    EXPECT_EQ(e.reason(), "Attempted to use nil object");
  }
  EXPECT_EQ(require_non_nil(Value::null()), Value::null());

  platform::ArrayBuilder array;
  add_object_or_default(array, Value(), Value("none"));
  add_object_or_default(array, Value(1), Value("none"));
  EXPECT_EQ(array.build(), (Array{"none", 1}));
  platform::DictionaryBuilder into;
  Dictionary from{{"a", 1}};
  copy_value_or_default(&into, &from, "a", Value(0));
  copy_value_or_default(&into, &from, "b", Value(0));
  // Without a target or a source nothing is copied, not even the default, so "c" stays absent.
  copy_value_or_default(nullptr, &from, "c", Value(0));
  copy_value_or_default(&into, nullptr, "c", Value(0));
  EXPECT_EQ(into.build(), (Dictionary{{"a", 1}, {"b", 0}}));
}

TEST(CRHelpers, LongTextsAreCutTo255CharactersWithOneLine) {
  platform::LogCapture log(false);
  EXPECT_EQ(truncate_to_255(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(log.lines().size(), 0u);
  std::string long256 = std::string(255, 'a') + "b";
  EXPECT_EQ(truncate_to_255(long256), std::string(255, 'a'));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[Vigil] error: Truncating long string to 255 characters: \"" + long256 + "\"");

  // Characters, not bytes: 255 two-byte letters stay whole; a cut never splits one.
  std::string oes;
  // These 255 letters take 510 bytes, so a limit counted in bytes would cut far too early.
  for (int i = 0; i < 255; ++i) oes += "\xc3\xb8";
  EXPECT_EQ(truncate_to_255(oes), oes);
  EXPECT_EQ(truncate_to_255(oes + "\xc3\xb8"), oes);
  // The literal is split because a hex escape takes every hex digit that follows, and the next
  // letter, b, is one. The word has 6 characters in 8 bytes.
  EXPECT_EQ(cr_characterCount("bl\xc3\xa5"
                              "b\xc3\xa6"
                              "r"),
            6u);
  EXPECT_EQ(cr_prefixCharacters("bl\xc3\xa5"
                                "b\xc3\xa6"
                                "r",
                                3),
            "bl\xc3\xa5");
}

TEST(CRHelpers, ActiveNetworkTypeFromTheReachabilityFlags) {
  struct Case {
    std::optional<bool> internet, wifi;
    int64_t type;
  } cases[] = {
      {std::nullopt, std::nullopt, 2},
      {true, std::nullopt, 2},
      {std::nullopt, true, 2},
      {false, true, 3},
      {false, false, 3},
      {true, true, 1},
      {true, false, 0},
  };
  for (const Case& c : cases) {
    // An empty optional skips its setter, so without this reset the flag of the previous case
    // would still count.
    cr_resetReachabilityFlags();
    if (c.internet) set_internet_reachable(*c.internet);
    if (c.wifi) set_wifi_reachable(*c.wifi);
    EXPECT_EQ(active_network_type(), c.type);
  }
  cr_resetReachabilityFlags();
}

TEST(CRHelpers, TheLastPositionIsKept) {
  set_current_location(platform::Location(60.39, 5.32));
  ASSERT_TRUE(current_location());
  EXPECT_EQ(current_location()->coordinate(), (platform::Coordinate{60.39, 5.32}));
  set_current_location(std::nullopt);
  EXPECT_FALSE(current_location());
  EXPECT_FALSE(cr_isDebuggerConnected());
}
