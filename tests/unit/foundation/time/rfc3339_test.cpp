/*
 * Checks parseRfc3339 against known instants, near-miss strings it must refuse, and the rounding
 * of unixMillis. A result is whole seconds since the epoch plus nanoseconds, so a time before 1970
 * has negative seconds and a positive fraction.
 */
#include "foundation/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace foundation::time {
namespace {

TEST(Rfc3339, ParsesToSecondsAndNanosecondsSinceTheEpoch) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanoseconds;
  };
  // Offsets are subtracted to reach UTC: 01:31:30+02:00 is 23:31:30Z the day before. The last case
  // is 2009-02-13 midnight UTC, 1234483200, less 23*3600 + 59*60 = 86340 seconds.
  // 1969-12-31T23:59:59.5Z is -1 s plus 500000000 ns, and a short fraction such as .1 is read as
  // 100000000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2009-02-13T23:31:30Z", 1234567890, 0},
      {"2000-02-29T12:00:00Z", 951825600, 0},
      {"2024-12-31T23:59:59Z", 1735689599, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2009-02-13T23:31:30.123456789Z", 1234567890, 123456789},
      {"2009-02-13T23:31:30.1Z", 1234567890, 100000000},
      {"2009-02-14T01:31:30+02:00", 1234567890, 0},
      {"2009-02-13T18:01:30-05:30", 1234567890, 0},
      {"2009-02-13T23:31:30-00:00", 1234567890, 0},
      {"2009-02-13T00:00:00+23:59", 1234483200 - 86340, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds) << c.text;
  }
}

TEST(Rfc3339, RefusesEverythingElse) {
  // The grammar is strict: upper-case T and Z, exactly four year digits without a sign, two-digit
  // fields, one to nine fraction digits after a dot, offsets as sign, hour up to 23, colon and
  // minute up to 59, real calendar dates, and nothing before or after.
  const char* refused[] = {
      "",
      "2009-02-13T23:31:30",             // no zone
      "2009-02-13 23:31:30Z",            // space for T
      "2009-02-13t23:31:30Z",            // lower-case t
      "2009-02-13T23:31:30z",            // lower-case z
      "2009-02-13T23:31:30.Z",           // empty fraction
      "2009-02-13T23:31:30.1234567891Z",  // ten fraction digits
      "2009-02-13T23:31:30,5Z",          // comma
      "2009-02-13T24:00:00Z",
      "2009-02-13T23:60:00Z",
      "2009-02-13T23:59:60Z",            // leap second
      "2009-13-13T23:31:30Z",
      "2009-00-13T23:31:30Z",
      "2009-02-29T23:31:30Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // not a leap year either
      "2009-04-31T00:00:00Z",
      "2009-02-00T00:00:00Z",
      "2009-02-13T23:31:30+24:00",
      "2009-02-13T23:31:30+02:60",
      "2009-02-13T23:31:30+0200",
      "2009-02-13T23:31:30+02",
      "2009-02-13T23:31:30Z ",
      " 2009-02-13T23:31:30Z",
      "+2009-02-13T23:31:30Z",
      "20090-02-13T23:31:30Z",
      "2009-2-13T23:31:30Z",
      "2009-02-13T23:31:3aZ",
      "2009-02-13T23:31:30ZZ",
  };
  for (const char* text : refused) EXPECT_FALSE(parseRfc3339(text)) << text;
}

TEST(Rfc3339, MillisecondsDropPartsOfAMillisecond) {
  struct Case {
    const char* text;
    int64_t millis;
  };
  // unixMillis rounds toward negative infinity: 0.0019999 s gives 1 ms, -1 s plus 999.5 ms gives
  // -1, and -1 s plus 0.1 ms gives -1000, not -999.
  const Case cases[] = {
      {"2009-02-13T23:31:30Z", 1234567890000},
      {"2009-02-13T23:31:30.0019999Z", 1234567890001},
      {"2009-02-13T23:31:30.999999999Z", 1234567890999},
      {"1969-12-31T23:59:59.9995Z", -1},
      {"1969-12-31T23:59:59.0001Z", -1000},
  };
  for (const Case& c : cases) {
    auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(unixMillis(*parsed), c.millis) << c.text;
  }
}

}  // namespace
}  // namespace foundation::time
