#include "foundation/process/process.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace foundation::process {
namespace {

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

// Whether the process is gone (or a zombie waiting for whoever reaps orphans)
// within `checks` times 20 milliseconds.
bool ends(pid_t pid, int checks = 250) {
  for (int i = 0; i < checks; ++i) {
    std::string state;
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buffer[512] = {};
      fread(buffer, 1, sizeof buffer - 1, f);
      fclose(f);
      state = buffer;
    }
    if (state.empty() || state.find(") Z") != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  RunOptions options = shell("sleep 30 & echo $!; wait");
  options.timeLimit = std::chrono::milliseconds(200);
  auto result = run(options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(result->output);
  // The background sleep was in the group: killed with it, it ends (or is a
  // zombie of whoever reaps orphans) as soon as it is scheduled.
  EXPECT_TRUE(ends(grandchild));
}

TEST(Process, StandardErrorCanJoinTheCapturedOutput) {
  RunOptions options = shell("echo one; echo two >&2; echo three");
  options.captureError = false;
  options.spawn.error = Stream::sameAsOutput();
  auto result = run(options);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->output, "one\ntwo\nthree\n");

  RunOptions misplaced = shell("exit 0");
  misplaced.spawn.input = Stream::sameAsOutput();
  EXPECT_FALSE(run(misplaced));
}

TEST(Process, CaptureIsCapped) {
  RunOptions options = shell("head -c 100000 /dev/zero");
  options.captureLimit = 1000;
  auto result = run(options);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->output.size(), 1000u);
  EXPECT_TRUE(result->outputTruncated);
}

TEST(Process, OutputBeyondTheCapCanEndTheRun) {
  // Without a time limit the endless writer would hold the run for ever.
  RunOptions options = shell("while :; do echo flood; done");
  options.captureLimit = 1000;
  options.stopAtCaptureLimit = true;
  auto result = run(options);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->outputTruncated);
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_EQ(result->output.size(), 1000u);
}

// A parent process that starts `sleep` in a group of its own and dies at
// once; the sleep's process id, or -1.
pid_t sleepOfADyingParent(int parentDeathSignal) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t parent = ::fork();
  if (parent == 0) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"sleep", "30"};
    options.newProcessGroup = true;
    options.parentDeathSignal = parentDeathSignal;
    auto child = spawn(options);
    const pid_t pid = child ? child->pid() : -1;
    ssize_t wrote = ::write(report[1], &pid, sizeof pid);
    ::_exit(wrote == sizeof pid ? 0 : 1);
  }
  ::close(report[1]);
  pid_t pid = -1;
  if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(parent, &status, 0);
  return pid;
}

TEST(Process, AParentDeathSignalEndsTheChildWithItsParent) {
  const pid_t orphan = sleepOfADyingParent(0);
  ASSERT_GT(orphan, 0);
  // Without it, the group leader outlives its parent: nothing else ends it.
  EXPECT_FALSE(ends(orphan, 10));
  ::kill(-orphan, SIGKILL);

  const pid_t child = sleepOfADyingParent(SIGKILL);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends(child));
}

TEST(Process, MissingProgramIsAnError) {
  RunOptions options = shell("");
  options.spawn.program = "/nonexistent/program";
  auto result = run(options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().notFound());
}

// A root caller runs the child as another account: exactly the account's ids
// and no supplementary groups, the exact environment, only the standard
// descriptors, no signal ignored or blocked, whatever the caller had.
TEST(Process, ChildRunsAsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec on purpose
  signal(SIGTERM, SIG_IGN);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  RunOptions options = shell(
      "echo $(id -u) $(id -g) $(id -G); tr '\\0' ' ' < /proc/$$/environ; echo; pwd;"
      "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; grep -E '^Sig(Ign|Blk)' /proc/self/status");
  options.spawn.account = Account{65534, 65534};
  options.spawn.workingDirectory = "/";
  auto result = run(options);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGTERM, SIG_DFL);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->status.success()) << result->errorOutput;
  EXPECT_EQ(result->output,
            "65534 65534 65534\n"
            "PATH=/usr/bin:/bin ONLY=this \n"
            "/\n"
            "0 1 2 3 \n"
            "SigBlk:\t0000000000000000\n"
            "SigIgn:\t0000000000000000\n");
}

TEST(Process, AccountChildFailuresAreErrorsAndItsGroupEndsAtTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  // A folder the account may not enter is refused as the account would be.
  char folder[] = "/tmp/qm-process-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  RunOptions options = shell("exit 0");
  options.spawn.account = Account{65534, 65534};
  options.spawn.workingDirectory = folder;
  auto refused = run(options);
  ::rmdir(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().systemNumber(), EACCES) << refused.error().text();

  options.spawn.workingDirectory = "/";
  options.spawn.program = "/nonexistent/program";
  auto missing = run(options);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());

  // The all-ones id would leave the child with root's.
  for (Account unchanged : {Account{static_cast<uid_t>(-1), 65534}, Account{65534, static_cast<gid_t>(-1)}}) {
    RunOptions keep = shell("exit 0");
    keep.spawn.account = unchanged;
    auto result = run(keep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().systemNumber(), EINVAL);
  }

  RunOptions slow = shell("sleep 30 & sleep 30; wait");
  slow.spawn.account = Account{65534, 65534};
  slow.timeLimit = std::chrono::milliseconds(200);
  auto ended = run(slow);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(ended->timedOut);
  EXPECT_EQ(ended->status.signal, SIGKILL);
}

// Drops the right to signal other users' processes from this process (a
// root that keeps the right to change ids): its children that take another
// id can then no longer be signalled by it, as a set-user-id program that
// became root cannot be signalled by the account that started it.
bool dropKillCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_KILL);
  data[0].permitted &= ~(1u << CAP_KILL);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A child that cannot be signalled is left behind after the kill wait
// instead of being waited for without end, and the run fails.
TEST(Process, ChildThatCannotBeStoppedIsLeftAfterTheKillWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  // The child tells its process id through a file in a folder it may write.
  char folder[] = "/tmp/qm-process-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ASSERT_EQ(::chmod(folder, 0777), 0);
  const std::string pidFile = std::string(folder) + "/pid";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // In a process of its own, so the test process keeps its rights.
    ::close(report[0]);
    std::string line = "no-capability";
    if (dropKillCapability()) {
      RunOptions options = shell("echo $$ > '" + pidFile + "'; exec sleep 30");
      options.spawn.account = Account{64123, 64123};
      options.timeLimit = std::chrono::milliseconds(200);
      options.killWait = std::chrono::milliseconds(300);
      const auto started = Clock::now();
      auto result = run(options);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      line = result ? "ran " + std::to_string(result->status.code)
                    : std::to_string(took) + " " + result.error().text();
    }
    ssize_t ignored = ::write(report[1], line.data(), line.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(caller, &status, 0);
  long left = 0;
  if (FILE* f = std::fopen(pidFile.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &left) != 1) left = 0;
    std::fclose(f);
  }
  if (left > 0) ::kill(static_cast<pid_t>(left), SIGKILL);  // the test process still may
  std::filesystem::remove_all(folder);
  long took = 0;
  char message[200] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "%ld %199[^\n]", &took, message), 2) << line;
  EXPECT_GT(left, 0);
  EXPECT_STREQ(message, "/bin/sh did not end after it was killed");
  EXPECT_GE(took, 500);
  EXPECT_LT(took, 5000);
}

}  // namespace
}  // namespace foundation::process
