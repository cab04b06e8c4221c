// The supervisor with the fake application: every row of the watch loop, the
// life of "active-owner.json", the program's environment, window control, and
// that no process of the group is left after any outcome.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/supervision/supervision.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/process/process.hpp"
#include "support.hpp"
#include "support/reaper.hpp"

namespace bootstrap::supervision {
namespace {

using namespace std::chrono_literals;
using supervision_test::EventLog;
using supervision_test::fakeAppSpec;
using supervision_test::logEntry;
using supervision_test::readAppLog;
using test_support::TempDir;
namespace json = foundation::json;

// Options for every in-process run. The environment holds stale values that the supervisor must
// drop or replace; the tests check that the QA root, owner URL and install root vanish and that
// the health URL is fresh. watchSignals is off so the supervisor leaves the test's own signals
// alone.
SupervisorOptions testOptions() {
  SupervisorOptions options;
  options.bootstrapPath = supervision_test::kBootstrap;
  options.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "QM_KEEP=1", "QUILLMAR_HEALTH_URL=http://stale/ready", "QUILLMAR_QA_ROOT=/qa",
      "QUILLMAR_NATIVE_OWNER_URL=http://stale/owner", "QUILLMAR_INSTALL_ROOT=/stale"};
  options.watchSignals = false;
  // Each spec "second" lasts 20 ms here: a timeoutSeconds of 100 gives 2 s, and 5 gives 100 ms.
  options.timings.readinessSecond = 20ms;  // the default 100 "seconds" of the fake spec: 2 s
  options.timings.drain = 300ms;
  options.timings.group = {8000ms, 3000ms, 5ms};
  return options;
}

// Reads the group from the first "started" event. The result is 0 when that event or its member is
// missing, which expectGroupGone's check against 1 rejects.
int64_t groupOf(const EventLog& events) {
  json::Value started = events.first("started");
  return started.find("group") ? *started.find("group")->asInt64() : 0;
}

// Strings come back as their text and anything else as encoded JSON, so booleans compare as "true"
// or "false". A missing member gives "".
std::string text(const json::Value& value, std::string_view member) {
  const json::Value* found = value.find(member);
  return found ? (found->isString() ? found->text() : json::encode(*found)) : "";
}

// Runs one supervision of the fake application.
struct Supervision {
  // Collects processes re-parented to the test while the supervised group shuts down.
  test_support::OrphanReaper reaper;
  TempDir dir;
  EventLog events;
  Spec spec;
  SupervisorOptions options = testOptions();
  UpdateRequest update;
  Status result;

  // The fake application's spec lives in the temporary directory, with its behaviour given as
  // JSON.
  explicit Supervision(const std::string& behaviour) : spec(fakeAppSpec(dir, behaviour)) {}
  // Creating root and naming it in the spec makes this an installed run. The supervisor keeps
  // active-owner.json there, and /uninstall is only granted in such runs.
  void installed() {
    test_support::makeDirs(dir / "root");
    spec.env["QUILLMAR_INSTALL_ROOT"] = dir / "root";
  }
  // The update request is passed only when takeUpdates is set, so only those runs can carry an
  // /update through. The status is also kept in result for failure messages.
  Status go(ReadinessCallback callback = nullptr, foundation::lines::LineReader* input = nullptr, bool takeUpdates = false) {
    result = supervise(callback, input, takeUpdates ? &update : nullptr, spec, options);
    return result;
  }
  std::vector<json::Value> appLog() const { return readAppLog(dir / "app.log"); }
  json::Value closed() const { return events.first("closed"); }
  bool activeOwnerKept() const { return test_support::exists(dir / "root/active-owner.json"); }
  void expectGroupGone() const {
    int64_t group = groupOf(events);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(supervision_test::groupGone(group)) << "group " << group << " still has members";
  }
};

// A readiness callback that always accepts.
const ReadinessCallback kAccept = [] { return Status{}; };

TEST(Supervise, ProgramExitBeforeReadiness) {
  // readyAfterMs -1 never reports ready. The program exits with status 3 after 50 ms and leaves a
  // child in its group.
  Supervision run(R"({"readyAfterMs": -1, "exitAfterMs": 50, "exitStatus": 3, "groupChild": true})");
  run.installed();
  Status result = run.go();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kReadinessNotEstablished));
  EXPECT_EQ(result.error().text(), "readiness was not established after confirmed native stop");
  EXPECT_EQ(run.events.names(), (std::vector<std::string>{"started", "closed"}));
  EXPECT_EQ(text(run.closed(), "reason"), "program-exit");
  EXPECT_EQ(text(run.closed(), "stopConfirmed"), "true");
  EXPECT_EQ(text(run.closed(), "healthEstablished"), "false");
  // A confirmed stop removes active-owner.json even though readiness failed.
  EXPECT_FALSE(run.activeOwnerKept());
  run.expectGroupGone();
}

TEST(Supervise, ProgramExitAfterReadinessAndItsEnvironment) {
  Supervision run(R"({"readyAfterMs": 0, "exitAfterMs": 400})");
  // These entries compete with names the supervisor sets. The data root must be replaced by
  // spec.data, the owner URL must be dropped, and QM_EXTRA must pass through.
  run.spec.env = {{"QUILLMAR_DATA_ROOT", "/not/this"}, {"QUILLMAR_NATIVE_OWNER_URL", "http://x"}, {"QM_EXTRA", "2"}};
  run.spec.args.push_back("second argument");
  ASSERT_TRUE(run.go()) << run.result.error().text();
  EXPECT_EQ(run.events.names(), (std::vector<std::string>{"started", "ready", "closed"}));
  EXPECT_EQ(text(run.closed(), "reason"), "program-exit");
  EXPECT_EQ(text(run.closed(), "healthEstablished"), "true");
  EXPECT_EQ(text(run.closed(), "stopConfirmed"), "true");
  run.expectGroupGone();

  json::Value start = logEntry(run.appLog(), "start");
  const json::Value& env = *start.find("env");
  const std::string nonce = text(env, "QUILLMAR_HEALTH_NONCE");
  // The application reads the nonce from its environment, and it must have digest form.
  EXPECT_TRUE(foundation::patterns::isDigest(nonce)) << nonce;
  EXPECT_EQ(text(env, "QUILLMAR_DATA_ROOT"), run.spec.data);
  // The health endpoint is served on loopback, at a port not known in advance.
  EXPECT_TRUE(text(env, "QUILLMAR_HEALTH_URL").starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(text(env, "QUILLMAR_HEALTH_URL").ends_with("/ready"));
  EXPECT_EQ(text(env, "QM_KEEP"), "1");
  EXPECT_EQ(text(env, "QM_EXTRA"), "2");
  for (const char* absent : {"QUILLMAR_QA_ROOT", "QUILLMAR_NATIVE_OWNER_URL", "QUILLMAR_INSTALL_ROOT",
                             "QUILLMAR_NATIVE_OWNER_NONCE", "QUILLMAR_MANAGED_BACKGROUND"}) {
    EXPECT_EQ(env.find(absent), nullptr) << absent;
  }
  EXPECT_EQ(text(start, "cwd"), run.dir.path());
  EXPECT_EQ(start.find("args")->items().back().text(), "second argument");
  // The group the application reports must equal the one in the supervisor's started event.
  EXPECT_EQ(text(start, "group"), text(run.events.first("started"), "group"));
  // The nonce itself never appears in the events: only its fingerprint.
  EXPECT_EQ(text(run.events.first("started"), "nonce"), foundation::crypto::sha256Hex(nonce));
  EXPECT_EQ(text(*run.events.first("ready").find("binding"), "nonce"), foundation::crypto::sha256Hex(nonce));
  // No event's encoding may contain the raw nonce.
  for (const json::Value& event : run.events.events()) EXPECT_EQ(json::encode(event).find(nonce), std::string::npos);
  // The data directory must be created readable by its owner only.
  EXPECT_EQ(test_support::modeOf(run.spec.data) & 0777, 0700u);
}

TEST(Supervise, UpdateIsHandedOver) {
  // One 64-character value serves as both the generation directory suffix and the manifest
  // checksum.
  const std::string generation = std::string(64, 'a');
  // The request waits until readiness has been accepted (a "/ready" answer only
  // says the report was queued); the exit bounds a run whose request was refused.
  Supervision run(R"({"readyAfterMs": 0, "exitAfterMs": 5000, "requests": [{"path": "/update", "delayMs": 200, "body": {"source": "DATA/quillmar-launcher-vuro/generations/launcher-)" +
          generation + R"(", "manifestSHA256": ")" + generation + R"("}}]})");
  // The behaviour names the data directory, which is only known now.
  std::string behaviour = test_support::readFile(run.dir / "behaviour.json");
  // The DATA placeholder is swapped for the real data directory, so the requested source lies
  // under it.
  behaviour.replace(behaviour.find("DATA"), 4, run.spec.data);
  test_support::writeFile(run.dir / "behaviour.json", behaviour);
  run.installed();
  run.spec.updateProject = "quillmar-launcher-vuro";
  Status result = run.go(kAccept, nullptr, true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kGenerationRequested));
  // The request's fields reach update, and the run ends with kGenerationRequested, a handover
  // rather than plain success.
  EXPECT_EQ(run.update.Source, run.spec.data + "/quillmar-launcher-vuro/generations/launcher-" + generation);
  EXPECT_EQ(run.update.ManifestSHA256, generation);
  EXPECT_EQ(run.events.names(), (std::vector<std::string>{"started", "ready", "transition-drain", "closed"}));
  // The drain began while the program was still running.
  EXPECT_EQ(text(run.events.first("transition-drain"), "programExited"), "false");
  EXPECT_EQ(text(run.closed(), "reason"), "update");
  // The application itself received 204 for its post.
  EXPECT_EQ(logEntry(run.appLog(), "posted", "/update").find("status")->asInt64(), 204);
  EXPECT_FALSE(run.activeOwnerKept());
  run.expectGroupGone();
}

TEST(Supervise, RemovalRequest) {
  Supervision run(
      R"({"readyAfterMs": 0, "exitAfterMs": 5000, "requests": [{"path": "/uninstall", "delayMs": 200, "body": {"removeProgram": true}}]})");
  // An installed run grants /uninstall: the run ends with kRemovalRequested after exactly one
  // drain.
  run.installed();
  Status result = run.go(kAccept);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kRemovalRequested));
  EXPECT_EQ(text(run.closed(), "reason"), "uninstall");
  EXPECT_EQ(run.events.count("transition-drain"), 1u);
  EXPECT_FALSE(run.activeOwnerKept());
  run.expectGroupGone();
}

TEST(Supervise, RemovalIsRefusedInTheSuperviseMode) {
  // installed() is not called, so there is no install root. The same request is answered 403, and
  // the run ends normally when the program exits at 500 ms.
  Supervision run(R"({"readyAfterMs": 0, "exitAfterMs": 500, "requests": [{"path": "/uninstall", "body": {"removeProgram": true}}]})");
  ASSERT_TRUE(run.go());
  EXPECT_EQ(logEntry(run.appLog(), "posted", "/uninstall").find("status")->asInt64(), 403);
  EXPECT_EQ(text(run.closed(), "reason"), "program-exit");
}

TEST(Supervise, StopLineAndEndOfInput) {
  for (bool byLine : {true, false}) {
    SCOPED_TRACE(byLine ? "stop line" : "end of input");
    Supervision run(R"({"readyAfterMs": 0, "groupChild": true})");
    int fds[2];
    // O_CLOEXEC keeps the write end out of the spawned processes. Otherwise closing it here would
    // never produce end of file.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    foundation::lines::LineReader reader(fds[0]);
    std::thread feeder([&] {
      // The stop comes while the application runs.
      EXPECT_TRUE(run.events.waitFor("ready"));
      if (byLine) {
        (void)!::write(fds[1], "other\nstop\n", 11);
      } else {
        ::close(fds[1]);
        // Marked closed so the cleanup below does not close it a second time.
        fds[1] = -1;
      }
    });
    Status result = run.go(nullptr, &reader);
    feeder.join();
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(text(run.closed(), "reason"), "stop");
    EXPECT_EQ(text(run.closed(), "stopConfirmed"), "true");
    run.expectGroupGone();
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
}

TEST(Supervise, ReadinessTimeout) {
  Supervision run(R"({"readyAfterMs": -1})");
  run.installed();
  // 5 × 20 ms = 100 ms, which the never-ready application cannot meet.
  run.spec.timeoutSeconds = 5;  // 100 ms here
  Status result = run.go(kAccept);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kReadinessNotEstablished));
  EXPECT_EQ(text(run.closed(), "reason"), "health-timeout");
  EXPECT_FALSE(run.activeOwnerKept());
  run.expectGroupGone();
}

TEST(Supervise, ReadinessRepeatedIsTakenOnce) {
  // The application reports ready three times.
  Supervision run(R"({"readyAfterMs": 0, "readyTimes": 3, "exitAfterMs": 400})");
  int calls = 0;
  ASSERT_TRUE(run.go([&] {
    ++calls;
    return Status{};
  }));
  // The callback and the "ready" event come only once, yet every one of the three /ready posts is
  // answered 204.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run.events.count("ready"), 1u);
  int accepted = 0;
  for (const json::Value& entry : run.appLog()) {
    if (text(entry, "path") == "/ready" && entry.find("status")->asInt64() == 204) ++accepted;
  }
  EXPECT_EQ(accepted, 3);
}

TEST(Supervise, WithoutHealthReadinessIsIgnoredAndNothingIsEstablished) {
  Supervision run(R"({"readyAfterMs": 0, "exitAfterMs": 400, "requests": [{"path": "/uninstall", "body": {"removeProgram": true}}]})");
  run.installed();
  run.spec.health = false;
  // 1 × 20 ms = 20 ms, far shorter than the program's 400 ms life, yet it must not apply.
  run.spec.timeoutSeconds = 1;  // would have stopped it after 20 ms
  int calls = 0;
  ASSERT_TRUE(run.go([&] {
    ++calls;
    return Status{};
  }));
  // Without health, readiness posts are ignored: the callback never runs, "running" replaces
  // "ready", and /uninstall is refused even in an installed run.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run.events.names(), (std::vector<std::string>{"started", "running", "closed"}));
  EXPECT_EQ(text(run.events.first("running"), "healthEstablished"), "false");
  EXPECT_EQ(text(run.closed(), "reason"), "program-exit");
  EXPECT_EQ(logEntry(run.appLog(), "posted", "/uninstall").find("status")->asInt64(), 403);
}

TEST(Supervise, FailingReadinessCallbackKeepsTheOwnerRecord) {
  Supervision run(R"({"readyAfterMs": 0})");
  run.installed();
  // The callback's own error is returned unchanged. The group is still ended, but the record
  // stays.
  Status result = run.go([] { return Status(foundation::fail("commit refused")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "commit refused");
  EXPECT_TRUE(run.activeOwnerKept());
  run.expectGroupGone();
}

TEST(Supervise, UnconfirmedStopKeepsTheOwnerRecord) {
  // Orphans of the group become our zombies, reaped only at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A process outside the group that puts a member into it and never collects
  // it once it ended: the group cannot be confirmed gone. It is forked before
  // this test starts any thread, so that the child may use whatever it likes
  // (a sanitizer's allocator lock held by another thread at the fork would
  // stop it for ever).
  int groupGiven[2];
  int zombieReady[2];
  ASSERT_EQ(::pipe2(groupGiven, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(zombieReady, O_CLOEXEC), 0);
  // The helper forked here lives outside the supervised group.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(groupGiven[1]);
    ::close(zombieReady[0]);
    pid_t group = 0;
    // A short read means the test gave up before sending the group, so the helper quits.
    if (::read(groupGiven[0], &group, sizeof group) != static_cast<ssize_t>(sizeof group)) ::_exit(1);
    // The member joins the supervised group and exits at once.
    const pid_t member = ::fork();
    if (member == 0) {
      ::setpgid(0, group);
      ::_exit(0);
    }
    // WNOWAIT waits for the exit but leaves the member a zombie, which still counts as a group
    // member.
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(member), &ended, WEXITED | WNOWAIT);
    (void)!::write(zombieReady[1], "z", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(groupGiven[0]);
  ::close(zombieReady[1]);

  TempDir dir;
  EventLog events;
  Spec spec = fakeAppSpec(dir, R"({"readyAfterMs": 0})");
  test_support::makeDirs(dir / "root");
  spec.env["QUILLMAR_INSTALL_ROOT"] = dir / "root";
  SupervisorOptions options = testOptions();
  // With a 300 ms closure limit the expected failure comes quickly instead of after 8 s.
  options.timings.group.closureLimit = 300ms;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  foundation::lines::LineReader reader(fds[0]);
  Status result;
  // supervise runs on a thread so the test can pass the group to the helper once the run is ready.
  std::thread supervisor([&] { result = supervise(nullptr, &reader, nullptr, spec, options); });
  ASSERT_TRUE(events.waitFor("ready"));
  const pid_t group = static_cast<pid_t>(groupOf(events));
  ASSERT_EQ(::write(groupGiven[1], &group, sizeof group), static_cast<ssize_t>(sizeof group));
  char byte;
  // Blocks until the zombie exists, so the stop below meets a group that cannot close.
  ASSERT_EQ(::read(zombieReady[0], &byte, 1), 1);
  ::close(zombieReady[0]);
  ::close(groupGiven[1]);
  (void)!::write(fds[1], "stop\n", 5);
  supervisor.join();
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "native process group still present; files preserved");
  EXPECT_EQ(text(events.first("closed"), "stopConfirmed"), "false");
  EXPECT_TRUE(test_support::exists(dir / "root/active-owner.json"));
  ::close(fds[0]);
  ::close(fds[1]);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_TRUE(supervision_test::groupGone(group));
}

TEST(Supervise, StoppedSentinelEndsTheRunUnconfirmedWithoutWaitingForIt) {
  // A sentinel that cannot end (stopped here; wedged or very slow elsewhere):
  // the stop is unconfirmed and the supervisor returns all the same.
  test_support::OrphanReaper reaper;
  TempDir dir;
  EventLog events;
  Spec spec = fakeAppSpec(dir, R"({"readyAfterMs": 0})");
  test_support::makeDirs(dir / "root");
  spec.env["QUILLMAR_INSTALL_ROOT"] = dir / "root";
  SupervisorOptions options = testOptions();
  // sentinelEnd bounds how long the supervisor waits for the sentinel to end after a stop.
  options.timings.group.sentinelEnd = 300ms;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  foundation::lines::LineReader reader(fds[0]);
  std::promise<Status> finished;
  std::future<Status> result = finished.get_future();
  // The promise lets the test wait for supervise with a time bound instead of an unbounded join.
  std::thread supervisor([&] { finished.set_value(supervise(nullptr, &reader, nullptr, spec, options)); });
  // Polls up to 2000 × 5 ms = 10 s for the "ready" event.
  for (int i = 0; i < 2000 && events.count("ready") == 0; ++i) std::this_thread::sleep_for(5ms);
  const pid_t group = static_cast<pid_t>(groupOf(events));
  EXPECT_GT(group, 1);
  // A signal sent to the positive id reaches only the group leader, the sentinel, so it cannot act
  // on the stop.
  if (group > 1) ::kill(group, SIGSTOP);
  (void)!::write(fds[1], "stop\n", 5);
  // supervise must return within 10 s even though its sentinel never answers.
  const bool returned = result.wait_for(10s) == std::future_status::ready;
  // Killing the whole group before the join also lets a supervise call that did hang finish, so
  // the join cannot block forever.
  if (group > 1) ::kill(-group, SIGKILL);  // the stopped sentinel and the application
  supervisor.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(returned) << "supervise did not return after an unconfirmed stop";
  Status status = result.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Mac native stop unconfirmed");
  EXPECT_EQ(text(events.first("closed"), "reason"), "stop");
  EXPECT_EQ(text(events.first("closed"), "stopConfirmed"), "false");
  EXPECT_TRUE(test_support::exists(dir / "root/active-owner.json"));
}

TEST(Supervise, WindowControlDeliversInitialIntentsAfterRegistration) {
  // The application answers the initial launch intent with this status: 202 counts as confirmed,
  // and 200 produces one window-action-failed event.
  for (int launchStatus : {202, 200}) {
    SCOPED_TRACE(launchStatus);
    Supervision run(R"({"readyAfterMs": 0, "window": {"register": true, "launchStatus": )" + std::to_string(launchStatus) +
            R"(}, "requests": [{"path": "/owner", "delayMs": 300, "body": {"schema": 1, "action": "quit"}}]})");
    run.installed();
    run.spec.windowControl = true;
    run.spec.windowGeneration = std::string(64, 'e');
    run.spec.windowBackground = true;
    // A single initial intent targeting "chess"; it must be delivered only after registration.
    run.spec.windowIntents = {{1, "launch-app", "0123abcd-0123-4abc-8abc-0123456789ab", "chess", ""}};
    std::string record;
    // The callback reads window-owner.json at readiness, while the record exists; the file must be
    // gone after the run.
    Status result = run.go([&] {
      record = test_support::readFile(run.dir / "root/window-owner.json");
      return Status{};
    });
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(text(run.closed(), "reason"), "stop");
    EXPECT_EQ(run.events.count("window-registered"), 1u);
    // An in-process run emits no window-control event; --supervise does, as SignalsStopTheProgram
    // checks.
    EXPECT_EQ(run.events.count("window-control"), 0u);
    EXPECT_EQ(run.events.count("window-action-failed"), launchStatus == 202 ? 0u : 1u);
    if (launchStatus != 202) {
      EXPECT_EQ(text(run.events.first("window-action-failed"), "message"), "individual window delivery not confirmed");
    }
    auto log = run.appLog();
    json::Value delivered = logEntry(log, "window");
    ASSERT_TRUE(delivered.isObject());
    EXPECT_EQ(text(*delivered.find("request"), "target"), "chess");
    EXPECT_EQ(text(delivered, "authorized"), "true");
    EXPECT_EQ(logEntry(log, "posted", "/owner").find("status")->asInt64(), 204);  // the registration

    json::Value env = *logEntry(log, "start").find("env");
    // "1" here in an installed run, where --supervise without an install root gives "0".
    EXPECT_EQ(text(env, "QUILLMAR_NATIVE_OWNER_UNINSTALL"), "1");
    EXPECT_EQ(text(env, "QUILLMAR_MANAGED_BACKGROUND"), "1");
    EXPECT_EQ(text(env, "QUILLMAR_QA_ROOT"), "/qa");  // kept for a managed launch
    // The owner nonce is the same value as the health nonce.
    EXPECT_EQ(text(env, "QUILLMAR_NATIVE_OWNER_NONCE"), text(env, "QUILLMAR_HEALTH_NONCE"));
    EXPECT_NE(record.find(text(env, "QUILLMAR_NATIVE_OWNER_URL")), std::string::npos) << record;
    EXPECT_FALSE(test_support::exists(run.dir / "root/window-owner.json"));
    run.expectGroupGone();
  }
}

TEST(Supervise, StartUpRefusals) {
  TempDir dir;
  EventLog events;
  // Each case changes one field of this valid spec.
  const Spec good = fakeAppSpec(dir, R"({})");
  const struct {
    const char* name;
    std::function<void(Spec&)> change;
    bool callback;
    std::string error;
  } cases[] = {
      {"65 arguments", [](Spec& s) { s.args.assign(65, "x"); }, false, "invalid launch specification"},
      {"relative entry", [](Spec& s) { s.entry = "qm-fake-app"; }, false, "invalid launch specification"},
      {"relative data", [](Spec& s) { s.data = "data"; }, false, "invalid launch specification"},
      {"other checksum", [](Spec& s) { s.sha256 = std::string(64, '0'); }, false, "program checksum differs"},
      {"uppercase checksum",
       [](Spec& s) {
         // The checksum comparison is case-sensitive: the correct digest in upper case is refused
         // as different.
         for (char& c : s.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false, "program checksum differs"},
      {"environment name with =", [](Spec& s) { s.env["A=B"] = "1"; }, false, "invalid environment"},
      {"environment value with NUL", [](Spec& s) { s.env["A"] = std::string("1\0", 2); }, false,
       "invalid environment"},
      {"background without intents",
       [](Spec& s) {
         // A background launch needs initial intents.
         s.windowControl = true;
         s.windowBackground = true;
       },
       true, "invalid initial window intents"},
      {"window control without an installation",
       [](Spec& s) {
         // Window control with a generation but no install root has nothing to bind to and is
         // refused.
         s.windowControl = true;
         s.windowGeneration = std::string(64, 'e');
       },
       true, "invalid installed window binding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = good;
    c.change(spec);
    // Only the window cases pass a callback, so their refusal comes from the window checks.
    Status result = supervise(c.callback ? kAccept : nullptr, nullptr, nullptr, spec, testOptions());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // None of the refusals may start anything, so the fake application never writes its log.
  EXPECT_EQ(events.count("started"), 0u);
  EXPECT_FALSE(test_support::exists(dir / "app.log"));
}

// The --supervise mode as its callers run it.
struct SuperviseProcess {
  foundation::process::Child child;
  std::string out;
  // Runs the bootstrap program as "--supervise" with only PATH set and sends the spec as one JSON
  // line. Standard error is inherited, so diagnostics show in the test output. SIGPIPE is ignored
  // as in DirectSentinel.
  explicit SuperviseProcess(const Spec& spec) {
    ::signal(SIGPIPE, SIG_IGN);
    foundation::process::SpawnOptions options;
    options.program = supervision_test::kBootstrap;
    options.arguments = {supervision_test::kBootstrap, "--supervise"};
    options.environment = {"PATH=/usr/bin:/bin"};
    options.input = foundation::process::Stream::pipe();
    options.output = foundation::process::Stream::pipe();
    options.error = foundation::process::Stream::inherit();
    child = std::move(*foundation::process::spawn(options));
    std::string line = json::encode(spec) + "\n";
    EXPECT_EQ(::write(child.input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads event lines until one holds the text, or the output ends.
  bool readUntil(std::string_view needle) {
    char chunk[4096];
    // out keeps everything read so far, so a needle already seen returns at once;
    // readUntil("never") reads on to end of output.
    while (out.find(needle) == std::string::npos) {
      ssize_t got = ::read(child.output(), chunk, sizeof chunk);
      // End of output or a read error ends the search unfound.
      if (got <= 0) return false;
      out.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }
};

TEST(SuperviseMode, SignalsStopTheProgram) {
  test_support::OrphanReaper reaper;
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    TempDir dir;
    Spec spec = fakeAppSpec(dir, R"({"readyAfterMs": 0, "window": {"register": true}})");
    spec.windowControl = true;
    SuperviseProcess run(spec);
    // Waiting for registration and then readiness makes the signal arrive while the application
    // runs.
    ASSERT_TRUE(run.readUntil("\"event\":\"window-registered\"")) << run.out;
    ASSERT_TRUE(run.readUntil("\"event\":\"ready\"")) << run.out;
    ::kill(run.child.pid(), number);
    ASSERT_TRUE(run.readUntil("\"event\":\"closed\"")) << run.out;
    // The closed event must name the signal as its reason and confirm the stop.
    EXPECT_NE(run.out.find("{\"event\":\"closed\",\"reason\":\"signal\",\"stopConfirmed\":true}\n"),
              std::string::npos)
        << run.out;
    (void)run.readUntil("never");  // to the end of its output
    EXPECT_EQ(run.out.find("\"event\":\"error\""), std::string::npos) << run.out;

    // The caller of --supervise got the owner endpoint and its nonce.
    json::Value control = *json::parse(run.out.substr(run.out.find("{\"event\":\"window-control\"")));
    json::Value env = *logEntry(readAppLog(dir / "app.log"), "start").find("env");
    EXPECT_EQ(text(control, "nonce"), text(env, "QUILLMAR_NATIVE_OWNER_NONCE"));
    EXPECT_EQ(text(control, "url"), text(env, "QUILLMAR_NATIVE_OWNER_URL"));
    EXPECT_EQ(text(env, "QUILLMAR_NATIVE_OWNER_UNINSTALL"), "0");
    // The started binding line begins with this member and carries the group, which must be empty
    // once the mode has ended.
    json::Value started = *json::parse(run.out.substr(run.out.find("{\"detachedDescendantsCovered\"")));
    EXPECT_TRUE(supervision_test::groupGone(*started.find("group")->asInt64()));
  }
}

TEST(SuperviseMode, EndOfInputStopsAndFailuresAreReported) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  SuperviseProcess run(fakeAppSpec(dir, R"({"readyAfterMs": 0})"));
  ASSERT_TRUE(run.readUntil("\"event\":\"ready\""));
  // Closing the mode's input is end of file, which must stop the program with a confirmed stop.
  run.child.closeInput();
  (void)run.readUntil("never");
  EXPECT_NE(run.out.find("{\"event\":\"closed\",\"reason\":\"stop\",\"stopConfirmed\":true}\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("\"event\":\"error\""), std::string::npos) << run.out;

  // This application never becomes ready and exits at once with status 9, so the mode must report
  // the readiness error.
  Spec early = fakeAppSpec(dir, R"({"readyAfterMs": -1, "exitAfterMs": 0, "exitStatus": 9})");
  SuperviseProcess failed(early);
  (void)failed.readUntil("never");
  EXPECT_NE(failed.out.find("{\"event\":\"error\",\"message\":\"readiness was not established after confirmed "
                            "native stop\"}\n"),
            std::string::npos)
      << failed.out;
}

TEST(SuperviseMode, UnconfirmedStopIsReportedAndTheModeEnds) {
  // No orphan reaper task here: it could collect the mode itself before its
  // exit status is read. What the mode leaves is collected at the end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  SuperviseProcess run(fakeAppSpec(dir, R"({"readyAfterMs": 0})"));
  ASSERT_TRUE(run.readUntil("\"event\":\"ready\"")) << run.out;
  json::Value started = *json::parse(run.out.substr(run.out.find("{\"detachedDescendantsCovered\"")));
  const pid_t group = static_cast<pid_t>(*started.find("group")->asInt64());
  // A signal sent to the positive id stops only the sentinel, the group leader.
  ASSERT_EQ(::kill(group, SIGSTOP), 0);
  // End of input asks for a stop that the stopped sentinel cannot carry out.
  run.child.closeInput();
  // The sentinel is given its 8 seconds; the mode must end soon after them.
  auto ended = run.child.waitUntil(std::chrono::steady_clock::now() + 30s);
  ::kill(-group, SIGKILL);
  if (!ended || !*ended) run.child.signal(SIGKILL);
  (void)run.readUntil("never");
  // Blocks on each remaining child until none are left.
  while (::waitpid(-1, nullptr, 0) > 0) {  // the killed sentinel and application, now ours
  }
  ASSERT_TRUE(ended && *ended) << "--supervise did not end after an unconfirmed stop: " << run.out;
  // The mode must exit with code 1 after reporting the unconfirmed stop and the error.
  EXPECT_TRUE((*ended)->exited && (*ended)->code == 1) << (*ended)->describe();
  EXPECT_NE(run.out.find("{\"event\":\"closed\",\"reason\":\"stop\",\"stopConfirmed\":false}\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("{\"event\":\"error\",\"message\":\"Mac native stop unconfirmed\"}\n"), std::string::npos)
      << run.out;
}

TEST(SuperviseMode, ConfirmedStopDoesNotWaitForProcessOne) {
  // This process stands for a PID 1 that never collects what is handed to it:
  // the application, ended when its sentinel ends the group, must be collected
  // by the supervising process itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  SuperviseProcess run(fakeAppSpec(dir, R"({"readyAfterMs": 0})"));
  ASSERT_TRUE(run.readUntil("\"event\":\"ready\"")) << run.out;
  run.child.closeInput();
  (void)run.readUntil("never");
  // The WNOHANG loop collects only what is already re-parented here. The mode's success therefore
  // shows it collected its application itself.
  auto ended = run.child.wait();
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_NE(run.out.find("{\"event\":\"closed\",\"reason\":\"stop\",\"stopConfirmed\":true}\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("\"event\":\"error\""), std::string::npos) << run.out;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
}

TEST(OpenApp, TargetsAreCheckedBeforeAnythingElse) {
  // Target names are taken as given: "Chess" and a dotted name are unknown, and a known target
  // combined with --uninstall is refused.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--open-app=Chess", "--launch"}, "unknown individual application target\n"},
      {{"--open-app=a.b.c"}, "unknown individual application target\n"},
      {{"--open-app=chess", "--uninstall"}, "individual launch cannot be combined with an installation transition\n"},
  };
  for (const auto& c : cases) {
    foundation::process::RunOptions options;
    options.spawn.program = supervision_test::kBootstrap;
    options.spawn.arguments = {supervision_test::kBootstrap};
    options.spawn.arguments.insert(options.spawn.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.captureOutput = true;
    options.captureError = true;
    options.timeLimit = 10s;
    auto ran = foundation::process::run(options);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 1);
    EXPECT_EQ(ran->errorOutput, c.error);
    // Each refusal exits with code 1 and writes its message to standard error, with nothing on
    // standard output.
    EXPECT_EQ(ran->output, "");  // no event
  }
}

}  // namespace
}  // namespace bootstrap::supervision
