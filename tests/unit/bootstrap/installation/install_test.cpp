// The installation end to end: the real program with real files, and the
// operation itself where the test must choose the account's home.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "../bundle_fixture.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "support/failed_call.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::installation {
namespace {

using bundle_fixture::makeBundle;
using test_support::exists;
using test_support::modeOf;
using test_support::readFile;
using test_support::TempDir;

// Exercises installation end to end, mostly by running the built bootstrap program as a child
// process on real bundle directories made by the bundle fixture. Where a test must choose the home
// directory and the running executable, it calls installOwned directly. runInstall and
// installArguments build every command line, readRecord parses installation.json, and errorEvent
// rebuilds the exact JSON error line the program prints. Builds with fault points or failed calls
// kill or fail the child at named places. Each such test then checks that the record is as before
// and that running the same command again finishes the work.
const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";

using Outcome = test_support::Ran;

// Environment entries are extra variables such as QM_FAULT_POINT or QM_FAULT_CALL. The returned
// Ran carries the exit code, the killing signal, standard output and standard error, all of which
// the tests below inspect.
Outcome runInstall(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
  return test_support::runProgram(kBootstrap, arguments, environment);
}

// Always adds --no-shortcut, so runs through the program never make a shortcut; shortcut cases go
// through the InstallOwned fixture instead. expected is the bundle's generation digest, which the
// program compares against the bundle it finds.
std::vector<std::string> installArguments(const std::string& bundle, const std::string& root, const std::string& data,
                                          const std::string& expected) {
  return {"--install", bundle, "--root", root, "--data", data, "--expected-manifest", expected, "--no-shortcut"};
}

// Uses the same records::readJSON as the program. A read failure is a non-fatal EXPECT failure
// carrying the error text, and the default-constructed Installation is still returned, so the
// caller's own checks fail rather than crash.
Installation readRecord(const std::string& root) {
  Installation record;
  auto read = records::readJSON(root + "/installation.json", record);
  EXPECT_TRUE(read) << (read ? "" : read.error().text());
  return record;
}

// quote escapes the message, and the keys are listed alphabetically as in every expected event
// line here, so the result matches the program's error line byte for byte.
std::string errorEvent(const std::string& message) {
  return "{\"event\":\"error\",\"message\":" + foundation::json::quote(message) + "}\n";
}

// A single root is used three times: a first install, the same bundle again, then a newer bundle
// that must land as pending.
TEST(InstallProgram, FirstInstallThenReinstallThenPending) {
  TempDir dir;
  auto first = makeBundle(dir / "v1", {.version = "1.0.0", .payload = "0123456789"});
  const std::string root = dir / "Quillmar/Program";
  const std::string data = dir / "Quillmar/Data";

  Outcome run = runInstall(installArguments(dir / "v1", root, data, first.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  // The expected output is one installing event with the sum of all file sizes, then one progress
  // event per bundle file in descriptor order with the running total. For example, files of 10 and
  // 20 bytes give received 10 and then 30, both with total 30.
  int64_t total = 0;
  for (const auto& file : first.bundle.files) total += file.size;
  std::string expected = "{\"event\":\"installing\",\"target\":\"darwin-amd64\",\"total\":" + std::to_string(total) + "}\n";
  int64_t received = 0;
  for (const auto& file : first.bundle.files) {
    received += file.size;
    expected += "{\"event\":\"progress\",\"received\":" + std::to_string(received) +
                ",\"total\":" + std::to_string(total) + "}\n";
  }
  // dataPreserved is reported true even though the data directory was never created, and a first
  // install reports qualified as false.
  expected += "{\"dataPreserved\":true,\"event\":\"installed\",\"generation\":\"" + first.generation +
              "\",\"qualified\":false}\n";
  EXPECT_EQ(run.output, expected);
  // The record's fields are written in a fixed order that is not alphabetical, and no pending key
  // appears while nothing is pending.
  EXPECT_EQ(readFile(root + "/installation.json"),
            "{\"schema\":1,\"target\":\"darwin-amd64\",\"active\":\"" + first.generation + "\",\"data\":\"" + data +
                "\",\"qualified\":false,\"interfaceReady\":false,\"shortcut\":false}\n");
  // After success, the transaction record remains with phase copied and without the previous field
  // that the copying phase carries.
  EXPECT_EQ(readFile(root + "/installation-transaction.json"),
            "{\"generation\":\"" + first.generation + "\",\"phase\":\"copied\",\"schema\":1}\n");
  const std::string generation = root + "/generations/" + first.generation;
  EXPECT_EQ(readFile(generation + "/Contents/Resources/app/main.js"), "0123456789");
  // The bundle's entry executable keeps mode 0755, while the generation's copy of the descriptor
  // is tightened to 0600 with the same bytes as the source.
  EXPECT_EQ(modeOf(generation + "/" + bundle_fixture::kEntry), 0755u);
  EXPECT_EQ(modeOf(generation + "/quillmar-bundle.json"), 0600u);
  EXPECT_EQ(readFile(generation + "/quillmar-bundle.json"), readFile(dir / "v1/quillmar-bundle.json"));
  // The root is private to the account and holds a 0700 copy of the running bootstrap, whose
  // digest equals the built program's.
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/quillmar-bootstrap"), 0700u);
  EXPECT_EQ(*records::digest(root + "/quillmar-bootstrap"), *records::digest(kBootstrap));
  EXPECT_FALSE(exists(data));  // recorded, never created or touched

  // Again: every member is found in place and the record stays as it was.
  const std::string recordBefore = readFile(root + "/installation.json");
  run = runInstall(installArguments(dir / "v1", root, data, first.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  EXPECT_EQ(readFile(root + "/installation.json"), recordBefore);

  // A newer bundle is staged as pending; the active generation stays.
  auto second = makeBundle(dir / "v2", {.version = "2.0.0", .payload = "second"});
  run = runInstall(installArguments(dir / "v2", root, data, second.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  // Only the installed event's generation is checked here; the record is checked next.
  EXPECT_NE(run.output.find("\"generation\":\"" + second.generation + "\""), std::string::npos);
  Installation record = readRecord(root);
  EXPECT_EQ(record.active, first.generation);
  EXPECT_EQ(record.pending, second.generation);
  EXPECT_FALSE(record.shortcut);
  EXPECT_TRUE(exists(root + "/generations/" + second.generation + "/Contents/Resources/app/main.js"));
  // Nothing is created beside the source bundle directory.
  EXPECT_FALSE(exists(dir / "v2.app"));
}

TEST(InstallProgram, InterruptedCopyIsCompletedByARerun) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  TempDir dir;
  // 3 << 20 is 3,145,728 bytes of 'p' for main.js.
  auto made = makeBundle(dir / "bundle", {.payload = std::string(3 << 20, 'p')});
  const std::string root = dir / "root";
  const std::string data = dir / "data";
  // QM_FAULT_POINT=copy-verified-chunk makes the child die by SIGKILL during the copy.
  Outcome run = runInstall(installArguments(dir / "bundle", root, data, made.generation),
                       {"QM_FAULT_POINT=copy-verified-chunk"});
  EXPECT_EQ(run.signal, SIGKILL);
  // The killed first install leaves only the transaction record, in phase copying with an empty
  // previous because nothing was active yet, and no installation record.
  EXPECT_EQ(readFile(root + "/installation-transaction.json"),
            "{\"generation\":\"" + made.generation + "\",\"phase\":\"copying\",\"previous\":\"\",\"schema\":1}\n");
  EXPECT_FALSE(exists(root + "/installation.json"));

  // The same command without the fault completes the copy. The phase moves to copied, previous is
  // dropped, the whole payload arrives, and no .copy temporaries stay beside the copied files.
  run = runInstall(installArguments(dir / "bundle", root, data, made.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  EXPECT_EQ(readFile(root + "/installation-transaction.json"),
            "{\"generation\":\"" + made.generation + "\",\"phase\":\"copied\",\"schema\":1}\n");
  EXPECT_EQ(readRecord(root).active, made.generation);
  const std::string generation = root + "/generations/" + made.generation;
  EXPECT_EQ(readFile(generation + "/Contents/Resources/app/main.js"), std::string(3 << 20, 'p'));
  EXPECT_FALSE(exists(generation + "/Contents/Resources/app/main.js.copy"));
  EXPECT_FALSE(exists(generation + "/" + std::string(bundle_fixture::kEntry) + ".copy"));

  // An update interrupted the same way names the active generation it started from.
  auto newer = makeBundle(dir / "newer", {.version = "2.0.0", .payload = "newer"});
  run = runInstall(installArguments(dir / "newer", root, data, newer.generation),
                   {"QM_FAULT_POINT=copy-verified-chunk"});
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(readFile(root + "/installation-transaction.json"),
            "{\"generation\":\"" + newer.generation + "\",\"phase\":\"copying\",\"previous\":\"" + made.generation +
                "\",\"schema\":1}\n");
  // An empty pending shows the record is not updated until the copy has finished.
  EXPECT_EQ(readRecord(root).pending, "");
  run = runInstall(installArguments(dir / "newer", root, data, newer.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  // The rerun of the interrupted update stages the newer generation as pending.
  EXPECT_EQ(readRecord(root).pending, newer.generation);
#endif
}

// An update whose installation meets a failing call: the error event carries
// the system's error, the installation record is the one from before, and
// the same command run again completes the update.
TEST(InstallProgram, FailedCallsKeepTheRecordAndARerunCompletes) {
  // kFailedCalls is false in builds without the failure hooks. Each row gives the call@file=errno
  // choice, the action word expected in the system message, and the errno.
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  const test_support::FailedCallRow rows[] = {
      {"copy@main.js=ENOSPC", "copy", ENOSPC},
      {"fsync@main.js=EIO", "sync", EIO},
      {"write@installation-transaction.json=ENOSPC", "write", ENOSPC},
      {"rename@installation.json=EXDEV", "rename", EXDEV},
      {"fsync@installation.json=EIO", "sync", EIO},
  };
  // 1 << 20 is 1,048,576 bytes of 's', for the second bundle's main.js.
  const std::string payload(1 << 20, 's');
  // Each row gets a fresh directory and a completed first install, so the injected failure always
  // hits an update on top of an active generation.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    TempDir dir;
    auto first = makeBundle(dir / "v1", {.version = "1.0.0", .payload = "first"});
    auto second = makeBundle(dir / "v2", {.version = "2.0.0", .payload = payload});
    const std::string root = dir / "root";
    const std::string data = dir / "data";
    ASSERT_EQ(runInstall(installArguments(dir / "v1", root, data, first.generation)).code, 0);
    const std::string recordBefore = readFile(root + "/installation.json");

    const auto update = installArguments(dir / "v2", root, data, second.generation);
    // QM_FAULT_CALL makes the named call on the named file fail with the given errno.
    Outcome failed = runInstall(update, {std::string("QM_FAULT_CALL=") + row.choice});
    EXPECT_EQ(failed.code, 1);
    // Standard error is exactly the message plus one newline. The same message must close standard
    // output as an error event, after any progress lines printed before the failure.
    ASSERT_TRUE(failed.error.ends_with("\n"));
    const std::string message = failed.error.substr(0, failed.error.size() - 1);
    EXPECT_TRUE(test_support::isSystemMessage(message, row.action, row.error)) << message;
    EXPECT_TRUE(failed.output.ends_with(errorEvent(message)));
    EXPECT_EQ(readFile(root + "/installation.json"), recordBefore);

    // The rerun without the fault keeps the first generation active, stages the second as pending
    // with its full payload, and leaves no .new temporaries in the root.
    Outcome rerun = runInstall(update);
    ASSERT_EQ(rerun.code, 0) << rerun.error;
    EXPECT_EQ(readRecord(root).active, first.generation);
    EXPECT_EQ(readRecord(root).pending, second.generation);
    EXPECT_EQ(readFile(root + "/generations/" + second.generation + "/Contents/Resources/app/main.js"), payload);
    // If listNames fails, the list is empty and the loop checks nothing.
    for (const std::string& name : foundation::files::listNames(root).value_or(std::vector<std::string>{})) {
      EXPECT_FALSE(name.ends_with(".new")) << name;
    }
  }
}

TEST(InstallProgram, BootstrapUpgradeInterruptedBeforeItsRenameIsFinishedByARerun) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  TempDir dir;
  const std::string root = dir / "root";
  const std::string data = dir / "data";
  // The installation's copy came with the first bundle; the second bundle
  // carries the program that installs it.
  test_support::writeFile(dir / "old-running", "old bootstrap", 0755);
  // The first bundle carries a bootstrap whose bytes are the text old bootstrap, and the host's
  // running program holds the same text. The root's bootstrap is therefore that text whichever
  // source the install copies from.
  auto first = makeBundle(dir / "v1", {.bootstrap = std::string("old bootstrap")});
  // The sink discards event lines so the in-process install prints nothing; it is reset right
  // after.
  records::setEventSink([](std::string_view) {});
  ASSERT_TRUE(installOwned({.bundle = dir / "v1", .root = root, .data = data, .expectedManifest = first.generation,
                            .shortcut = false},
                           InstallHost{dir / "old-running", ""}));
  records::setEventSink(nullptr);
  // The second bundle carries the real built program. The upgrade stages it as
  // quillmar-bootstrap.<sha256 hex of its bytes>.new in the root before replacing the old copy.
  const std::string program = readFile(kBootstrap);
  auto second = makeBundle(dir / "v2", {.version = "2.0.0", .bootstrap = program});
  const std::string staged = root + "/quillmar-bootstrap." + foundation::crypto::sha256Hex(program) + ".new";

  // Killed at bootstrap-upgrade-staged: the staged file is complete, but the old bootstrap is
  // still in place.
  Outcome run = runInstall(installArguments(dir / "v2", root, data, second.generation),
                           {"QM_FAULT_POINT=bootstrap-upgrade-staged"});
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(readFile(root + "/quillmar-bootstrap"), "old bootstrap");
  EXPECT_EQ(readFile(staged), program);

  // The rerun finishes the replacement with mode 0700, leaves no staged name, and stages the
  // second bundle as pending.
  run = runInstall(installArguments(dir / "v2", root, data, second.generation));
  ASSERT_EQ(run.code, 0) << run.error;
  EXPECT_EQ(readFile(root + "/quillmar-bootstrap"), program);
  EXPECT_EQ(modeOf(root + "/quillmar-bootstrap"), 0700u);
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(readRecord(root).pending, second.generation);
#endif
}

TEST(InstallProgram, Refusals) {
  TempDir dir;
  auto made = makeBundle(dir / "bundle");
  // Uppercasing gives a digest that differs from the real one only in letter case, and it must
  // still be refused.
  std::string upper = made.generation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    std::string root;
    std::string data;
    std::string expected;
    const char* message;
  };
  // r1 is shared by the two digest rows because a refusal creates nothing there. x/../r4/./data
  // resolves to r4/data, so the data check must compare resolved paths and not raw strings.
  const Row rows[] = {
      {"uppercase digest", dir / "r1", dir / "d1", upper, "the exact local bundle hash is required"},
      {"short digest", dir / "r1", dir / "d1", made.generation.substr(1), "the exact local bundle hash is required"},
      {"data is the root", dir / "r2", dir / "r2", made.generation, "player data must be outside the installation"},
      {"data inside the root", dir / "r3", dir / "r3/data", made.generation,
       "player data must be outside the installation"},
      {"data inside the root, written with dots", dir / "r4", dir / "x/../r4/./data", made.generation,
       "player data must be outside the installation"},
  };
  // Each refusal exits 1, prints only the error event, writes the same message to standard error,
  // and never creates a generations folder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome run = runInstall(installArguments(dir / "bundle", row.root, row.data, row.expected));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, errorEvent(row.message));
    EXPECT_EQ(run.error, std::string(row.message) + "\n");
    EXPECT_FALSE(exists(row.root + "/generations"));
  }
  // The root's parent and a sibling whose name begins with the root's name are outside.
  for (const std::string& data : {dir / "accepted", dir / "accepted-data"}) {
    SCOPED_TRACE(data);
    // For accepted, the data directory is the parent of the root accepted/root. For accepted-data,
    // the root is accepted, whose name is a prefix of the data name but not a parent folder.
    const std::string root = data == dir / "accepted" ? dir / "accepted/root" : dir / "accepted";
    Outcome run = runInstall(installArguments(dir / "bundle", root, data, made.generation));
    EXPECT_EQ(run.code, 0) << run.error;
  }
}

TEST(InstallProgram, ExistingBindingAndLock) {
  TempDir dir;
  auto made = makeBundle(dir / "bundle");
  auto newer = makeBundle(dir / "newer", {.version = "2.0.0", .payload = "newer"});
  const std::string root = dir / "root";
  // The first install binds the root to dir/data.
  ASSERT_EQ(runInstall(installArguments(dir / "bundle", root, dir / "data", made.generation)).code, 0);

  // Another player data directory: refused after the lock and the space check,
  // before anything is copied.
  Outcome run = runInstall(installArguments(dir / "newer", root, dir / "other-data", newer.generation));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.output, errorEvent("installation binding differs"));
  // The newer generation's folder exists but holds no Contents, matching a refusal that comes
  // after the folder is made and before copying.
  EXPECT_TRUE(exists(root + "/generations/" + newer.generation));
  EXPECT_FALSE(exists(root + "/generations/" + newer.generation + "/Contents"));

  // While this process holds the installation lock, the child's install is refused. Releasing the
  // lock lets the next case reach the bundle check.
  auto lock = records::installationLock(root);
  ASSERT_TRUE(lock);
  run = runInstall(installArguments(dir / "newer", root, dir / "data", newer.generation));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.output, errorEvent("this installation is already owned by a running bootstrap"));
  lock->release();

  // A bundle changed after it was described is refused before anything is written.
  test_support::writeFile(dir / "newer/Contents/Resources/app/main.js", "tampered");
  run = runInstall(installArguments(dir / "newer", root, dir / "data", newer.generation));
  EXPECT_EQ(run.code, 1);
  // The descriptor still lists the old main.js, so the changed file makes the whole install fail.
  EXPECT_EQ(run.output, errorEvent("bundle file differs"));
}

// The operation itself, with a home of the test's choosing.
class InstallOwned : public ::testing::Test {
 protected:
  // Events are collected into events so tests can check what was printed. The running bootstrap is
  // a small executable shell script, and home is a fresh directory under the temporary one, so the
  // shortcut link lands in home/Applications.
  void SetUp() override {
    records::setEventSink([this](std::string_view line) { events += line; });
    test_support::makeDirs(dir / "home");
    test_support::writeFile(dir / "running-bootstrap", "#!/bin/sh\n# the running bootstrap\n", 0755);
    host = InstallHost{dir / "running-bootstrap", dir / "home"};
  }
  // Resetting the sink matters: the lambda captures this, and a later test would otherwise append
  // to a destroyed fixture's string.
  void TearDown() override { records::setEventSink(nullptr); }

  // Root and data are fixed under dir; only the bundle, its digest and the shortcut choice vary.
  Status install(const std::string& bundle, const std::string& expected, bool shortcut) {
    return installOwned(
        {.bundle = bundle, .root = dir / "root", .data = dir / "data", .expectedManifest = expected, .shortcut = shortcut},
        host);
  }

  TempDir dir;
  InstallHost host;
  // Event lines concatenated from the sink; it stays empty when the operation prints nothing.
  std::string events;
};

TEST_F(InstallOwned, FirstInstallCreatesTheWrapperAndKeepsShortcutTrue) {
  auto made = makeBundle(dir / "bundle", {.identity = true, .product = "Quillmar Systems"});
  ASSERT_TRUE(install(dir / "bundle", made.generation, true));
  // The wrapper is named after the bundle's product and placed in the root. Its executable is a
  // byte copy of the running bootstrap, and home/Applications gets a symbolic link whose text is
  // the wrapper's path.
  const std::string wrapper = dir / "root/Quillmar Systems.app";
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), readFile(dir / "running-bootstrap"));
  EXPECT_EQ(foundation::files::readLinkText(dir / "home/Applications/Quillmar Systems.app").value_or(""), wrapper);
  Installation record = readRecord(dir / "root");
  EXPECT_TRUE(record.shortcut);
  // The identity read from the bundle is kept in the record.
  ASSERT_TRUE(record.identity);
  EXPECT_EQ(record.identity->project, "vuro");

  // A newer generation is staged without touching the wrapper, and
  // "--no-shortcut" does not turn the recorded wrapper off.
  auto newer = makeBundle(dir / "newer", {.version = "2.0.0", .payload = "n", .identity = true, .product = "Other", .revision = 2});
  // shortcut.json is compared byte for byte to show the staged update did not rewrite it. No
  // wrapper is made for the newer product name.
  const std::string shortcutBefore = readFile(dir / "root/shortcut.json");
  ASSERT_TRUE(install(dir / "newer", newer.generation, false));
  record = readRecord(dir / "root");
  EXPECT_TRUE(record.shortcut);
  EXPECT_EQ(record.pending, newer.generation);
  ASSERT_TRUE(record.pendingIdentity);
  EXPECT_EQ(readFile(dir / "root/shortcut.json"), shortcutBefore);
  EXPECT_FALSE(exists(dir / "root/Other.app"));
}

TEST_F(InstallOwned, IdentityMustBePreserved) {
  auto made = makeBundle(dir / "bundle", {.identity = true});
  ASSERT_TRUE(install(dir / "bundle", made.generation, false));
  // A bundle without identity following one with identity is refused with the identity migration
  // error.
  auto legacy = makeBundle(dir / "legacy", {.version = "2.0.0"});
  auto status = install(dir / "legacy", legacy.generation, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "application identity migration needs review");
}

TEST_F(InstallOwned, SharedOwnerInstallationsAreHandedOver) {
  auto made = makeBundle(dir / "bundle");
  test_support::makeDirs(dir / "root");
  // A record naming an owner program root marks a shared-owner installation. This build refuses it
  // before printing any event.
  test_support::writeFile(dir / "root/installation.json",
                          "{\"schema\":1,\"target\":\"darwin-amd64\",\"active\":\"\",\"data\":\"/d\","
                          "\"ownerProgramRoot\":\"/Applications/Quillmar Studios/Quillmar Systems/launcher-generations\"}\n");
  auto status = install(dir / "bundle", made.generation, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "shared owner installation is not available in this build");
  EXPECT_EQ(events, "");
}

TEST_F(InstallOwned, RunningProgramMustBeKnown) {
  auto made = makeBundle(dir / "bundle");
  // With an empty executable path there is nothing to copy as the bootstrap, and the refusal comes
  // before any record is written.
  host.executablePath.clear();
  auto status = install(dir / "bundle", made.generation, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "cannot find executable path");
  EXPECT_FALSE(exists(dir / "root/installation.json"));
}

}  // namespace
}  // namespace bootstrap::installation
