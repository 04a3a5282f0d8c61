#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "platform/DateTime.h"
#include "support/TestFolder.h"

using namespace velm;

TEST(DateTime, EncodeDecodeKnownDays) {
  struct Case {
    int y, m, d;
    double serial;
  } cases[] = {
      {1899, 12, 30, 0},   {1900, 1, 1, 2},      {1970, 1, 1, 25569},
      {2001, 1, 1, 36892}, {100, 1, 1, -657434}, {2024, 2, 29, 45351},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDate(c.y, c.m, c.d), c.serial) << c.y;
    int y, m, d;
    DecodeDate(c.serial, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
  TDateTime out;
  EXPECT_FALSE(TryEncodeDate(1994, 2, 31, out));
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, out));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, out));
  EXPECT_THROW(EncodeDate(2001, 13, 1), EConvertError);
}

TEST(DateTime, TimeOfDayAndWeekday) {
  TDateTime v = EncodeDateTime(2011, 2, 5, 13, 20, 30);
  int h, mi, s, ms;
  DecodeTime(v, h, mi, s, ms);
  EXPECT_EQ(h * 10000 + mi * 100 + s, 132030);
  EXPECT_EQ(DayOfWeek(v), 7);                        // Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(1994, 11, 6)), 1);  // Sunday
  // Before 30 December 1899 the time of day still counts forward from the day's start.
  TDateTime early = EncodeDateTime(1899, 12, 29, 6, 0, 0);
  EXPECT_DOUBLE_EQ(early, -1.25);
  DecodeTime(early, h, mi, s, ms);
  EXPECT_EQ(h, 6);
}

TEST(DateTime, UnixConversionFollowsTheZone) {
  test::TScopedTimeZone tz("<+03>-3");
  TDateTime local = UnixToLocalDateTime(0);
  EXPECT_DOUBLE_EQ(local, EncodeDateTime(1970, 1, 1, 3, 0, 0));
  time_t t;
  long ns;
  ASSERT_TRUE(LocalDateTimeToUnix(local, t, ns));
  EXPECT_EQ(t, 0);
}

TEST(DateTime, TimeZoneBias) {
  struct Case {
    const char* tz;
    int bias;
  } cases[] = {{"<+03>-3", -180}, {"UTC0", 0}, {"<-0330>3:30", 210}, {"<-05>5", 300}};
  for (const auto& c : cases) {
    test::TScopedTimeZone tz(c.tz);
    int bias = 12345;
    ASSERT_TRUE(GetTimeZoneBias(bias)) << c.tz;
    EXPECT_EQ(bias, c.bias) << c.tz;
  }
}

// A file date goes to a moment and back with one offset, the zone's standard time: an hour that
// daylight saving skips (a gap) or repeats (an overlap) comes back as itself, where the zone's
// own rules moved a skipped hour on by one (the file was fetched again at every new build).
TEST(DateTime, FileDatesRoundTripInGapsAndOverlaps) {
  const struct {
    const char* tz;
    long standard;  // seconds east of UTC
    TDateTime local;
  } cases[] = {
      {"Europe/Berlin", 3600, EncodeDateTime(2025, 3, 30, 2, 30, 0)},      // gap
      {"Europe/Berlin", 3600, EncodeDateTime(2025, 10, 26, 2, 30, 0)},     // overlap
      {"Europe/Berlin", 3600, EncodeDateTime(2025, 7, 1, 12, 0, 0, 250)},  // summer
      {"Europe/Berlin", 3600, EncodeDateTime(2025, 1, 1, 0, 0, 0)},
      {"Europe/Moscow", 3 * 3600, EncodeDateTime(2010, 3, 28, 2, 30, 0)},   // gap
      {"Europe/Moscow", 3 * 3600, EncodeDateTime(2011, 3, 27, 2, 59, 59)},  // the last gap
      {"Europe/Moscow", 3 * 3600, EncodeDateTime(2010, 10, 31, 2, 30, 0)},  // overlap
      {"Europe/Moscow", 3 * 3600, EncodeDateTime(2014, 10, 26, 1, 30, 0)},  // overlap (+4 to +3)
      {"Europe/Moscow", 3 * 3600, EncodeDateTime(1960, 6, 1, 8, 0, 0)},
  };
  for (const auto& c : cases) {
    test::TScopedTimeZone tz(c.tz);
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.local));
    EXPECT_EQ(StandardZoneOffsetSeconds(), c.standard);
    time_t t = 0;
    long ns = 0;
    ASSERT_TRUE(LocalDateTimeToFileTime(c.local, t, ns));
    EXPECT_EQ(FileTimeToLocalDateTime(t, ns), c.local);
    // One moment per local value: the wall-clock value less the standard offset.
    int y, mo, d, h, mi, s, ms;
    DecodeDate(c.local, y, mo, d);
    DecodeTime(c.local, h, mi, s, ms);
    struct tm wall {};
    wall.tm_year = y - 1900;
    wall.tm_mon = mo - 1;
    wall.tm_mday = d;
    wall.tm_hour = h;
    wall.tm_min = mi;
    wall.tm_sec = s;
    EXPECT_EQ(t, timegm(&wall) - c.standard);
    EXPECT_EQ(ns, ms * 1000000L);
  }
  // Values that name no day are refused, never turned into a moment.
  time_t t;
  long ns;
  EXPECT_FALSE(LocalDateTimeToFileTime(std::nan(""), t, ns));
  EXPECT_FALSE(LocalDateTimeToFileTime(EncodeDate(9999, 12, 31) + 2, t, ns));
}
