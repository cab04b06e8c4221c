/*
 * Formats an instant as RFC 3339 text in the local zone, with the date, time and offset all taken
 * from localtime_r.
 */
#include "platform/local_time.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

std::string localRfc3339(foundation::time::Instant instant) {
  const time_t seconds = static_cast<time_t>(instant.seconds);
  struct tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<size_t>(length));
  if (instant.nanoseconds != 0) {
    char fraction[16];
    // Nine digits with zero padding, then trailing zeros trimmed: 500000000 ns prints as 500000000
    // and ends as ".5".
    std::snprintf(fraction, sizeof fraction, "%09u", instant.nanoseconds % 1'000'000'000u);
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  // A zero offset is written as "Z", never as "+00:00".
  if (offset == 0) return out + "Z";
  // tm_gmtoff is in seconds east of UTC; -19800 gives 330 minutes, written "-05:30".
  const long minutes = std::labs(offset) / 60;
  length = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + std::string(text, static_cast<size_t>(length));
}

}  // namespace platform
