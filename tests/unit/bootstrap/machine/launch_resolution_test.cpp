// Launch resolution from a machine baseline on real trees, as root: the
// account's machine installation made on the first launch, reconciled with
// the baseline on each, and left byte for byte as it was by every refusal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "machine_fixture.hpp"
#include "support/machine_baseline.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace bootstrap::machine {
namespace {

using installation::Installation;
using machine_test::MachineTree;
using test_support::MachineBaselineOptions;
using test_support::readFile;
using test_support::snapshot;
using test_support::writeFile;

// Gives "ok" or the error text, so one EXPECT_EQ shows the refusal.
template <class T>
std::string errorText(const T& result) {
  return result ? std::string("ok") : result.error().text();
}

// One computer with a baseline and the account alice, for one case.
class Machine {
 public:
  // tree supplies the temporary home and system locations. options is the last baseline laid or
  // moved and is reused by move and ownGeneration. baseline describes the laid files, including
  // the machine root, generation and signing keys. files is the host tree that writes all of them.
  MachineTree tree;
  MachineBaselineOptions options;
  test_support::MachineBaselineFixture baseline;
  test_support::HostTree files;

  Machine() { test_support::makeDirs(tree.home, 0755); }
  void lay(MachineBaselineOptions given) {
    options = std::move(given);
    // The applications folder always comes from the tree, whatever the caller passed, so the
    // baseline lands inside this case's tree.
    options.applications = tree.locations.applications;
    auto laid = test_support::layMachineBaseline(files, options);
    ASSERT_TRUE(laid) << laid.error().text();
    baseline = *laid;
  }
  void move(const std::string& version) {
    MachineBaselineOptions next = options;
    // Keeps every option except the version. reconcile reads baseline.generation after this call
    // as the new generation.
    next.version = version;
    ASSERT_TRUE(test_support::moveBaseline(files, baseline, next));
  }
  // The installation and its data live under separate place names, keyed by installId and dataId.
  std::string account() const { return tree.accountPlace(options.installId + "/MachineProgram"); }
  std::string data() const { return tree.accountPlace(options.dataId + "/Data"); }
  std::string recordPath() const { return account() + "/installation.json"; }
  // The baseline's own bootstrap is the program that runs.
  Result<std::string> resolve() { return resolve(baseline.machineRoot + "/quillmar-bootstrap"); }
  Result<std::string> resolve(const std::string& executable) {
    // tree.host describes the given program as the one running the launch.
    return resolveMachineLaunch(baseline.machineRoot, tree.host(executable));
  }
  Installation record() const {
    Installation read;
    // Uses EXPECT rather than ASSERT, so a failed read is reported and a default record is
    // returned.
    EXPECT_TRUE(records::readJSON(recordPath(), read));
    return read;
  }
  void writeRecord(const Installation& record) const {
    ASSERT_TRUE(records::atomicJSONMode(recordPath(), record, 0600));
  }
  // A generation of the application held by the account itself.
  std::string ownGeneration(const std::string& version, const std::string& bootstrapProgram = {}) {
    MachineBaselineOptions own = options;
    own.version = version;
    own.bootstrapProgram = bootstrapProgram;
    // Laid under the account's own generations, owned by root with mode 0700 and signed with the
    // baseline's keys. On failure the error is reported and an empty name is returned.
    auto laid = test_support::layBundleGeneration(files, account() + "/generations", own, *baseline.keys,
                                                  qm::test::kRoot, 0700);
    EXPECT_TRUE(laid) << laid.error().text();
    return laid ? laid->generation : std::string();
  }
};

class Resolution : public ::testing::Test, public Machine {
 protected:
  void SetUp() override {
    // Only an euid of 0 can lay a root-owned baseline, so other runs skip every case.
    if (::geteuid() != 0) GTEST_SKIP() << "the baseline must be owned by root; run as root";
  }
};

TEST_F(Resolution, ARootWithoutBaselineIsAPrivateInstallation) {
  const std::string root = tree.dir / "private";
  test_support::makeDirs(root);
  // A folder without a baseline record resolves to itself, and nothing is written under the home.
  auto resolved = resolveMachineLaunch(root, tree.host(""));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, root);
  EXPECT_TRUE(snapshot(tree.home).empty());
}

TEST_F(Resolution, FirstLaunchOfTheSystemsApplication) {
  // Default options lay the systems application, whose record gets an ownerProgramRoot. The
  // publisher folder is snapshotted to show that the launch leaves it alone.
  lay({});
  const auto publisherBefore = snapshot(baseline.publisherDirectory);
  auto resolved = resolve();
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, account());

  // The account place, its installId folder and the installation folder are all created with mode
  // 0700.
  for (const std::string& folder : {tree.accountPlace(""), tree.accountPlace(options.installId), account()}) {
    EXPECT_EQ(test_support::modeOf(folder), 0700u) << folder;
  }
  const auto made = snapshot(account());
  std::vector<std::string> names;
  for (const auto& [name, description] : made) names.push_back(name);
  // The list must match exactly, so any extra file, such as a leftover temporary, fails the case.
  EXPECT_EQ(names, (std::vector<std::string>{"install.lock", "installation.json", "quillmar-bootstrap"}));
  EXPECT_EQ(test_support::modeOf(account() + "/quillmar-bootstrap"), 0700u);
  EXPECT_EQ(foundation::crypto::sha256Hex(readFile(account() + "/quillmar-bootstrap")), baseline.bootstrapSHA256);
  EXPECT_EQ(test_support::modeOf(recordPath()), 0600u);

  Installation expected;
  expected.schema = 1;
  expected.target = "darwin-amd64";
  expected.active = baseline.generation;
  expected.baseGeneration = baseline.generation;
  expected.data = data();
  expected.machineRoot = baseline.machineRoot;
  expected.ownerProgramRoot = tree.systems() + "/launcher-generations";
  // The identity is copied from the written record because only its project is checked below.
  // Every other field must equal the expected value, and the whole file must equal the encoding
  // plus a newline.
  expected.identity = record().identity;
  EXPECT_EQ(readFile(recordPath()), foundation::json::encode(expected) + "\n");
  EXPECT_TRUE(expected.identity && expected.identity->project == "vuro");

  EXPECT_FALSE(test_support::exists(tree.accountPlace(options.installId + "/Program")));
  EXPECT_FALSE(test_support::exists(data()));
  EXPECT_EQ(snapshot(baseline.publisherDirectory), publisherBefore);

  // The next launch finds nothing to change.
  const std::string bytes = readFile(recordPath());
  ASSERT_TRUE(resolve());
  EXPECT_EQ(readFile(recordPath()), bytes);
}

TEST_F(Resolution, TheSystemsApplicationNeedsItsOwnBootstrapToReadTheLauncherKey) {
  lay({});
  const std::string other = tree.dir / "other-program";
  writeFile(other, "#!/bin/sh\nexit 1\n", 0755);
  // For the systems application, a launch from any other program is refused before a record is
  // written.
  EXPECT_EQ(errorText(resolve(other)), "fixed installed bootstrap required");
  EXPECT_FALSE(test_support::exists(recordPath()));
}

TEST_F(Resolution, FirstLaunchOfAnotherProject) {
  lay(test_support::kesraApplication({}));
  const std::string other = tree.dir / "other-program";
  writeFile(other, "#!/bin/sh\nexit 1\n", 0755);
  // Another project accepts a launch from an unrelated program and gets the same bootstrap copy,
  // but no ownerProgramRoot.
  auto resolved = resolve(other);
  ASSERT_TRUE(resolved) << resolved.error().text();
  const Installation made = record();
  EXPECT_EQ(made.active, baseline.generation);
  EXPECT_EQ(made.baseGeneration, baseline.generation);
  EXPECT_EQ(made.machineRoot, baseline.machineRoot);
  EXPECT_EQ(made.data, data());
  EXPECT_EQ(made.ownerProgramRoot, "");
  EXPECT_EQ(foundation::crypto::sha256Hex(readFile(account() + "/quillmar-bootstrap")), baseline.bootstrapSHA256);
}

// One reconciliation: the account's state after its first launch, the
// baseline's new version, and what the record says after.
struct ReconciliationRow {
  const char* name;
  // Receives the machine to lay generations with, the state that is written back as the record,
  // and the name map, where it can add entries such as G or P for after to use.
  std::function<void(Machine&, Installation&, std::map<std::string, std::string>& names)> before;
  const char* newVersion;
  // The expected record, from the record before and the generation names.
  std::function<void(Installation&, const std::map<std::string, std::string>& names)> after;
  const char* error = nullptr;  // when set: refused, record byte-identical
};

// Each row gets a fresh kesra Machine, separate from the fixture's own. A first launch writes the
// record, before edits it, the baseline moves to newVersion, and the launch runs again. A refusal
// must leave the record byte for byte. A success must match the prior state with baseGeneration
// set to the new baseline and the row's after applied, and one more launch must change nothing.
void reconcile(const ReconciliationRow& row) {
  SCOPED_TRACE(row.name);
  Machine machine;
  machine.lay(test_support::kesraApplication({}));
  ASSERT_TRUE(machine.resolve());
  Installation state = machine.record();
  // B1 names the baseline generation of the first launch; B2 is added after the move.
  std::map<std::string, std::string> names{{"B1", machine.baseline.generation}};
  row.before(machine, state, names);
  machine.writeRecord(state);
  machine.move(row.newVersion);
  names["B2"] = machine.baseline.generation;
  // Read after the move and before the launch, so a refusal is compared with the record exactly as
  // before wrote it.
  const std::string bytes = readFile(machine.recordPath());
  auto resolved = machine.resolve();
  if (row.error != nullptr) {
    EXPECT_EQ(errorText(resolved), row.error);
    EXPECT_EQ(readFile(machine.recordPath()), bytes);
    return;
  }
  ASSERT_TRUE(resolved) << resolved.error().text();
  Installation expected = state;
  expected.baseGeneration = machine.baseline.generation;
  row.after(expected, names);
  // Comparing the encodings shows the whole record in one failure message.
  EXPECT_EQ(foundation::json::encode(machine.record()), foundation::json::encode(expected));
  // The same baseline again: nothing moves.
  const std::string settled = readFile(machine.recordPath());
  ASSERT_TRUE(machine.resolve());
  EXPECT_EQ(readFile(machine.recordPath()), settled);
}

TEST_F(Resolution, ReconciliationFollowsTheBaselineForwardNeverBackward) {
  using Names = std::map<std::string, std::string>;
  const auto nothing = [](Machine&, Installation&, Names&) {};
  // runsOwn lays an own generation at the given version and makes it active with interfaceReady
  // set. pendingAt lays one and names it pending under the current identity.
  const auto runsOwn = [](const char* version) {
    return [version](Machine& machine, Installation& state, Names& names) {
      names["G"] = machine.ownGeneration(version);
      state.active = names["G"];
      state.interfaceReady = true;
    };
  };
  const auto pendingAt = [](const char* version) {
    return [version](Machine& machine, Installation& state, Names& names) {
      names["P"] = machine.ownGeneration(version);
      state.pending = names["P"];
      state.pendingIdentity = state.identity;
    };
  };
  // The account moves onto B2 and must become ready again.
  const auto followsBaseline = [](Installation& expected, const Names& names) {
    expected.active = names.at("B2");
    expected.interfaceReady = false;
  };
  const auto staysOnItsOwn = [](Installation&, const Names&) {};
  // An account still on its baseline follows the move in either direction. An own active
  // generation is kept when it is at or above the new baseline (3.0.0 or 2.0.0 against 2.0.0,
  // 1.0.1 against 0.0.0) and moved to previous when below (1.5.0 against 2.0.0). A pending
  // generation is dropped at or below the new version and kept above it.
  const std::vector<ReconciliationRow> rows = {
      {"an account on the old baseline follows a newer one", nothing, "2.0.0", followsBaseline},
      {"an account on the old baseline follows an older one too", nothing, "0.9.0", followsBaseline},
      {"an account running a newer generation of its own keeps it", runsOwn("3.0.0"), "2.0.0", staysOnItsOwn},
      {"0.0.0 is a version", runsOwn("1.0.1"), "0.0.0", staysOnItsOwn},
      {"an account running an older generation of its own moves, keeping it as previous", runsOwn("1.5.0"), "2.0.0",
       [](Installation& expected, const Names& names) {
         // The old own generation becomes previous rather than being lost.
         expected.previous = names.at("G");
         expected.active = names.at("B2");
         expected.interfaceReady = false;
       }},
      {"an account running the same version of its own keeps it", runsOwn("2.0.0"), "2.0.0", staysOnItsOwn},
      {"a pending generation at the new baseline's version is dropped", pendingAt("2.0.0"), "2.0.0",
       [](Installation& expected, const Names& names) {
         expected.active = names.at("B2");
         expected.interfaceReady = false;
         // A pending 2.0.0 is not above the 2.0.0 baseline, so both it and its identity are
         // cleared.
         expected.pending.clear();
         expected.pendingIdentity.reset();
       }},
      {"a pending generation below the new baseline is dropped", pendingAt("1.5.0"), "2.0.0",
       [](Installation& expected, const Names& names) {
         expected.active = names.at("B2");
         expected.pending.clear();
         expected.pendingIdentity.reset();
       }},
      {"a pending generation above the new baseline stays", pendingAt("3.0.0"), "2.0.0", followsBaseline},
      {"a previous generation whose folder is gone is forgotten",
       [](Machine&, Installation& state, Names&) { state.previous = std::string(64, '7'); }, "2.0.0",
       [](Installation& expected, const Names& names) {
         // The previous name has no generation folder, so it is dropped on the move.
         expected.active = names.at("B2");
         expected.previous.clear();
       }},
      {"a baseline version of 2^53 is refused", runsOwn("1.0.1"), "9007199254740992.0.0", nullptr,
       "unknown stable core version"},
      {"a baseline version number of 17 digits is refused", nothing, "10000000000000000.0.0", nullptr,
       "unknown stable core version"},
      {"an own generation whose version is not a core version is refused", runsOwn("1.2"), "2.0.0", nullptr,
       "unknown stable core version"},
      {"an own generation whose files changed is refused",
       [](Machine& machine, Installation& state, Names& names) {
         names["G"] = machine.ownGeneration("1.0.1");
         state.active = names["G"];
         // Changing one file inside the own generation makes its checksum differ, so the launch
         // refuses instead of moving.
         writeFile(machine.account() + "/generations/" + names["G"] + "/Contents/Resources/bootstrap/icon.icns",
                   "icns fixture icoN", 0644);
       },
       "2.0.0", nullptr, "bundle checksum differs"},
      {"an own generation that is not there is refused",
       [](Machine&, Installation& state, Names&) { state.active = std::string(64, '8'); }, "2.0.0", nullptr,
       "cached core inventory differs; kept"},
  };
  // reconcile builds a separate Machine for each row; the fixture's Machine goes unused in this
  // test.
  for (const ReconciliationRow& row : rows) reconcile(row);
}

TEST_F(Resolution, AnUnchangedBaselineForgetsAMissingPreviousOnceReady) {
  // With no baseline move, a previous name without a folder is kept while interfaceReady is false.
  // It is cleared on the first launch after interfaceReady becomes true.
  lay(test_support::kesraApplication({}));
  ASSERT_TRUE(resolve());
  Installation state = record();
  state.previous = std::string(64, '7');
  writeRecord(state);
  // Not ready yet: left as it is.
  ASSERT_TRUE(resolve());
  EXPECT_EQ(record().previous, state.previous);
  state.interfaceReady = true;
  writeRecord(state);
  ASSERT_TRUE(resolve());
  EXPECT_EQ(record().previous, "");
}

TEST_F(Resolution, BindingsThatDifferArePreservedByteForByte) {
  struct Row {
    const char* name;
    std::function<void(Machine&, Installation&)> change;
    const char* expected;
  };
  // Each row changes one binding in the record, and the launch must refuse with that row's text.
  const std::vector<Row> rows = {
      {"other data", [](Machine&, Installation& r) { r.data = "/Users/alice/elsewhere"; },
       "machine account binding differs; preserved"},
      {"other target", [](Machine&, Installation& r) { r.target = "darwin-arm64"; },
       "machine account binding differs; preserved"},
      {"other schema", [](Machine&, Installation& r) { r.schema = 2; }, "machine account binding differs; preserved"},
      {"another machine root",
       [](Machine& self, Installation& r) { r.machineRoot = self.tree.locations.macMachineRoot("Other"); },
       "machine application location differs; preserved"},
      {"another application",
       [](Machine&, Installation& r) { r.identity->nativeBinding.dataId = "someone-else"; },
       "update changes application, architecture or data identity"},
      {"a legacy installation bound to other data",
       [](Machine& self, Installation&) {
         // The legacy installation sits in installId/Program, the folder the first launch leaves
         // absent. It holds a lock and a record bound to other data.
         const std::string legacy = self.tree.accountPlace(self.options.installId + "/Program");
         test_support::makeDirs(legacy, 0700);
         Installation old;
         old.schema = 1;
         old.target = "darwin-amd64";
         old.data = "/Users/alice/old-data";
         old.identity = self.record().identity;
         ASSERT_TRUE(records::atomicJSONMode(legacy + "/installation.json", old, 0600));
         writeFile(legacy + "/install.lock", "", 0600);
       },
       "legacy data binding needs review; data retained"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine machine;
    machine.lay(test_support::kesraApplication({}));
    ASSERT_TRUE(machine.resolve());
    Installation state = machine.record();
    row.change(machine, state);
    machine.writeRecord(state);
    // Snapshots the whole account area, so a write anywhere under it, not only to the record,
    // fails the row.
    const auto before = snapshot(machine.tree.accountPlace(""));
    EXPECT_EQ(errorText(machine.resolve()), row.expected);
    EXPECT_EQ(snapshot(machine.tree.accountPlace("")), before);
  }
}

TEST_F(Resolution, AnAccountBoundToTheHistoricalLocationFollowsTheSystemsApplication) {
  lay({});
  ASSERT_TRUE(resolve());
  Installation state = record();
  // A record naming the historical location is rebound to the current baseline root on the next
  // launch.
  state.machineRoot = tree.locations.historicalVuroMachineRoot();
  writeRecord(state);
  ASSERT_TRUE(resolve());
  EXPECT_EQ(record().machineRoot, baseline.machineRoot);
}

TEST_F(Resolution, TheAccountsBootstrapIsNeverReplacedByALaunch) {
  lay({});
  ASSERT_TRUE(resolve());
  // A copy whose bytes differ from the baseline's bootstrap is kept through a launch.
  writeFile(account() + "/quillmar-bootstrap", "the account's own program", 0700);
  ASSERT_TRUE(resolve());
  EXPECT_EQ(readFile(account() + "/quillmar-bootstrap"), "the account's own program");
}

TEST_F(Resolution, TheBaselineGenerationMustBeExactlyWhatTheRecordNames) {
  lay({});
  ASSERT_TRUE(resolve());
  const auto before = snapshot(tree.accountPlace(""));
  const std::string descriptor = baseline.generationDirectory + "/quillmar-bundle.json";
  const std::string original = readFile(descriptor);
  std::string changed = original;
  // Seven is the length of the quoted version, so only that token changes. The case relies on the
  // default baseline's descriptor holding "1.0.0".
  changed.replace(changed.find("\"1.0.0\""), 7, "\"1.0.1\"");
  writeFile(descriptor, changed, 0644);
  EXPECT_EQ(errorText(resolve()), "machine baseline manifest differs");
  writeFile(descriptor, original, 0644);
  // With the descriptor restored, a changed executable is caught by the bundle checksum instead,
  // and neither refusal touches the account area.
  writeFile(baseline.generationDirectory + "/Contents/MacOS/Quillmar", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(errorText(resolve()), "bundle checksum differs");
  EXPECT_EQ(snapshot(tree.accountPlace("")), before);
}

TEST_F(Resolution, ABaselineReplacedBeforeTheLeaseAsksForARetry) {
#if !defined(QM_FAULT_POINTS)
  // The before-read-lease hook exists only in builds with QM_FAULT_POINTS.
  GTEST_SKIP() << "needs the lease hook of a test build";
#endif
  lay({});
  // The hook moves the baseline to 2.0.0 just before the launch reads its lease. It is cleared
  // before any later launch runs.
  testing::setBeforeReadLease([&] { move("2.0.0"); });
  auto resolved = resolve();
  testing::setBeforeReadLease(nullptr);
  EXPECT_EQ(errorText(resolved), "protected baseline changed before read; retry the launch");
  EXPECT_FALSE(test_support::exists(account()));
  // The locks went with the refusal: the next launch goes through.
  EXPECT_TRUE(resolve());
}

TEST_F(Resolution, PackageOperationsInProgressRefuseTheLaunch) {
  lay({});
  // An unfinished package operation journal in the publisher folder blocks the launch. It is
  // removed before the historical transition journal is written, so each refusal comes from its
  // own file, and neither creates the account installation.
  writeFile(baseline.publisherDirectory + "/program-package-operation.json", "{}", 0600);
  EXPECT_EQ(errorText(resolve()), "native package operation unfinished; finish or retry the installer");
  ASSERT_EQ(::unlink((baseline.publisherDirectory + "/program-package-operation.json").c_str()), 0);
  writeFile(baseline.publisherDirectory + "/historical-mac-app-transition.json",
            machine_test::historicalJournal("Gated"), 0644);
  EXPECT_EQ(errorText(resolve()), "native historical Mac APP transition unfinished");
  EXPECT_FALSE(test_support::exists(account()));
}

// ---------------------------------------------------------------- the fixed owner

TEST_F(Resolution, TheFixedOwnerIsTheBaselinesBootstrapUnderEitherName) {
  // currentProtectedMachineOwner answers true when the running program is the baseline's fixed
  // owner and false when the record has no machine root. It returns an error when the program or
  // the record does not fit the baseline.
  lay({});
  ASSERT_TRUE(resolve());
  const Installation state = record();
  const std::string linked = tree.dir / "linked";
  // The digest is of the program that runs, whatever name it was started by.
  const auto owner = [&](const std::string& path, const Installation& record) {
    // For the link, the digest is read from the executable it points to, so all three names
    // present the same digest.
    auto digest = records::digest(path == linked ? baseline.nativeExecutable : path);
    EXPECT_TRUE(digest);
    return currentProtectedMachineOwner(tree.locations, path, digest ? *digest : "", record);
  };
  ASSERT_EQ(::symlink(baseline.nativeExecutable.c_str(), linked.c_str()), 0);
  for (const std::string& path : {baseline.nativeExecutable, baseline.machineRoot + "/quillmar-bootstrap", linked}) {
    SCOPED_TRACE(path);
    auto answer = owner(path, state);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(*answer);
  }
  Installation own = state;
  // Clearing machineRoot makes this a non-machine record, so the answer is false, not an error.
  own.machineRoot.clear();
  auto notMachine = owner(baseline.nativeExecutable, own);
  ASSERT_TRUE(notMachine);
  EXPECT_FALSE(*notMachine);

  const std::string copy = tree.dir / "copy";
  // The same bytes at another path are refused, so the location counts as well as the digest.
  writeFile(copy, readFile(baseline.nativeExecutable), 0755);
  EXPECT_EQ(errorText(owner(copy, state)), "fixed machine owner executable differs");
  const std::string other = tree.dir / "other";
  writeFile(other, "another program", 0755);
  EXPECT_EQ(errorText(owner(other, state)), "running machine owner binding differs");
  Installation elsewhere = state;
  elsewhere.target = "darwin-arm64";
  EXPECT_EQ(errorText(owner(baseline.nativeExecutable, elsewhere)), "running machine owner binding differs");

  // A baseline whose generation does not carry the running bootstrap.
  MachineBaselineOptions next = options;
  // Lays a 2.0.0 generation carrying the other program as its bootstrap and points the baseline
  // record at it, keeping the old bootstrap digest. The real owner is then missing from the
  // generation the baseline names.
  next.version = "2.0.0";
  next.bootstrapProgram = other;
  auto generation = test_support::layBundleGeneration(files, baseline.machineRoot + "/generations", next,
                                                      *baseline.keys, qm::test::kRoot, 0755);
  ASSERT_TRUE(generation);
  ASSERT_TRUE(files.file(baseline.machineRoot + "/machine-installation.json",
                         test_support::encodeRecord(test_support::baselineRecordObject(
                             options, generation->generation, baseline.bootstrapSHA256)),
                         qm::test::kRoot, 0644));
  EXPECT_EQ(errorText(owner(baseline.nativeExecutable, state)), "fixed owner is not a member of its baseline");
}

TEST_F(Resolution, AnUpdateInstalledByTheFixedOwnerLeavesTheAccountsBootstrap) {
  lay(test_support::kesraApplication({}));
  ASSERT_TRUE(resolve());
  // The account's bootstrap came with a generation of its own, kept as previous.
  const std::string accountProgram = tree.dir / "account-program";
  writeFile(accountProgram, "#!/bin/sh\n# the account's program\n", 0755);
  Installation state = record();
  state.previous = ownGeneration("1.5.0", accountProgram);
  writeRecord(state);
  writeFile(account() + "/quillmar-bootstrap", readFile(accountProgram), 0700);

  // Lays an update bundle with the given version and bootstrap program, then installs it into the
  // account as the running program would, treating the install lock as already held.
  const auto update = [&](const std::string& version, const std::string& bootstrapProgram,
                          const std::string& running) {
    MachineBaselineOptions next = options;
    next.version = version;
    next.bootstrapProgram = bootstrapProgram;
    auto bundle = test_support::layBundleGeneration(files, tree.dir / "updates", next, *baseline.keys,
                                                    qm::test::kRoot, 0755);
    EXPECT_TRUE(bundle);
    installation::InstallHost host{running, tree.home, tree.locations};
    return installation::installOwned({.bundle = bundle->directory,
                                       .root = account(),
                                       .data = data(),
                                       .expectedManifest = bundle->generation,
                                       .shortcut = false,
                                       .lockHeld = true},
                                      host);
  };
  // The fixed owner, started under either name, installs without touching it.
  for (const std::string& fixed : {baseline.nativeExecutable, baseline.machineRoot + "/quillmar-bootstrap"}) {
    SCOPED_TRACE(fixed);
    // Each name installs a different version and neither update carries a bootstrap, so the copy
    // must come through unchanged.
    auto installed = update(fixed == baseline.nativeExecutable ? "2.0.0" : "2.1.0", "", fixed);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(readFile(account() + "/quillmar-bootstrap"), readFile(accountProgram));
  }
  // Any other program must come with the update, and replaces it.
  const std::string newer = tree.dir / "newer-program";
  writeFile(newer, "#!/bin/sh\n# a newer program\n", 0755);
  // The newer program is both bundled and running, so the copy takes its bytes.
  auto installed = update("3.0.0", newer, newer);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(readFile(account() + "/quillmar-bootstrap"), readFile(newer));
}

}  // namespace
}  // namespace bootstrap::machine
