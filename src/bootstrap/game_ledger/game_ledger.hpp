#pragma once
// The game ledger: the crash-safe journal of one account's "kesra" game
// library.
//
// The journal lives in a protected, root-owned folder beside the installed
// programs, one per native installation principal:
//   R/Quillmar Systems/kesra-writer-namespaces/<principal>   (F, the journal)
// The library itself (the personal state file and its lock) lives in the
// account's own profile, and installed game generations in a folder private
// to the account:
//   R/Kesra/library/<namespace>/generations/<role>-<manifest digest>
//
// This door holds what the ledger's operations are built on:
//   - the scope: the anchor that binds the journal to the account registry,
//     the namespace record and the account's personal paths, and the journal
//     handle every operation works through;
//   - the journal store: immutable publications and the staging of a write;
//   - writers: process identity, the account's lease table, reservations, the
//     account's cancellation and the personal state lock;
//   - game generations: the trust file, admission of signed generations, pack
//     storage, the generation floor, the private namespace, the verified copy
//     with its receipt, and the reader capability of a game runtime.
//
// The ledger runs as root inside the installation worker and as the account's
// own user in the account commands. Root trusts nothing the account controls:
// every path into an account's folder is walked from "/" through descriptors
// that refuse links, and every removal acts only on the file that was checked.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "foundation/time/rfc3339.hpp"

namespace bootstrap::game_ledger {

using foundation::Result;
using foundation::Status;
namespace json = foundation::json;

// ---------------------------------------------------------------- fixed values

inline constexpr std::string_view kAppId = "kesra";
inline constexpr std::string_view kProject = "game-orchard";
// The journal's own target; generations of other targets are never admitted.
inline constexpr std::string_view kLedgerTarget = "darwin-x64";
inline constexpr std::string_view kProfileContract = "kesra-native-personal-paths-v1";

// Limits of the records this door reads and publishes.
inline constexpr size_t kAnchorLimit = 16'384;
inline constexpr size_t kNamespaceLimit = 16'384;
inline constexpr size_t kRegistryLimit = 1'048'576;
inline constexpr size_t kJournalIndexLimit = 16'384;
inline constexpr size_t kIntentLimit = 32'768;
inline constexpr size_t kImageLimit = 33'554'432;
inline constexpr size_t kSmallRecordLimit = 32'768;  // reservations, cancellations, locks, receipts
inline constexpr size_t kLeaseFileLimit = 8'388'608;
inline constexpr size_t kFloorLimit = 1'048'576;
inline constexpr size_t kInventoryLimit = 4'194'304;
inline constexpr size_t kMaxLeaseRows = 4096;
inline constexpr size_t kMaxFloorIdentities = 4096;

// ---------------------------------------------------------------- records
// Members are described in the order the ledger writes them.

// The account's game profile: "personalPaths" in the anchor, "gameProfile" in
// the account registry.
struct KesraGameProfile {
  int64_t schema = 0;
  std::string contract;
  std::string stateRoot;     // S
  std::string profileDir;    // S/profiles/kesra
  std::string metadataRoot;  // M = S/profiles/kesra/userData/library/game-orchard
  std::string leaseFile;     // A/process-leases.json
  friend bool operator==(const KesraGameProfile&, const KesraGameProfile&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("contract", contract);
    v("stateRoot", stateRoot);
    v("profileDir", profileDir);
    v("metadataRoot", metadataRoot);
    v("leaseFile", leaseFile);
  }
};

// The ledger anchor, "ledger-anchor.json": written once by root after the
// namespace was prepared, never rewritten.
struct KesraGameLedgerScope {
  std::string osPrincipal;  // "uid:" and the decimal user id
  int64_t schema = 0;
  std::string type;
  std::string appId;
  std::string project;
  std::string target;
  std::string namespaceId;
  std::string principalInstallationId;
  std::string namespaceSHA256;  // of the exact bytes of "namespace.json"
  KesraGameProfile personalPaths;
  friend bool operator==(const KesraGameLedgerScope&, const KesraGameLedgerScope&) = default;
  template <class V>
  void describe(V& v) {
    v("osPrincipal", osPrincipal);
    v("schema", schema);
    v("type", type);
    v("appId", appId);
    v("project", project);
    v("target", target);
    v("namespaceId", namespaceId);
    v("principalInstallationId", principalInstallationId);
    v("namespaceSHA256", namespaceSHA256);
    v("personalPaths", personalPaths);
  }
};
inline constexpr std::string_view kAnchorType = "kesra-game-ledger-anchor";

// The staged operation record, "journal.json" of an operation's folder.
struct KesraGameJournalRecord {
  int64_t schema = 0;
  std::string type;
  std::string operationId;
  std::string namespaceId;
  std::string principalInstallationId;
  std::string reservationId;
  std::string target;
  std::string anchorSHA256;
  std::string intentSHA256;
  std::string beforeSHA256;
  std::string afterSHA256;
  int64_t afterRevision = 0;
  friend bool operator==(const KesraGameJournalRecord&, const KesraGameJournalRecord&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("type", type);
    v("operationId", operationId);
    v("namespaceId", namespaceId);
    v("principalInstallationId", principalInstallationId);
    v("reservationId", reservationId);
    v("target", target);
    v("anchorSHA256", anchorSHA256);
    v("intentSHA256", intentSHA256);
    v("beforeSHA256", beforeSHA256);
    v("afterSHA256", afterSHA256);
    v("afterRevision", afterRevision);
  }
};
inline constexpr std::string_view kJournalRecordType = "kesra-operation-staged";

// The standard input of the account commands that act on a write.
struct KesraGameCommitRequest {
  int64_t schema = 0;
  std::string principalInstallationId;
  std::string namespaceId;
  std::string operationId;
  std::string reservationId;
  std::string leaseToken;
  std::string recoveryOperationId;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("principalInstallationId", principalInstallationId);
    v("namespaceId", namespaceId);
    v("operationId", operationId);
    v("reservationId", reservationId);
    v("leaseToken", leaseToken);
    v("recoveryOperationId", recoveryOperationId, json::omitEmpty);
  }
};

// One game component a lease row runs.
struct KesraGameLeaseComponent {
  std::string app;
  std::string kind;
  std::string generation;  // 32 lowercase hexadecimal digits
  std::string sha256;
  std::string version;
  friend bool operator==(const KesraGameLeaseComponent&, const KesraGameLeaseComponent&) = default;
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("kind", kind);
    v("generation", generation);
    v("sha256", sha256);
    v("version", version);
  }
};
using KesraGameComponents = std::map<std::string, KesraGameLeaseComponent>;

// One row of the account's process lease table, keyed there by its lease
// token. The running application writes it; a writer row names the write it
// asks to carry out.
struct KesraGameLeaseRow {
  std::string app;
  std::string state;  // "Running", "Exited" (readers also "Starting")
  int64_t pid = 0;
  std::map<std::string, std::string> identity;  // "os", "start"
  KesraGameComponents components;
  int64_t writerProtocol = 0;  // 2 for writers; absent for readers of the older kind
  std::string writerReservationId;
  std::string writerOperationId;
  json::Raw gameStorage;    // a reader's binding
  json::Raw libraryLayout;  // a reader's layout
  friend bool operator==(const KesraGameLeaseRow&, const KesraGameLeaseRow&) = default;
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("state", state);
    v("pid", pid);
    v("identity", identity);
    v("components", components);
    v("writerProtocol", writerProtocol, json::omitEmpty);
    v("writerReservationId", writerReservationId, json::omitEmpty);
    v("writerOperationId", writerOperationId, json::omitEmpty);
    v("gameStorage", gameStorage, json::omitEmpty);
    v("libraryLayout", libraryLayout, json::omitEmpty);
  }
};

// A writer reservation, "reservations/<reservationId>.json": the lease row
// the ledger admitted, bound to the anchor. The lease token itself is never
// written, only its SHA-256.
struct KesraGameNativeReservation {
  std::string anchorSHA256;
  KesraGameLeaseRow lease;
  std::string leaseTokenSHA256;
  std::string namespaceId;
  std::string operationId;
  std::string principalInstallationId;
  std::string reservationId;
  int64_t schema = 0;
  std::string type;
  template <class V>
  void describe(V& v) {
    v("anchorSHA256", anchorSHA256);
    v("lease", lease);
    v("leaseTokenSHA256", leaseTokenSHA256);
    v("namespaceId", namespaceId);
    v("operationId", operationId);
    v("principalInstallationId", principalInstallationId);
    v("reservationId", reservationId);
    v("schema", schema);
    v("type", type);
  }
};
inline constexpr std::string_view kReservationType = "kesra-native-writer-reservation";

// The account's cancellation of one writer, in its own cache folder.
struct KesraGameCancellation {
  int64_t schema = 0;
  std::string operationId;
  std::string reservationId;
  std::string namespaceId;
  std::string leaseTokenSHA256;
  friend bool operator==(const KesraGameCancellation&, const KesraGameCancellation&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("operationId", operationId);
    v("reservationId", reservationId);
    v("namespaceId", namespaceId);
    v("leaseTokenSHA256", leaseTokenSHA256);
  }
};

// The personal state lock, "update.lock" beside the personal state.
struct KesraGameStateLock {
  int64_t schema = 0;
  std::string started;  // local time, RFC 3339 with up to nine fraction digits
  int64_t pid = 0;
  std::map<std::string, std::string> identity;
  std::string osPrincipal;
  int64_t writerProtocol = 0;
  std::string operationId;
  std::string reservationId;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("started", started);
    v("pid", pid);
    v("identity", identity);
    v("osPrincipal", osPrincipal);
    v("writerProtocol", writerProtocol);
    v("operationId", operationId);
    v("reservationId", reservationId);
  }
};

// The generation floor, "generation-floor.json": the highest admitted
// sequence of each role and every identity ever admitted. It only grows.
struct KesraGameFloor {
  int64_t schema = 0;
  std::string type;
  std::string anchorSHA256;
  std::string namespaceId;
  std::string principalInstallationId;
  std::map<std::string, int64_t> highest;         // role to sequence
  std::map<std::string, std::string> identities;  // "<role>:<sequence>" to manifest payload digest
  friend bool operator==(const KesraGameFloor&, const KesraGameFloor&) = default;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("type", type);
    v("anchorSHA256", anchorSHA256);
    v("namespaceId", namespaceId);
    v("principalInstallationId", principalInstallationId);
    v("highest", highest);
    v("identities", identities);
  }
};
inline constexpr std::string_view kFloorType = "kesra-native-generation-floor";

// A signed game generation that passed admission.
struct AdmittedKesraGameGeneration {
  std::string source;                         // the folder its files come from
  signed_programs::ProgramManifest manifest;  // pack storage expanded
  std::string payload;                        // the manifest payload bytes
  signed_programs::ProgramEnvelope envelope;
  std::string hash;  // SHA-256 of the payload
};

// ---------------------------------------------------------------- services

// How one process is recognised: its account and its start, so a reused
// process id never passes for the process that had it before.
struct KesraGameProcess {
  std::string principal;                        // "uid:" and the decimal user id
  std::map<std::string, std::string> identity;  // "os" "darwin", "start" as the system prints it
  friend bool operator==(const KesraGameProcess&, const KesraGameProcess&) = default;
};
// Recognised by identity: the process does not exist.
extern const foundation::ErrorIdentity kKesraProcessGone;
using KesraGameObserver = std::function<Result<KesraGameProcess>(int64_t pid)>;
// Reads a protected record: (path, byte limit) to its bytes.
using KesraGameRecordReader = std::function<Result<std::string>(const std::string& path, size_t limit)>;
using KesraGameClock = std::function<foundation::time::Instant()>;

// ---------------------------------------------------------------- reading records

// Every journal record of the ledger is read with the strict reader (1 MiB,
// depth 32, 200,000 tokens), then decoded with unknown members refused and
// nothing after the object. Answers the record's SHA-256.
Result<foundation::crypto::Sha256Digest> decodeKesraGameRecordChecked(std::string_view bytes);
template <class T>
Result<foundation::crypto::Sha256Digest> decodeKesraGameRecord(std::string_view bytes, T& out) {
  auto digest = decodeKesraGameRecordChecked(bytes);
  if (!digest) return digest;
  json::DecodeOptions options;
  options.refuseUnknownMembers = true;
  if (auto decoded = json::decode(bytes, out, options); !decoded) return std::unexpected(decoded.error());
  return digest;
}

// Lowercase hexadecimal SHA-256.
std::string kesraGameSHA(std::string_view bytes);
// Compact JSON and one newline: how every ledger record is written.
template <class T>
std::string kesraGameRecordBytes(const T& record) {
  return json::encode(record) + "\n";
}

// ---------------------------------------------------------------- the journal store

// Publishes a record once: the file at `path` must end up holding exactly
// `bytes` (1 to `limit` of them). An existing file with other bytes is
// refused and kept; a missing one is written through a temporary file in
// `staging` (a folder on the same file system that no one lists strictly),
// flushed, given mode 0644 and linked into place without ever replacing
// anything, then read back.
Status immutableKesraGameBytes(const std::string& path, std::string_view bytes, size_t limit,
                               const std::string& staging);

// "uid:" and the decimal owner of a real folder (a link is refused).
Result<std::string> kesraGameDirectoryPrincipal(const std::string& path);
// The account name of a "uid:" principal, from the user database.
Result<std::string> kesraGameMacUser(std::string_view principal);
// Only root (the folder's owner) may change the folder; the principal's
// account may list it and pass through it.
Status applyKesraGamePrivateAccess(const std::string& directory, std::string_view principal);
Status verifyKesraGamePrivateAccess(const std::string& directory, std::string_view principal);
// The entry names of a folder of at most `bound` entries.
Result<std::vector<std::string>> kesraGameDirectoryEntries(const std::string& directory, size_t bound);

// The scope the anchor must hold, computed from the account registry and the
// namespace record for the account whose metadata root is `accountRoot` (A)
// and whose state root is `stateRoot` (S).
Result<KesraGameLedgerScope> kesraGameScopeFromRegistry(std::string_view registry, std::string_view namespaceRecord,
                                                        const std::string& accountRoot, const std::string& stateRoot,
                                                        std::string_view target, std::string_view namespaceId,
                                                        std::string_view principal);
// Writes "ledger-anchor.json" into the journal folder unless it exists, and
// confirms it holds exactly the scope; answers the anchor's SHA-256.
Result<std::string> persistKesraGameLedgerAnchor(const std::string& journalFolder, const KesraGameLedgerScope& scope);
// After the runtime's copy program prepared an account's namespace for a
// "components" request: writes the ledger anchor and records its digest as
// "ledgerAnchorSHA256" in the result's "gameStorage".
Status closeKesraGameLedgerScope(const std::string& publisher, json::Value& result,
                                 const signed_programs::ProgramInstallRequest& request);

class KesraGameReservation;

// The journal handle: one per request; it holds no open files.
class KesraGameJournal {
 public:
  std::string publisher;  // R
  std::string folder;     // F
  KesraGameLedgerScope scope;
  std::string anchorSHA256;
  KesraGameRecordReader readRecord;  // protected records; the protected-owner reader by default
  KesraGameObserver observe;         // the real process observer by default
  KesraGameClock now;                // the wall clock by default

  // A protected record of at most `limit` bytes.
  Result<std::string> readOwnerRecord(const std::string& path, size_t limit) const;
  // Publishes a record of this journal once (staged in the journal folder).
  Status publish(const std::string& path, std::string_view bytes, size_t limit) const;

  // Stages a write: the intent, the images before and after, and
  // "journal.json" last, in the operation's folder private to the account.
  Result<KesraGameJournalRecord> stage(std::string_view intent, std::string_view before,
                                       const strictjson::PlacementTable& placements, std::string_view after) const;

  // ---- writers
  Result<KesraGameReservation> admitReservationWithObserver(const std::string& operation,
                                                            const std::string& reservation,
                                                            const std::string& token,
                                                            const KesraGameObserver& observer) const;
  Result<KesraGameNativeReservation> nativeReservation(const std::string& reservation) const;
  Status requireReservationExited(const std::string& reservation, const KesraGameObserver& observer) const;
  Status requireNoOtherGameReaders(const KesraGameReservation& handle) const;
  // Takes the personal state lock; answers the release.
  Result<std::function<Status()>> lockPersonalState(const std::string& operation,
                                                    const std::string& reservation) const;

  // ---- game generations
  Result<AdmittedKesraGameGeneration> admitWriterGeneration(const std::string& source, std::string_view payload,
                                                            std::string_view signature, std::string_view role,
                                                            const foundation::crypto::Ed25519PublicKey& key,
                                                            foundation::time::Instant now) const;
  Result<KesraGameFloor> readGenerationFloor() const;
  Status checkGenerationFloor(const AdmittedKesraGameGeneration& generation) const;
  Status advanceGenerationFloor(const AdmittedKesraGameGeneration& generation) const;
  // R/Kesra/library/<namespace>, made private to the account; answers its path.
  Result<std::string> privateGenerationNamespace() const;
  // Copies an admitted generation into the private namespace, verified twice,
  // and answers the digest of its receipt.
  Result<std::string> copyGeneration(const std::string& operation,
                                     const AdmittedKesraGameGeneration& generation) const;
  Status requireReaderCapability(const KesraGameComponents& components) const;

  // ---- paths
  std::string operationFolder(std::string_view operation) const;
  std::string namespaceFolder() const;  // R/Kesra/library/<namespace>
};

// Opens the ledger of a native installation principal below the publisher
// root R, proving the anchor, the registry, the namespace record and the
// account's paths all describe the same account.
Result<KesraGameJournal> openKesraGameJournal(const std::string& publisher, std::string_view principal,
                                              KesraGameRecordReader reader = {});

// ---------------------------------------------------------------- writers

// A reservation the ledger admitted, in memory.
class KesraGameReservation {
 public:
  KesraGameJournal journal;
  std::string operation;
  std::string reservation;
  std::string token;               // the lease token
  std::string recoveredOperation;  // the operation taken over by a rebind; empty otherwise
  KesraGameLeaseRow row;           // the lease row as admitted
  KesraGameObserver observe;

  const std::string& decisionOperation() const {
    return recoveredOperation.empty() ? operation : recoveredOperation;
  }
  // S/cache/kesra-writer-cancellations/<operation>.<reservation>.json
  std::string cancellationPath() const;
  // The row, its process and the absence of a cancellation, checked again.
  Status requireLive() const;
  Status checkCancellation() const;
  // Run as the account: publishes the cancellation of this writer.
  Status cancelForAccount() const;
};

// Observes a process with "/bin/ps"; a process that does not exist is the
// error kKesraProcessGone.
Result<KesraGameProcess> observeKesraGameProcess(int64_t pid);

// The writer's row of the account's lease table, checked against the
// reservation asked for and the live process.
Result<KesraGameLeaseRow> readKesraGameLease(const KesraGameJournal& journal, const std::string& operation,
                                             const std::string& reservation, const std::string& token,
                                             const KesraGameObserver& observer);

// Removes the personal state lock this run made or found stale, only while it
// is the same file with the same bytes.
Status removeKesraGameOwnLock(const std::string& path, const struct stat& status, std::string_view bytes);

// ---------------------------------------------------------------- account commands

// What an account command runs with: the compiled-in locations, the running
// bootstrap's own executable and the process observer.
struct KesraCommandHost {
  machine::MachineLocations locations;
  std::string ownExecutable;
  KesraGameObserver observe;
  static KesraCommandHost current();
};

// The installation root is the installed Systems entry and the running
// bootstrap is its own.
Status kesraReadInstallation(const KesraCommandHost& host, const std::string& root);
// "--kesra-writer-cancel": the account cancels its own pending writer;
// answers the result object.
Result<json::Value> cancelKesraWriterRequest(const KesraCommandHost& host, const std::string& root, int input);

// ---------------------------------------------------------------- game generations

// The Ed25519 key for game generations, from the trust file of the installed
// desktop application runtime.
Result<foundation::crypto::Ed25519PublicKey> readKesraGameTrust(const std::string& runtimeFolder,
                                                                const signed_programs::ProgramManifest& manifest);
// Admits a signed game generation from its source folder.
Result<AdmittedKesraGameGeneration> admitKesraGameGeneration(const std::string& source, std::string_view payload,
                                                             std::string_view signature,
                                                             const foundation::crypto::Ed25519PublicKey& key,
                                                             std::string_view target, std::string_view role,
                                                             int64_t lowestSequence, foundation::time::Instant now);
// The manifest with pack storage expanded to one file per stored pack.
Result<signed_programs::ProgramManifest> kesraGameStorageManifest(const signed_programs::ProgramManifest& manifest);
// The generation folder holds nothing but its members (and, when missing
// members are allowed, their partial copies).
Status exactKesraGameMembers(const std::string& folder, const std::vector<signed_programs::ProgramMember>& members,
                             bool allowMissing);

}  // namespace bootstrap::game_ledger
