/*
 * Pins down how dates turn into text and back, with instants held as seconds since 1970. The HTTP
 * pair reads many spellings but writes a single one; pattern-driven formatters and
 * locale-dependent week numbers follow. Both halves share the instant k1994, so their expected
 * texts can be compared.
 */
#include <gtest/gtest.h>

#include "platform/text/DateFormatter.h"

using namespace platform;

namespace {
constexpr double k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
}

// Missing parts have fixed meanings: no seconds reads as :00, hence k1994 - 37, and no zone reads
// as GMT. An offset is taken off, so 09:49:37 +0100 is 08:49:37 GMT.
TEST(HTTPDate, ReadsAllThreeForms) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},     {"06 Nov 1994 08:49:37 GMT", k1994},  // no weekday
      {"Sun, 06 Nov 1994 08:49 GMT", k1994 - 37},                                         // no seconds
      {"06 Nov 1994 08:49 GMT", k1994 - 37},        {"sun, 06 nov 1994 08:49:37 gmt", k1994},
      {"Sun, 06 Nov 1994 08:49:37 +0000", k1994},   {"Sun, 06 Nov 1994 09:49:37 +0100", k1994},
      {"Sun, 06 Nov 1994 08:49:37", k1994},         {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},  // RFC 850
      {"Sunday, 06-Nov-1994 08:49:37 GMT", k1994},  {"06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},  // asctime
      {"Sun Nov 6 08:49:37 1994", k1994},           {"Nov  6 08:49 1994", k1994 - 37},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},         {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799}, {"Wed, 01 Jan 2025 00:00:00 GMT", 1735689600},
  };
  for (const auto& c : cases) {
    auto d = parseHTTPDate(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->secondsSince1970(), c.expected) << c.text;
  }
}

// Values out of range are refused, not rolled over into the next day or month. 1900 was no leap
// year (divisible by 100 but not by 400), while 29 Feb 2000 is accepted above. A two-digit year
// fails in the asctime form, though the dashed form takes it.
TEST(HTTPDate, RefusesMalformedDates) {
  const char* bad[] = {
      "",
      "garbage",
      "Sun, 06 Nov 1994",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 PST",
      "Sun, 06 Nov 1994 08:49:37 GMT trailing",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 006 Nov 1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 94",
      "Funday, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 +01",
      "Sun, 06 Nov 99999 08:49:37 GMT",
  };
  for (const char* s : bad) EXPECT_FALSE(parseHTTPDate(s)) << s;
}

TEST(HTTPDate, FormatsAndRoundTrips) {
  EXPECT_EQ(formatHTTPDate(Date(k1994)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded: 37.9 seconds still prints as 37.
  EXPECT_EQ(formatHTTPDate(Date(k1994 + 0.9)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPDate(Date(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Whole seconds, since the text has no place for a fraction and the comparison is exact.
  for (double t : {0.0, k1994, 951825600.0, 4102444800.0, 1234567890.0}) {
    auto back = parseHTTPDate(formatHTTPDate(Date(t)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->secondsSince1970(), t);
  }
}

TEST(DateFormatter, PatternsInGMTWithTheFixedLocale) {
  DateFormatter request("EEE, d MMM yyyy HH:mm:ss Z");
  // The quoted '.000Z' is literal text, so this pattern carries no milliseconds; the SSS in the
  // next one does.
  DateFormatter response("yyyy-MM-dd'T'HH:mm:ss'.000Z'");
  DateFormatter millis("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "en_US");
  DateFormatter rfc1123("EEE, dd MMM yyyy HH:mm:ss z");
  ASSERT_TRUE(request.isValid() && response.isValid() && millis.isValid() && rfc1123.isValid());

  EXPECT_EQ(request.string(Date(k1994)), "Sun, 6 Nov 1994 08:49:37 +0000");
  EXPECT_EQ(response.string(Date(k1994)), "1994-11-06T08:49:37.000Z");
  EXPECT_EQ(millis.string(Date(k1994 + 0.25)), "1994-11-06T08:49:37.250Z");
  EXPECT_EQ(response.date("1994-11-06T08:49:37.000Z")->secondsSince1970(), k1994);
  EXPECT_EQ(millis.date("1994-11-06T08:49:37.250Z")->secondsSince1970(), k1994 + 0.25);
  EXPECT_EQ(rfc1123.date("Sun, 06 Nov 1994 08:49:37 GMT")->secondsSince1970(), k1994);

  EXPECT_FALSE(response.date("1994-11-06T08:49:37.000Z extra"));
  EXPECT_FALSE(response.date("1994-13-06T08:49:37.000Z"));
  EXPECT_FALSE(response.date(""));
  EXPECT_FALSE(rfc1123.date("Sun, 06 Nov 1994"));

  // Oslo is one hour ahead of GMT in November, so 08:49 becomes 09:49.
  DateFormatter oslo("yyyy-MM-dd HH:mm", "en_US_POSIX", "Europe/Oslo");
  EXPECT_EQ(oslo.string(Date(k1994)), "1994-11-06 09:49");
}

// An unknown time zone makes the whole formatter invalid instead of falling back to another zone.
TEST(DateFormatter, BadSetUpWritesNothing) {
  DateFormatter bad("yyyy-MM-dd", "en_US_POSIX", "Nowhere/Atlantis");
  EXPECT_FALSE(bad.isValid());
  EXPECT_EQ(bad.string(Date(0)), "");
  EXPECT_FALSE(bad.date("1970-01-01"));
}

TEST(DateFormatter, WeekOfYearFollowsTheLocale) {
  // 2021-01-03 (a Sunday): week 53 of 2020 by ISO rules, week 2 of 2021 in the US.
  Date sunday(1609675200);
  // Norwegian weeks start on Monday, so this Sunday still ends the old week; US weeks start on
  // Sunday, so it opens a new one.
  EXPECT_EQ(weekOfYear(sunday, "nb_NO", "GMT"), 53);
  EXPECT_EQ(weekOfYear(sunday, "en_US", "GMT"), 2);
  EXPECT_EQ(weekOfYear(Date(1625140800), "nb_NO", "GMT"), 26);  // 2021-07-01
}
