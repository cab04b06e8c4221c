// The fixed-shape draft records: intent, generation receipt, prepared and
// finalization, and the receipt set of a write.

#include <algorithm>

#include "bootstrap/game_ledger/strict_records/draft_intent_internal.hpp"
#include "bootstrap/game_ledger/strict_records/draft_records.hpp"

namespace bootstrap::game_ledger::strictjson {

using foundation::fail;
using foundation::crypto::hex;

// Exact, case-sensitive match against the four targets.
bool isTarget(std::string_view text) { return std::ranges::find(kTargets, text) != kTargets.end(); }

bool isRole(std::string_view text) { return std::ranges::find(kRoles, text) != kRoles.end(); }

namespace {

// The principal must be between 1 and 256 bytes long.
bool principalFits(std::string_view principal) { return !principal.empty() && principal.size() <= 256; }

// Inclusive at both ends.
bool inRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

}  // namespace

namespace detail {

Result<CheckedIntent> checkedIntent(std::string_view intent, const PlacementTable* placements) {
  CheckedIntent checked;
  // decodeExact admits exactly the listed members, fills the record and answers the intent's
  // digest.
  auto digest = decodeExact(intent, kIntentMembers, checked.record);
  if (!digest) return std::unexpected(digest.error());
  checked.digest = *digest;
  const WriterIntent& r = checked.record;

  // Refuses an intent whose before and after digests are equal, or whose managedReceipts is absent
  // or null. It also refuses a null placements pointer, so every caller may dereference placements
  // once this check succeeds.
  const bool scope = r.schema == 1 && r.type == kIntentType && r.appId == kAppId && r.project == kProject &&
                     isTarget(r.target) && kIdentifierPattern(r.operationId) && kIdentifierPattern(r.namespaceId) &&
                     kIdentifierPattern(r.reservationId) && principalFits(r.principalInstallationId) &&
                     kDigestPattern(r.beforeSHA256) && kDigestPattern(r.afterSHA256) &&
                     r.beforeSHA256 != r.afterSHA256 && inRange(r.afterRevision, 1, kMaxWholeNumber) &&
                     r.managedReceipts && r.managedReceipts->size() <= kMaxPlacements && placements != nullptr &&
                     placements->size() <= kMaxPlacements;
  if (!scope) return fail("draft intent scope differs");

  if (r.beforeFormat == "v1") {
    if (r.beforeRevision || r.afterRevision != 1) return fail("draft initial revision differs");
  } else if (r.beforeFormat == "v2") {
    // beforeRevision stops one short of kMaxWholeNumber so that the following revision still fits;
    // a before revision of 4 requires an after revision of 5.
    if (!r.beforeRevision || !inRange(*r.beforeRevision, 1, kMaxWholeNumber - 1) ||
        r.afterRevision != *r.beforeRevision + 1) {
      return fail("draft revision differs");
    }
  } else {
    return fail("draft prior format differs");
  }

  size_t managed = 0;
  for (const auto& [key, placement] : *placements) {
    if (!kPlacementKeyPattern(key)) return fail("draft placement differs");
    if (placement.kind == kLegacyPlacement) {
      if (!placement.namespaceId.empty() || !placement.generationReceiptSHA256.empty()) {
        return fail("draft legacy placement differs");
      }
    } else if (placement.kind == kManagedPlacement) {
      // A managed placement must use the intent's namespace and must appear in managedReceipts
      // with the same receipt digest.
      const auto bound = r.managedReceipts->find(key);
      if (placement.namespaceId != r.namespaceId || !kDigestPattern(placement.generationReceiptSHA256) ||
          bound == r.managedReceipts->end() || bound->second != placement.generationReceiptSHA256) {
        return fail("draft receipt binding differs");
      }
      ++managed;
    } else {
      return fail("draft placement kind differs");
    }
  }
  // Every managed key was found in managedReceipts, and both are maps, so equal counts also mean
  // no receipt entry lacks a managed placement.
  if (managed != r.managedReceipts->size()) return fail("draft receipt coverage differs");
  return checked;
}

}  // namespace detail

Result<Sha256Digest> ParseIntent(std::string_view intent, const PlacementTable* placements) {
  auto checked = detail::checkedIntent(intent, placements);
  if (!checked) return std::unexpected(checked.error());
  return checked->digest;
}

Result<Sha256Digest> ParseGeneration(std::string_view receipt, const GenerationExpected& expected) {
  GenerationReceipt r;
  auto digest = decodeExact(receipt, kReceiptMembers, r);
  if (!digest) return digest;
  const GenerationExpected& e = expected;
  // The expectation itself is checked first, so a malformed expectation fails with its own message
  // before any comparison with the receipt. Version must be 1 to 128 bytes long.
  const bool plausible = isTarget(e.target) && isRole(e.role) && kIdentifierPattern(e.namespaceId) &&
                         principalFits(e.principalInstallationId) && kDigestPattern(e.manifestPayloadSHA256) &&
                         e.generationRelative == e.role + "-" + e.manifestPayloadSHA256 && !e.version.empty() &&
                         e.version.size() <= 128 && inRange(e.sequence, 0, kMaxWholeNumber);
  if (!plausible) return fail("expected generation invalid");
  // Every fact must match the expectation, the sequence must be present, and closureVerified must
  // be true. operationId is only pattern-checked and is not compared with anything.
  const bool bound = r.schema == 1 && r.type == kReceiptType && kIdentifierPattern(r.operationId) &&
                     r.appId == kAppId && r.project == kProject && r.target == e.target &&
                     r.namespaceId == e.namespaceId && r.principalInstallationId == e.principalInstallationId &&
                     r.role == e.role && r.manifestPayloadSHA256 == e.manifestPayloadSHA256 &&
                     r.generationRelative == e.generationRelative && r.version == e.version && r.sequence &&
                     *r.sequence == e.sequence && r.closureVerified;
  if (!bound) return fail("draft generation binding differs");
  return digest;
}

Status ParsePrepared(std::string_view prepared, const Sha256Digest& intentDigest) {
  ActivationPrepared r;
  if (auto digest = decodeExact(prepared, kPreparedMembers, r); !digest) return std::unexpected(digest.error());
  // The prepared record binds to its write only through the hex digest of the intent.
  if (r.schema != 1 || r.type != kPreparedType || r.intentSHA256 != hex(intentDigest)) {
    return fail("draft prepared binding differs");
  }
  return {};
}

Result<Sha256Digest> ParseFinalization(std::string_view finalization, std::string_view expectedAfterSHA256,
                                       int64_t expectedAfterRevision, const Sha256Digest& intentDigest) {
  ActivationFinalized r;
  auto digest = decodeExact(finalization, kFinalizedMembers, r);
  if (!digest) return digest;
  // The caller's expected after digest and revision are validated too, so a malformed expectation
  // cannot match.
  const bool bound = r.schema == 1 && r.type == kFinalizedType && r.intentSHA256 == hex(intentDigest) &&
                     kDigestPattern(expectedAfterSHA256) && r.afterSHA256 == expectedAfterSHA256 &&
                     inRange(expectedAfterRevision, 1, kMaxWholeNumber) && r.afterRevision == expectedAfterRevision;
  if (!bound) return fail("draft finalization binding differs");
  return digest;
}

Status CheckDraftReceiptSet(std::string_view intent, const PlacementTable* placements,
                            const DraftReceiptSet& receipts) {
  auto checked = detail::checkedIntent(intent, placements);
  if (!checked) return std::unexpected(checked.error());
  const WriterIntent& r = checked->record;
  size_t managed = 0;
  for (const auto& [key, placement] : *placements) {
    if (placement.kind != kManagedPlacement) continue;
    ++managed;
    const auto supplied = receipts.find(key);
    if (supplied == receipts.end()) return fail("managed receipt missing");
    const GenerationExpected& e = supplied->second.expected;
    // The receipt's key must be the role-colon-digest of its own expectation, and its namespace,
    // principal and target must be the intent's.
    if (e.role + ":" + e.manifestPayloadSHA256 != key || e.namespaceId != r.namespaceId ||
        e.principalInstallationId != r.principalInstallationId || e.target != r.target) {
      return fail("managed generation expectation differs");
    }
    auto digest = ParseGeneration(supplied->second.bytes, e);
    // The stored receipt bytes must hash to the digest the placement names.
    if (!digest || hex(*digest) != placement.generationReceiptSHA256) return fail("managed receipt bytes differ");
  }
  // Each managed placement found its receipt, so a larger receipt set means extras; for example,
  // two managed placements with three receipts fail here.
  if (managed != receipts.size()) return fail("orphaned receipt supplied");
  return {};
}

}  // namespace bootstrap::game_ledger::strictjson
