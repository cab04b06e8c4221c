#pragma once
// Shared launcher ("owner") programs: launcher generations installed once in
// the Systems program directory and used by every account that launches from
// the machine baseline, the lifetime file whose lock marks them as in use,
// and the receipt an uninstall leaves behind.

#include <map>
#include <string>
#include <string_view>

#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/machine/machine.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "platform/advisory_lock.hpp"

namespace bootstrap::shared_launchers {

using foundation::Result;
using foundation::Status;

// ---------------------------------------------------------------- the lifetime file
//
// "owner-usage.lock" in the Systems program directory: a file of fixed content
// whose lock marks the shared programs as in use. Launches, copies and
// installations hold it shared; removals and retirement take it exclusively,
// so nothing shared is removed while any account runs or copies it. Root
// prepares it; everyone else opens it read-only.

inline constexpr std::string_view kOwnerUsageFile = "owner-usage.lock";
inline constexpr std::string_view kOwnerUsageContent = "quillmar-shared-owner-lifetime-v1\n";
inline constexpr std::string_view kLifetimeOccupied = "shared programme lifetime is occupied";
// "launcher-generations" in the Systems program directory.
inline constexpr std::string_view kSharedOwnerFolder = "launcher-generations";

// Makes sure the lifetime file exists with exactly its content (root).
// Returns its path.
Result<std::string> prepareSharedOwnerUsageFile(const std::string& systemsProgramDirectory);
// Locks a lifetime-style file without waiting, through a read-only
// descriptor that does not follow a final link and must be a regular file
// ("shared lifetime file unavailable"); a conflicting holder is
// "shared programme lifetime is occupied". The publisher lifecycle fence is
// locked the same way.
Result<platform::AdvisoryLock> lockSharedOwnerUsageFile(const std::string& path, platform::LockMode mode);

// The usage lease a launch holds while it runs `generation`: the fence and the
// lifetime file shared, for an installation derived from a baseline that uses
// them or running a shared owner generation; no lock otherwise.
Result<platform::HeldLocks> sharedOwnerUsageForInstallation(const machine::MachineLocations& locations,
                                                            const std::string& generation,
                                                            const installation::Installation& record);

// ---------------------------------------------------------------- owner generations and bindings

// The directory holding the candidate generation: "generations/<candidate>"
// in the machine root for the machine's base generation, in the installation
// root for an installation with its own programs.
Result<std::string> installedOwnerGeneration(const std::string& root, const std::string& candidate,
                                             const installation::Installation& record);

// The key that signs launcher programs, from the machine baseline's program
// authority; only the baseline's own bootstrap (executablePath) may read it.
Result<foundation::crypto::Ed25519PublicKey> ownerPublicKey(const machine::MachineLocations& locations,
                                                            const std::string& machineRoot,
                                                            const std::string& executablePath);

// The record of an account's first launch from the baseline at machineRoot:
// the baseline's target, identity and generation (active and base), the data
// directory, and for the Systems application the shared owner programs as its
// program root (which needs the launcher key to be readable).
Result<installation::Installation> newMachineAccountInstallation(const machine::MachineHost& host,
                                                                 const std::string& machineRoot,
                                                                 const machine::MachineBaseline& baseline,
                                                                 const std::string& dataDirectory);

// Used by the installation instead of its own steps when the existing record
// names an owner program root.
Status installSharedOwnerCandidate(const std::string& root, const std::string& data,
                                   const std::string& expectedDigest, bool lockHeld);

// ---------------------------------------------------------------- the detached owner receipt
//
// The receipt an explicit uninstall leaves in an installation directory,
// "owner-account-detached.json": a copy of the last installation record with
// the digests of the record files the uninstall removes, so that the shared
// launchers' census can tell an account removed on purpose from one whose
// record went missing otherwise.

inline constexpr std::string_view kDetachedReceipt = "owner-account-detached.json";
inline constexpr std::string_view kDetachedKind = "managed-owner-detached-v1";

struct DetachedOwnerReceipt {
  int64_t schema = 0;
  std::string kind;
  std::string stateRoot;
  std::string stateSHA256;
  foundation::json::Raw installation;  // the record's bytes as they stood on disk
  std::map<std::string, std::string> metadata;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("kind", kind);
    v("stateRoot", stateRoot);
    v("stateSHA256", stateSHA256);
    v("installation", installation);
    v("metadata", metadata);
  }
};

struct DetachedOwnerEvidence {
  std::string bytes;  // the receipt file
  DetachedOwnerReceipt receipt;
  installation::Installation installation;  // the embedded record
};

// The receipt for an uninstall of the installation in `directory`, whose
// record the uninstall read as `record`. Nothing is written.
Result<DetachedOwnerReceipt> prepareDetachedOwnerReceipt(const std::string& directory,
                                                         const installation::Installation& record);
// True when the two records encode to the same bytes.
bool sameInstallationForDetach(const installation::Installation& a, const installation::Installation& b);
Result<DetachedOwnerEvidence> readDetachedOwnerReceipt(const std::string& directory);
// Removes the record files the receipt lists, once each still holds the bytes it recorded.
Status finishDetachedOwnerMetadata(const std::string& directory, const DetachedOwnerReceipt& receipt);
// Removes the receipt when it belongs to the same account as the new record.
Status clearDetachedOwnerReceipt(const std::string& directory, const installation::Installation& record);

}  // namespace bootstrap::shared_launchers
