/*
 * Runs /bin/sh scripts through runSystemProgram with only PATH and ONLY in the environment, and
 * optional limits. The checks cover output and error read as one text, the failure text for an
 * exit status, a signal and a time limit, a missing program, and the output size cap.
 */
#include "platform/system_program.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

using namespace std::chrono_literals;

SystemProgramRun shell(const std::string& script, SystemProgramLimits limits = {}) {
  return runSystemProgram({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin", "ONLY=this"}, limits);
}

TEST(SystemProgram, OutputAndErrorArriveAsOneText) {
  // The final test exits non-zero if HOME is set, so success shows that only the given environment
  // reaches the program.
  auto ran = shell("echo one; echo two >&2; echo \"$ONLY\"; [ -z \"$HOME\" ]");
  EXPECT_TRUE(ran.status);
  EXPECT_EQ(ran.output, "one\ntwo\nthis\n");
}

TEST(SystemProgram, EveryWayOfNotSucceedingIsAFailureWithItsOutput) {
  auto refused = shell("echo refused >&2; exit 126");
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(), "exit status 126");
  EXPECT_EQ(refused.output, "refused\n");

  auto signalled = shell("kill -TERM $$");
  ASSERT_FALSE(signalled.status);
  EXPECT_EQ(signalled.status.error().text(), "signal: Terminated");

  const auto started = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the 200ms limit must end sleep itself; the 5s bound
  // shows the run did not wait out the 30 seconds.
  auto slow = shell("echo started; exec sleep 30", {.run = 200ms, .killWait = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(slow.status);
  EXPECT_EQ(slow.status.error().text(), "time limit reached");
  EXPECT_EQ(slow.output, "started\n");

  auto missing = runSystemProgram({"/nonexistent/program"}, {}, {});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().notFound());
}

TEST(SystemProgram, OutputIsCapped) {
  auto ran = shell("head -c 200000 /dev/zero");
  EXPECT_TRUE(ran.status);
  EXPECT_EQ(ran.output.size(), kSystemProgramOutputLimit);
}

}  // namespace
}  // namespace platform
