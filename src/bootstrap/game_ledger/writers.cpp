// Writers: the account's lease table, the reservation the ledger admits from
// a writer's row, the liveness check before every step of a write, the
// account's cancellation and the checks that earlier writers and readers have
// gone.

#include <unistd.h>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using foundation::patterns::isUuidV4;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Relative to the account's state root. cancelForAccount creates it with mode 0700, and each file
// in it is named "<operation>.<reservation>.json".
constexpr std::string_view kCancellationsFolder = "cache/kesra-writer-cancellations";
// readKesraGameLease demands exactly two components, and each of these roles must validate, so the
// component keys must be exactly these two.
constexpr std::array<std::string_view, 2> kWriterRoles{"runtime", "content"};

using LeaseTable = std::map<std::string, json::Raw>;

// What every other row of the table must say when a writer is admitted.
struct OtherRow {
  // Only these two members are read from each other row. A row of this app in any state but
  // "Exited" blocks admission, and rows of other apps are ignored.
  std::string app;
  std::string state;
  // Names each member by its JSON key for the visitor passed in.
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("state", state);
  }
};

// What every other row must say before game files are retired.
struct RetentionRow {
  // requireNoOtherGameReaders observes a row only when app is this app, writerProtocol is 0,
  // libraryLayout is empty and pid is nonzero.
  std::string app;
  int64_t pid = 0;
  std::map<std::string, std::string> identity;
  int64_t writerProtocol = 0;
  // Kept as raw text; only whether that text is empty is tested.
  json::Raw libraryLayout;
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("pid", pid);
    v("identity", identity);
    v("writerProtocol", writerProtocol);
    v("libraryLayout", libraryLayout);
  }
};

// The lease table: a strict JSON object of at most 4096 rows, each kept as
// its raw text. `differs` is the message for a table that is not one.
Result<LeaseTable> readLeaseTable(const KesraGameJournal& journal, std::string_view differs) {
  auto entry = detail::linkFreeEntry(journal.scope.personalPaths.leaseFile);
  if (!entry) return std::unexpected(entry.error());
  auto file = entry->folder.openForReading(entry->name);
  if (!file) return std::unexpected(file.error());
  // The read is capped at kLeaseFileLimit; the file's own size from its status is passed along
  // with that cap.
  auto bytes = files::readBounded(file->fd.get(), kLeaseFileLimit, static_cast<size_t>(file->status.st_size),
                                  entry->path());
  if (!bytes) return std::unexpected(bytes.error());
  // The strict parse only accepts or rejects; its result is dropped and the bytes are decoded
  // again into the map below.
  if (auto parsed = strictjson::Parse(*bytes, strictjson::kLeaseFileBudget); !parsed) {
    return std::unexpected(parsed.error());
  }
  LeaseTable table;
  // A table that does not decode, or has more than kMaxLeaseRows rows, gives the caller's message.
  if (!json::decode(*bytes, table) || table.size() > kMaxLeaseRows) return fail(std::string(differs));
  return table;
}

// The row must have an entry under `role` whose app is this app and whose kind equals that role.
// It also needs a 32-character lowercase hex generation, a digest, and a version of 1 to 128
// characters; an empty version fails.
bool validComponent(const KesraGameComponents& components, std::string_view role) {
  auto found = components.find(std::string(role));
  if (found == components.end()) return false;
  const KesraGameLeaseComponent& component = found->second;
  return component.app == kAppId && component.kind == role &&
         foundation::patterns::isLowerHex(component.generation, 32) && isDigest(component.sha256) &&
         !component.version.empty() && component.version.size() <= 128;
}

// The process is the one a row or a record names: same account, same start.
bool sameProcess(const KesraGameProcess& observed, std::string_view principal,
                 const std::map<std::string, std::string>& identity) {
  // The whole identity map must match, so an empty map matches only another empty one.
  return observed.principal == principal && observed.identity == identity;
}

// A writer whose process is gone, or whose process id now belongs to another
// process, has exited; one still running, or that cannot be observed, has not.
bool stillRunning(const KesraGameObserver& observe, int64_t pid, std::string_view principal,
                  const std::map<std::string, std::string>& identity) {
  auto observed = observe(pid);
  // Only kKesraProcessGone counts as exited; any other observer error is treated as still running.
  if (!observed) return !observed.error().is(kKesraProcessGone);
  // A live process whose account or identity differs, such as a reused process id, counts as
  // exited.
  return sameProcess(*observed, principal, identity);
}

}  // namespace

Result<KesraGameLeaseRow> readKesraGameLease(const KesraGameJournal& journal, const std::string& operation,
                                             const std::string& reservation, const std::string& token,
                                             const KesraGameObserver& observer) {
  // Bad input fails before any file is read, and every such case gives the same message.
  if (journal.folder.empty() || !isUuidV4(operation) || !isUuidV4(reservation) || !isDigest(token) || !observer) {
    return fail("Kesra writer reservation unavailable");
  }
  // A failed owner lookup and a different owner both give the account message.
  auto owner = kesraGameDirectoryPrincipal(journal.scope.personalPaths.stateRoot);
  if (!owner || *owner != journal.scope.osPrincipal) return fail("Kesra writer OS account differs");
  auto table = readLeaseTable(journal, "Kesra writer lease table differs");
  if (!table) return std::unexpected(table.error());

  KesraGameLeaseRow row;
  // The lease token is the key of this writer's row.
  auto own = table->find(token);
  if (own == table->end() || !json::decode(own->second.text, row) || row.app != kAppId || row.state != "Running" ||
      row.pid <= 0 || row.writerProtocol != 2 || row.writerReservationId != reservation ||
      row.writerOperationId != operation || row.components.size() != 2) {
    return fail("Kesra writer lease not running");
  }
  // Decoding one other row that fails ends the whole read. For example, a second row with this app
  // and state "Running" gives "Another Kesra owner is still reserved".
  for (const auto& [key, raw] : *table) {
    if (key == token) continue;
    OtherRow other;
    if (!json::decode(raw.text, other)) return fail("Kesra lease entry differs");
    if (other.app == kAppId && other.state != "Exited") return fail("Another Kesra owner is still reserved");
  }
  for (std::string_view role : kWriterRoles) {
    if (!validComponent(row.components, role)) return fail("Kesra writer component lease differs");
  }
  // Unlike stillRunning, any observer error fails here, so a process that cannot be observed is
  // never admitted.
  auto observed = observer(row.pid);
  if (!observed || !sameProcess(*observed, journal.scope.osPrincipal, row.identity)) {
    return fail("Kesra writer owner identity unavailable");
  }
  return row;
}

Result<KesraGameReservation> KesraGameJournal::admitReservationWithObserver(const std::string& operation,
                                                                          const std::string& reservation,
                                                                          const std::string& token,
                                                                          const KesraGameObserver& observer) const {
  auto row = readKesraGameLease(*this, operation, reservation, token, observer);
  if (!row) return std::unexpected(row.error());
  // The folder is made before the record; if this fails, nothing is published.
  if (auto made = signed_programs::programMkdir(folder, "reservations"); !made) return std::unexpected(made.error());
  KesraGameNativeReservation record;
  record.anchorSHA256 = anchorSHA256;
  record.lease = *row;
  // The record stores kesraGameSHA of the token, not the token; the returned handle keeps the
  // token to read the lease again.
  record.leaseTokenSHA256 = kesraGameSHA(token);
  record.namespaceId = scope.namespaceId;
  record.operationId = operation;
  record.principalInstallationId = scope.principalInstallationId;
  record.reservationId = reservation;
  record.schema = 1;
  record.type = kReservationType;
  // If publishing fails, no handle is returned, so no writer step can run without its record.
  if (auto published = publish(paths::join(folder, "reservations", reservation + ".json"),
                               kesraGameRecordBytes(record), kSmallRecordLimit);
      !published) {
    return std::unexpected(published.error());
  }
  // The row returned here is the one requireLive later requires to be unchanged.
  return KesraGameReservation{*this, operation, reservation, token, {}, std::move(*row), observer};
}

std::string KesraGameReservation::cancellationPath() const {
  return paths::join(journal.scope.personalPaths.stateRoot, kCancellationsFolder,
                     operation + "." + reservation + ".json");
}

// The lease is read again and checked before the cancellation file, so a changed lease is reported
// even when a cancellation also exists.
Status KesraGameReservation::requireLive() const {
  // A handle whose journal folder is empty fails before any read.
  if (journal.folder.empty()) return fail("Kesra native reservation required");
  auto current = readKesraGameLease(journal, operation, reservation, token, observe);
  if (!current) return std::unexpected(current.error());
  // Any difference from the admitted row, in pid, identity or a component, stops the step.
  if (*current != row) return fail("Kesra writer reservation changed");
  return checkCancellation();
}

// Returns success only when no cancellation file exists. A present file fails in every case; only
// the exact record for this operation, reservation, namespace and token hash reads as a
// cancellation.
Status KesraGameReservation::checkCancellation() const {
  const std::string path = cancellationPath();
  if (auto clear = signed_programs::programNoLinks(path); !clear) return clear;
  auto entry = detail::linkFreeEntry(path);
  if (!entry) {
    // A missing file means no cancellation.
    if (entry.error().notFound()) return {};
    return std::unexpected(entry.error());
  }
  auto bytes = detail::readIfPresent(*entry, kSmallRecordLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // The file vanished between the two looks; that also counts as no cancellation.
  if (!*bytes) return {};
  KesraGameCancellation stored;
  const KesraGameCancellation expected{1, operation, reservation, journal.scope.namespaceId, kesraGameSHA(token)};
  if ((*bytes)->size() <= kSmallRecordLimit && decodeKesraGameRecord(**bytes, stored) && stored == expected) {
    return fail("Kesra writer cancelled; prepared files retained");
  }
  return fail("Kesra writer cancellation differs; operation retained");
}

Status KesraGameReservation::cancelForAccount() const {
  // The calling process is observed by its own pid, and its account must be the registered one.
  auto own = observe(::getpid());
  if (!own) return std::unexpected(own.error());
  if (own->principal != journal.scope.osPrincipal) return fail("Kesra cancellation requires its registered account");
  auto current = readKesraGameLease(journal, operation, reservation, token, observe);
  // Only the pid is compared with the admitted row. Any failure of readKesraGameLease, such as
  // another running row of this app, also refuses.
  if (!current || current->pid != row.pid) return fail("Kesra cancellation reservation differs");

  const std::string& stateRoot = journal.scope.personalPaths.stateRoot;
  auto root = detail::linkFreeFolder(stateRoot);
  if (!root) return std::unexpected(root.error());
  // The folder is created durably with mode 0700 before the record is written into it.
  auto made = root->walk(kCancellationsFolder, {.create = true, .mode = 0700, .durable = true});
  if (!made) return std::unexpected(made.error());
  // Built from the same five values as the record checkCancellation expects, so once this
  // succeeds, requireLive fails as cancelled.
  const KesraGameCancellation record{1, operation, reservation, journal.scope.namespaceId, kesraGameSHA(token)};
  return immutableKesraGameBytes(cancellationPath(), kesraGameRecordBytes(record), kSmallRecordLimit,
                                 paths::join(stateRoot, "cache"));
}

// Reads reservations/<id>.json through readOwnerRecord and accepts it only when its journal
// bindings and its lease's operation, reservation and protocol all agree; the lease components are
// not checked again here.
Result<KesraGameNativeReservation> KesraGameJournal::nativeReservation(const std::string& reservation) const {
  if (!isUuidV4(reservation)) return fail("Kesra native reservation identifier differs");
  auto bytes = readOwnerRecord(paths::join(folder, "reservations", reservation + ".json"), kSmallRecordLimit);
  if (!bytes) return std::unexpected(bytes.error());
  KesraGameNativeReservation record;
  if (!decodeKesraGameRecord(*bytes, record) || record.schema != 1 || record.type != kReservationType ||
      record.anchorSHA256 != anchorSHA256 || record.namespaceId != scope.namespaceId ||
      record.principalInstallationId != scope.principalInstallationId || record.reservationId != reservation ||
      !isUuidV4(record.operationId) || !isDigest(record.leaseTokenSHA256) || record.lease.pid <= 0 ||
      record.lease.identity.empty() || record.lease.writerOperationId != record.operationId ||
      record.lease.writerReservationId != reservation || record.lease.writerProtocol != 2) {
    return fail("Kesra protected reservation differs");
  }
  return record;
}

Status KesraGameJournal::requireReservationExited(const std::string& reservation,
                                                  const KesraGameObserver& observer) const {
  auto record = nativeReservation(reservation);
  if (!record) return std::unexpected(record.error());
  // An observer error other than process-gone counts as running, so an unconfirmed writer blocks
  // too.
  if (stillRunning(observer, record->lease.pid, scope.osPrincipal, record->lease.identity)) {
    return fail("Kesra previous writer is active or unconfirmed");
  }
  return {};
}

// The caller's own row is skipped, and any row that fails to decode fails the whole check.
Status KesraGameJournal::requireNoOtherGameReaders(const KesraGameReservation& handle) const {
  auto table = readLeaseTable(*this, "Kesra retention leases unavailable");
  if (!table) return std::unexpected(table.error());
  for (const auto& [key, raw] : *table) {
    if (key == handle.token) continue;
    RetentionRow row;
    if (!json::decode(raw.text, row)) return fail("Kesra retention lease differs");
    // Only a reader of the older kind may still read retired files.
    if (row.app != kAppId || row.writerProtocol != 0 || !row.libraryLayout.text.empty() || row.pid == 0) continue;
    // A reused pid with another identity counts as exited; an observer error other than
    // process-gone blocks.
    if (stillRunning(handle.observe, row.pid, scope.osPrincipal, row.identity)) {
      return fail("Kesra previous reader remains active or unconfirmed");
    }
  }
  return {};
}

}  // namespace bootstrap::game_ledger
