#pragma once
// The machine baseline: the protected, root-owned copy of the application that
// the native installer package lays down once for the whole computer, its
// record "machine-installation.json", and the standard locations where such a
// copy may live. Also here: how a launch from the baseline resolves the
// account's own installation derived from it, the locks and leases that keep
// the protected files still while they are read or removed, and the hand-over
// of window requests to an application already running from it.
//
// Every location is a value: operations take a MachineLocations, tests pass a
// temporary tree and each program's main() passes the compiled-in folders.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/json.hpp"
#include "platform/advisory_lock.hpp"

namespace bootstrap::machine {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kMachineBaselineRecord = "machine-installation.json";
inline constexpr std::string_view kBaselineBootstrap = "quillmar-bootstrap";
inline constexpr std::string_view kBaselineGenerations = "generations";

// The folders every standard location is built from.
struct MachineLocations {
  std::string applications;   // "/Applications"
  std::string linuxPrograms;  // "/opt/quillmar-studios"

  // "/Applications/Quillmar Studios".
  std::string publisherDirectory() const;
  // The publisher directory joined with "Quillmar Systems": the shared
  // program folder of the privileged installer and the launcher programs.
  std::string systemsProgramDirectory() const;
  // The machine root of the native application called nativeName:
  // "<publisher>/<nativeName>.app/Contents/Resources/Program".
  std::string macMachineRoot(std::string_view nativeName) const;
  // The machine root of the main application, "Quillmar Systems.app".
  std::string mainMachineRoot() const;
  // Where the application lived before it was renamed: "Vuro.app".
  std::string historicalVuroMachineRoot() const;

  // The folders compiled into the programs, for their main() only.
  static MachineLocations compiledIn();
};

// "machine-installation.json". Member order is part of the contract: the record
// is embedded in journals that are compared byte for byte.
struct MachineBaseline {
  int64_t uninstallFenceProtocol = 0;
  int64_t ownerUsageProtocol = 0;
  int64_t schema = 0;
  std::string target;
  std::string generation;
  std::string bootstrapSHA256;
  std::optional<bundles::ApplicationIdentity> identity;

  friend bool operator==(const MachineBaseline&, const MachineBaseline&) = default;
  template <class V>
  void describe(V& v) {
    v("uninstallFenceProtocol", uninstallFenceProtocol, foundation::json::omitEmpty);
    v("ownerUsageProtocol", ownerUsageProtocol, foundation::json::omitEmpty);
    v("schema", schema);
    v("target", target);
    v("generation", generation);
    v("bootstrapSHA256", bootstrapSHA256);
    v("identity", identity);
  }
};

// The identity binding that only the main application carries.
bool vuroBinding(const bundles::ApplicationIdentity& identity);

// The account's "Library/Application Support" folder, from its home folder.
Result<std::string> standardAccountBase(std::string_view home);

// Where the baseline of an application must live on a target.
Result<std::string> standardProgramRoot(const MachineLocations& locations, std::string_view target,
                                        std::string_view nativeName, std::string_view installId);

// True when root is the standard root, or the historical "Vuro.app" location
// for the main application on a Mac target.
bool recognizedMachineRoot(const MachineLocations& locations, std::string_view root, std::string_view standardRoot,
                           std::string_view target, const std::optional<bundles::ApplicationIdentity>& identity);

// True when an account bound to the historical location may follow the main
// application to its current one.
bool migratedMacMachineRoot(const MachineLocations& locations, std::string_view recordedRoot,
                            std::string_view currentRoot, std::string_view target,
                            const std::optional<bundles::ApplicationIdentity>& identity);

// Admits the baseline record of a machine root: protected, well formed, bound
// to its generation's identity and presentation, at a standard place reached
// without symbolic links. A missing record is the file system's not-found
// error (Error::notFound()), distinct from every refusal. The generation's
// files are not verified here.
Result<MachineBaseline> machineRecord(const MachineLocations& locations, const std::string& root);

// What machine operations take from the computer they run on.
struct MachineHost {
  MachineLocations locations;
  std::string home;            // the account's home; its account base lies below
  std::string executablePath;  // this program, as started

  // The compiled-in locations, the real user's home from the user database
  // and this program's path (each empty when it cannot be found).
  static MachineHost current();
};

// ---------------------------------------------------------------- default root

// The machine root of the application bundle that holds the executable, when
// the executable is that bundle's native program ("Contents/MacOS") directly in
// the publisher directory and the machine root holds a regular
// "machine-installation.json"; the installation directory when the executable
// is that of the account's Mac wrapper elsewhere (a "<name>.app" whose parent's
// "shortcut.json" names it); otherwise the executable's own directory.
// An empty home is looked up in the user database when it is needed.
std::string defaultInstallationRoot(const std::string& executablePath, std::string_view publisherDirectory,
                                    std::string_view home = {});

// ---------------------------------------------------------------- identities and the account's bootstrap

// The two identities describe the same application, in either order: the
// lower revision must be able to succeed to the higher one.
Status compatibleMachineAccountIdentity(const std::optional<bundles::ApplicationIdentity>& baseline,
                                        const std::optional<bundles::ApplicationIdentity>& account,
                                        std::string_view target);

// The bundle's member for its bootstrap program, or "closed bootstrap member absent".
Result<bundles::File> bootstrapMember(const bundles::Bundle& bundle);

// Whether the running program (executablePath, whose SHA-256 is
// executableDigest) is the fixed owner of the installation's machine
// baseline: the baseline's own verified bootstrap, started either as the
// machine root's "quillmar-bootstrap" or as the application's native
// executable (paths compared after resolving links). No, without error, for
// an installation not derived from a machine baseline.
Result<bool> currentProtectedMachineOwner(const MachineLocations& locations, const std::string& executablePath,
                                          const std::string& executableDigest,
                                          const installation::Installation& record);

// Replaces the account's "quillmar-bootstrap" by the program at newPath, when
// newBundle binds the new bytes and one of the record's generations binds the
// bytes installed now.
Status upgradeBootstrap(const std::string& accountRoot, const std::string& newPath, const std::string& newDigest,
                        int64_t newSize, const installation::Installation& record, const bundles::Bundle& newBundle);

// ---------------------------------------------------------------- the publisher's locks
//
// Three lock files keep the protected files still while someone reads or
// removes them, always taken without waiting and in this order:
//   the publisher lifecycle fence "program-lifecycle.lock" in the publisher
//     directory: shared while a launch reads the baseline, exclusive for a
//     removal and for the native package's transitions;
//   the lifetime file "owner-usage.lock" in the Systems program directory
//     (shared_launchers): shared while anything runs or copies the shared
//     programs, exclusive for removals;
//   an installation's own "install.lock" (records).
// The fence and the lifetime file are created by root only (the package's
// first phase prepares them); everyone else only opens them read-only.

inline constexpr std::string_view kLifecycleFence = "program-lifecycle.lock";
inline constexpr std::string_view kPackageOperationRecord = "program-package-operation.json";
inline constexpr std::string_view kHistoricalTransitionRecord = "historical-mac-app-transition.json";

// Makes sure the fence file exists (root): the publisher directory is created
// with its parents (0755), the fence created empty (0644) unless it exists,
// then validated. Returns the fence's path.
Result<std::string> preparePublisherLifecycleFence(const std::string& publisherDirectory);
// No link on the path, and the file an empty regular file: otherwise
// "unknown publisher lifecycle file retained".
Status validatePublisherLifecycleFence(const std::string& fencePath);
// The fence, validated and locked; nothing more. For the native package's
// transitions, which run their own idle checks.
Result<platform::AdvisoryLock> lockPublisherLifecycleFenceRaw(const std::string& publisherDirectory,
                                                             platform::LockMode mode);
// The fence, then the two idle checks below (released again if either fails).
// Run as root, a finished historical journal gets its read permission repaired.
Result<platform::AdvisoryLock> lockPublisherLifecycleFence(const std::string& publisherDirectory,
                                                          platform::LockMode mode);

// No native package operation is in progress: no "program-package-operation.json"
// in the publisher directory.
Status publisherPackageIdle(const std::string& publisherDirectory);
// No historical transition is in progress: the transition journal is absent,
// "Restored" or "Committed". With repairAsRoot a finished journal written 0600
// is rewritten 0644 so that accounts can read it.
Status publisherHistoricalPackageIdle(const std::string& publisherDirectory, bool repairAsRoot);

// The fence (when withFence, with its idle checks) and then the lifetime
// file, both in `mode`, taken without waiting; released newest first.
Result<platform::HeldLocks> lockFenceAndLifetime(const MachineLocations& locations, bool withFence,
                                                 platform::LockMode mode);

// The read lease of a launch: the fence (when the baseline's fence protocol
// is 1) and the lifetime file, shared, then the baseline admitted again by
// `readAgain`, which must give the same record. Released newest first.
Result<platform::HeldLocks> acquireMachineBaselineRead(const MachineLocations& locations,
                                                       const std::function<Result<MachineBaseline>()>& readAgain,
                                                       const MachineBaseline& baseline);
// The read lease for the baseline at root; no lock at all for a baseline
// whose usage protocol is 0.
Result<platform::HeldLocks> machineBaselineReadLease(const MachineLocations& locations, const std::string& root,
                                                     const MachineBaseline& baseline);

// Runs a removal of the machine baseline under the removal lease: with usage
// protocol 1 the fence (fence protocol 1) and the lifetime file are taken
// exclusively, so that it fails at once while anyone launches from the
// baseline or runs shared programs, and are released whatever the action
// returns; with usage protocol 0 the action runs without locks. The action's
// result is the result.
Status requestMachineRemoval(const MachineLocations& locations, int64_t usageProtocol, int64_t fenceProtocol,
                             const std::function<Status()>& removal);

// ---------------------------------------------------------------- native package records

// What the native package's scripts say they do, and the journal's key.
struct PackageLifecycleIntent {
  int64_t schema = 0;
  std::string target;
  std::string action;  // "install" or "remove"
  std::string operation;
  std::string payloadSHA256;
  friend bool operator==(const PackageLifecycleIntent&, const PackageLifecycleIntent&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("action", action);
    v("operation", operation);
    v("payloadSHA256", payloadSHA256);
  }
};
bool validPackageLifecycleIntent(const PackageLifecycleIntent& intent);

// What the migration verified of the historical baseline's programs.
struct HistoricalMachineInventory {
  int64_t schema = 0;
  std::string target;
  std::string generation;
  std::string baselineSHA256;
  std::string bootstrapSHA256;
  foundation::json::Bytes descriptor;
  int64_t memberCount = 0;
  int64_t memberBytes = 0;
  std::vector<std::string> unadmittedEntries;
  bool transitionAdmitted = false;
  friend bool operator==(const HistoricalMachineInventory&, const HistoricalMachineInventory&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("generation", generation);
    v("baselineSHA256", baselineSHA256);
    v("bootstrapSHA256", bootstrapSHA256);
    v("descriptor", descriptor);
    v("memberCount", memberCount);
    v("memberBytes", memberBytes);
    v("unadmittedEntries", unadmittedEntries);
    v("transitionAdmitted", transitionAdmitted);
  }
};

// The historical bundle as verified: its programs and its outer files.
struct HistoricalMacEnvelope {
  int64_t schema = 0;
  HistoricalMachineInventory programme;
  std::map<std::string, std::string> wrapperSHA256;
  bool transitionAdmitted = false;
  friend bool operator==(const HistoricalMacEnvelope&, const HistoricalMacEnvelope&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("programme", programme);
    v("wrapperSHA256", wrapperSHA256);
    v("transitionAdmitted", transitionAdmitted);
  }
};

// "historical-mac-app-transition.json": the journal of the move from the
// historical system-wide application to the current one.
struct HistoricalMacGateRecord {
  int64_t schema = 0;
  PackageLifecycleIntent intent;
  std::string rootName;  // "Vuro.app" or "Quillmar Systems.app"
  MachineBaseline before;
  HistoricalMacEnvelope envelope;
  std::string phase;  // "Prepared", "Gated", "Restored" or "Committed"
  friend bool operator==(const HistoricalMacGateRecord&, const HistoricalMacGateRecord&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("intent", intent);
    v("rootName", rootName);
    v("before", before);
    v("envelope", envelope);
    v("phase", phase);
  }
};

// The transition journal's bytes as read and what they say.
struct HistoricalMacGate {
  std::string bytes;
  HistoricalMacGateRecord record;
};
// Decodes a journal strictly (one object, no unknown member) and checks it:
// otherwise "historical Mac APP transition journal differs; retained".
Result<HistoricalMacGateRecord> decodeHistoricalMacGate(std::string_view bytes);
// The journal of the publisher directory; std::nullopt when there is none.
Result<std::optional<HistoricalMacGate>> readHistoricalMacGate(const std::string& publisherDirectory);

// ---------------------------------------------------------------- core versions and reconciliation

// A core version: exactly three dot-separated decimal numbers of 1 to 16
// digits, without leading zeros, each below 2^53; otherwise
// "unknown stable core version".
struct CoreVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const CoreVersion&, const CoreVersion&) = default;
};
Result<CoreVersion> parseCoreVersion(std::string_view text);
// 1 when a is newer, -1 when older, 0 when equal.
Result<int> compareCoreVersions(std::string_view a, std::string_view b);

// The core version of a generation the account already holds, read back
// exactly (digest, target, identity, files).
Result<std::string> cachedCoreVersion(const std::string& accountRoot, const std::string& generation,
                                      std::string_view target,
                                      const std::optional<bundles::ApplicationIdentity>& identity);
// The record without `previous` when that generation's folder is gone.
installation::Installation withoutMissingPrevious(const std::string& accountRoot,
                                                  const installation::Installation& record);
// The account record moved forward to the baseline (never backward: an
// account running a newer core version keeps it, only `baseGeneration`
// follows). `bundle` is the descriptor of the baseline's generation.
Result<installation::Installation> reconcileMachineBaseline(const std::string& accountRoot,
                                                            const installation::Installation& record,
                                                            const MachineBaseline& baseline,
                                                            const bundles::Bundle& bundle);

// ---------------------------------------------------------------- launch resolution

// Places below the account base (home, "Library", "Application Support"),
// in its "Quillmar/Applications" folder.
inline constexpr std::string_view kMachineAccountFolder = "MachineProgram";
inline constexpr std::string_view kLegacyAccountFolder = "Program";
inline constexpr std::string_view kAccountDataFolder = "Data";

// The installation root a launch from `root` runs. Without a machine baseline
// record in the root, the root itself (a private installation). Otherwise the
// account's machine installation, created on the first launch and reconciled
// with the baseline on each, with the account's own copy of the bootstrap,
// read under the read lease. Any refusal leaves every record as it was.
Result<std::string> resolveMachineLaunch(const std::string& root, const MachineHost& host);

// ---------------------------------------------------------------- window hand-over

// When the account's application already runs from its machine installation
// of the baseline at `root`, hands it the window intents (one "restore" when
// there are none) and answers true. False, without error, whenever the launch
// should go on normally (no baseline, not the Systems application, no running
// application, or the first request not delivered).
Result<bool> forwardManagedMachineWindow(const std::string& root,
                                         const std::vector<supervision::ManagedWindowRequest>& intents,
                                         const MachineHost& host, foundation::http::ClientLimits limits);

// Test builds only: runs between the first admission of the baseline and the
// read lease of a launch, where a record swapped by someone else must be seen.
namespace testing {
void setBeforeReadLease(std::function<void()> hook);
}

}  // namespace bootstrap::machine
