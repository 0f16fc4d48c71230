#include <gtest/gtest.h>

#include <cmath>

#include "platform/text/CurrentCalendar.h"

using namespace platform;

TEST(CurrentCalendar, WeeksOfTheYearFollowTheLocalesRules) {
  const struct {
    double seconds;
    const char* locale;
    long week;
  } cases[] = {
      {1609502400, "nb_NO", 53},  // Friday 1 January 2021: still the last week of 2020
      {1609502400, "en_US", 1},   // ... but the first week where weeks start on Sunday
      {1609761600, "nb_NO", 1},   // Monday 4 January 2021
      {1735560000, "nb_NO", 1},   // Monday 30 December 2024 belongs to 2025's first week
      {1612785600, "nb_NO", 6},   // Monday 8 February 2021
  };
  for (const auto& c : cases)
    EXPECT_EQ(weekOfYear(Date(c.seconds), c.locale, "Europe/Oslo"), c.week) << c.seconds << " " << c.locale;
  EXPECT_EQ(weekOfYear(Date(NAN)), 0);
  EXPECT_GE(weekOfYear(Date::now()), 1);
}
