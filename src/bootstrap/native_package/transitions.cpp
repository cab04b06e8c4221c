// The journal's transitions, each under the package lifecycle locks: the
// fence and the lifetime file, both exclusive, so that no launch reads the
// baseline and no removal runs while the journal changes.

#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::native_package {

using foundation::fail;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

Result<files::Folder> publisherFolder(const machine::MachineLocations& locations) {
  // Every journal read, write and removal in this file goes through the folder this returns.
  return signed_programs::programFolder(locations.publisherDirectory());
}

// No historical transition is half done (run as root: a finished one gets its
// read permission repaired for the accounts).
Status historicalIdle(const machine::MachineLocations& locations) {
  // Each transition calls this first, before the journal is read.
  return machine::publisherHistoricalPackageIdle(locations.publisherDirectory(), true);
}

Status writeJournal(const files::Folder& publisher, const PackageLifecycleRecord& record) {
  // Mode 0600 keeps the file to its owner. The trailing newline is white space after the object,
  // which the strict decoding accepts when the journal is read back.
  return publisher.writeAtomically(machine::kPackageOperationRecord, foundation::json::encode(record) + "\n", 0600);
}

// The journal must still be exactly what was read: same file, same bytes.
Status unchanged(const files::Folder& publisher, const PackageJournal& read, std::string_view changed) {
  auto again = readPackageLifecycleRecord(publisher);
  if (!again) return std::unexpected(again.error());
  // A missing journal, different bytes, or a different file identity each count as changed. A new
  // file holding identical bytes is still refused by its FileId.
  if (!*again || (*again)->bytes != read.bytes || !((*again)->file == read.file)) return fail(std::string(changed));
  return {};
}

// Removes the journal the phase has verified, then makes its removal durable.
Status clearJournal(const files::Folder& publisher, const PackageJournal& read, std::string_view changed) {
  // The journal is read again first, so one replaced since this phase read it is not removed on
  // the strength of an earlier verification.
  if (auto same = unchanged(publisher, read, changed); !same) return same;
  foundation::faults::reach("package-journal-verified");
  // Only the file with the identity that was read is removed. A kChanged error gets the same
  // message as a mismatch found above.
  if (auto removed = publisher.removeFileIfSame(machine::kPackageOperationRecord, read.file); !removed) {
    if (removed.error().is(files::kChanged)) return fail(std::string(changed));
    return removed;
  }
  foundation::faults::reach("package-journal-removed");
  // If the sync fails after the removal, a rerun finds no journal, and finishPackageLifecycle then
  // only verifies.
  return publisher.sync();
}

}  // namespace

Status withPackageLifecycleLocks(const machine::MachineLocations& locations, const std::function<Status()>& action) {
  // Each lock is added to held as soon as it is taken. So when the usage lock fails, the fence
  // taken before it is released on return.
  platform::HeldLocks held;
  // The fence is always taken before the lifetime file.
  auto fence = machine::lockPublisherLifecycleFenceRaw(locations.publisherDirectory(), platform::LockMode::exclusive);
  if (!fence) return std::unexpected(fence.error());
  held.add(std::move(*fence));
  auto usage = shared_launchers::lockSharedOwnerUsageFile(
      paths::join(locations.systemsProgramDirectory(), shared_launchers::kOwnerUsageFile),
      platform::LockMode::exclusive);
  if (!usage) return std::unexpected(usage.error());
  held.add(std::move(*usage));
  return action();
}

Status beginPackageLifecycleSnapshot(const machine::MachineLocations& locations, const std::string& root,
                                     const PackageLifecycleIntent& intent) {
  // The intent is checked again here, whatever the caller has already checked.
  if (!machine::validPackageLifecycleIntent(intent)) return fail("native package snapshot admission unavailable");
  if (auto idle = historicalIdle(locations); !idle) return idle;
  auto publisher = publisherFolder(locations);
  if (!publisher) return std::unexpected(publisher.error());
  auto journal = readPackageLifecycleRecord(*publisher);
  if (!journal) return std::unexpected(journal.error());

  // With no journal, the snapshot must pass the same validity rules a journal read back must pass,
  // so what is written can be read again.
  if (!*journal) {
    auto before = capturePackageBaseline(locations, root, intent);
    if (!before) return std::unexpected(before.error());
    if (!validPackageBaselineSnapshot(*before)) return fail("native package before snapshot differs");
    // The record copies the intent's five members in order, then adds the snapshot.
    PackageLifecycleRecord record{intent.schema, intent.target, intent.action, intent.operation,
                                  intent.payloadSHA256, *before};
    if (auto written = writeJournal(*publisher, record); !written) return written;
    // Reached only after a successful write.
    foundation::faults::reach("package-journal-written");
    return {};
  }
  const PackageJournal& found = **journal;
  // The same operation begun again (a rerun of the package's script).
  if (found.record.intent() == intent) return {};
  // A retry after a failed installation: the old package must be back before
  // the new attempt takes over its snapshot.
  if (found.record.action == "install" && found.record.before && intent.action == "install") {
    if (auto restored = verifyPackageBaselineRestored(locations, root, *found.record.before); !restored) {
      return restored;
    }
    if (auto same = unchanged(*publisher, found, "native package operation changed before retry"); !same) return same;
    PackageLifecycleRecord record{intent.schema, intent.target, intent.action, intent.operation,
                                  intent.payloadSHA256, found.record.before};
    return writeJournal(*publisher, record);
  }
  // Any other pairing is refused and the journal stays. Examples are an unfinished removal met by
  // an install, or an install journal without a snapshot.
  return fail("another native package operation retained");
}

Status finishPackageLifecycle(const machine::MachineLocations& locations, const std::string& root,
                              std::string_view phase, const PackageLifecycleIntent& intent) {
  if (!machine::validPackageLifecycleIntent(intent) || (phase != kFinish && phase != kRollbackRemove)) {
    return fail("native package completion unavailable");
  }
  if (auto idle = historicalIdle(locations); !idle) return idle;
  auto verify = [&]() -> Status {
    // Finishing a removal checks that nothing is left. Finishing an install and rolling back a
    // removal both check that the intent's package is installed.
    if (phase == kFinish && intent.action == "remove") return verifyPackageRemovedResult(root);
    return verifyPackageInstalledResult(locations, root, intent);
  };
  auto publisher = publisherFolder(locations);
  if (!publisher) return std::unexpected(publisher.error());
  auto journal = readPackageLifecycleRecord(*publisher);
  if (!journal) return std::unexpected(journal.error());
  // With no journal there is nothing to clear. A rerun after a completed phase still succeeds only
  // if the installed state verifies.
  if (!*journal) return verify();
  // A journal recording another operation is never cleared by this one.
  if ((*journal)->record.intent() != intent) return fail("native package completion differs");
  // Verification comes before clearing, so on a mismatch the journal stays and keeps launches and
  // removals fenced.
  if (auto verified = verify(); !verified) return verified;
  return clearJournal(*publisher, **journal, "native package operation changed before completion");
}

Status rollbackPackageLifecycle(const machine::MachineLocations& locations, const std::string& root,
                                std::string_view phase, const PackageLifecycleIntent& intent) {
  if (!machine::validPackageLifecycleIntent(intent) || intent.action != "install" ||
      (phase != kRollbackInstall && phase != kRollbackInstalled)) {
    return fail("native package rollback unavailable");
  }
  if (auto idle = historicalIdle(locations); !idle) return idle;
  auto publisher = publisherFolder(locations);
  if (!publisher) return std::unexpected(publisher.error());
  auto journal = readPackageLifecycleRecord(*publisher);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) {
    // Nothing was begun: a failed installation left nothing to undo; a
    // reinstalled previous package must be there.
    if (phase == kRollbackInstall) return {};
    return verifyPackageInstalledResult(locations, root, intent);
  }
  const PackageJournal& found = **journal;
  // Only an install journal that carries a snapshot can be rolled back.
  if (found.record.action != "install" || !found.record.before) {
    return fail("native installation rollback record unavailable");
  }
  const PackageBaselineSnapshot& before = *found.record.before;
  if (phase == kRollbackInstalled) {
    // For rollback-installed the intent names the previous package, reinstalled, so its payload
    // hash must equal the snapshot's generation. The journal's own intent is not compared.
    // Example: with snapshot generation G, payload G passes and payload H fails.
    if (!before.hadBaseline || !before.baseline || before.baseline->generation != intent.payloadSHA256) {
      return fail("native previous package generation differs");
    }
  } else if (found.record.intent() != intent) {
    return fail("native failed package differs");
  }
  // In both phases the snapshot's state must verify before the journal is removed.
  if (auto restored = verifyPackageBaselineRestored(locations, root, before); !restored) return restored;
  return clearJournal(*publisher, found, "native package operation changed before rollback");
}

}  // namespace bootstrap::native_package
