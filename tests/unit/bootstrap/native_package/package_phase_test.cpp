// The native package's phases on real trees, run as root: the journal's
// story through an upgrade, a failed installation and a removal, every
// refusal leaving the publisher directory exactly as it was, the locks, and
// the crash points of the journal's writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "../machine/machine_fixture.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/program_installation/program_installation.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::native_package {
namespace {

namespace fs = std::filesystem;
using machine_test::MachineTree;
using test_support::readFile;

constexpr std::string_view kOccupied = "shared programme lifetime is occupied";
constexpr std::string_view kUnfinished = "native package operation unfinished; finish or retry the installer";
const std::string kOp1(64, '1');
const std::string kOp2(64, '2');

template <class T>
std::string errorText(const T& result) {
  return result ? std::string("ok") : result.error().text();
}

std::string intentText(std::string_view action, const std::string& operation, const std::string& payload) {
  return R"({"schema":1,"target":"darwin-amd64","action":")" + std::string(action) + R"(","operation":")" +
         operation + R"(","payloadSHA256":")" + payload + R"("})";
}

// The bytes as a descriptor at their start, as the package's standard input.
int inputOf(std::string_view bytes) {
  const int fd = ::memfd_create("intent", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Every entry below a folder with its kind, mode and content: what a
// refusal must leave unchanged.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(folder))) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status{};
    ::lstat(entry.path().c_str(), &status);
    std::string value = std::to_string(status.st_mode) + " " + std::to_string(status.st_ino);
    if (S_ISREG(status.st_mode)) value += " " + readFile(entry.path());
    if (S_ISLNK(status.st_mode)) value += " -> " + fs::read_symlink(entry.path()).string();
    entries[entry.path().string()] = value;
  }
  return entries;
}

// A machine with baseline A ("1.0.0") installed, and a second generation B
// ("2.0.0") laid in a tree of its own, ready to be put in A's place the way
// the package would.
struct PackageMachine {
  MachineTree tree;
  test_support::HostTree host;
  test_support::MachineBaselineFixture a;
  MachineTree elsewhere;
  test_support::MachineBaselineFixture b;
  std::string aside = tree.dir / "aside";

  explicit PackageMachine(bool withA = true) {
    if (withA) a = lay(tree, "1.0.0");
    b = lay(elsewhere, "2.0.0");
    test_support::makeDirs(aside);
  }
  static test_support::MachineBaselineFixture lay(MachineTree& where, const std::string& version) {
    auto options = where.options();
    options.version = version;
    test_support::HostTree files;
    auto laid = test_support::layMachineBaseline(files, options);
    EXPECT_TRUE(laid) << errorText(laid);
    return laid ? *laid : test_support::MachineBaselineFixture{};
  }
  std::string root() const { return tree.locations.mainMachineRoot(); }
  std::string bundle() const { return tree.publisher() + "/Quillmar Systems.app"; }
  std::string journal() const { return tree.publisher() + "/program-package-operation.json"; }
  PackageHost packageHost(uid_t user = 0) const { return {tree.locations, user}; }

  Status phase(std::string_view phase, std::string_view intent, const std::string& root, uid_t user = 0) const {
    const int input = inputOf(intent);
    auto ran = machinePackagePhase(packageHost(user), root, std::string(phase), input);
    ::close(input);
    return ran;
  }
  Status phase(std::string_view phase, std::string_view intent) const { return this->phase(phase, intent, root()); }

  // The package's own moves of the bundle folder.
  void moveA(bool away) {
    const std::string parked = aside + "/A.app";
    fs::rename(away ? bundle() : parked, away ? parked : bundle());
  }
  void installB() {
    moveA(true);
    fs::rename(b.bundleDirectory, bundle());
  }
  void uninstallB() { fs::rename(bundle(), b.bundleDirectory); }
};

#define QM_PACKAGE_TEST_ROOT() QM_REQUIRE_ROOT()

TEST(PackagePhase, AnUpgradeIsJournalledUntilTheNewPackageIsVerified) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string intent = intentText("install", kOp1, m.b.generation);
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");

  // The journal names the operation and what was there before, verified.
  PackageLifecycleRecord record;
  const std::string written = readFile(m.journal());
  ASSERT_TRUE(foundation::json::decode(written, record));
  EXPECT_EQ(record.intent(), *decodePackageLifecycle(intent));
  ASSERT_TRUE(record.before && record.before->hadBaseline && record.before->baseline);
  EXPECT_EQ(record.before->baseline->generation, m.a.generation);
  EXPECT_EQ(test_support::modeOf(m.journal()), 0600u);
  EXPECT_EQ(errorText(machine::publisherPackageIdle(m.tree.publisher())), kUnfinished);

  // The package's script runs "begin" again: nothing changes.
  const auto before = treeOf(m.tree.publisher());
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  EXPECT_EQ(treeOf(m.tree.publisher()), before);

  // Until B is in place "finish" refuses and keeps the journal.
  EXPECT_EQ(errorText(m.phase("finish", intent)), "installed native package differs from the pending operation");
  EXPECT_EQ(readFile(m.journal()), written);

  m.installB();
  ASSERT_EQ(errorText(m.phase("finish", intent)), "ok");
  EXPECT_FALSE(test_support::exists(m.journal()));
  EXPECT_EQ(errorText(machine::publisherPackageIdle(m.tree.publisher())), "ok");
  // Without a journal "finish" still verifies the disk.
  EXPECT_EQ(errorText(m.phase("finish", intent)), "ok");
  m.uninstallB();
  auto nothing = m.phase("finish", intent);
  ASSERT_FALSE(nothing) << "no baseline at all is a refusal too";
  EXPECT_TRUE(nothing.error().notFound()) << nothing.error().text();
}

TEST(PackagePhase, AFailedInstallationRollsBackToTheSnapshotOnly) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string intent = intentText("install", kOp1, m.b.generation);
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  const std::string written = readFile(m.journal());

  // Half done: B is in place. The rollback refuses until A is back.
  m.installB();
  EXPECT_EQ(errorText(m.phase("rollback-install", intent)), "previous native package has not been restored");
  EXPECT_EQ(readFile(m.journal()), written);
  // Only the failed operation itself may roll back.
  EXPECT_EQ(errorText(m.phase("rollback-install", intentText("install", kOp2, m.b.generation))),
            "native failed package differs");
  m.uninstallB();
  m.moveA(false);

  // A retry with a new operation takes the journal over, keeping A as before.
  const std::string retry = intentText("install", kOp2, m.b.generation);
  ASSERT_EQ(errorText(m.phase("begin", retry)), "ok");
  PackageLifecycleRecord record;
  ASSERT_TRUE(foundation::json::decode(readFile(m.journal()), record));
  EXPECT_EQ(record.operation, kOp2);
  ASSERT_TRUE(record.before && record.before->baseline);
  EXPECT_EQ(record.before->baseline->generation, m.a.generation);

  // "rollback-installed" names the previous package, which must be A.
  EXPECT_EQ(errorText(m.phase("rollback-installed", retry)), "native previous package generation differs");
  ASSERT_EQ(errorText(m.phase("rollback-installed", intentText("install", kOp2, m.a.generation))), "ok");
  EXPECT_FALSE(test_support::exists(m.journal()));
  // Without a journal, "rollback-install" has nothing to undo and
  // "rollback-installed" still requires the named package.
  EXPECT_EQ(errorText(m.phase("rollback-install", retry)), "ok");
  EXPECT_EQ(errorText(m.phase("rollback-installed", retry)),
            "installed native package differs from the pending operation");
}

TEST(PackagePhase, AFirstInstallationRecordsThatThereWasNoBaseline) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m(false);
  test_support::makeDirs(m.tree.publisher());
  const std::string intent = intentText("install", kOp1, m.b.generation);
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  PackageLifecycleRecord record;
  ASSERT_TRUE(foundation::json::decode(readFile(m.journal()), record));
  ASSERT_TRUE(record.before);
  EXPECT_FALSE(record.before->hadBaseline);
  EXPECT_FALSE(record.before->baseline);
  EXPECT_NE(readFile(m.journal()).find(R"("before":{"hadBaseline":false})"), std::string::npos);

  // Its rollback requires the Program folder to be absent or empty.
  test_support::makeDirs(m.root());
  test_support::writeFile(m.root() + "/left-over", "x");
  EXPECT_EQ(errorText(m.phase("rollback-install", intent)), "native package remainder retained");
  ASSERT_EQ(::unlink((m.root() + "/left-over").c_str()), 0);
  ASSERT_EQ(errorText(m.phase("rollback-install", intent)), "ok");
  EXPECT_FALSE(test_support::exists(m.journal()));
}

TEST(PackagePhase, ARemovalFinishesOnlyOnceTheProgramIsGone) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string intent = intentText("remove", kOp1, m.a.generation);
  // A removal needs the baseline it names.
  EXPECT_EQ(errorText(m.phase("begin", intentText("remove", kOp1, m.b.generation))),
            "installed native package differs from the pending operation");
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  const std::string written = readFile(m.journal());
  EXPECT_EQ(errorText(m.phase("finish", intent)), "native package location remains; files retained for review");
  EXPECT_EQ(readFile(m.journal()), written);
  // Undone: A must be back, and is.
  ASSERT_EQ(errorText(m.phase("rollback-remove", intent)), "ok");
  EXPECT_FALSE(test_support::exists(m.journal()));

  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  m.moveA(true);
  ASSERT_EQ(errorText(m.phase("finish", intent)), "ok");
  EXPECT_FALSE(test_support::exists(m.journal()));
}

TEST(PackagePhase, RefusalsLeaveTheJournalBundleAndLocksAsTheyWere) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string install = intentText("install", kOp1, m.b.generation);
  ASSERT_EQ(errorText(m.phase("begin", install)), "ok");
  const std::string gen = m.b.generation;
  std::string upper = gen;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string padded = install;
  padded.resize(2049, ' ');
  std::string exact = install;
  exact.resize(2048, ' ');

  ASSERT_EQ(::symlink(m.tree.locations.applications.c_str(), (m.tree.dir / "alias").c_str()), 0);
  const std::string throughAlias = m.tree.dir / "alias/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program";
  struct Case {
    const char* what;
    std::string phase;
    std::string intent;
    std::string root;
    uid_t user;
    std::string_view message;
  };
  const std::string root = m.root();
  const std::string fixedRoot = "native package phase requires the fixed Systems root";
  const std::string unavailable = "native package operation intent unavailable";
  const Case cases[] = {
      {"an account", "begin", install, root, 501, "native package phase requires the OS installer"},
      {"an unknown phase", "commit", install, root, 0, "unknown native package phase"},
      {"a root through a link", "begin", install, throughAlias, 0, fixedRoot},
      {"the historical root", "begin", install, m.tree.locations.historicalVuroMachineRoot(), 0, fixedRoot},
      {"an empty root", "begin", install, "", 0, fixedRoot},
      {"a relative root", "begin", install, root.substr(1), 0, fixedRoot},
      {"an extra key", "begin", install.substr(0, install.size() - 1) + R"(,"extra":1})", root, 0, unavailable},
      {"upper-case digits", "begin", intentText("install", kOp1, upper), root, 0, unavailable},
      {"2,049 bytes", "begin", padded, root, 0, unavailable},
      {"a second value", "begin", install + install, root, 0, unavailable},
      {"nothing", "begin", "", root, 0, unavailable},
      {"schema 2", "begin", R"({"schema":2)" + install.substr(11), root, 0, unavailable},
      {"a removal rolled back as an installation", "rollback-remove", install, root, 0,
       "native removal rollback intent unavailable"},
      {"an installation rolled back as a removal", "rollback-install", intentText("remove", kOp1, gen), root, 0,
       "native installation rollback intent unavailable"},
      {"a removal begun over an installation", "begin", intentText("remove", kOp2, m.a.generation), root, 0,
       "another native package operation retained"},
      {"finish of another operation", "finish", intentText("install", kOp2, gen), root, 0,
       "native package completion differs"},
      {"finish before the package is in place", "finish", install, root, 0,
       "installed native package differs from the pending operation"},
  };
  const auto before = treeOf(m.tree.publisher());
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(m.phase(c.phase, c.intent, c.root, c.user)), c.message) << c.what;
    EXPECT_EQ(treeOf(m.tree.publisher()), before) << c.what;
  }
  // 2,048 bytes is still an intent (the same operation begun again).
  EXPECT_EQ(errorText(m.phase("begin", exact)), "ok");
  EXPECT_EQ(treeOf(m.tree.publisher()), before);
}

TEST(PackagePhase, ARootReachedThroughALinkIsRefused) {
  QM_PACKAGE_TEST_ROOT();
  // The fixed path itself, with its "Applications" folder a link.
  test_support::TempDir dir;
  PackageMachine m;
  const std::string real = m.tree.locations.applications;
  const std::string linked = dir / "Applications";
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  PackageHost host{{linked, m.tree.locations.linuxPrograms}, 0};
  const int input = inputOf(intentText("install", kOp1, m.b.generation));
  EXPECT_EQ(errorText(machinePackagePhase(host, host.locations.mainMachineRoot(), "begin", input)),
            "linked installer directory refused");
  ::close(input);
  EXPECT_FALSE(test_support::exists(m.journal()));
}

TEST(PackagePhase, BeginNeverOverlapsALaunchOrAnInstallation) {
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string intent = intentText("install", kOp1, m.b.generation);
  ASSERT_TRUE(machine::preparePublisherLifecycleFence(m.tree.publisher()));
  auto usagePath = shared_launchers::prepareSharedOwnerUsageFile(m.tree.systems());
  ASSERT_TRUE(usagePath) << errorText(usagePath);
  // The installer lock file exists from any earlier installation.
  ASSERT_TRUE(program_installation::lockPublisherPrograms(m.tree.locations));
  const auto before = treeOf(m.tree.publisher());
  {
    // A running application holds the fence and the lifetime file shared.
    auto running = machine::lockFenceAndLifetime(m.tree.locations, true, platform::LockMode::shared);
    ASSERT_TRUE(running) << errorText(running);
    EXPECT_EQ(errorText(m.phase("begin", intent)), kOccupied);
  }
  {
    // A privileged installation holds the installer lock.
    auto installing = program_installation::lockPublisherPrograms(m.tree.locations);
    ASSERT_TRUE(installing) << errorText(installing);
    EXPECT_EQ(errorText(m.phase("begin", intent)), kOccupied);
  }
  EXPECT_EQ(treeOf(m.tree.publisher()), before);

  // Two phases at once, an installation and a removal: exactly one wins,
  // whichever comes first.
  Status first, second;
  std::thread one([&] { first = m.phase("begin", intent); });
  std::thread two([&] { second = m.phase("begin", intentText("remove", kOp2, m.a.generation)); });
  one.join();
  two.join();
  EXPECT_NE(first.has_value(), second.has_value()) << errorText(first) << " / " << errorText(second);
}

#if defined(QM_FAULT_POINTS)
// Runs the phase in a child process that ends abruptly at the fault point.
void killedAt(const PackageMachine& m, const char* point, std::string_view phase, const std::string& intent) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QM_FAULT_POINT", point, 1);
    auto ran = m.phase(phase, intent);
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " not reached";
}
#endif

TEST(PackagePhase, EveryCrashPointLeavesAStateTheRerunFinishes) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  QM_PACKAGE_TEST_ROOT();
  PackageMachine m;
  const std::string intent = intentText("install", kOp1, m.b.generation);
  // Killed just after the journal was written: the locks went with the
  // process, and a rerun finds its own journal and does nothing more.
  killedAt(m, "package-journal-written", "begin", intent);
  const auto written = treeOf(m.tree.publisher());
  ASSERT_TRUE(test_support::exists(m.journal()));
  ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
  EXPECT_EQ(treeOf(m.tree.publisher()), written);

  m.installB();
  for (const char* point : {"package-journal-verified", "package-journal-removed"}) {
    if (!test_support::exists(m.journal())) {
      ASSERT_EQ(errorText(m.phase("begin", intent)), "ok");
    }
    killedAt(m, point, "finish", intent);
    ASSERT_EQ(errorText(m.phase("finish", intent)), "ok") << point;
    EXPECT_FALSE(test_support::exists(m.journal())) << point;
  }
#endif
}

TEST(PackagePhase, TheHistoricalKindIsLeftToTheExplicitMigration) {
  QM_PACKAGE_TEST_ROOT();
  MachineTree tree;
  auto options = tree.options();
  options.ownerUsageProtocol = 0;
  options.uninstallFenceProtocol = 0;
  test_support::HostTree files;
  auto historical = test_support::layMachineBaseline(files, options);
  ASSERT_TRUE(historical) << errorText(historical);
  const PackageHost host{tree.locations, 0};
  auto phase = [&](std::string_view name, const std::string& intent) {
    const int input = inputOf(intent);
    auto ran = machinePackagePhase(host, tree.locations.mainMachineRoot(), std::string(name), input);
    ::close(input);
    return errorText(ran);
  };
  const std::string journal = tree.publisher() + "/program-package-operation.json";
  EXPECT_EQ(phase("begin", intentText("install", kOp1, std::string(64, 'b'))),
            "historical baseline requires the explicit native migration");
  EXPECT_EQ(phase("begin", intentText("remove", kOp1, historical->generation)),
            "historical Mac removal requires its established native package");
  EXPECT_FALSE(test_support::exists(journal));

  // A transition journal of the migration: no phase goes past it here.
  test_support::writeFile(tree.publisher() + "/historical-mac-app-transition.json",
                          machine_test::historicalJournal("Gated"), 0644);
  EXPECT_EQ(phase("finish", intentText("install", kOp1, std::string(64, 'b'))),
            "historical native package transition is not available in this build");
  EXPECT_FALSE(test_support::exists(journal));
}

}  // namespace
}  // namespace bootstrap::native_package
