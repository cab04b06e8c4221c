#pragma once
// The native installer package's phases, and the removal of the machine
// baseline.
//
// The machine baseline is laid down, replaced and removed by the operating
// system's native installer package, whose scripts run the bootstrap as root
// at fixed points of their work: `--machine-package-phase PHASE` with `--root`
// the main application's machine root and a small intent on standard input
// (what the package installs or removes, and an operation id). The phases keep
// one journal, "program-package-operation.json" in the publisher directory:
// "begin" records what was installed before (a snapshot of the old baseline,
// verified), and "finish" or a rollback verifies that the installed program
// files are exactly the new package, no package, or the old package restored,
// and only then removes the journal. While the journal exists, launches from
// the baseline and removals refuse to start (the publisher lifecycle fence's
// idle check), so nothing runs half-replaced programs. Verification never
// repairs or deletes anything: a mismatch is reported and the journal stays.
//
// The explicit removal of the machine baseline (`--machine-uninstall`, and the
// running application's removal request) moves the application bundle to the
// trash under the removal lease; the player data stays where it is.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/machine/machine.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"
#include "platform/trash.hpp"

namespace bootstrap::native_package {

using foundation::Result;
using foundation::Status;
using machine::PackageLifecycleIntent;

// The intent on standard input: 1 to 2,048 bytes.
inline constexpr size_t kMaxIntentBytes = 2048;
// The journal is read within 8,192 bytes.
inline constexpr size_t kMaxJournalBytes = 8192;

inline constexpr std::string_view kBegin = "begin";
inline constexpr std::string_view kFinish = "finish";
inline constexpr std::string_view kRollbackRemove = "rollback-remove";
inline constexpr std::string_view kRollbackInstall = "rollback-install";
inline constexpr std::string_view kRollbackInstalled = "rollback-installed";

// ---------------------------------------------------------------- records

// What was installed when a package operation began.
struct PackageBaselineSnapshot {
  bool hadBaseline = false;
  std::optional<machine::MachineBaseline> baseline;  // omitted when absent
  friend bool operator==(const PackageBaselineSnapshot&, const PackageBaselineSnapshot&) = default;
  template <class V>
  void describe(V& v) {
    v("hadBaseline", hadBaseline);
    v("baseline", baseline, foundation::json::omitEmpty);
  }
};

// "program-package-operation.json": the intent's five members, then the
// snapshot taken at "begin".
struct PackageLifecycleRecord {
  int64_t schema = 0;
  std::string target;
  std::string action;
  std::string operation;
  std::string payloadSHA256;
  std::optional<PackageBaselineSnapshot> before;  // omitted when absent

  PackageLifecycleIntent intent() const { return {schema, target, action, operation, payloadSHA256}; }
  friend bool operator==(const PackageLifecycleRecord&, const PackageLifecycleRecord&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("action", action);
    v("operation", operation);
    v("payloadSHA256", payloadSHA256);
    v("before", before, foundation::json::omitEmpty);
  }
};

// One JSON object and nothing after it, no member but the intent's five, with
// the intent's values; otherwise "native package operation intent unavailable".
Result<PackageLifecycleIntent> decodePackageLifecycle(std::string_view bytes);

// Either no baseline, or a baseline of the current kind (both protocols 1)
// for the main application with a valid identity.
bool validPackageBaselineSnapshot(const PackageBaselineSnapshot& snapshot);
// A valid intent and, when present, a valid snapshot.
bool validPackageLifecycleRecord(const PackageLifecycleRecord& record);

// The journal as it was read: its bytes (compared before it is replaced or
// removed), the file it was read from, and what it says.
struct PackageJournal {
  std::string bytes;
  foundation::files::FileId file;
  PackageLifecycleRecord record;
};
// The journal of the publisher folder, std::nullopt when there is none; a
// journal that is not a regular file of 1 to 8,192 bytes holding a valid
// record is "native package operation journal differs".
Result<std::optional<PackageJournal>> readPackageLifecycleRecord(const foundation::files::Folder& publisher);

// ---------------------------------------------------------------- checks of the installed program

// The installed package is exactly the one the intent names: the machine
// baseline admitted, of the current kind, for that generation, its bundle
// verified member by member, and its bootstrap the recorded one.
Status verifyPackageInstalledResult(const machine::MachineLocations& locations, const std::string& root,
                                    const PackageLifecycleIntent& intent);
// Nothing is left at the root (reached without links).
Status verifyPackageRemovedResult(const std::string& root);
// The root is absent or an empty folder (reached without links).
Status noPackageBaseline(const std::string& root);
// The snapshot's state is back: no baseline, or exactly the recorded one,
// verified.
Status verifyPackageBaselineRestored(const machine::MachineLocations& locations, const std::string& root,
                                     const PackageBaselineSnapshot& snapshot);
// The snapshot of what is installed before the package acts, verified.
Result<PackageBaselineSnapshot> capturePackageBaseline(const machine::MachineLocations& locations,
                                                       const std::string& root, const PackageLifecycleIntent& intent);

// ---------------------------------------------------------------- journal transitions

// Runs the action holding the publisher lifecycle fence and then the lifetime
// file "owner-usage.lock", both exclusively and without waiting; released in
// the reverse order whatever the action returns.
Status withPackageLifecycleLocks(const machine::MachineLocations& locations, const std::function<Status()>& action);

// "begin": records the snapshot, keeps an identical journal, or takes over a
// failed installation's journal once the old package is proven back.
Status beginPackageLifecycleSnapshot(const machine::MachineLocations& locations, const std::string& root,
                                     const PackageLifecycleIntent& intent);
// "finish" and "rollback-remove": verifies the result, then removes the journal.
Status finishPackageLifecycle(const machine::MachineLocations& locations, const std::string& root,
                              std::string_view phase, const PackageLifecycleIntent& intent);
// "rollback-install" and "rollback-installed": verifies the restored package,
// then removes the journal.
Status rollbackPackageLifecycle(const machine::MachineLocations& locations, const std::string& root,
                                std::string_view phase, const PackageLifecycleIntent& intent);

// ---------------------------------------------------------------- the phase

// What a phase takes from the computer it runs on. main() passes current();
// tests pass temporary trees and the user they pretend to be.
struct PackageHost {
  machine::MachineLocations locations;
  uid_t effectiveUser = 0;
  static PackageHost current();
};

// Runs one phase with the intent read from `input`. Success is silent.
Status machinePackagePhase(const PackageHost& host, const std::string& root, const std::string& phase, int input);

// ---------------------------------------------------------------- removal of the machine baseline

struct UninstallHost {
  machine::MachineLocations locations;
  platform::Trash trash;
  static UninstallHost current();
};

// Removes the machine baseline at machineRoot: admitted first, then moved to
// the trash under the removal lease (or directly, for a baseline that takes
// no leases).
Status openMachineUninstaller(const UninstallHost& host, const std::string& machineRoot);
// Moves the application bundle (the folder three levels above the machine
// root) to the trash; "native Mac removal: <output>: <cause>" when that fails,
// and the bundle stays.
Status removeNativeMachinePackage(const platform::Trash& trash, const std::string& machineRoot);

}  // namespace bootstrap::native_package
