#pragma once
// RFC 3339 date and time ("2026-05-01T12:00:00Z", "2026-05-01T14:00:00.5+02:00").

#include <compare>
#include <cstdint>
#include <string_view>

#include "foundation/errors/error.hpp"

namespace foundation::time {

// A point in time: whole seconds since the Unix epoch (UTC) and the
// nanoseconds past that second (0 to 999,999,999), so instants before 1970
// have negative seconds and positive nanoseconds.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
  // Earlier instants compare less.
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)": years 0000 to 9999,
// days checked against the month (leap years included), hours 00 to 23,
// seconds 00 to 59 (no leap second), a fraction of 1 to 9 digits, an offset
// up to 23:59. "T" and "Z" are upper case; nothing else may surround the text.
Result<Instant> parseRfc3339(std::string_view text);

// The system's wall clock now. Callers take it once and pass it on, so that
// tests can give any time instead.
Instant currentInstant();

// Milliseconds since the Unix epoch; parts of a millisecond are dropped
// (rounded down, also before 1970).
int64_t unixMillis(Instant instant);

}  // namespace foundation::time
