/*
 * Formats instants with localRfc3339 under fixed TZ settings and reads each text back with
 * parseRfc3339 to the same instant.
 */
#include "platform/local_time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace platform {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  // tzset makes the C library reread TZ; without it local time could still follow the old zone.
  explicit TimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old, hadOld_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(LocalTime, ZoneOffsetAndFractionDigits) {
  // 2026-05-01T12:00:00Z
  constexpr int64_t kNoon = 1'777'636'800;
  // POSIX TZ offsets count west as positive, so "<+02>-2" is two hours ahead of UTC. Fractions
  // drop trailing zeros and keep up to nine digits; in the last row noon minus 18 hours is 18:00Z,
  // which at +05:45 is 23:45 the day before.
  struct Row {
    const char* zone;
    foundation::time::Instant instant;
    const char* text;
  } rows[] = {
      {"UTC0", {kNoon, 0}, "2026-05-01T12:00:00Z"},
      {"UTC0", {kNoon, 500'000'000}, "2026-05-01T12:00:00.5Z"},
      {"UTC0", {kNoon, 1}, "2026-05-01T12:00:00.000000001Z"},
      {"UTC0", {kNoon, 123'456'780}, "2026-05-01T12:00:00.12345678Z"},
      {"<+02>-2", {kNoon, 0}, "2026-05-01T14:00:00+02:00"},
      {"<-0330>3:30", {kNoon, 250'000'000}, "2026-05-01T08:30:00.25-03:30"},
      {"<+0545>-5:45", {kNoon - 12 * 3600 - 6 * 3600, 0}, "2026-04-30T23:45:00+05:45"},
  };
  for (const Row& row : rows) {
    // Declared inside the loop, so each row's zone is undone before the next is set.
    TimeZone zone(row.zone);
    EXPECT_EQ(localRfc3339(row.instant), row.text) << row.zone;
    // What is written reads back as the same instant.
    auto parsed = foundation::time::parseRfc3339(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(*parsed, row.instant) << row.text;
  }
}

}  // namespace
}  // namespace platform
