/*
 * Parses a fixed-layout RFC 3339 timestamp into an Instant. The fixed fields are checked by
 * position, an optional fraction is padded to nanoseconds, and the offset is subtracted once the
 * date has been turned into days since 1970. Also converts instants to milliseconds and reads the
 * wall clock.
 */
#include "foundation/time/rfc3339.hpp"

#include <time.h>

namespace foundation::time {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of text[at, at + width); -1 when any of it is not a digit.
int digits(std::string_view text, size_t at, size_t width) {
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Counts years from March, so the leap day falls at the end of a year; an era is 400 years, or
  // 146097 days. Tracing 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306,
  // dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::unexpected<Error> invalid() { return fail("rfc3339: invalid date and time"); }

}  // namespace

Result<Instant> parseRfc3339(std::string_view text) {
  // Date and time up to the seconds: "YYYY-MM-DDTHH:MM:SS".
  constexpr size_t kFixed = 19;
  // At least one byte past the seconds is required, for the fraction or the offset; this also
  // keeps text[kFixed] below in range.
  if (text.size() < kFixed + 1) return invalid();
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return invalid();
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // digits() returns -1 for any non-digit, so the lower-bound checks also reject letters; year
  // 0000 is accepted and counts as a leap year.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return invalid();
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return invalid();

  size_t at = kFixed;
  uint32_t nanoseconds = 0;
  if (text[at] == '.') {
    const size_t start = ++at;
    while (at < text.size() && isDigit(text[at])) ++at;
    const size_t count = at - start;
    if (count < 1 || count > 9) return invalid();
    // Pads the fraction with zeros to nine digits: ".5" gives 500000000.
    for (size_t i = 0; i < 9; ++i) nanoseconds = nanoseconds * 10 + (i < count ? text[start + i] - '0' : 0);
  }

  int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(at);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return invalid();
    const int offsetHours = digits(zone, 1, 2);
    const int offsetMinutes = digits(zone, 4, 2);
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) return invalid();
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60;
    if (zone[0] == '-') offsetSeconds = -offsetSeconds;
  }

  const int64_t days = daysFromCivil(year, month, day);
  // The local time minus its offset is the time in UTC.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // For "2026-05-01T14:00:00+02:00" the offset is 7200 seconds, so the instant is 12:00 UTC that
  // day.
  return Instant{seconds, nanoseconds};
}

int64_t unixMillis(Instant instant) {
  // nanoseconds is never negative, so this is the floor also before 1970.
  return instant.seconds * 1000 + static_cast<int64_t>(instant.nanoseconds / 1000000);
}

Instant currentInstant() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Instant{static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

}  // namespace foundation::time
