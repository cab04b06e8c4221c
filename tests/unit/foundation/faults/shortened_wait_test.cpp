/*
 * Checks shortenedWait, which returns the standard wait unless an environment variable gives a
 * shorter one. It also checks the ShortenedWait test helper, which sets that variable for one
 * scope and then restores it. Bad values end the program, which the death tests observe.
 */
#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/faults/fault_point.hpp"
#include "support/shortened_wait.hpp"

namespace foundation::faults {
namespace {

using namespace std::chrono_literals;

constexpr char kVariable[] = "QM_TEST_EXAMPLE_WAIT_MS";

TEST(ShortenedWait, TheStandardWaitUnlessTheVariableShortensIt) {
  ::unsetenv(kVariable);
  EXPECT_EQ(shortenedWait(kVariable, 5000ms), 5000ms);
  {
    const test_support::ShortenedWait chosen(kVariable, 250ms, 5000ms);
    EXPECT_EQ(shortenedWait(kVariable, 5000ms), chosen.limit());
    // kShortenedWaits tells whether the build honours the variable; when it does not, the limit
    // stays at the standard 5000 ms.
    EXPECT_EQ(chosen.limit(), test_support::kShortenedWaits ? 250ms : 5000ms);
  }
  EXPECT_EQ(::getenv(kVariable), nullptr) << "the scope restores the environment";
  EXPECT_EQ(shortenedWait(kVariable, 5000ms), 5000ms);
}

TEST(ShortenedWait, AValueThatIsNotAShorterWaitEndsTheProgram) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "release builds read no variable";
#endif
  // The threadsafe style re-executes the test binary for each death check instead of forking from
  // the current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Empty, zero, negative, partly numeric, non-numeric, longer than the standard wait, and
  // overflowing values must all end the program.
  for (const char* value : {"", "0", "-5", "12x", "fast", "5001", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ::setenv(kVariable, value, 1);
    EXPECT_DEATH((void)shortenedWait(kVariable, 5000ms), "invalid shortened wait");
  }
  ::setenv(kVariable, "5000", 1);
  EXPECT_EQ(shortenedWait(kVariable, 5000ms), 5000ms) << "the standard wait itself is allowed";
  ::unsetenv(kVariable);
}

}  // namespace
}  // namespace foundation::faults
