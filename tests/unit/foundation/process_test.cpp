/*
 * Runs real children of /bin/sh through run() and checks the result: an environment of only the
 * given entries, stdin fed from inputBytes, stdout and stderr kept apart, no extra descriptors or
 * inherited signal settings, a deadline that ends the whole group, capped capture, and an error
 * for a program that cannot start.
 */
#include "foundation/process/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace foundation::process {
namespace {

// Every test starts from this: argv[0] is "sh", the script is the -c argument, the environment
// holds only the two listed entries, and both streams are captured.
RunOptions shell(std::string script) {
  RunOptions options;
  options.spawn.program = "/bin/sh";
  options.spawn.arguments = {"sh", "-c", std::move(script)};
  options.spawn.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
  options.captureOutput = true;
  options.captureError = true;
  return options;
}

TEST(Process, ExactEnvironmentAndStreams) {
  // env | sort prints the child's whole environment, so a missing HOME shows nothing was
  // inherited; cat copies inputBytes after it and exit 3 gives a known code.
  RunOptions options = shell("env | sort; echo err >&2; cat; exit 3");
  options.inputBytes = "from input\n";
  auto result = run(options);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status.code, 3);
  EXPECT_TRUE(result->status.exited);
  EXPECT_NE(result->output.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(result->output.find("HOME="), std::string::npos);
  EXPECT_NE(result->output.find("from input\n"), std::string::npos);
  EXPECT_EQ(result->errorOutput, "err\n");
}

TEST(Process, OnlyStandardDescriptorsAndDefaultSignals) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec on purpose
  // A child that inherited SIGTERM ignored could not be stopped.
  signal(SIGTERM, SIG_IGN);
  // Prints the child's open descriptor numbers in ascending order on one line, then the SigIgn and
  // SigBlk mask lines from its own status.
  RunOptions options = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Ign|Blk)' /proc/self/status");
  auto result = run(options);
  signal(SIGTERM, SIG_DFL);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(result);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(result->output.substr(0, 8), "0 1 2 3 ");
  EXPECT_NE(result->output.find("SigBlk:\t0000000000000000"), std::string::npos);
  EXPECT_EQ(result->output.find("SigIgn:\t0000000000004000"), std::string::npos);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  // $! is the background sleep's pid, printed before the shell waits; the sleep outlives the 200
  // ms limit.
  RunOptions options = shell("sleep 30 & echo $!; wait");
  options.timeLimit = std::chrono::milliseconds(200);
  auto result = run(options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(result->output);
  // The background sleep was in the group and is gone (or a zombie of init).
  usleep(100000);
  std::string state;
  // A missing stat file leaves state empty, meaning the process is gone; otherwise the field after
  // the closing parenthesis of its name must be Z.
  if (FILE* f = fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r")) {
    char buffer[512] = {};
    fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    state = buffer;
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST(Process, CaptureIsCapped) {
  RunOptions options = shell("head -c 100000 /dev/zero");
  options.captureLimit = 1000;
  auto result = run(options);
  ASSERT_TRUE(result);
  // The child still exits with success after writing 100000 bytes, so hitting the cap must neither
  // stop nor fail it.
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->output.size(), 1000u);
  EXPECT_TRUE(result->outputTruncated);
}

TEST(Process, MissingProgramIsAnError) {
  RunOptions options = shell("");
  options.spawn.program = "/nonexistent/program";
  auto result = run(options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().notFound());
}

}  // namespace
}  // namespace foundation::process
