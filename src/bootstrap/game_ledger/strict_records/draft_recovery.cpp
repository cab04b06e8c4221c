// Where an interrupted write stands, from the intent, what the journal found
// and the account's current personal state.

#include <algorithm>

#include "bootstrap/game_ledger/strict_records/draft_intent_internal.hpp"
#include "bootstrap/game_ledger/strict_records/draft_records.hpp"

namespace bootstrap::game_ledger::strictjson {

// Each named state maps to its upper-case name. reconciliationRequired, and any value outside the
// listed cases, falls through to the shared RECONCILIATION_REQUIRED return.
std::string_view recoveryStateName(DraftRecoveryState state) {
  switch (state) {
    case DraftRecoveryState::completed:
      return "COMPLETED";
    case DraftRecoveryState::incomplete:
      return "INCOMPLETE";
    case DraftRecoveryState::prepared:
      return "PREPARED";
    case DraftRecoveryState::finalizationPending:
      return "FINALIZATION_PENDING";
    case DraftRecoveryState::superseded:
      return "SUPERSEDED";
    case DraftRecoveryState::reconciliationRequired:
      break;
  }
  return "RECONCILIATION_REQUIRED";
}

DraftRecoveryState DecideDraftRecovery(std::string_view intent, const PlacementTable* placements,
                                       const DraftRecoveryFacts& facts, std::string_view currentSHA256,
                                       std::optional<int64_t> currentRevision) {
  using enum DraftRecoveryState;
  const auto& required = facts.requiredEvidence;
  // The first two required facts are checked before the intent is parsed, and the rest only after
  // it passes checkedIntent. Any missing required fact, any forbidden evidence, or an intent that
  // fails its checks gives reconciliationRequired.
  if (!required[0] || !required[1]) return reconciliationRequired;
  auto checked = detail::checkedIntent(intent, placements);
  if (!checked) return reconciliationRequired;
  if (!std::all_of(required.begin() + 2, required.end(), [](bool held) { return held; }) ||
      facts.forbiddenEvidence) {
    return reconciliationRequired;
  }
  const WriterIntent& r = checked->record;

  // Once a later activation is confirmed, this write's own images no longer apply. The answer
  // depends only on the state being strictly newer, being a well-formed digest, and matching
  // neither image.
  if (facts.laterActivationConfirmed) {
    // A later write has been activated over this one: the state must be
    // newer and different from both of this write's images.
    const bool newer = currentRevision && *currentRevision > r.afterRevision &&
                       *currentRevision <= kMaxWholeNumber && kDigestPattern(currentSHA256) &&
                       currentSHA256 != r.beforeSHA256 && currentSHA256 != r.afterSHA256;
    if (!newer) return reconciliationRequired;
    return facts.completionEvidence ? superseded : incomplete;
  }

  const bool atBefore = currentSHA256 == r.beforeSHA256 && currentRevision == r.beforeRevision;
  const bool atAfter = currentSHA256 == r.afterSHA256 && currentRevision && *currentRevision == r.afterRevision;
  // The current state must match this write's before image or its after image exactly, digest and
  // revision together. Anything else cannot be placed.
  if (!atBefore && !atAfter) return reconciliationRequired;

  // A confirmed own activation is accepted only as fully done: after image, completion and
  // finalization evidence. Any gap here needs reconciliation and never falls back to the cases
  // below.
  if (facts.ownActivationConfirmed) {
    return atAfter && facts.completionEvidence && facts.finalizationEvidence ? completed : reconciliationRequired;
  }
  // Example with no activation confirmed: without completion evidence the result is incomplete at
  // either image. With it, the before image gives prepared. At the after image, finalization
  // evidence gives finalizationPending, and its absence gives reconciliationRequired.
  if (!facts.completionEvidence) return incomplete;
  if (atBefore) return prepared;
  if (facts.finalizationEvidence) return finalizationPending;
  return reconciliationRequired;
}

}  // namespace bootstrap::game_ledger::strictjson
