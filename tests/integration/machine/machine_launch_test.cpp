// Launches from the machine baseline at the compiled-in locations of a private
// root, with the real programs and the test accounts: the account's machine
// installation made by a bare start of the native executable, the locks that
// launches share and a removal takes exclusively, refusals while a package
// operation is unfinished, the window hand-over to a running application and
// the rerun after a crash.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "foundation/patterns/patterns.hpp"
#include "machine_scene.hpp"

namespace {

using namespace machine_scene;
using namespace std::chrono_literals;
using foundation::json::Value;
using qm::test::Identity;
using qm::test::Job;
using qm::test::kAlice;
using qm::test::kBob;
using qm::test::kCarol;
using qm::test::kRoot;
using qm::test::Outcome;
using qm::test::PrivateRoot;
using test_support::MachineBaselineFixture;
using test_support::MachineBaselineOptions;

// The record a launch leaves for the account before readiness.
std::string expectedRecord(const MachineBaselineFixture& baseline, const MachineBaselineOptions& options,
                           const Account& account, bool interfaceReady) {
  // The record is compared as text, so its members are listed in the order the launch's record
  // holds them.
  std::vector<Value::Member> members = {
      {"schema", Value::integer(1)},
      {"target", Value::string("darwin-amd64")},
      {"active", Value::string(baseline.generation)},
      {"data", Value::string(account.applications() + "/" + options.dataId + "/Data")},
      {"qualified", Value::boolean(false)},
      {"interfaceReady", Value::boolean(interfaceReady)},
      {"shortcut", Value::boolean(false)},
      {"machineRoot", Value::string(baseline.machineRoot)},
      {"baseGeneration", Value::string(baseline.generation)},
  };
  // Only the "vuro" project adds the root of the shared owner programs under the publisher folder.
  if (options.project == "vuro") {
    members.emplace_back("ownerProgramRoot", Value::string(std::string(kPublisher) + "/Quillmar Systems/launcher-generations"));
  }
  // The identity is copied unchanged from the baseline's own record.
  members.emplace_back("identity", *baseline.record.find("identity"));
  return foundation::json::encode(Value::object(std::move(members))) + "\n";
}

// Lays the baseline, starts the native executable with no arguments as the account and checks what
// the first launch leaves in the account's folders.
void firstLaunch(PrivateRoot& root, const MachineBaselineOptions& options) {
  auto baseline = layBaseline(root, options);
  behave(root, alice, true);
  // A listing of the publisher folder and its subfolder before the launch, compared afterwards to
  // show the launch wrote nothing there.
  const std::string publisherBefore = describe(root, kPublisher) + describe(root, std::string(kPublisher) + "/Quillmar Systems");
  auto job = root.start(bareStart(baseline.nativeExecutable, alice));
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_TRUE(waitForEvent(root, *job, "ready")) << root.readFile(job->outputPath()).value_or("");

  // The account's installation lives under its applications folder; MachineProgram holds its copy
  // of the bootstrap and its record.
  const std::string install = alice.applications() + "/" + options.installId;
  const std::string machine = install + "/MachineProgram";
  // Each level, from the applications folder down, must be private to the account: mode 0700 and
  // owned by its uid.
  for (const std::string& folder : {alice.applications(), install, machine}) {
    auto status = root.status(folder);
    ASSERT_TRUE(status) << folder;
    EXPECT_EQ(status->mode, 0700u) << folder;
    EXPECT_EQ(status->uid, kAlice.uid) << folder;
  }
  auto program = root.status(machine + "/quillmar-bootstrap");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->mode, 0700u);
  // The account's bootstrap must be a byte-for-byte copy of the baseline's.
  EXPECT_EQ(sha256(root, machine + "/quillmar-bootstrap"), baseline.bootstrapSHA256);
  auto record = root.status(machine + "/installation.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mode, 0600u);
  // Readiness has been committed since: the record of the first launch, ready.
  EXPECT_EQ(root.readFile(machine + "/installation.json").value_or(""),
            expectedRecord(baseline, options, alice, true));
  // A machine installation uses MachineProgram only; no Program folder is made beside it.
  EXPECT_FALSE(root.status(install + "/Program"));
  EXPECT_EQ(describe(root, kPublisher) + describe(root, std::string(kPublisher) + "/Quillmar Systems"),
            publisherBefore);
  EXPECT_EQ(logEntries(root, alice, "start").size(), 1u);

  // The output is read only after the job has stopped, since the deferral line is checked there.
  ASSERT_TRUE(root.stop(*job, SIGTERM, 5000ms));
  const std::string output = root.readFile(job->outputPath()).value_or("");
  if (options.project == "vuro") {
    // Until the shared owner programs land, their retention is deferred.
    EXPECT_NE(output.find("storage cleanup deferred; application and data preserved"), std::string::npos) << output;
  }

  // The account's own bootstrap, whatever it holds, is never replaced by a launch.
  ASSERT_TRUE(root.writeFile(machine + "/quillmar-bootstrap", "#!/bin/sh\nexit 0\n", kAlice, 0700));
  behave(root, alice, false);
  auto again = root.run(bareStart(baseline.nativeExecutable, alice));
  ASSERT_TRUE(again);
  EXPECT_EQ(root.readFile(machine + "/quillmar-bootstrap").value_or(""), "#!/bin/sh\nexit 0\n");
}

TEST(MachineLaunch, FirstBareStartOfTheSystemsApplication) {
  QM_START_PRIVATE_ROOT(root);
  firstLaunch(root, {});
}

TEST(MachineLaunch, FirstBareStartOfAnotherApplication) {
  QM_START_PRIVATE_ROOT(root);
  firstLaunch(root, test_support::kesraApplication());
}

// Two accounts' running launches each hold the shared lease, so a removal lease is refused while
// either runs.
TEST(MachineLaunch, LaunchesShareTheBaselineARemovalWaitsForNone) {
  QM_START_PRIVATE_ROOT(root);
  auto baseline = layBaseline(root);
  std::vector<Job> jobs;
  for (const Account* account : {&alice, &bob}) {
    behave(root, *account, true);
    auto job = root.start(bareStart(baseline.nativeExecutable, *account));
    ASSERT_TRUE(job) << job.error().text();
    jobs.push_back(*job);
  }
  for (const Job& job : jobs) ASSERT_TRUE(waitForEvent(root, job, "ready"));
  const auto removal = [&] { return root.run({.argv = {QM_BASELINE_PROBE, "removal-lease", baseline.machineRoot}}); };
  auto refused = removal();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->exitedWith(1));
  EXPECT_EQ(refused->output, "refused: shared programme lifetime is occupied\n");
  ASSERT_TRUE(root.stop(jobs[0], SIGKILL, 0ms));
  // With only the first launch killed, the second still holds the lease, so removal stays refused.
  EXPECT_EQ(removal()->output, "refused: shared programme lifetime is occupied\n");
  ASSERT_TRUE(root.stop(jobs[1], SIGKILL, 0ms));
  // The sentinels stop their applications once their supervisors are gone;
  // the lease is free when the last holder has ended.
  Outcome granted;
  // Killing a supervisor does not free the lease at once, so the removal is retried every 100 ms
  // for up to 15 s until it exits 0.
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    granted = *removal();
    if (granted.exitedWith(0)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(granted.output, "removal lease held\n");
}

TEST(MachineLaunch, UnfinishedPackageOperationsRefuseLaunches) {
  QM_START_PRIVATE_ROOT(root);
  auto baseline = layBaseline(root);
  behave(root, alice, false);
  struct Row {
    std::string file;
    std::string content;
    std::string message;
  };
  // Each row is a file left in the publisher folder by an unfinished operation and the exact
  // message a launch must print to standard error while the file is there.
  const std::vector<Row> rows = {
      {"program-package-operation.json", "{}", "native package operation unfinished; finish or retry the installer"},
      {"historical-mac-app-transition.json", "", "native historical Mac APP transition unfinished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string content = row.content;
    // An empty content selects a built journal whose previous record is the baseline record
    // without its two protocol members, and whose phase is "Gated".
    if (content.empty()) {
      // A journal of the historical transition caught in its "Gated" phase.
      content = R"({"schema":1,"intent":{"schema":1,"target":"darwin-amd64","action":"install","operation":")" +
                std::string(64, 'b') + R"(","payloadSHA256":")" + std::string(64, 'c') +
                R"("},"rootName":"Vuro.app","before":)" +
                foundation::json::encode(test_support::withMember(
                    test_support::withMember(baseline.record, "uninstallFenceProtocol", std::nullopt),
                    "ownerUsageProtocol", std::nullopt)) +
                R"(,"envelope":{"schema":1,"programme":{"schema":1,"target":"darwin-amd64","generation":")" +
                baseline.generation + R"(","baselineSHA256":")" + std::string(64, 'f') +
                R"(","bootstrapSHA256":")" + baseline.bootstrapSHA256 +
                R"(","descriptor":"e30=","memberCount":5,"memberBytes":10,"unadmittedEntries":[],)"
                R"("transitionAdmitted":false},"wrapperSHA256":{"Contents/Info.plist":")" +
                std::string(64, '1') + R"(","Contents/MacOS/Quillmar":")" + std::string(64, '2') +
                R"(","Contents/Resources/icon.icns":")" + std::string(64, '3') +
                R"("},"transitionAdmitted":false},"phase":"Gated"})" + "\n";
    }
    // The file is written as root with mode 0644, as the publisher folder's own files are.
    ASSERT_TRUE(root.writeFile(std::string(kPublisher) + "/" + row.file, content, kRoot, 0644));
    auto launched = root.run(bareStart(baseline.nativeExecutable, alice));
    ASSERT_TRUE(launched);
    EXPECT_TRUE(launched->exitedWith(1));
    EXPECT_EQ(launched->errors, row.message + "\n");
    // No Library folder in the home shows the refusal came before anything was made for the
    // account.
    EXPECT_FALSE(root.status(alice.home() + "/Library"));
    // The file is removed so the next row sees only its own unfinished operation.
    ASSERT_TRUE(root.remove(std::string(kPublisher) + "/" + row.file));
  }
}

TEST(MachineLaunch, WindowRequestsGoToTheRunningApplication) {
  QM_START_PRIVATE_ROOT(root);
  auto baseline = layBaseline(root);
  behave(root, alice, true);
  auto job = root.start(bareStart(baseline.nativeExecutable, alice));
  ASSERT_TRUE(job) << job.error().text();
  // Waiting for the window registration, not just readiness, ensures a second start finds an
  // endpoint to hand over to.
  ASSERT_TRUE(waitForEvent(root, *job, "window-registered"));

  // A second bare start hands over one "restore" and starts nothing; it must
  // end within the hand-over's HTTP limit.
  auto second = bareStart(baseline.nativeExecutable, alice);
  // The 3.5 s deadline makes a second start that waits instead of handing over fail the test.
  second.deadline = 3500ms;
  auto restored = root.run(second);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->exitedWith(0)) << restored->output << restored->errors;
  EXPECT_EQ(restored->output, "");
  auto windows = logEntries(root, alice, "window");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(foundation::json::encode(windows[0]).find("\"restore\""), std::string::npos);

  auto opened = root.run(bareStart(baseline.nativeExecutable, alice, {"--open-app", "foo.bar"}));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->exitedWith(0)) << opened->output << opened->errors;
  windows = logEntries(root, alice, "window");
  ASSERT_EQ(windows.size(), 2u);
  const std::string delivered = foundation::json::encode(windows[1]);
  EXPECT_NE(delivered.find("\"launch-app\""), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("\"foo.bar\""), std::string::npos) << delivered;
  // 13 is the length of the text "requestId":" including its quotes, so the next 36 characters are
  // the UUID in its canonical form.
  const size_t id = delivered.find("\"requestId\":\"");
  ASSERT_NE(id, std::string::npos) << delivered;
  EXPECT_TRUE(foundation::patterns::isUuidV4(delivered.substr(id + 13, 36))) << delivered;
  // Neither hand-over started the application again: the log still has one start.
  EXPECT_EQ(logEntries(root, alice, "start").size(), 1u);

  // Application and supervisor gone: the start is not forwarded; the launch
  // retires the left window record and starts the application again.
  ASSERT_TRUE(root.stop(*job, SIGKILL, 0ms));
  // With no supervisor left, this start must not forward to the stale endpoint but start the
  // application, giving a second start entry.
  auto relaunched = root.start(bareStart(baseline.nativeExecutable, alice));
  ASSERT_TRUE(relaunched);
  ASSERT_TRUE(waitForEvent(root, *relaunched, "ready")) << root.readFile(relaunched->outputPath()).value_or("");
  EXPECT_EQ(logEntries(root, alice, "start").size(), 2u);
  ASSERT_TRUE(root.stop(*relaunched, SIGTERM, 5000ms));
}

TEST(MachineLaunch, ARerunAfterACrashEndsAsAnUninterruptedRun) {
  QM_START_PRIVATE_ROOT(root);
  const MachineBaselineOptions options = test_support::kesraApplication();
  auto baseline = layBaseline(root, options);
  struct Row {
    const Account* account;
    const char* point;
  };
  // Each crash point uses a different account, so every rerun resumes a fresh installation
  // interrupted at a different step.
  for (const Row& row : {Row{&alice, "copy-verified-chunk"}, Row{&bob, "machine-account-bootstrap-placed"},
                         Row{&carol, "machine-account-record-written"}}) {
    SCOPED_TRACE(row.point);
    behave(root, *row.account, false);
    // The fault point named in QM_FAULT_POINT makes the run end by a signal at that step.
    auto crashed = root.run(bareStart(baseline.nativeExecutable, *row.account, {}, {std::string("QM_FAULT_POINT=") + row.point}));
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->end, Outcome::End::signaled) << crashed->output << crashed->errors;
    auto rerun = root.run(bareStart(baseline.nativeExecutable, *row.account));
    ASSERT_TRUE(rerun);
    // The application ends at once without readiness: the launch fails after
    // the resolution has done all its work.
    EXPECT_NE(rerun->errors.find("readiness was not established"), std::string::npos) << rerun->errors;
    // After the rerun, record and bootstrap must equal those of a run never interrupted.
    const std::string machine = row.account->applications() + "/kesra-launcher/MachineProgram";
    EXPECT_EQ(root.readFile(machine + "/installation.json").value_or(""),
              expectedRecord(baseline, options, *row.account, false));
    EXPECT_EQ(sha256(root, machine + "/quillmar-bootstrap"), baseline.bootstrapSHA256);
    auto names = root.list(machine);
    ASSERT_TRUE(names);
    // No temporary ".copy" or ".new" file from the crashed run may remain.
    for (const std::string& name : *names) {
      EXPECT_FALSE(name.ends_with(".copy") || name.ends_with(".new")) << name;
    }
  }
}

}  // namespace
