#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_daemon/linux/spawn.hpp"

namespace updater_daemon {
namespace {

// Runs argv with the daemon's spawn preparation and standard output on a pipe;
// what the program printed.
std::string spawnAndCapture(std::initializer_list<const char*> arguments) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  EXPECT_EQ(spawn_reset_signals(&attributes), 0);
  EXPECT_EQ(posix_spawn_file_actions_adddup2(&actions, out[1], 1), 0);
  EXPECT_EQ(spawn_close_other_descriptors(&actions), 0);
  std::vector<char*> argv;
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  return text;
}

TEST(Spawn, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, the kind that would otherwise leak.
  int leaky = dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 60);
  ASSERT_EQ(leaky, 60);
  ASSERT_EQ(fcntl(leaky, F_GETFD) & FD_CLOEXEC, 0);
  std::string listed = spawnAndCapture({"/bin/ls", "/proc/self/fd"});
  close(leaky);
  // ls itself holds the directory it lists (3).
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

TEST(Spawn, ChildStartsWithNoBlockedOrIgnoredSignals) {
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  std::string status = spawnAndCapture({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  unsigned long long blockedBits = 0, ignoredBits = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedBits, &ignoredBits), 2) << status;
  EXPECT_EQ(blockedBits, 0u);
  // The C library's spawn leaves its own two internal real-time signals (32
  // and 33) ignored; every signal a program can name is back to its default.
  EXPECT_EQ(ignoredBits & ~0x180000000ull, 0u) << status;
}

}  // namespace
}  // namespace updater_daemon
