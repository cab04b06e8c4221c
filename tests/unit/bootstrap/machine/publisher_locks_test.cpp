// The publisher's lock files and the leases built on them: the lifetime
// file, the lifecycle fence with its idle checks, the read lease of a launch
// and the removal lease.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "machine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::machine {
namespace {

using machine_test::MachineTree;
using platform::LockMode;
using test_support::readFile;
using test_support::writeFile;

// This is the message for a lock already held in a conflicting mode. The tests expect it at once,
// not after a wait.
constexpr std::string_view kOccupied = "shared programme lifetime is occupied";
// These are the exact bytes the lifetime file must hold; a single differing byte is refused.
constexpr std::string_view kLifetime = "quillmar-shared-owner-lifetime-v1\n";

// Maps success to "ok" and failure to its message, so one EXPECT_EQ checks both the outcome and
// the text.
template <class T>
std::string errorText(const T& result) {
  return result ? std::string("ok") : result.error().text();
}

// Gives the place where prepareSharedOwnerUsageFile puts the lifetime file inside the systems
// program directory.
std::string usagePath(const MachineTree& tree) { return tree.systems() + "/owner-usage.lock"; }

TEST(LifetimeFile, PreparedOnceWithItsExactContent) {
  MachineTree tree;
  test_support::makeDirs(tree.systems());
  // Creates the file with kLifetime and mode 0644, then returns its path.
  auto path = shared_launchers::prepareSharedOwnerUsageFile(tree.systems());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, usagePath(tree));
  EXPECT_EQ(readFile(*path), kLifetime);
  EXPECT_EQ(test_support::modeOf(*path), 0644u);
  // Prepared again: the file is kept as it is.
  struct stat before{};
  // The same inode before and after shows that the second prepare kept the file rather than
  // replacing it.
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  ASSERT_TRUE(shared_launchers::prepareSharedOwnerUsageFile(tree.systems()));
  struct stat after{};
  ASSERT_EQ(::stat(path->c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // One byte off, or a link in its place: refused, left alone.
  std::string other(kLifetime);
  // Changes one byte and keeps the length, so only a content comparison can tell the difference.
  other[0] = 'Q';
  writeFile(*path, other, 0644);
  EXPECT_EQ(errorText(shared_launchers::prepareSharedOwnerUsageFile(tree.systems())),
            "persistent shared lifetime file differs");
  EXPECT_EQ(readFile(*path), other);
  ASSERT_EQ(::unlink(path->c_str()), 0);
  writeFile(tree.dir / "elsewhere", kLifetime, 0644);
  // A link to a file with the right bytes is still refused, by both prepare and lock, with the
  // directory-link message.
  ASSERT_EQ(::symlink((tree.dir / "elsewhere").c_str(), path->c_str()), 0);
  EXPECT_EQ(errorText(shared_launchers::prepareSharedOwnerUsageFile(tree.systems())),
            "linked installer directory refused");
  EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(*path, LockMode::shared)),
            "linked installer directory refused");
}

TEST(LifetimeFile, LocksAreHeldPerOpenFileAndNeverWaitedFor) {
  MachineTree tree;
  test_support::makeDirs(tree.systems());
  ASSERT_TRUE(shared_launchers::prepareSharedOwnerUsageFile(tree.systems()));
  const std::string path = usagePath(tree);
  {
    // Two shared locks coexist, and an exclusive request fails while either one is held.
    auto first = shared_launchers::lockSharedOwnerUsageFile(path, LockMode::shared);
    auto second = shared_launchers::lockSharedOwnerUsageFile(path, LockMode::shared);
    ASSERT_TRUE(first && second) << errorText(first) << errorText(second);
    EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::exclusive)), kOccupied);
    first->release();
    // The request is still refused, because second keeps its shared lock after first is released.
    EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::exclusive)), kOccupied);
  }
  // Held exclusively through one descriptor, a second descriptor of the same
  // process is refused like another process would be.
  auto exclusive = shared_launchers::lockSharedOwnerUsageFile(path, LockMode::exclusive);
  // This can succeed only because second's lock ended with the block above.
  ASSERT_TRUE(exclusive) << exclusive.error().text();
  EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::exclusive)), kOccupied);
  EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::shared)), kOccupied);
  exclusive->release();
  // After the release, the exclusive lock can be taken again.
  EXPECT_TRUE(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::exclusive));

  // Only a regular file is a lifetime file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A FIFO in place of the file is refused by lock as unavailable, not as occupied.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(errorText(shared_launchers::lockSharedOwnerUsageFile(path, LockMode::shared)),
            "shared lifetime file unavailable");
}

TEST(LifecycleFence, PreparedEmptyAndValidated) {
  MachineTree tree;
  test_support::makeDirs(tree.locations.applications);
  // Preparing creates the publisher directory with 0755 and an empty fence file with 0644. A
  // second call on a valid fence succeeds.
  auto fence = preparePublisherLifecycleFence(tree.publisher());
  ASSERT_TRUE(fence) << fence.error().text();
  EXPECT_EQ(*fence, tree.publisher() + "/program-lifecycle.lock");
  EXPECT_EQ(test_support::modeOf(tree.publisher()), 0755u);
  EXPECT_EQ(test_support::modeOf(*fence), 0644u);
  EXPECT_EQ(readFile(*fence), "");
  EXPECT_TRUE(preparePublisherLifecycleFence(tree.publisher()));

  constexpr std::string_view kUnknown = "unknown publisher lifecycle file retained";
  // Any content makes the fence unknown. Prepare and the raw lock both refuse it with one message,
  // and neither rewrites it.
  writeFile(*fence, "x", 0644);
  EXPECT_EQ(errorText(preparePublisherLifecycleFence(tree.publisher())), kUnknown);
  EXPECT_EQ(errorText(lockPublisherLifecycleFenceRaw(tree.publisher(), LockMode::shared)), kUnknown);
  EXPECT_EQ(readFile(*fence), "x");
  ASSERT_EQ(::unlink(fence->c_str()), 0);
  // Unlike prepare, validation never creates the fence. An absent fence, a link to an empty file
  // and a directory are all refused alike.
  EXPECT_EQ(errorText(validatePublisherLifecycleFence(*fence)), kUnknown);
  writeFile(tree.dir / "empty", "", 0644);
  ASSERT_EQ(::symlink((tree.dir / "empty").c_str(), fence->c_str()), 0);
  EXPECT_EQ(errorText(validatePublisherLifecycleFence(*fence)), kUnknown);
  ASSERT_EQ(::unlink(fence->c_str()), 0);
  ASSERT_EQ(::mkdir(fence->c_str(), 0755), 0);
  EXPECT_EQ(errorText(validatePublisherLifecycleFence(*fence)), kUnknown);
}

TEST(LifecycleFence, IdleChecksRefuseAndReleaseTheFence) {
  QM_REQUIRE_ROOT();  // the rows with a finished journal expect root's repair
  MachineTree tree;
  test_support::makeDirs(tree.locations.applications);
  ASSERT_TRUE(preparePublisherLifecycleFence(tree.publisher()));
  // These are the files whose presence or content the checked lock, lockPublisherLifecycleFence,
  // examines before it grants the fence.
  const std::string journal = tree.publisher() + "/program-package-operation.json";
  const std::string gate = tree.publisher() + "/historical-mac-app-transition.json";
  // Taking the exclusive raw lock right after a refusal proves that the check let go of the shared
  // fence it took.
  const auto exclusiveAfterwards = [&] {
    return lockPublisherLifecycleFenceRaw(tree.publisher(), LockMode::exclusive).has_value();
  };
  EXPECT_TRUE(lockPublisherLifecycleFence(tree.publisher(), LockMode::shared));

  // Any package operation journal, even an empty object, makes the checked lock refuse.
  writeFile(journal, "{}", 0600);
  EXPECT_EQ(errorText(lockPublisherLifecycleFence(tree.publisher(), LockMode::shared)),
            "native package operation unfinished; finish or retry the installer");
  EXPECT_TRUE(exclusiveAfterwards());
  // The raw fence of the package's own phases does not look.
  EXPECT_TRUE(lockPublisherLifecycleFenceRaw(tree.publisher(), LockMode::exclusive));
  ASSERT_EQ(::unlink(journal.c_str()), 0);

  struct Row {
    std::string phase;
    mode_t mode;
    std::string expected;
    mode_t modeAfter;
  };
  // Prepared and Gated are unfinished, while Restored and Committed are idle. Root raises a
  // Committed journal at 0600 to 0644 but refuses one at 0640. Finished is refused as a differing
  // journal, and only the mode ever changes.
  const std::vector<Row> rows = {
      {"Prepared", 0644, "native historical Mac APP transition unfinished", 0644},
      {"Gated", 0600, "native historical Mac APP transition unfinished", 0600},
      {"Restored", 0644, "ok", 0644},
      {"Committed", 0600, "ok", 0644},  // root repairs the read permission
      {"Committed", 0640, "historical Mac journal permissions differ; retained", 0640},
      {"Finished", 0644, "historical Mac APP transition journal differs; retained", 0644},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase + " " + std::to_string(row.mode));
    // Each row writes its own journal in the row's phase and mode and removes it afterwards, so no
    // row sees another row's journal.
    const std::string bytes = machine_test::historicalJournal(row.phase);
    writeFile(gate, bytes, row.mode);
    EXPECT_EQ(errorText(lockPublisherLifecycleFence(tree.publisher(), LockMode::shared)), row.expected);
    EXPECT_TRUE(exclusiveAfterwards());
    // The journal's bytes stay as written, whatever the outcome.
    EXPECT_EQ(readFile(gate), bytes);
    EXPECT_EQ(test_support::modeOf(gate), row.modeAfter);
    ASSERT_EQ(::unlink(gate.c_str()), 0);
  }
  // Not as root: a finished journal is idle and left as it is.
  writeFile(gate, machine_test::historicalJournal("Committed"), 0600);
  // With false passed, the mode stays 0600, where the root row above raised it to 0644.
  EXPECT_TRUE(publisherHistoricalPackageIdle(tree.publisher(), false));
  EXPECT_EQ(test_support::modeOf(gate), 0600u);
  // A journal with a member this program does not know is not trusted.
  std::string extra = machine_test::historicalJournal("Committed");
  // Inserting at index 1, just after the opening brace, adds one member while keeping the JSON
  // well formed.
  extra.insert(1, "\"later\":1,");
  writeFile(gate, extra, 0644);
  EXPECT_EQ(errorText(publisherHistoricalPackageIdle(tree.publisher(), false)),
            "historical Mac APP transition journal differs; retained");
}

// A baseline with the given protocols, its lock files prepared.
struct LeaseCase : ::testing::Test {
  MachineTree tree;
  test_support::MachineBaselineFixture baseline;
  MachineBaseline record;

  // QM_REQUIRE_ROOT inside this method returns only from lay, so each test checks IsSkipped()
  // before going on.
  void lay(int64_t fence, int64_t usage) {
    QM_REQUIRE_ROOT();
    test_support::HostTree files;
    auto options = tree.options();
    options.uninstallFenceProtocol = fence;
    options.ownerUsageProtocol = usage;
    // Lays a root-owned baseline with the requested protocols, then admits it, so record holds
    // what machineRecord returns for it.
    auto laid = test_support::layMachineBaseline(files, options);
    ASSERT_TRUE(laid) << laid.error().text();
    baseline = *laid;
    auto admitted = machineRecord(tree.locations, baseline.machineRoot);
    ASSERT_TRUE(admitted) << admitted.error().text();
    record = *admitted;
  }
  // Takes a launch's read lease on this tree's baseline; what it holds depends on record's
  // protocols.
  Result<platform::HeldLocks> lease() { return machineBaselineReadLease(tree.locations, baseline.machineRoot, record); }
  // Requests a removal with the given protocols. ran reports whether the action was called, since
  // a refused removal must not run it.
  Status removal(int64_t usage, int64_t fence, bool& ran) {
    ran = false;
    return requestMachineRemoval(tree.locations, usage, fence, [&]() -> Status {
      ran = true;
      return {};
    });
  }
};

TEST_F(LeaseCase, ReadLeaseAndRemovalExcludeEachOther) {
  lay(1, 1);
  if (IsSkipped()) return;
  // Two read leases are held together, as two launches would hold them.
  auto alice = lease();
  auto bob = lease();
  ASSERT_TRUE(alice && bob) << errorText(alice) << errorText(bob);
  bool ran = false;
  EXPECT_EQ(errorText(removal(1, 1, ran)), kOccupied);
  EXPECT_FALSE(ran);
  alice->release();
  // A single remaining lease is enough to keep the removal out.
  EXPECT_EQ(errorText(removal(1, 1, ran)), kOccupied);
  bob->release();
  EXPECT_TRUE(removal(1, 1, ran));
  EXPECT_TRUE(ran);

  // A launch during a removal fails the same way, and the removal's locks go
  // whatever the removal answered.
  auto during = requestMachineRemoval(tree.locations, 1, 1, [&]() -> Status {
    // Inside the removal's action a lease is refused, so while the action runs the removal holds
    // locks that conflict with a lease.
    EXPECT_EQ(errorText(lease()), kOccupied);
    return foundation::fail("removal failed");
  });
  EXPECT_EQ(errorText(during), "removal failed");
  // The failed removal has let go of its locks, so a lease succeeds again.
  EXPECT_TRUE(lease());
}

TEST_F(LeaseCase, ReadLeaseOfABaselineWithoutFence) {
  lay(0, 1);
  if (IsSkipped()) return;
  // The fence is not taken: a package transition's raw fence is free.
  auto held = lease();
  ASSERT_TRUE(held) << held.error().text();
  // With fence protocol 0 the lease leaves the fence free, but it still holds owner usage, so the
  // removal below is refused.
  EXPECT_TRUE(lockPublisherLifecycleFenceRaw(tree.publisher(), LockMode::exclusive));
  bool ran = false;
  EXPECT_EQ(errorText(removal(1, 0, ran)), kOccupied);
}

TEST_F(LeaseCase, ProtocolsThisProgramDoesNotKnow) {
  lay(1, 1);
  if (IsSkipped()) return;
  MachineBaseline other = record;
  other.ownerUsageProtocol = 0;
  // A baseline without the usage protocol takes no lease at all.
  auto none = machineBaselineReadLease(tree.locations, baseline.machineRoot, other);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  other = record;
  other.uninstallFenceProtocol = 2;
  // An expected record with fence protocol 2 is refused with its own message, even though the
  // reader returns the admitted record unchanged.
  EXPECT_EQ(errorText(acquireMachineBaselineRead(
                tree.locations, [&]() -> Result<MachineBaseline> { return record; }, other)),
            "protected baseline read protocol unavailable");

  struct Row {
    int64_t usage;
    int64_t fence;
    bool withAction;
  };
  // Refused as unavailable, in order: owner usage 2, a fence without owner usage, fence 2, owner
  // usage -1, and an empty action.
  for (const Row& row : std::vector<Row>{{2, 0, true}, {0, 1, true}, {1, 2, true}, {-1, 0, true}, {1, 1, false}}) {
    SCOPED_TRACE(std::to_string(row.usage) + " " + std::to_string(row.fence));
    EXPECT_EQ(errorText(requestMachineRemoval(tree.locations, row.usage, row.fence,
                                              row.withAction ? [] { return Status(); } : std::function<Status()>())),
              "native removal protocol unavailable");
  }
  // Usage protocol 0: the removal runs without any lock.
  auto held = lease();
  ASSERT_TRUE(held);
  bool ran = false;
  // With owner usage 0 the removal takes no lock, so it runs even while a lease is held.
  EXPECT_TRUE(removal(0, 0, ran));
  EXPECT_TRUE(ran);
}

TEST_F(LeaseCase, BaselineReplacedBeforeTheLeaseIsRefusedAndReleased) {
  lay(1, 1);
  if (IsSkipped()) return;
  MachineBaseline replaced = record;
  // A record read under the lease that differs from the expected one, here only in
  // bootstrapSHA256, is refused. A reader failure instead passes on its own message.
  replaced.bootstrapSHA256 = std::string(64, '0');
  EXPECT_EQ(errorText(acquireMachineBaselineRead(
                tree.locations, [&]() -> Result<MachineBaseline> { return replaced; }, record)),
            "protected baseline changed before read; retry the launch");
  EXPECT_EQ(errorText(acquireMachineBaselineRead(
                tree.locations, [&]() -> Result<MachineBaseline> { return foundation::fail("gone"); }, record)),
            "gone");
  bool ran = false;
  // Both refusals let go of their locks, since a full removal then runs.
  EXPECT_TRUE(removal(1, 1, ran));
}

}  // namespace
}  // namespace bootstrap::machine
