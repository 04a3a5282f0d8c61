/*
 * Converts between calendar fields, TDateTime values and time_t moments. Dates pass through a day
 * count since 1 January 1970 (DaysFromCivil and CivilFromDays), shifted by 25569 days to the 1899
 * base, and the time of day is the fraction that ComposeDateTime adds. The Unix conversions apply
 * the zone's full rules through localtime_r and mktime. The file conversions add or subtract the
 * single offset from StandardZoneOffsetSeconds.
 */
#include "platform/DateTime.h"

#include <sys/time.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace velm {
namespace {

// 1 January 1970 is day 0 in the day counts here and 25569 as a TDateTime.
constexpr int64_t kDaysFrom1970To1899 = -25569;  // 30 Dec 1899 relative to 1 Jan 1970

// Days since 1 January 1970 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so 29 February ends its year and January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of that March-based year: 1 March gives 0 and 1 February gives 337.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 were counted in the March-based year before, so the calendar year is one more.
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Whole milliseconds of the time of day, rounded as the date library does.
int64_t TimeMs(TDateTime value) {
  double frac = std::fabs(value - std::trunc(value));
  // This can round up to a whole day (86400000 ms) for a value just short of the next midnight;
  // DecodeDate and DecodeTime both handle that case.
  return static_cast<int64_t>(std::llround(frac * kSecondsPerDay * 1000.0));
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only years 1 to 9999 pass; 29 February 1900 fails, because 1900 is divisible by 100 but not by
  // 400.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  int last = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  return day <= last;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (!IsValidDate(year, month, day)) return false;
  // For example, 1 January 1970 gives 0 - (-25569) = 25569.0.
  result = static_cast<double>(DaysFromCivil(year, month, day) - kDaysFrom1970To1899);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 ||
      msec >= 1000)
    return false;
  result = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / (kSecondsPerDay * 1000.0);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r))
    throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  // Example: date -1 (29 December 1899) with 6:00 (0.25) gives -1.25, which DecodeDate reads as
  // day -1 and TimeMs as 0.25 of a day.
  return date < 0 ? date - time : date + time;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  return ComposeDateTime(EncodeDate(year, month, day), EncodeTime(hour, min, sec, msec));
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  int64_t days = static_cast<int64_t>(std::trunc(value));
  // When the time rounds up to a whole day, the date moves one day away from zero: 1.99999999999
  // decodes as day 2 at 00:00:00.000.
  if (TimeMs(value) >= 86400000LL) days += value < 0 ? -1 : 1;
  CivilFromDays(days + kDaysFrom1970To1899, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
  // The modulo turns that rounded whole day into midnight, to match DecodeDate's extra day.
  int64_t ms = TimeMs(value) % 86400000LL;
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value) {
  int y, m, d;
  DecodeDate(value, y, m, d);
  int64_t days = DaysFromCivil(y, m, d);  // 1 Jan 1970 was a Thursday (5)
  // The double modulo keeps the result in 0..6 for days before 1970.
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

TDateTime UnixToLocalDateTime(time_t t, long nsec) {
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  TDateTime date = 0, time = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date);
  // A leap second (tm_sec 60) is held at 59, because TryEncodeTime refuses 60.
  TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec,
                static_cast<int>(nsec / 1000000), time);
  return ComposeDateTime(date, time);
}

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToLocalDateTime(ts.tv_sec, ts.tv_nsec);
}

bool LocalDateTimeToUnix(TDateTime value, time_t& t, long& nsec) {
  if (!std::isfinite(value)) return false;
  int y, mo, d, h, mi, s, ms;
  DecodeDate(value, y, mo, d);
  DecodeTime(value, h, mi, s, ms);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime decide whether daylight saving applies at that wall-clock time.
  tm.tm_isdst = -1;
  errno = 0;
  time_t r = mktime(&tm);
  // -1 is also the valid moment one second before 1970, so the call fails only when errno is set
  // as well.
  if (r == static_cast<time_t>(-1) && errno != 0) return false;
  t = r;
  nsec = static_cast<long>(ms) * 1000000L;
  return true;
}

long StandardZoneOffsetSeconds() {
  // The smaller of this year's offsets on 1 January and on 1 July: standard time in either
  // hemisphere, as daylight saving only ever adds to it.
  time_t now = time(nullptr);
  struct tm tm {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm)) return 0;
  long offset = tm.tm_gmtoff;
  for (unsigned month : {1u, 7u}) {
    // Midnight UTC on the first of that month of the current year, as a time_t.
    const time_t t = static_cast<time_t>(DaysFromCivil(tm.tm_year + 1900, month, 1) * 86400);
    struct tm at {};
    if (localtime_r(&t, &at) && at.tm_gmtoff < offset) offset = at.tm_gmtoff;
  }
  return offset;
}

TDateTime FileTimeToLocalDateTime(time_t t, long nsec) {
  const int64_t local = static_cast<int64_t>(t) + StandardZoneOffsetSeconds();
  int64_t days = local / 86400;
  // Truncating division leaves a negative remainder before 1970: local -1 gives days 0 and seconds
  // -1, corrected to day -1 at 86399, which is 31 December 1969 23:59:59.
  int64_t seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int y, m, d;
  CivilFromDays(days, y, m, d);
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(y, m, d, date)) return 0;
  TryEncodeTime(static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60), static_cast<int>(nsec / 1000000), time);
  return ComposeDateTime(date, time);
}

bool LocalDateTimeToFileTime(TDateTime value, time_t& t, long& nsec) {
  if (!std::isfinite(value)) return false;
  int y, mo, d, h, mi, s, ms;
  DecodeDate(value, y, mo, d);
  DecodeTime(value, h, mi, s, ms);
  if (!IsValidDate(y, mo, d)) return false;
  t = static_cast<time_t>(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s -
                          StandardZoneOffsetSeconds());
  nsec = static_cast<long>(ms) * 1000000L;
  return true;
}

bool GetTimeZoneBias(int& biasMinutes) {
  time_t now = time(nullptr);
  struct tm tm {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm)) return false;
  // tm_gmtoff is local minus UTC in seconds; the bias runs the other way.
  biasMinutes = static_cast<int>(-tm.tm_gmtoff / 60);
  return true;
}

}  // namespace velm
