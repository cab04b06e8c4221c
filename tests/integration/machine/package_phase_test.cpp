// The native installer package's phases as its scripts run them (root, the
// fixed Systems root, the intent on standard input), with the real bootstrap
// and real launches by the test accounts: an upgrade that holds launches off
// until the new package is verified, refusals that change nothing, racing
// phases, and phases killed at their crash points.

#include <signal.h>

#include "machine_scene.hpp"

namespace {

using namespace machine_scene;
using foundation::json::Value;
using qm::test::kAlice;
using qm::test::kRoot;
using qm::test::Outcome;
using test_support::MachineBaselineFixture;
using test_support::MachineBaselineOptions;

constexpr char kUnfinished[] = "native package operation unfinished; finish or retry the installer";
constexpr char kOccupied[] = "shared programme lifetime is occupied";
const std::string kJournal = std::string(kPublisher) + "/program-package-operation.json";
constexpr char kPackageBootstrap[] = "/private/var/root/package/quillmar-bootstrap";

std::string intentText(const std::string& action, char operation, const std::string& payload) {
  return R"({"schema":1,"target":"darwin-amd64","action":")" + action + R"(","operation":")" +
         std::string(64, operation) + R"(","payloadSHA256":")" + payload + R"("})";
}

// A machine with baseline A ("1.0.0") and the package of B ("2.0.0"), whose
// generation the package's intent names before B is put in place.
struct PackageScene {
  PrivateRoot& root;
  test_support::PrivateRootTree tree{root};
  MachineBaselineFixture baseline;
  MachineBaselineOptions b;
  std::string generationA;
  std::string generationB;

  explicit PackageScene(PrivateRoot& privateRoot) : root(privateRoot) {
    baseline = layBaseline(root);
    generationA = baseline.generation;
    b.bootstrapProgram = QM_BOOTSTRAP;
    b.entryProgram = QM_FAKE_APP;
    b.version = "2.0.0";
    // The package's payload, staged where the package keeps it, and the
    // bootstrap the package carries to run its phases.
    EXPECT_TRUE(root.makeDirectory("/private/var/root/package", kRoot, 0700));
    EXPECT_TRUE(root.copyFile(QM_BOOTSTRAP, kPackageBootstrap, kRoot, 0755));
    auto staged = test_support::layBundleGeneration(tree, "/private/var/root/package", b, *baseline.keys, kRoot, 0755);
    EXPECT_TRUE(staged) << staged.error().text();
    if (staged) generationB = staged->generation;
  }

  // The package puts B in place of A.
  void installB() {
    ASSERT_TRUE(test_support::moveBaseline(tree, baseline, b));
    ASSERT_EQ(baseline.generation, generationB);
  }

  qm::test::Command phaseCommand(const std::string& phase, const std::string& intent,
                                 std::vector<std::string> environment = {}, Identity as = kRoot) const {
    environment.push_back("PATH=/usr/bin:/bin");
    return {.argv = {kPackageBootstrap, "--machine-package-phase", phase, "--root",
                     baseline.machineRoot},
            .as = as,
            .environment = environment,
            .input = intent};
  }
  Outcome phase(const std::string& phase, const std::string& intent, std::vector<std::string> environment = {}) {
    auto ran = root.run(phaseCommand(phase, intent, std::move(environment)));
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : Outcome{Outcome::End::timedOut, 0, "", ""};
  }
  std::string journal() { return root.readFile(kJournal).value_or("absent"); }
  // Everything of the publisher folder a refusal must leave as it was.
  std::string publisherState() {
    return describe(root, kPublisher) + describe(root, std::string(kPublisher) + "/Quillmar Systems") + journal();
  }
};

void expectDone(const Outcome& outcome) {
  EXPECT_TRUE(outcome.exitedWith(0)) << outcome.output << outcome.errors;
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "");
}

void expectRefused(const Outcome& outcome, const std::string& message) {
  EXPECT_TRUE(outcome.exitedWith(1)) << outcome.output << outcome.errors;
  EXPECT_EQ(outcome.errors, message + "\n");
}

// The account's machine installation record, as an object.
Value accountRecord(PrivateRoot& root, const Account& account) {
  auto text = root.readFile(account.applications() + "/quillmar-vuro-launcher/MachineProgram/installation.json");
  auto value = text ? foundation::json::parse(*text) : foundation::Result<Value>(std::unexpected(text.error()));
  EXPECT_TRUE(value) << (text ? *text : text.error().text());
  return value ? *value : Value();
}

std::string member(const Value& object, const std::string& name) {
  const Value* found = object.find(name);
  return found != nullptr ? found->text() : "";
}

TEST(NativePackage, AnUpgradeHoldsLaunchesOffUntilTheNewPackageIsVerified) {
  QM_START_PRIVATE_ROOT(root);
  PackageScene scene(root);
  const std::string intent = intentText("install", '1', scene.generationB);

  // Alice runs A: the package cannot begin while she does.
  behave(root, alice, true);
  auto running = root.start(bareStart(scene.baseline.nativeExecutable, alice));
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(waitForEvent(root, *running, "ready"));
  EXPECT_EQ(member(accountRecord(root, alice), "baseGeneration"), scene.generationA);
  expectRefused(scene.phase("begin", intent), kOccupied);
  EXPECT_EQ(scene.journal(), "absent");
  ASSERT_TRUE(root.stop(*running, SIGTERM, 5000ms));

  // Her application's lease ends with it (its sentinel may outlive the
  // supervisor by a moment).
  Outcome begun;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    begun = scene.phase("begin", intent);
    if (!begun.exitedWith(1) || begun.errors != std::string(kOccupied) + "\n") break;
    std::this_thread::sleep_for(100ms);
  }
  expectDone(begun);

  // The journal names the operation and A, verified, as what was there.
  const std::string journal = scene.journal();
  auto status = root.status(kJournal);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mode, 0600u);
  EXPECT_EQ(status->uid, 0u);
  auto record = foundation::json::parse(journal);
  ASSERT_TRUE(record) << journal;
  EXPECT_EQ(member(*record, "operation"), std::string(64, '1'));
  EXPECT_EQ(member(*record, "payloadSHA256"), scene.generationB);
  const Value* before = record->find("before");
  ASSERT_NE(before, nullptr) << journal;
  ASSERT_NE(before->find("baseline"), nullptr) << journal;
  EXPECT_EQ(member(*before->find("baseline"), "generation"), scene.generationA);

  // The script's rerun changes nothing; launches are refused meanwhile.
  expectDone(scene.phase("begin", intent));
  EXPECT_EQ(scene.journal(), journal);
  behave(root, alice, false);
  auto refused = root.run(bareStart(scene.baseline.nativeExecutable, alice));
  ASSERT_TRUE(refused);
  expectRefused(*refused, kUnfinished);

  // "finish" verifies B, which is not there yet; then is.
  expectRefused(scene.phase("finish", intent), "installed native package differs from the pending operation");
  EXPECT_EQ(scene.journal(), journal);
  scene.installB();
  expectDone(scene.phase("finish", intent));
  EXPECT_EQ(scene.journal(), "absent");

  // Alice's next launch follows the baseline to B.
  behave(root, alice, true);
  auto upgraded = root.start(bareStart(scene.baseline.nativeExecutable, alice));
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  ASSERT_TRUE(waitForEvent(root, *upgraded, "ready")) << root.readFile(upgraded->outputPath()).value_or("");
  const Value after = accountRecord(root, alice);
  EXPECT_EQ(member(after, "active"), scene.generationB);
  EXPECT_EQ(member(after, "baseGeneration"), scene.generationB);
  EXPECT_EQ(logEntries(root, alice, "start").size(), 2u);
  ASSERT_TRUE(root.stop(*upgraded, SIGTERM, 5000ms));
}

// What the package's scripts and an account may get wrong: one message each,
// and the publisher folder exactly as it was.
TEST(NativePackage, RefusalsLeaveThePublisherFolderAsItWas) {
  QM_START_PRIVATE_ROOT(root);
  PackageScene scene(root);
  const std::string intent = intentText("install", '1', scene.generationB);
  expectDone(scene.phase("begin", intent));
  const std::string state = scene.publisherState();

  struct Row {
    const char* name;
    qm::test::Command command;
    std::string message;
  };
  // An account runs the bootstrap it can reach, the machine root's.
  auto account = scene.phaseCommand("finish", intent, {}, kAlice);
  account.argv[0] = scene.baseline.machineRoot + "/quillmar-bootstrap";
  auto withRoot = [&](std::string machineRoot) {
    auto command = scene.phaseCommand("finish", intent);
    command.argv[4] = std::move(machineRoot);
    return command;
  };
  const std::vector<Row> rows = {
      {"an account", account, "native package phase requires the OS installer"},
      {"an unknown phase", scene.phaseCommand("commit", intent), "unknown native package phase"},
      {"an empty root", withRoot(""), "native package phase requires the fixed Systems root"},
      {"another root", withRoot("/Applications/Quillmar Studios/Other.app/Contents/Resources/Program"),
       "native package phase requires the fixed Systems root"},
      {"an intent of 2,049 bytes", scene.phaseCommand("finish", intent + std::string(2049 - intent.size(), ' ')),
       "native package operation intent unavailable"},
      {"a second value", scene.phaseCommand("finish", intent + intent), "native package operation intent unavailable"},
      {"a removal over an installation's journal", scene.phaseCommand("begin", intentText("remove", '2', scene.generationA)),
       "another native package operation retained"},
      {"another operation's finish", scene.phaseCommand("finish", intentText("install", '2', scene.generationB)),
       "native package completion differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ran = root.run(row.command);
    ASSERT_TRUE(ran) << ran.error().text();
    expectRefused(*ran, row.message);
    EXPECT_EQ(scene.publisherState(), state);
  }
}

// Racing "begin" runs of different operations: exactly one is journalled,
// whether they overlap or, on a slow machine, come one after another. At most
// one of them installs: an installation begun after another one, while the
// old package is still in place, is that installation's retry and takes over
// its journal, so two installations in a row would both succeed.
TEST(NativePackage, OfRacingBeginsExactlyOneWins) {
  QM_START_PRIVATE_ROOT(root);
  PackageScene scene(root);
  const std::vector<std::string> intents = {
      intentText("install", '1', scene.generationB), intentText("remove", '2', scene.generationA),
      intentText("remove", '3', scene.generationA), intentText("remove", '4', scene.generationA)};
  std::vector<Job> jobs;
  for (const std::string& intent : intents) {
    auto job = root.start(scene.phaseCommand("begin", intent));
    ASSERT_TRUE(job) << job.error().text();
    jobs.push_back(*job);
  }
  std::vector<size_t> winners;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto outcome = root.wait(jobs[i], 20s);
    ASSERT_TRUE(outcome && *outcome) << i;
    const std::string errors = root.readFile(jobs[i].errorsPath()).value_or("?");
    if ((*outcome)->exitedWith(0)) {
      winners.push_back(i);
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_TRUE((*outcome)->exitedWith(1));
      EXPECT_TRUE(errors == std::string(kOccupied) + "\n" || errors == "another native package operation retained\n")
          << errors;
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  auto journal = foundation::json::parse(scene.journal());
  ASSERT_TRUE(journal);
  const char digit = static_cast<char>('1' + winners[0]);
  EXPECT_EQ(member(*journal, "operation"), std::string(64, digit));
}

// A phase killed at each of its crash points holds no lock afterwards (the
// rerun takes them all without waiting) and its rerun ends the operation as
// an uninterrupted run would.
TEST(NativePackage, APhaseKilledAtACrashPointIsFinishedByItsRerun) {
  QM_START_PRIVATE_ROOT(root);
  PackageScene scene(root);
  const auto crash = [&](const std::string& phase, const std::string& intent, const std::string& point) {
    SCOPED_TRACE(point);
    const Outcome killed = scene.phase(phase, intent, {"QM_FAULT_POINT=" + point});
    EXPECT_EQ(killed.end, Outcome::End::signaled) << killed.output << killed.errors;
    EXPECT_EQ(killed.code, SIGKILL);
  };

  // Killed right after the journal was written: the rerun keeps it as it is.
  const std::string install = intentText("install", '1', scene.generationB);
  crash("begin", install, "package-journal-written");
  const std::string journal = scene.journal();
  ASSERT_NE(journal, "absent");
  expectDone(scene.phase("begin", install));
  EXPECT_EQ(scene.journal(), journal);

  // Killed after "finish" verified B, before the journal's removal.
  scene.installB();
  crash("finish", install, "package-journal-verified");
  EXPECT_EQ(scene.journal(), journal);
  expectDone(scene.phase("finish", install));
  EXPECT_EQ(scene.journal(), "absent");

  // A removal's "finish" killed after the journal's removal, before the
  // folder was flushed.
  const std::string remove = intentText("remove", '2', scene.generationB);
  expectDone(scene.phase("begin", remove));
  ASSERT_NE(scene.journal(), "absent");
  auto moved = root.run({.argv = {"/bin/mv", scene.baseline.bundleDirectory, "/private/var/root/removed.app"}});
  ASSERT_TRUE(moved && moved->exitedWith(0));
  crash("finish", remove, "package-journal-removed");
  EXPECT_EQ(scene.journal(), "absent");
  expectDone(scene.phase("finish", remove));
  EXPECT_EQ(scene.journal(), "absent");
  // Nothing is held: the next operation begins at once.
  expectDone(scene.phase("begin", intentText("install", '3', scene.generationB)));
}

}  // namespace
