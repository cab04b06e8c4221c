#pragma once
// A private root prepared for quillmar-updater: the enrollment file, the probe
// broker at the broker location, the socket directory, and helpers to start
// the daemon through the test socket activator and to talk to it as an account.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_root.hpp"
#include "support/probe_record.hpp"

namespace qm::test::updater {

using namespace std::chrono_literals;

inline constexpr char kEnrollmentDirectory[] = "/Library/Application Support/Quillmar Studios/Updater";
inline constexpr char kEnrollment[] = "/Library/Application Support/Quillmar Studios/Updater/allowed-uids";
inline constexpr char kBroker[] = "/Library/PrivilegedHelperTools/com.quillmar.systems.updater-worker";
inline constexpr char kSocketDirectory[] = "/private/var/run/quillmar-updater";
inline constexpr char kProbeDirectory[] = "/tmp/probe-broker";

// The client's view of one exchange.
struct Exchange {
  bool closedByDaemon = false;  // the client saw the connection closed
  std::string reply;
  long long closedAfterMs = -1;
  std::string problem;  // set when the client itself failed
};

class UpdaterDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateRoot::start();
    if (!started && started.error().is(kPrivateRootUnavailable)) {
      GTEST_SKIP() << "no private root here: " << started.error().text();
    }
    ASSERT_TRUE(started) << started.error().text();
    root_ = std::move(*started);
    ASSERT_TRUE(root().makeDirectory(kEnrollmentDirectory, kRoot, 0755));
    ASSERT_TRUE(root().makeDirectory(kSocketDirectory, kRoot, 0755));
    ASSERT_TRUE(root().makeDirectory(kProbeDirectory, kRoot, 0755));
    ASSERT_TRUE(root().writeFile(kEnrollment, "501\n", kRoot, 0644));
    ASSERT_TRUE(root().copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0755));
    setBehaviour("exit 0 hex:" + hex("receipt\n"));
  }

  PrivateRoot& root() { return *root_; }

  void setBehaviour(const std::string& line) {
    ASSERT_TRUE(root().writeFile(std::string(kProbeDirectory) + "/behaviour", line + "\n", kRoot, 0644));
  }

  Command daemonCommand(const std::string& mode, std::vector<std::string> environment = {}) const {
    return {.argv = {QM_SOCKET_ACTIVATOR, mode, "--", QM_UPDATER_DAEMON},
            .environment = std::move(environment),
            .deadline = 10s};
  }

  // Starts the daemon under the activator; it keeps running in the background.
  void startDaemon(const std::string& mode = "good", std::vector<std::string> environment = {}) {
    auto job = root().start(daemonCommand(mode, std::move(environment)));
    ASSERT_TRUE(job) << job.error().text();
    daemon_ = *job;
  }

  // Runs the daemon to its end (for start-up refusals): its outcome, or the
  // fact that it was still running after two seconds (then stopped).
  Outcome runDaemonToEnd(const std::string& mode = "good", Identity as = kRoot) {
    Command command = daemonCommand(mode);
    command.as = as;
    auto job = root().start(command);
    EXPECT_TRUE(job) << job.error().text();
    if (!job) return {};
    auto ended = root().wait(*job, 2000ms);
    EXPECT_TRUE(ended) << ended.error().text();
    if (ended && ended->has_value()) {
      Outcome outcome = **ended;
      outcome.output = root().readFile(job->outputPath()).value_or("?");
      outcome.errors = root().readFile(job->errorsPath()).value_or("?");
      return outcome;
    }
    root().stop(*job, SIGKILL, 1000ms);
    return {.end = Outcome::End::timedOut};
  }

  bool daemonRunning() {
    auto state = root().wait(daemon_, 0ms);
    return state && !state->has_value();
  }

  // One exchange as `as`, with extra client arguments.
  Exchange request(const std::string& bytes, Identity as = kAlice, std::vector<std::string> options = {}) {
    Command command{.argv = {QM_UPDATER_CLIENT}, .as = as, .input = bytes, .deadline = 40s};
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    auto ran = root().run(command);
    Exchange exchange;
    if (!ran) {
      exchange.problem = ran.error().text();
      return exchange;
    }
    exchange.reply = ran->output;
    exchange.closedByDaemon = ran->exitedWith(0);
    if (!exchange.closedByDaemon) exchange.problem = "client: " + ran->errors;
    if (sscanf(ran->errors.c_str(), "closed after %lld ms", &exchange.closedAfterMs) != 1) {
      exchange.closedAfterMs = -1;
    }
    return exchange;
  }

  // Every record the probe broker wrote so far, oldest first by process id.
  std::vector<ProbeRecord> records() { return readRecords(root(), kProbeDirectory); }

  void clearRecords() {
    auto names = root().list(kProbeDirectory);
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      if (name.rfind("record-", 0) == 0) {
        ASSERT_TRUE(root().remove(std::string(kProbeDirectory) + "/" + name));
      }
    }
  }

  // The descriptors the daemon holds, as "<n> -> <target>" lines.
  std::vector<std::string> daemonDescriptors() {
    std::vector<std::string> lines;
    std::string directory = "/proc/" + std::to_string(daemon_.pid) + "/fd";
    auto names = root().list(directory);
    EXPECT_TRUE(names) << names.error().text();
    if (!names) return lines;
    for (const std::string& name : *names) lines.push_back(name);
    return lines;
  }

  std::unique_ptr<PrivateRoot> root_;
  Job daemon_;
};

}  // namespace qm::test::updater
