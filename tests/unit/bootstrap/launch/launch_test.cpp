// The launch with the fake application and real files: a successful update,
// a second launch that only hands "restore" over, a pending generation that
// is missing, an update that cannot be installed, a new generation that ends
// before readiness, a first start that never becomes ready, a removal asked
// for by the application, and the refusals before anything starts.

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/launch/launch.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/retention/retention.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "fixture.hpp"
#include "foundation/process/process.hpp"
#include "support/reaper.hpp"

namespace bootstrap::launch {
namespace {

using namespace std::chrono_literals;
using launch_test::AppBundle;
using launch_test::EventLog;
using launch_test::Installed;
using launch_test::makeAppBundle;
using launch_test::text;
using test_support::exists;
using test_support::readFile;
using test_support::TempDir;

// The behaviour of a generation that asks for an update to `generation`
// (placed at `source`) as soon as it is ready, then ends by itself.
std::string updatingBehaviour(const std::string& source, const std::string& digest) {
  // Source and digest are spliced into the JSON text unescaped, so neither may hold a quote or a
  // backslash. The single request goes to /update, after a delay of 200 ms, with the cached
  // bundle's path and the digest it is checked against.
  return R"({"readyAfterMs": 0, "exitAfterMs": 900, "requests": [{"path": "/update", "delayMs": 200, "body": {"source": ")" + source +
         R"(", "manifestSHA256": ")" + digest + R"("}}]})";
}

// Makes a generation in the update cache of the installation.
AppBundle cachedBundle(const Installed& installed, const std::string& behaviour, launch_test::BundleOptions options) {
  // The bundle is built under staging-<version> so cached bundles of different versions do not
  // collide. It is then moved to its cache entry; data lies in the same temporary directory, so
  // the rename stays on one file system.
  AppBundle made = makeAppBundle(installed.dir / ("staging-" + options.version), behaviour, installed.log, options);
  const std::string entry = launch_test::updateCacheEntry(installed.data, made.generation, options.systems);
  std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
  std::filesystem::rename(made.directory, entry);
  // Later checks and updatingBehaviour must see the cache path, not the staging one.
  made.directory = entry;
  return made;
}

// Collects the working directory of each "start" line in order. The tests compare this list with
// generation directories to tell which generations started and in what order.
std::vector<std::string> startDirectories(const Installed& installed) {
  std::vector<std::string> out;
  for (const auto& entry : installed.appLog()) {
    if (text(entry, "event") == "start") out.push_back(text(entry, "cwd"));
  }
  return out;
}

// Fails when no group started, so a test cannot pass its cleanup check by starting nothing. Each
// started group must already be gone when this runs.
void expectGroupsGone(const EventLog& events) {
  auto groups = launch_test::startedGroups(events);
  EXPECT_FALSE(groups.empty());
  for (int64_t group : groups) EXPECT_TRUE(launch_test::groupGone(group)) << "group " << group << " left";
}

// Records are compared by their JSON encoding, so a change to any encoded field shows up as a
// difference.
std::string encoded(const installation::Installation& record) { return foundation::json::encode(record); }

TEST(Launch, SuccessfulUpdateIsActivatedAndWhatIsNoLongerNeededIsRemoved) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  AppBundle oldest = makeAppBundle(dir / "b0", R"({"readyAfterMs": 0, "exitAfterMs": 200})", installed.log,
                                   {.version = "0.9.0", .extra = "zero"});
  AppBundle next = cachedBundle(installed, R"({"readyAfterMs": 0, "exitAfterMs": 300})", {.version = "2.0.0", .extra = "two"});
  AppBundle current = makeAppBundle(dir / "b1", updatingBehaviour(next.directory, next.generation), installed.log,
                                    {.version = "1.0.0", .extra = "one"});
  // Installing oldest first gives the installation an active generation before current is added
  // over it.
  installed.install(oldest);
  installed.install(current);  // pending: committed at its first readiness
  test_support::makeDirs(installed.data + "/saves");
  test_support::writeFile(installed.data + "/saves/profile.txt", "level 7\n", 0600);
  // The snapshot includes the saved profile. The final comparison shows that neither the update
  // nor the cleanup touched the data.
  const auto dataBefore = launch_test::snapshot(installed.data);

  EventLog events;
  Status result = installed.launch();
  ASSERT_TRUE(result) << result.error().text();

  // After the update, next is active and current, the generation it replaced, is previous; nothing
  // stays pending.
  installation::Installation record = installed.record();
  EXPECT_EQ(record.active, next.generation);
  EXPECT_EQ(record.previous, current.generation);
  EXPECT_EQ(record.pending, "");
  EXPECT_TRUE(record.interfaceReady);
  EXPECT_EQ(readFile(installed.root + "/launcher-update-result.json"),
            R"({"active":")" + next.generation + R"(","phase":"activated","schema":1})" "\n");
  // The last cleanup ran after the second activation: only the generation
  // no longer referenced went.
  EXPECT_EQ(readFile(installed.root + "/retention-last.json"),
            R"({"schema":1,"removed":[")" + oldest.generation +
                R"("],"kept":{},"dataPreserved":true,"scope":"account-generations-only","sharedProgramsChanged":false})"
                "\n");
  // oldest is the only generation referenced by neither active nor previous, so it alone was
  // removed, and both others keep their descriptor.
  EXPECT_FALSE(exists(installed.generationDirectory(oldest.generation)));
  EXPECT_TRUE(exists(installed.generationDirectory(current.generation) + "/quillmar-bundle.json"));
  EXPECT_TRUE(exists(installed.generationDirectory(next.generation) + "/quillmar-bundle.json"));
  // current started first and next second, each from its own generation directory.
  EXPECT_EQ(startDirectories(installed), (std::vector<std::string>{installed.generationDirectory(current.generation),
                                                                   installed.generationDirectory(next.generation)}));
  EXPECT_EQ(events.count("ready"), 2u);
  // The first run closed for the update; the second ended by itself after its exitAfterMs.
  EXPECT_EQ(text(events.first("closed"), "reason"), "update");
  EXPECT_EQ(text(events.last("closed"), "reason"), "program-exit");
  EXPECT_EQ(text(events.last("installed"), "generation"), next.generation);
  EXPECT_EQ(events.count("update-failed"), 0u);
  EXPECT_EQ(events.count("notice"), 0u);
  // No owner record remains after a launch that ended normally.
  EXPECT_FALSE(exists(installed.root + "/active-owner.json"));
  EXPECT_EQ(launch_test::snapshot(installed.data), dataBefore);
  expectGroupsGone(events);
}

TEST(Launch, SecondLaunchHandsRestoreToTheRunningApplicationAndStartsNothing) {
  // As the launch program does: ended orphans come to this process and the
  // launch collects them. No reaper thread here, which would also collect the
  // second launch's process before its runner reads its status.
  ASSERT_TRUE(foundation::process::adoptOrphans());
  TempDir dir;
  Installed installed(dir);
  AppBundle bundle = makeAppBundle(dir / "b1", R"({"readyAfterMs": 0, "exitAfterMs": 60000, )"
                                   R"("window": {"register": true, "exitAfterRestore": true}})",
                                   installed.log, {.systems = true});
  installed.install(bundle);
  EventLog events;
  Status first;
  // The application ends once it has answered the restore (or after a minute).
  std::thread running([&] { first = installed.launch(); });
  // Wait until the application has registered its window.
  bool registered = false;
  // Polls at most 400 times with 10 ms sleeps, about four seconds, rereading the whole log each
  // time. The 204 answer marks the owner post as accepted.
  for (int i = 0; i < 400 && !registered; ++i) {
    for (const auto& entry : installed.appLog()) {
      registered = registered || (text(entry, "event") == "posted" && text(entry, "path") == "/owner" &&
                                  text(entry, "status") == "204");
    }
    if (!registered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(registered);
  ASSERT_TRUE(exists(installed.root + "/window-owner.json"));

  // The second launch is a separate program on the same root, so it meets the running
  // application's window record. join then waits for the first launch, which returns once the
  // application has answered.
  launch_test::Ran second = launch_test::runBootstrap({"--launch", "--root", installed.root});
  running.join();
  EXPECT_EQ(second.code, 0) << second.error;
  EXPECT_EQ(second.output, "");  // it started nothing
  ASSERT_TRUE(first) << first.error().text();

  // Exactly one start and one restore show that the second launch reused the running application
  // instead of starting another.
  int starts = 0;
  int restores = 0;
  for (const auto& entry : installed.appLog()) {
    starts += text(entry, "event") == "start";
    if (text(entry, "event") == "window" && entry.find("request") &&
        text(*entry.find("request"), "action") == "restore") {
      ++restores;
      EXPECT_EQ(text(entry, "answered"), "204");
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(events.count("started"), 1u);
  // The window record is removed once its owner has ended.
  EXPECT_FALSE(exists(installed.root + "/window-owner.json"));
  expectGroupsGone(events);
}

TEST(Launch, WindowRecordLeftByAnEndedRunIsRetiredAndTheLaunchGoesOn) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  AppBundle bundle = makeAppBundle(dir / "b1", R"({"readyAfterMs": 0, "exitAfterMs": 300})", installed.log,
                                   {.systems = true});
  installed.install(bundle);
  // An owner endpoint nobody listens on any more (port 1 is never ours).
  supervision::ManagedWindowRecord stale{1, installed.root, installed.data, bundle.generation,
                                         "http://127.0.0.1:1/owner", std::string(64, 'e')};
  // The stale record is in place before the launch runs. The checks below show it was removed
  // while one application still started normally.
  ASSERT_TRUE(records::atomicJSONMode(installed.root + "/window-owner.json", stale, 0600));

  EventLog events;
  Status result = installed.launch();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(events.count("started"), 1u);
  EXPECT_EQ(startDirectories(installed).size(), 1u);
  EXPECT_FALSE(exists(installed.root + "/window-owner.json"));
  expectGroupsGone(events);
}

TEST(Launch, PendingGenerationMissingFailsAndIsNotDropped) {
  TempDir dir;
  Installed installed(dir);
  AppBundle first = makeAppBundle(dir / "b1", R"({"readyAfterMs": 0, "exitAfterMs": 100})", installed.log,
                                  {.version = "1.0.0", .extra = "one"});
  AppBundle second = makeAppBundle(dir / "b2", R"({"readyAfterMs": 0, "exitAfterMs": 100})", installed.log,
                                   {.version = "2.0.0", .extra = "two"});
  installed.install(first);
  installed.install(second);
  // The record still names the second generation as pending while its directory is gone, and the
  // launch must refuse without starting anything.
  std::filesystem::remove_all(installed.generationDirectory(second.generation));
  // The encoding is kept to prove the failed launch wrote nothing back to the record.
  const std::string before = encoded(installed.record());

  EventLog events;
  Status result = installed.launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "closed bundle record differs");
  EXPECT_EQ(encoded(installed.record()), before);
  EXPECT_EQ(installed.record().pending, second.generation);
  EXPECT_EQ(events.count("started"), 0u);
  EXPECT_FALSE(exists(installed.root + "/launcher-update-result.json"));
}

TEST(Launch, UpdateThatCannotBeInstalledKeepsTheActiveGeneration) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  AppBundle next = cachedBundle(installed, R"({"readyAfterMs": 0, "exitAfterMs": 300})", {.version = "2.0.0", .extra = "two"});
  // The application names a digest that is not the one of the bundle it placed.
  std::string claimed = next.generation;
  // Replacing the first character with 'a', or with 'b' when it already is 'a', keeps the length
  // but makes the claimed value differ from next.generation.
  claimed[0] = claimed[0] == 'a' ? 'b' : 'a';
  AppBundle current = makeAppBundle(dir / "b1", updatingBehaviour(next.directory, claimed), installed.log,
                                    {.version = "1.0.0", .extra = "one"});
  installed.install(current);
  test_support::makeDirs(installed.data + "/saves");
  test_support::writeFile(installed.data + "/saves/profile.txt", "level 7\n", 0600);
  const auto dataBefore = launch_test::snapshot(installed.data);

  EventLog events;
  Status result = installed.launch();
  ASSERT_FALSE(result);
  // The error carries the not-applied prefix and the hash reason. The result file still names
  // current as active and records the failure at the copy phase.
  EXPECT_EQ(result.error().text(), std::string(kUpdateNotApplied) + "the exact local bundle hash is required");
  EXPECT_EQ(readFile(installed.root + "/launcher-update-result.json"),
            R"({"active":")" + current.generation + R"(","dataPreserved":true,"failed":")" + claimed +
                R"(","phase":"copy-failed","schema":1})" "\n");
  EXPECT_EQ(text(events.first("update-failed"), "dataPreserved"), "true");
  // The failure event carries exactly two members, one of them dataPreserved.
  EXPECT_EQ(events.first("update-failed").members().size(), 2u);
  installation::Installation record = installed.record();
  EXPECT_EQ(record.active, current.generation);
  EXPECT_EQ(record.pending, "");
  EXPECT_EQ(events.count("started"), 1u);  // not restarted
  EXPECT_EQ(launch_test::snapshot(installed.data), dataBefore);
  expectGroupsGone(events);
}

TEST(Launch, NewGenerationEndingBeforeReadinessIsDropped) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  // A readyAfterMs of -1 is also what the never-ready test below uses, so next ends after 100 ms
  // without ever becoming ready.
  AppBundle next = cachedBundle(installed, R"({"readyAfterMs": -1, "exitAfterMs": 100})", {.version = "2.0.0", .extra = "two"});
  AppBundle current = makeAppBundle(dir / "b1", updatingBehaviour(next.directory, next.generation), installed.log,
                                    {.version = "1.0.0", .extra = "one"});
  installed.install(current);
  test_support::makeDirs(installed.data + "/saves");
  test_support::writeFile(installed.data + "/saves/profile.txt", "level 7\n", 0600);
  const auto dataBefore = launch_test::snapshot(installed.data);

  EventLog events;
  Status result = installed.launch();
  ASSERT_FALSE(result);
  // The error gains the not-started prefix but keeps the supervision readiness code, so is() still
  // matches it.
  EXPECT_EQ(result.error().text(),
            std::string(kNewVersionNotStarted) + "readiness was not established after confirmed native stop");
  EXPECT_TRUE(result.error().is(supervision::kReadinessNotEstablished));
  // The dropped generation leaves no trace in the record: current stays active, and neither
  // pending nor pendingIdentity is set.
  installation::Installation record = installed.record();
  EXPECT_EQ(record.active, current.generation);
  EXPECT_EQ(record.pending, "");
  EXPECT_FALSE(record.pendingIdentity.has_value());
  EXPECT_EQ(readFile(installed.root + "/launcher-update-result.json"),
            R"({"active":")" + current.generation + R"(","dataPreserved":true,"failed":")" + next.generation +
                R"(","phase":"start-failed","schema":1})" "\n");
  const auto failed = events.first("update-failed");
  EXPECT_EQ(text(failed, "active"), current.generation);
  EXPECT_EQ(text(failed, "failed"), next.generation);
  EXPECT_EQ(text(failed, "automaticRestart"), "false");
  EXPECT_EQ(text(failed, "dataPreserved"), "true");
  EXPECT_EQ(events.count("started"), 2u);  // no automatic restart after the failure
  EXPECT_TRUE(exists(installed.generationDirectory(current.generation) + "/quillmar-bundle.json"));
  EXPECT_EQ(launch_test::snapshot(installed.data), dataBefore);
  expectGroupsGone(events);

  // Nothing protects the dropped generation any more: the next cleanup removes
  // it, and an uninstall goes through.
  EXPECT_FALSE(exists(installed.root + "/installation-transaction.json"));
  // Cleanup runs with the record read after the launch; since next is no longer referenced, its
  // directory is removed.
  ASSERT_TRUE(retention::collectAccountInstalledGenerations(installed.root, nullptr, record, launch_test::kBootstrap));
  EXPECT_FALSE(exists(installed.generationDirectory(next.generation)));
  // The uninstall uses the fixture's home. A count of zero means no unknown or modified file had
  // to be kept back.
  Status removed = installation::uninstall(installed.root, installed.options.host.home);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(text(events.last("uninstalled"), "unknownOrModifiedFilesPreserved"), "0");
  EXPECT_FALSE(exists(installed.root + "/installation.json"));
  EXPECT_EQ(launch_test::snapshot(installed.data), dataBefore);
}

TEST(Launch, FirstStartNeverReadyEndsWithoutMessageOrRecord) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  installed.options.supervisor.timings.readinessSecond = 5ms;  // 60 "seconds": 300 ms
  AppBundle bundle = makeAppBundle(dir / "b1", R"({"readyAfterMs": -1})", installed.log);
  installed.install(bundle);
  // Kept to show that a first start which never became ready changes nothing in the record.
  const std::string before = encoded(installed.record());

  EventLog events;
  Status result = installed.launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "readiness was not established after confirmed native stop");
  EXPECT_TRUE(result.error().is(supervision::kReadinessNotEstablished));
  EXPECT_EQ(text(events.first("closed"), "reason"), "health-timeout");
  EXPECT_EQ(events.count("update-failed"), 0u);
  // No update was involved, so neither an update-failed event nor an update result file appears.
  EXPECT_FALSE(exists(installed.root + "/launcher-update-result.json"));
  EXPECT_EQ(encoded(installed.record()), before);
  expectGroupsGone(events);
}

TEST(Launch, UnconfirmedStopEndsTheLaunchAndLeavesTheOwnerForRecovery) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  installed.options.supervisor.timings.readinessSecond = 20ms;  // 60 "seconds": 1.2 s
  // A shorter sentinelEnd than the fixture's group timing makes the unconfirmed end come out well
  // inside the 20 s wait below.
  installed.options.supervisor.timings.group.sentinelEnd = 300ms;
  AppBundle bundle = makeAppBundle(dir / "b1", R"({"readyAfterMs": -1})", installed.log);
  installed.install(bundle);

  EventLog events;
  std::promise<Status> finished;
  std::future<Status> result = finished.get_future();
  // The launch runs on its own thread so the test can stop the group while the launch waits for
  // readiness; the promise carries its Status back.
  std::thread launch([&] { finished.set_value(installed.launch()); });
  // The sentinel is stopped before the readiness limit makes the launch stop it.
  pid_t group = 0;
  // Polls up to 2000 times, with 1 ms sleeps, for the first started group.
  for (int i = 0; i < 2000 && group == 0; ++i) {
    auto groups = launch_test::startedGroups(events);
    if (groups.empty()) std::this_thread::sleep_for(1ms); else group = static_cast<pid_t>(groups[0]);
  }
  // group must exceed 1 before it is signalled: kill with 0 would reach the test's own process
  // group, and kill with -1 would reach every process it may signal.
  EXPECT_GT(group, 1);
  // SIGSTOP freezes the group leader, so when the launch tries to stop the application, the end
  // cannot be confirmed.
  if (group > 1) ::kill(group, SIGSTOP);
  // The 20 s bound makes a launch that never returns fail the test instead of hanging it.
  const bool returned = result.wait_for(20s) == std::future_status::ready;
  // The whole group is killed whether or not the launch returned, since a stopped process would
  // otherwise stay behind.
  if (group > 1) ::kill(-group, SIGKILL);
  launch.join();
  ASSERT_TRUE(returned) << "the launch did not end after an unconfirmed stop";
  Status status = result.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "readiness was not established; native stop is unconfirmed\nMac native stop unconfirmed");
  EXPECT_EQ(text(events.first("closed"), "reason"), "health-timeout");
  EXPECT_EQ(text(events.first("closed"), "stopConfirmed"), "false");
  // The owner record is left in place because the stop was not confirmed.
  EXPECT_TRUE(exists(installed.root + "/active-owner.json"));
  // Once the group is gone, the next run recovers the installation.
  for (int i = 0; i < 2000 && !launch_test::groupGone(group); ++i) std::this_thread::sleep_for(5ms);
  // Recovery uses the fixture's recovery limits and must remove the owner record.
  Status recovered = supervision::recoverInstalledOwner(installed.root, installed.options.recovery);
  EXPECT_TRUE(recovered) << recovered.error().text();
  EXPECT_FALSE(exists(installed.root + "/active-owner.json"));
}

TEST(Launch, RemovalAskedForByTheApplicationUninstallsAndKeepsTheData) {
  test_support::OrphanReaper reaper;
  TempDir dir;
  Installed installed(dir);
  // While still running, the application posts /uninstall with removeProgram set, after a delay of
  // 200 ms.
  AppBundle bundle = makeAppBundle(
      dir / "b1",
      R"({"readyAfterMs": 0, "exitAfterMs": 900, "requests": [{"path": "/uninstall", "delayMs": 200, "body": {"removeProgram": true}}]})",
      installed.log);
  installed.install(bundle);
  test_support::makeDirs(installed.data + "/saves");
  test_support::writeFile(installed.data + "/saves/profile.txt", "level 7\n", 0600);
  const auto dataBefore = launch_test::snapshot(installed.data);

  EventLog events;
  Status result = installed.launch();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(text(events.last("closed"), "reason"), "uninstall");
  const auto uninstalled = events.first("uninstalled");
  EXPECT_EQ(text(uninstalled, "dataPreserved"), "true");
  EXPECT_EQ(text(uninstalled, "unknownOrModifiedFilesPreserved"), "0");
  // The installation record and the generation are gone, a detached-owner record stays, and the
  // data tree is unchanged.
  EXPECT_FALSE(exists(installed.root + "/installation.json"));
  EXPECT_TRUE(exists(installed.root + "/owner-account-detached.json"));
  EXPECT_FALSE(exists(installed.generationDirectory(bundle.generation)));
  EXPECT_EQ(launch_test::snapshot(installed.data), dataBefore);
  expectGroupsGone(events);
}

TEST(Launch, RefusalsBeforeAnythingStarts) {
  TempDir dir;
  Installed installed(dir);
  AppBundle bundle = makeAppBundle(dir / "b1", R"({"readyAfterMs": 0, "exitAfterMs": 100})", installed.log);
  installed.install(bundle);
  EventLog events;
  {
    // An individual application needs the Quillmar Systems application.
    auto request = supervision::newIndividualWindowRequest("store");
    ASSERT_TRUE(request);
    installed.state.windowIntents = {*request};
    installed.state.windowBackground = true;
    Status result = installed.launch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "individual application entry requires Quillmar Systems");
    installed.state.windowIntents.clear();
    installed.state.windowBackground = false;
  }
  {
    // Holding the lock across this block makes the launch see another owner. Releasing it at the
    // block's end lets the next block get past the lock.
    auto held = records::installationLock(installed.root);
    ASSERT_TRUE(held);
    Status result = installed.launch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "this installation is already owned by a running bootstrap");
  }
  {
    installation::Installation record = installed.record();
    // A pending value that is not a proper generation is refused as an invalid candidate.
    record.pending = "short";
    installed.writeRecord(record);
    Status result = installed.launch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "invalid candidate");
    record.pending.clear();
    // Clearing pending first isolates this refusal, which comes from the win32-x64 target alone.
    record.target = "win32-x64";
    installed.writeRecord(record);
    result = installed.launch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "invalid installation");
  }
  // None of the refused launches started a program.
  EXPECT_EQ(events.count("started"), 0u);
}

}  // namespace
}  // namespace bootstrap::launch
