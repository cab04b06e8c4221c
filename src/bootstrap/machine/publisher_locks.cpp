// The publisher lifecycle fence, the checks that no native package operation
// is half done, and the two leases built on the fence and the lifetime file:
// the read lease of a launch and the removal lease of an uninstall.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::machine {

using foundation::fail;
using platform::AdvisoryLock;
using platform::HeldLocks;
using platform::LockMode;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// One message for every failed fence check; the underlying error is discarded.
constexpr std::string_view kUnknownFence = "unknown publisher lifecycle file retained";

// The lifetime file is the shared owner usage file inside the systems program directory.
std::string lifetimeFile(const MachineLocations& locations) {
  return paths::join(locations.systemsProgramDirectory(), shared_launchers::kOwnerUsageFile);
}

// The fence file as its own creator leaves it: empty, 0644, on stable storage.
Status createFence(const files::Folder& publisher, const std::string& path) {
  auto created = publisher.createExclusive(kLifecycleFence, 0644);
  if (!created) {
    // A fence that already exists is accepted without inspection here.
    // preparePublisherLifecycleFence validates it afterwards.
    if (created.error().systemNumber() == EEXIST) return {};
    return std::unexpected(created.error());
  }
  // The mode given at creation is filtered by the process umask, so fchmod sets 0644 exactly.
  if (::fchmod(created->get(), 0644) != 0) return foundation::failErrno("chmod " + path);
  if (::fsync(created->get()) != 0) return foundation::failErrno("sync " + path);
  // The file is synced before closing, so the empty fence is on storage before anyone locks it.
  return created->close(path);
}

}  // namespace

Result<std::string> preparePublisherLifecycleFence(const std::string& publisherDirectory) {
  if (auto unlinked = signed_programs::programNoLinks(publisherDirectory); !unlinked) {
    return std::unexpected(unlinked.error());
  }
  // The cleaned path has its leading slash dropped and is created relative to "/". This expects an
  // absolute publisherDirectory.
  auto publisher = signed_programs::programMkdir("/", paths::clean(publisherDirectory).substr(1));
  if (!publisher) return std::unexpected(publisher.error());
  const std::string fence = paths::join(paths::clean(publisherDirectory), kLifecycleFence);
  // The fence path is checked separately from its directory before anything is created at it.
  if (auto unlinked = signed_programs::programNoLinks(fence); !unlinked) return std::unexpected(unlinked.error());
  if (auto created = createFence(*publisher, fence); !created) return std::unexpected(created.error());
  // Validation runs after creation as well, so a pre-existing fence accepted on EEXIST must still
  // be an empty regular file.
  if (auto valid = validatePublisherLifecycleFence(fence); !valid) return std::unexpected(valid.error());
  return fence;
}

Status validatePublisherLifecycleFence(const std::string& fencePath) {
  if (!signed_programs::programNoLinks(fencePath)) return fail(std::string(kUnknownFence));
  auto folder = signed_programs::programFolder(paths::dir(fencePath));
  if (!folder) return fail(std::string(kUnknownFence));
  auto status = folder->status(paths::base(fencePath));
  // The fence must be a regular file of size zero. Its permissions are not checked here.
  if (!status || !S_ISREG(status->st_mode) || status->st_size != 0) return fail(std::string(kUnknownFence));
  return {};
}

Result<AdvisoryLock> lockPublisherLifecycleFenceRaw(const std::string& publisherDirectory, LockMode mode) {
  const std::string fence = paths::join(publisherDirectory, kLifecycleFence);
  if (auto valid = validatePublisherLifecycleFence(fence); !valid) return std::unexpected(valid.error());
  // The fence is locked through the same routine as the owner usage file, in the requested shared
  // or exclusive mode.
  return shared_launchers::lockSharedOwnerUsageFile(fence, mode);
}

Result<AdvisoryLock> lockPublisherLifecycleFence(const std::string& publisherDirectory, LockMode mode) {
  auto fence = lockPublisherLifecycleFenceRaw(publisherDirectory, mode);
  if (!fence) return fence;
  // A failed check drops the fence again as `fence` goes out of scope.
  if (auto idle = publisherPackageIdle(publisherDirectory); !idle) return std::unexpected(idle.error());
  // Only a process whose effective user is root may repair the journal's permissions. Other
  // callers get just the phase check.
  if (auto idle = publisherHistoricalPackageIdle(publisherDirectory, ::geteuid() == 0); !idle) {
    return std::unexpected(idle.error());
  }
  return fence;
}

Status publisherPackageIdle(const std::string& publisherDirectory) {
  const std::string journal = paths::join(publisherDirectory, kPackageOperationRecord);
  // The link check on the record path runs first, and its failure is returned unchanged.
  if (auto unlinked = signed_programs::programNoLinks(journal); !unlinked) return unlinked;
  auto folder = signed_programs::programFolder(publisherDirectory);
  // A publisher directory that does not exist counts as idle.
  if (!folder) return folder.error().notFound() ? Status() : Status(std::unexpected(folder.error()));
  auto status = folder->status(kPackageOperationRecord);
  // The mere presence of the operation record means unfinished, whatever it contains.
  if (status) return fail("native package operation unfinished; finish or retry the installer");
  if (status.error().notFound()) return {};
  return std::unexpected(status.error());
}

Status publisherHistoricalPackageIdle(const std::string& publisherDirectory, bool repairAsRoot) {
  auto gate = readHistoricalMacGate(publisherDirectory);
  if (!gate) return std::unexpected(gate.error());
  if (!*gate) return {};
  const std::string& phase = (*gate)->record.phase;
  // Only Prepared and Gated block here, since validJournal already limits the phase to four
  // values.
  if (phase != "Restored" && phase != "Committed") return fail("native historical Mac APP transition unfinished");
  if (!repairAsRoot) return {};
  // The transition's last step runs as root and may leave the journal
  // readable by root only; accounts that launch must be able to read it.
  auto folder = signed_programs::programFolder(publisherDirectory);
  if (!folder) return std::unexpected(folder.error());
  auto status = folder->status(kHistoricalTransitionRecord);
  if (!status) return std::unexpected(status.error());
  // 07777 keeps the setuid, setgid and sticky bits, so any of them makes the permissions differ.
  const mode_t permissions = status->st_mode & 07777;
  if (!S_ISREG(status->st_mode) || (permissions != 0600 && permissions != 0644)) {
    return fail("historical Mac journal permissions differ; retained");
  }
  if (permissions == 0644) return {};
  // A 0600 journal is rewritten atomically with its original bytes at 0644. A 0644 journal is left
  // untouched.
  return folder->writeAtomically(kHistoricalTransitionRecord, (*gate)->bytes, 0644);
}

Result<HeldLocks> lockFenceAndLifetime(const MachineLocations& locations, bool withFence, LockMode mode) {
  HeldLocks held;
  // The fence is taken before the lifetime file. Both read and removal leases acquire in this
  // order.
  if (withFence) {
    auto fence = lockPublisherLifecycleFence(locations.publisherDirectory(), mode);
    if (!fence) return std::unexpected(fence.error());
    held.add(std::move(*fence));
  }
  auto lifetime = shared_launchers::lockSharedOwnerUsageFile(lifetimeFile(locations), mode);
  if (!lifetime) return std::unexpected(lifetime.error());
  held.add(std::move(*lifetime));
  return held;
}

Result<HeldLocks> acquireMachineBaselineRead(const MachineLocations& locations,
                                             const std::function<Result<MachineBaseline>()>& readAgain,
                                             const MachineBaseline& baseline) {
  // Only owner usage protocol 1 with fence protocol 0 or 1 is served. Fence protocol 1 adds the
  // publisher fence to the lifetime lock.
  if (baseline.ownerUsageProtocol != 1 || baseline.uninstallFenceProtocol < 0 ||
      baseline.uninstallFenceProtocol > 1) {
    return fail("protected baseline read protocol unavailable");
  }
  // Both locks are shared, so concurrent launches can hold read leases together.
  auto held = lockFenceAndLifetime(locations, baseline.uninstallFenceProtocol == 1, LockMode::shared);
  if (!held) return held;
  // Whatever was admitted before the locks may have been replaced since; only
  // what is read under them counts.
  auto again = readAgain();
  if (!again) return std::unexpected(again.error());
  // The whole baseline record is compared, not just its generation.
  if (*again != baseline) return fail("protected baseline changed before read; retry the launch");
  return held;
}

Result<HeldLocks> machineBaselineReadLease(const MachineLocations& locations, const std::string& root,
                                           const MachineBaseline& baseline) {
  // Protocol 0 baselines take no locks and get an empty lease. Any other value besides 1 is
  // refused by acquireMachineBaselineRead.
  if (baseline.ownerUsageProtocol == 0) return HeldLocks();
  // The lambda re-reads the machine record from the same root under the locks.
  return acquireMachineBaselineRead(
      locations, [&] { return machineRecord(locations, root); }, baseline);
}

Status requestMachineRemoval(const MachineLocations& locations, int64_t usageProtocol, int64_t fenceProtocol,
                             const std::function<Status()>& removal) {
  const auto known = [](int64_t protocol) { return protocol == 0 || protocol == 1; };
  // Only the pairs (0,0), (1,0) and (1,1) are accepted, and an empty removal function is refused.
  if (!known(usageProtocol) || !known(fenceProtocol) || (fenceProtocol == 1 && usageProtocol != 1) || !removal) {
    return fail("native removal protocol unavailable");
  }
  // Without the usage protocol, removal runs with no locks at all.
  if (usageProtocol == 0) return removal();
  // Exclusive locks on the same files keep the removal from overlapping any shared read lease.
  auto held = lockFenceAndLifetime(locations, fenceProtocol == 1, LockMode::exclusive);
  if (!held) return std::unexpected(held.error());
  return removal();
}

}  // namespace bootstrap::machine
