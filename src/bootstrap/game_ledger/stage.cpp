// Staging a write: the writer's intent and the library images before and
// after it are published once in the operation's folder, "journal.json"
// last, so an operation with an index has all its images. A repeated staging
// of the same write finds every record byte for byte and changes nothing.

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Opens or durably creates the named child folder. An existing entry of that name that is not a
// folder becomes a ledger error; other errors pass through.
Result<files::Folder> journalDirectory(const files::Folder& parent, std::string_view name, mode_t mode) {
  auto folder = parent.walk(name, {.create = true, .mode = mode, .durable = true});
  if (!folder && folder.error().is(files::kNotFolder)) return fail("Kesra journal directory differs");
  return folder;
}

}  // namespace

// Checks the intent against its two images and the journal's scope, then builds the operation's
// index record from the intent's fields. After that it publishes the records in the operation's
// own folder.
Result<KesraGameJournalRecord> KesraGameJournal::stage(std::string_view intent, std::string_view before,
                                                       const strictjson::PlacementTable& placements,
                                                       std::string_view after) const {
  // An unset anchorSHA256, as in a journal not opened through openKesraGameJournal, stops here
  // before anything is read or written.
  if (!foundation::patterns::isDigest(anchorSHA256)) return fail("Kesra journal unavailable");
  auto intentDigest = strictjson::CompareIntentImages(intent, before, after, &placements);
  if (!intentDigest) return std::unexpected(intentDigest.error());
  strictjson::WriterIntent fields;
  if (auto decoded = json::decode(intent, fields); !decoded) return std::unexpected(decoded.error());
  // The intent must name the scope's namespace, principal and target, so a journal never stages
  // writes meant for another namespace.
  if (fields.namespaceId != scope.namespaceId || fields.principalInstallationId != scope.principalInstallationId ||
      fields.target != scope.target) {
    return fail("Kesra journal operation scope differs");
  }

  KesraGameJournalRecord record;
  record.schema = 1;
  record.type = kJournalRecordType;
  record.operationId = fields.operationId;
  record.namespaceId = fields.namespaceId;
  record.principalInstallationId = fields.principalInstallationId;
  record.reservationId = fields.reservationId;
  record.target = fields.target;
  record.anchorSHA256 = anchorSHA256;
  record.intentSHA256 = foundation::crypto::hex(*intentDigest);
  record.beforeSHA256 = fields.beforeSHA256;
  record.afterSHA256 = fields.afterSHA256;
  record.afterRevision = fields.afterRevision;

  const std::string operation = operationFolder(record.operationId);
  // The operation path is checked for links before any of its folders is created.
  if (auto clear = signed_programs::programNoLinks(operation); !clear) return std::unexpected(clear.error());
  auto journal = detail::linkFreeFolder(folder);
  if (!journal) return std::unexpected(journal.error());
  // The shared operations folder gets mode 0755. Each operation's own folder gets 0700 and then
  // the account's private access.
  auto operations = journalDirectory(*journal, "operations", 0755);
  if (!operations) return std::unexpected(operations.error());
  auto own = journalDirectory(*operations, record.operationId, 0700);
  if (!own) return std::unexpected(own.error());
  foundation::faults::reach("kesra-operation-folder-made");

  // The account reads its operation's records through the private access; a
  // folder that lacks it is made private only while it holds nothing.
  if (!detail::verifyPrivateAccess(*own, scope.osPrincipal)) {
    auto empty = detail::folderEmpty(*own);
    if (!empty || !*empty) return fail("Kesra operation privacy differs; images retained");
    if (auto granted = detail::applyPrivateAccess(*own, scope.osPrincipal); !granted) {
      return std::unexpected(granted.error());
    }
  }

  // The index carries the anchor and intent digests. The same write staged under another anchor
  // therefore gives a different index and fails the comparison below.
  const std::string index = kesraGameRecordBytes(record);
  auto existing = detail::readIfPresent(files::Entry{*own, "journal.json"}, kJournalIndexLimit);
  if (!existing) return std::unexpected(existing.error());
  // A different index already present fails before any image is written, so a staged operation is
  // never given other images.
  if (*existing) {
    KesraGameJournalRecord stored;
    if ((*existing)->size() > kJournalIndexLimit || !decodeKesraGameRecord(**existing, stored) || stored != record) {
      return fail("Kesra operation index differs; retained");
    }
  }

  const struct {
    std::string_view name;
    std::string_view bytes;
    size_t limit;
  } records[] = {
      {"intent.json", intent, kIntentLimit},
      {"before.json", before, kImageLimit},
      {"after.json", after, kImageLimit},
      {"journal.json", index, kJournalIndexLimit},
  };
  // The loop returns at the first failed record, so journal.json is written only after the intent
  // and both images are in place.
  for (const auto& published : records) {
    if (auto stored = publish(paths::join(operation, published.name), published.bytes, published.limit); !stored) {
      return std::unexpected(stored.error());
    }
    foundation::faults::reach(("kesra-staged-" + std::string(published.name)).c_str());
  }
  return record;
}

}  // namespace bootstrap::game_ledger
