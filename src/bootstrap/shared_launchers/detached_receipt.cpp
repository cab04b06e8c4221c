/*
 * Builds, reads back, completes and clears the receipt an explicit uninstall leaves for an account
 * whose record names shared owner programs. The receipt builder writes nothing: it checks that no
 * owner operation is under way and that the on-disk installation record still encodes like the
 * in-memory one. It then returns a receipt with that record's text and the SHA-256 of each record
 * file to be removed. finishDetachedOwnerMetadata removes those files only while they still hold
 * the recorded bytes. The reader validates every field before the finish or clear step trusts the
 * receipt.
 */
#include "bootstrap/shared_launchers/shared_launchers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::shared_launchers {

using foundation::fail;
using foundation::failErrno;
using installation::Installation;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Cap on reading the installation and transaction records.
constexpr size_t kRecordLimit = 65'536;
// Twice the record cap, leaving room for the embedded record text plus the receipt's own fields.
constexpr size_t kReceiptLimit = 131'072;
constexpr std::string_view kMigrationRecord = "owner-program-migration.json";
constexpr std::string_view kUpdateRecord = "owner-program-update.json";

// The exact bytes of the first JSON value of the input, when nothing but
// whitespace follows it.
std::optional<std::string> soleValue(std::string_view bytes) {
  // Keeps the value's own bytes, so the receipt embeds the record as written rather than a
  // re-encoding; trailing non-whitespace makes the whole input unusable.
  foundation::json::Tokenizer tokens(bytes);
  auto first = tokens.next();
  // Empty input or a tokenizer error gives no value.
  if (!first || !*first) return std::nullopt;
  auto value = foundation::json::captureValue(tokens, **first);
  if (!value || !tokens.onlyWhitespaceRemains()) return std::nullopt;
  return std::string(*value);
}

// Digest of the canonical encoding, not of the file: two files differing only in whitespace share
// this digest but not the metadata digest.
std::string compactDigest(const Installation& record) {
  return foundation::crypto::sha256Hex(foundation::json::encode(record));
}

// The receipt read back belongs to the account of `record`.
bool sameAccount(const Installation& embedded, const Installation& record) {
  // Same account means the same data directory and an identity the machine accepts for this
  // target; generations may differ.
  return signed_programs::sameOwnerPath(embedded.data, record.data) &&
         machine::compatibleMachineAccountIdentity(embedded.identity, record.identity, record.target).has_value();
}

// Tells absence (ENOENT, failure left as success) from an lstat error (failure set), so callers
// can treat an unreadable entry like a present one.
bool exists(const std::string& path, foundation::Status& failure) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno != ENOENT) failure = failErrno("lstat " + path);
  return false;
}

}  // namespace

// Byte equality of encodings, so every field, generations included, must match.
bool sameInstallationForDetach(const Installation& a, const Installation& b) {
  return foundation::json::encode(a) == foundation::json::encode(b);
}

Result<DetachedOwnerReceipt> prepareDetachedOwnerReceipt(const std::string& directory, const Installation& record) {
  DetachedOwnerReceipt receipt;
  receipt.schema = 1;
  receipt.kind = kDetachedKind;
  receipt.stateRoot = paths::clean(directory);
  // The check uses the directory as given, not the cleaned form stored above.
  if (!paths::isAbsolute(directory)) return fail("absolute owner state location required");
  // A migration or update record means an owner operation has not finished; an lstat error on
  // either is returned as is.
  for (std::string_view name : {kMigrationRecord, kUpdateRecord}) {
    foundation::Status failure;
    if (exists(paths::join(directory, name), failure))
      return fail("owner operation must finish before explicit uninstall");
    if (!failure) return std::unexpected(failure.error());
  }

  auto bytes = signed_programs::programRead(paths::join(directory, installation::kInstallationRecord), kRecordLimit);
  if (!bytes) return std::unexpected(bytes.error());
  Installation onDisk;
  auto value = soleValue(*bytes);
  // Refuses when the record changed since the uninstall read it, or when the file holds more than
  // one value.
  if (!value || !foundation::json::decode(*value, onDisk) || !sameInstallationForDetach(onDisk, record)) {
    return fail("owner state changed before explicit uninstall");
  }
  receipt.installation.text = *value;
  receipt.stateSHA256 = compactDigest(record);

  {
    foundation::Status failure;
    // An existing or unreadable earlier receipt blocks unless it can be read and belongs to this
    // same account.
    if (exists(paths::join(directory, kDetachedReceipt), failure) || !failure) {
      auto earlier = readDetachedOwnerReceipt(directory);
      if (!earlier || !sameAccount(earlier->installation, record)) {
        return fail("previous owner removal evidence retained");
      }
    }
  }
  // Digest of the raw file bytes, which finishDetachedOwnerMetadata compares before removing the
  // file.
  receipt.metadata[std::string(installation::kInstallationRecord)] = foundation::crypto::sha256Hex(*bytes);

  auto transaction =
      signed_programs::programRead(paths::join(directory, installation::kTransactionRecord), kRecordLimit);
  if (!transaction) {
    // No transaction record: the receipt lists only the installation record.
    if (transaction.error().notFound()) return receipt;
    return std::unexpected(transaction.error());
  }
  installation::CopiedTransaction copied;
  const bool decoded = foundation::json::decode(*transaction, copied).has_value();
  const std::string& generation = copied.generation;
  // A copied transaction may remain only for a generation the record still refers to; any other is
  // kept and stops the uninstall.
  const bool referenced = generation == record.active || generation == record.previous ||
                          generation == record.pending || generation == record.baseGeneration;
  if (!decoded || copied.schema != 1 || copied.phase != installation::kPhaseCopied ||
      !foundation::patterns::isDigest(generation) || !referenced) {
    return fail("unknown owner transaction retained");
  }
  receipt.metadata[std::string(installation::kTransactionRecord)] = foundation::crypto::sha256Hex(*transaction);
  return receipt;
}

Result<DetachedOwnerEvidence> readDetachedOwnerReceipt(const std::string& directory) {
  DetachedOwnerEvidence evidence;
  auto bytes = signed_programs::programRead(paths::join(directory, kDetachedReceipt), kReceiptLimit);
  if (!bytes) return std::unexpected(bytes.error());
  evidence.bytes = std::move(*bytes);
  DetachedOwnerReceipt& receipt = evidence.receipt;
  // Metadata must list one or two files.
  if (!foundation::json::decode(evidence.bytes, receipt) || receipt.schema != 1 || receipt.kind != kDetachedKind ||
      !signed_programs::sameOwnerPath(receipt.stateRoot, directory) || receipt.metadata.empty() ||
      receipt.metadata.size() > 2) {
    return fail("owner detach evidence differs");
  }
  for (const auto& [name, sum] : receipt.metadata) {
    if ((name != installation::kInstallationRecord && name != installation::kTransactionRecord) ||
        !foundation::patterns::isDigest(sum)) {
      return fail("unknown detached owner metadata retained");
    }
  }
  Installation& embedded = evidence.installation;
  // The embedded record must be complete enough to identify the account later.
  if (receipt.installation.text.empty() || !foundation::json::decode(receipt.installation.text, embedded) ||
      embedded.schema != 1 || embedded.target != "darwin-amd64" || !paths::isAbsolute(embedded.data) ||
      !bundles::verifyApplicationIdentity(embedded.identity, embedded.target)) {
    return fail("detached owner binding differs");
  }
  auto recorded = receipt.metadata.find(std::string(installation::kInstallationRecord));
  // The stored state digest must match the embedded text, and the installation record entry is
  // required; the transaction entry is optional.
  if (compactDigest(embedded) != receipt.stateSHA256 || recorded == receipt.metadata.end()) {
    return fail("detached owner state evidence differs");
  }
  return evidence;
}

Status finishDetachedOwnerMetadata(const std::string& directory, const DetachedOwnerReceipt& receipt) {
  // Any of the four record names the receipt does not list that now exists, or cannot be checked,
  // means a new operation began after the uninstall; everything is kept.
  for (std::string_view name :
       {installation::kInstallationRecord, installation::kTransactionRecord, kMigrationRecord, kUpdateRecord}) {
    if (receipt.metadata.contains(std::string(name))) continue;
    foundation::Status failure;
    if (exists(paths::join(directory, name), failure) || !failure) {
      return fail("new owner operation appeared after uninstall; retained");
    }
  }
  for (const auto& [name, recorded] : receipt.metadata) {
    const std::string path = paths::join(directory, name);
    foundation::Status failure;
    // Absent listed files are accepted, so a finish interrupted after one removal can be run
    // again; present ones must still match their digest.
    if (!exists(path, failure)) {
      if (!failure) return fail("owner metadata changed after uninstall; retained");
      continue;  // an earlier finish removed it
    }
    auto sum = records::digest(path);
    if (!sum || *sum != recorded) return fail("owner metadata changed after uninstall; retained");
  }
  // Transaction first, then installation record; the directory sync afterwards makes the removals
  // durable.
  for (std::string_view name : {installation::kTransactionRecord, installation::kInstallationRecord}) {
    if (!receipt.metadata.contains(std::string(name))) continue;
    if (auto removed = files::removeIfPresent(paths::join(directory, name)); !removed) return removed;
  }
  return records::syncDir(directory);
}

Status clearDetachedOwnerReceipt(const std::string& directory, const Installation& record) {
  const std::string path = paths::join(directory, kDetachedReceipt);
  foundation::Status failure;
  // No receipt: nothing to clear.
  if (!exists(path, failure) && failure) return {};
  auto evidence = readDetachedOwnerReceipt(directory);
  // A receipt that cannot be read, or belongs to another target or account, is kept and the call
  // fails.
  if (!evidence || evidence->installation.target != record.target || !sameAccount(evidence->installation, record)) {
    return fail("previous owner removal evidence retained");
  }
  if (::unlink(path.c_str()) != 0) return failErrno("remove " + path);
  return {};
}

}  // namespace bootstrap::shared_launchers
