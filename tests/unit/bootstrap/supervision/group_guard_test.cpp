/*
 * Tests the group guard from outside. startOwned launches the bootstrap program, whose sentinel
 * leads a new process group and runs a shell script as the application. DirectSentinel drives
 * "--group-guard" by hand through its input pipe. The tests check that stopping kills what the
 * application left in the group, that the binding shows only the nonce fingerprint, that an
 * application ignoring SIGTERM is killed after the grace, and that refusals come before the
 * application runs. observeGroupClosure gets scripted probe results, and recoverInstalledOwner
 * runs against hand-written "active-owner.json" records and a live sleeper group.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/process/process.hpp"
#include "support/reaper.hpp"
#include "support/shortened_wait.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::supervision {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
namespace process = foundation::process;

// QM_BUILD_DIR is a compile-time macro, and this path names the built bootstrap executable that
// startOwned and DirectSentinel both run.
const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";

// The shell itself, not a link to it: the sentinel digests the entry exactly.
std::string realShell() {
  char resolved[PATH_MAX];
  // realpath fills the buffer only on success; on failure the unresolved "/bin/sh" is returned
  // instead.
  return ::realpath("/bin/sh", resolved) ? resolved : "/bin/sh";
}

// Builds a spec that runs the script as "sh -c" in cwd. The checksum comes from the resolved
// shell, so the sentinel's digest check passes. Dereferencing the digest result assumes the shell
// could be read.
Spec shellSpec(const std::string& script, const std::string& cwd) {
  Spec spec;
  spec.entry = realShell();
  spec.sha256 = *records::digest(spec.entry);
  spec.args = {"-c", script};
  spec.cwd = cwd;
  return spec;
}

// /proc/<pid>/stat reads "pid (name) state ...", so "123 (sleep) S ..." counts as alive and "123
// (sleep) Z ..." does not. An empty read means the pid no longer exists.
bool alive(pid_t pid) {
  // A zombie is gone for our purposes; /proc tells them apart.
  std::string stat = test_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// Polls for up to 400 × 10 ms = 4 s. Requiring the trailing newline that echo writes means a
// partly written number is never parsed. The -1 on timeout makes the callers' ASSERT_GT fail.
pid_t waitForPid(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    std::string text = test_support::readFile(path);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(GroupGuard, ApplicationExitKillsWhatItLeftInTheGroup) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  // The script backgrounds a 60-second sleep inside the application's group, records its pid and
  // exits after 0.3 s. The sleep outlives the application, so only a kill of the group can end it
  // in time.
  Spec spec = shellSpec("sleep 60 & echo $! > child.pid; sleep 0.3", dir.path());
  auto owned = startOwned(kBootstrap, {"PATH=/usr/bin:/bin", "MARK=1"}, std::string(64, 'a'), spec);
  ASSERT_TRUE(owned) << owned.error().text();
  pid_t child = waitForPid(dir / "child.pid");
  ASSERT_GT(child, 0);
  // The sentinel ends on its own once the application has exited.
  ASSERT_TRUE((*owned)->done().takeUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE((*owned)->stop()) << (*owned)->stop().error().text();
  // alive treats a zombie as dead, so this passes once the leftover sleep has been killed, whether
  // or not it has been collected yet.
  EXPECT_FALSE(alive(child));
}

TEST(GroupGuard, BindingCarriesTheNonceFingerprint) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  const std::string nonce(64, 'b');
  auto owned = startOwned(kBootstrap, {}, nonce, shellSpec("sleep 30", dir.path()));
  ASSERT_TRUE(owned);
  BindingRecord binding = (*owned)->binding();
  EXPECT_EQ(binding.kind, "mac-retained-group-v2");
  EXPECT_TRUE(binding.groupLeaderRetained);
  EXPECT_FALSE(binding.detachedDescendantsCovered);
  EXPECT_EQ(binding.nonce, foundation::crypto::sha256Hex(nonce));
  // getpgid of the recorded id equals that id only while a process with that id still leads the
  // group, which is what groupLeaderRetained claims.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(binding.group)), binding.group);
  // The binding holds the SHA-256 hex of the nonce; its JSON encoding must not contain the raw
  // nonce anywhere.
  EXPECT_EQ(foundation::json::encode(binding).find(nonce), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  Status first = (*owned)->stop();
  EXPECT_TRUE(first) << first.error().text();
  auto again = std::chrono::steady_clock::now();
  // A second stop on the same owner must also report success.
  EXPECT_TRUE((*owned)->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::steady_clock::now() - started);
  // kill with the negated group id and signal 0 probes every member of the group; a nonzero result
  // means none is left.
  EXPECT_NE(::kill(-static_cast<pid_t>(binding.group), 0), 0);
}

TEST(GroupGuard, ApplicationIgnoringTerminationIsKilled) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  // The sentinel inherits the shortened grace (five seconds in the programs).
  const test_support::ShortenedWait grace("QM_TEST_GUARD_GRACE_MS", 400ms, 5000ms);
  auto owned = startOwned(kBootstrap, {"PATH=/usr/bin:/bin"}, std::string(64, 'c'),
                          shellSpec("trap '' TERM; echo $$ > app.pid; while :; do sleep 0.05; done", dir.path()));
  ASSERT_TRUE(owned);
  pid_t app = waitForPid(dir / "app.pid");
  ASSERT_GT(app, 0);
  auto begun = std::chrono::steady_clock::now();
  Status stopped = (*owned)->stop();
  EXPECT_TRUE(stopped) << stopped.error().text();
  // The stop can only finish by escalating once the grace has run out, so it cannot take less than
  // the grace.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, grace.limit());
  EXPECT_FALSE(alive(app));
}

// Runs "--group-guard" directly, the way the supervisor would, but keeps the
// input open so the test can send lines.
struct DirectSentinel {
  process::Child child;
  // SIGPIPE is ignored so that writing to a sentinel that already exited fails the EXPECT instead
  // of killing the test. With ownGroup false the sentinel stays in the test's group, which
  // provokes its leadership refusal. The guard spec is sent as one JSON line.
  explicit DirectSentinel(const GuardSpec& guard, bool ownGroup = true) {
    ::signal(SIGPIPE, SIG_IGN);  // a sentinel that refused early has closed its input
    process::SpawnOptions options;
    options.program = kBootstrap;
    options.arguments = {kBootstrap, "--group-guard"};
    options.input = process::Stream::pipe();
    options.output = process::Stream::pipe();
    options.error = process::Stream::pipe();
    options.newProcessGroup = ownGroup;
    child = std::move(*process::spawn(options));
    std::string line = foundation::json::encode(guard) + "\n";
    EXPECT_EQ(::write(child.input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send(std::string_view line) { EXPECT_EQ(::write(child.input(), line.data(), line.size()), (ssize_t)line.size()); }
  // An error from waitUntil means the wait itself failed. A timeout gives an empty optional, which
  // the callers read as "still running".
  std::optional<process::ExitStatus> endedWithin(std::chrono::milliseconds limit) {
    auto ended = child.waitUntil(std::chrono::steady_clock::now() + limit);
    EXPECT_TRUE(ended) << ended.error().text();
    return ended ? *ended : std::nullopt;
  }
};

// No orphan reaper here: it would race the test for the sentinel's own exit
// status, which is what the test looks at.
TEST(GroupGuard, StopLineAndEndOfInputBothStop) {
  TempDir dir;
  GuardSpec guard{shellSpec("sleep 30", dir.path()), {}};
  DirectSentinel byLine(guard);
  byLine.send("something else\n");
  // Still running after 300 ms shows the unrelated line was ignored.
  EXPECT_FALSE(byLine.endedWithin(300ms)) << "a line other than stop must be ignored";
  byLine.send("stop\n");
  auto ended = byLine.endedWithin(5s);
  ASSERT_TRUE(ended);
  // The sentinel's own status must be death by SIGKILL, not an exit code.
  EXPECT_EQ(ended->signal, SIGKILL);

  DirectSentinel byEnd(guard);
  // Closing its input gives the sentinel end of file, which must stop it just like the stop line.
  byEnd.child.closeInput();
  ended = byEnd.endedWithin(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

TEST(GroupGuard, RefusalsBeforeTheApplicationStarts) {
  TempDir dir;
  Spec spec = shellSpec("touch started", dir.path());
  // This checksum differs from the shell's real digest, so the sentinel must refuse before running
  // the script.
  spec.sha256 = std::string(64, '0');
  DirectSentinel wrongSum(GuardSpec{spec, {}});
  wrongSum.child.closeInput();
  auto ended = wrongSum.endedWithin(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  char buffer[512] = {};
  // The checksum refusal is a JSON error event on standard output with exit code 1. The missing
  // "started" file proves the script never ran.
  ASSERT_GT(::read(wrongSum.child.output(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "{\"event\":\"error\",\"message\":\"guard program checksum differs\"}\n");
  EXPECT_FALSE(test_support::exists(dir / "started"));

  // ownGroup false: the sentinel is not a group leader, and it refuses on standard error instead.
  DirectSentinel notLeader(GuardSpec{shellSpec("touch started", dir.path()), {}}, false);
  notLeader.child.closeInput();
  ended = notLeader.endedWithin(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  // The buffer is cleared so the second message is not compared with bytes left from the first.
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_GT(::read(notLeader.child.error(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "native sentinel must own its own process group\n");
  EXPECT_FALSE(test_support::exists(dir / "started"));
}

TEST(GroupGuard, ApplicationGetsExactlyTheGuardEnvironment) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Spec spec = shellSpec("env > env.txt; pwd > cwd.txt", dir.path());
  // A appears twice and the later A=3 must win, with A=1 gone. HOME is never given, so it must not
  // leak in from the test's environment. The cwd must be exactly the spec's.
  auto owned = startOwned(kBootstrap, {"A=1", "B=2", "A=3"}, std::string(64, 'd'), spec);
  ASSERT_TRUE(owned);
  ASSERT_TRUE((*owned)->done().takeUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE((*owned)->stop());
  std::string env = test_support::readFile(dir / "env.txt");
  EXPECT_NE(env.find("A=3\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("A=1"), std::string::npos) << env;
  EXPECT_NE(env.find("B=2\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos);
  EXPECT_EQ(test_support::readFile(dir / "cwd.txt"), dir.path() + "\n");
}

TEST(ObserveGroupClosure, ProbeOutcomes) {
  // Returns a probe that yields the listed results in order and then repeats the last one; {0, 0,
  // ESRCH} gives 0, 0, ESRCH, ESRCH, and so on. The shared counter keeps the position across
  // copies of the lambda.
  auto sequence = [](std::vector<int> results) {
    auto calls = std::make_shared<size_t>(0);
    return [results, calls] { return results[std::min((*calls)++, results.size() - 1)]; };
  };
  // A result of 0 means the group is present and ESRCH means it is gone: two presences followed by
  // closure succeed well within 1 s.
  EXPECT_TRUE(observeGroupClosure(sequence({0, 0, ESRCH}), 1s, 1ms));
  // Only 0 until the 20 ms limit passes: the group counts as still present.
  EXPECT_EQ(observeGroupClosure(sequence({0}), 20ms, 1ms).error().text(),
            "native process group still present; files preserved");
  // EPERM is reported as unconfirmed and keeps the errno. rfind(prefix, 0) == 0 is a starts-with
  // test.
  auto denied = observeGroupClosure(sequence({EPERM}), 20ms, 1ms);
  EXPECT_EQ(denied.error().text().rfind("native process group closure unconfirmed; files preserved: ", 0), 0u);
  EXPECT_EQ(denied.error().systemNumber(), EPERM);
  // Any other errno, such as EINVAL, is reported as a failed observation.
  auto broken = observeGroupClosure(sequence({EINVAL}), 1s, 1ms);
  EXPECT_EQ(broken.error().text().rfind("native process group observation failed; files preserved: ", 0), 0u);
}

// Writes a binding record for the given group, kind and nonce to active-owner.json in the root. A
// failing ASSERT in this void helper returns only from the helper.
void writeActiveOwner(const std::string& root, int64_t group, const std::string& nonce,
                      const std::string& kind = "mac-retained-group-v2") {
  BindingRecord record{false, group, true, kind, nonce};
  ASSERT_TRUE(records::atomicJSON(root + "/active-owner.json", record));
}

// Each row differs from an accepted record in one way: group 1, a group number past the accepted
// range, an upper-case nonce, a 63-character nonce, or another kind. Every row must be refused and
// the file kept; each row overwrites the same file.
TEST(RecoverInstalledOwner, KeepsWhatItDoesNotRecognise) {
  TempDir dir;
  const std::string good = std::string(64, 'e');
  const struct {
    int64_t group;
    std::string nonce;
    std::string kind;
  } cases[] = {
      {1, good, "mac-retained-group-v2"},
      {1'073'741'825, good, "mac-retained-group-v2"},
      {4000, std::string(64, 'E'), "mac-retained-group-v2"},
      {4000, std::string(63, 'e'), "mac-retained-group-v2"},
      {4000, good, "mac-retained-group-v1"},
  };
  for (const auto& c : cases) {
    writeActiveOwner(dir.path(), c.group, c.nonce, c.kind);
    auto status = recoverInstalledOwner(dir.path(), {8000ms, 100ms, 5ms});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "unknown Mac ownership record preserved");
    EXPECT_TRUE(test_support::exists(dir / "active-owner.json"));
  }
}

TEST(RecoverInstalledOwner, WaitsForTheGroupThenRemovesTheRecord) {
  TempDir dir;
  // With no record there is nothing to wait for, so recovery succeeds at once.
  EXPECT_TRUE(recoverInstalledOwner(dir.path()));  // nothing recorded

  process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"sleep", "30"};
  // A new process group makes the sleeper's pid its group id, so the record names a live group.
  options.newProcessGroup = true;
  auto sleeper = process::spawn(options);
  ASSERT_TRUE(sleeper);
  writeActiveOwner(dir.path(), sleeper->pid(), std::string(64, 'f'));
  // Recovery waits up to its limit for the group to close, then fails and keeps the record.
  auto status = recoverInstalledOwner(dir.path(), {8000ms, 100ms, 5ms});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "native process group still present; files preserved");
  EXPECT_TRUE(test_support::exists(dir / "active-owner.json"));

  sleeper->signal(SIGKILL);
  // The wait collects the killed sleeper; until then its zombie would still hold the group open.
  ASSERT_TRUE(sleeper->wait());
  EXPECT_TRUE(recoverInstalledOwner(dir.path(), {8000ms, 100ms, 5ms}));
  EXPECT_FALSE(test_support::exists(dir / "active-owner.json"));
}

TEST(RecoverInstalledOwner, WrapperJournalFailsClosed) {
  TempDir dir;
  // A wrapper-refresh.json in the root makes recovery fail without removing it, even though no
  // owner record exists.
  test_support::writeFile(dir / "wrapper-refresh.json", "{}\n", 0600);
  EXPECT_FALSE(recoverInstalledOwner(dir.path()));
  EXPECT_TRUE(test_support::exists(dir / "wrapper-refresh.json"));
}

}  // namespace
}  // namespace bootstrap::supervision
