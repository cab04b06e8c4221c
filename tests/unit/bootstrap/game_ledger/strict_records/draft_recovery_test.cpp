// Where an interrupted write stands.

#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_fixture.hpp"

namespace bootstrap::game_ledger::strictjson {
namespace {

using strict_fixture::digestOf;
using strict_fixture::WriteFixture;

// Tests DecideDraftRecovery, which takes the intent bytes, placements, evidence flags, and the
// current digest and revision, and names the state an interrupted write is in. Each case starts
// from the facts shown passed in every case: five required evidence flags plus completion and
// finalization evidence all true. It then applies one fact edit, places the current state with At,
// and may edit that digest or revision before comparing the state's name.
enum class At { before, after, newer, elsewhere };

struct RecoveryCase {
  const char* name;
  At at;
  // Starts from the all-true evidence built in the test body.
  std::function<void(DraftRecoveryFacts&)> facts;  // from what the ledger always passes
  const char* state;
  // Runs after At has chosen the digest and revision, to fault just one of them.
  std::function<void(std::string&, std::optional<int64_t>&)> current = {};  // edits the current state
  // Turns the fixture into a first write whose before image has no revision.
  bool initial = false;
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class RecoveryTable : public testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTable, DecidesTheState) {
  const RecoveryCase& c = GetParam();
  WriteFixture f;
  if (c.initial) f.makeInitial();
  const WriterIntent intent = f.intent();
  // What the ledger's recovery inspection always passes.
  DraftRecoveryFacts facts;
  facts.requiredEvidence = {true, true, true, true, true};
  facts.completionEvidence = true;
  facts.finalizationEvidence = true;
  c.facts(facts);

  std::string digest;
  std::optional<int64_t> revision;
  switch (c.at) {
    case At::before:
      digest = intent.beforeSHA256;
      revision = intent.beforeRevision;
      break;
    case At::after:
      digest = intent.afterSHA256;
      revision = intent.afterRevision;
      break;
    case At::newer:
      digest = digestOf("a later state");
      // A fresh digest with a revision three above the intent's after revision, the position a
      // later activation leaves.
      revision = intent.afterRevision + 3;
      break;
    case At::elsewhere:
      digest = digestOf("some other state");
      // A digest that matches neither image, at the after revision.
      revision = intent.afterRevision;
      break;
  }
  if (c.current) c.current(digest, revision);
  const PlacementTable placements = f.placements();
  // The intent is always passed as the fixture's bytes, so only facts and the current state vary.
  const DraftRecoveryState state = DecideDraftRecovery(f.intentBytes(), &placements, facts, digest, revision);
  EXPECT_EQ(recoveryStateName(state), c.state);
}

const auto asPassed = [](DraftRecoveryFacts&) {};

// COMPLETED needs the after image, its own activation confirmed and finalization evidence.
// SUPERSEDED needs a later activation and completion evidence, plus a newer lower-hex digest other
// than before whose revision is below 2^53. Without completion evidence the state is INCOMPLETE. A
// missing required flag, a forbidden flag, or a digest and revision that fit no image give
// RECONCILIATION_REQUIRED.
INSTANTIATE_TEST_SUITE_P(
    All, RecoveryTable,
    testing::Values(
        RecoveryCase{"before_image_not_confirmed", At::before, asPassed, "PREPARED"},
        RecoveryCase{"after_image_not_confirmed", At::after, asPassed, "FINALIZATION_PENDING"},
        RecoveryCase{"after_image_confirmed", At::after, [](auto& f) { f.ownActivationConfirmed = true; }, "COMPLETED"},
        RecoveryCase{"later_activation_over_a_newer_state", At::newer, [](auto& f) { f.laterActivationConfirmed = true; },
                     "SUPERSEDED"},
        RecoveryCase{"later_activation_without_completion", At::newer,
                     [](auto& f) {
                       f.laterActivationConfirmed = true;
                       f.completionEvidence = false;
                     },
                     "INCOMPLETE"},
        RecoveryCase{"neither_before_nor_after", At::elsewhere, asPassed, "RECONCILIATION_REQUIRED"},
        RecoveryCase{"no_completion_evidence", At::before, [](auto& f) { f.completionEvidence = false; }, "INCOMPLETE"},
        RecoveryCase{"no_completion_evidence_at_after", At::after, [](auto& f) { f.completionEvidence = false; },
                     "INCOMPLETE"},
        RecoveryCase{"after_without_finalization", At::after, [](auto& f) { f.finalizationEvidence = false; },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"confirmed_but_at_before", At::before, [](auto& f) { f.ownActivationConfirmed = true; },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"confirmed_without_finalization", At::after,
                     [](auto& f) {
                       f.ownActivationConfirmed = true;
                       f.finalizationEvidence = false;
                     },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"first_evidence_missing", At::before, [](auto& f) { f.requiredEvidence[0] = false; },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"fifth_evidence_missing", At::after, [](auto& f) { f.requiredEvidence[4] = false; },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"forbidden_evidence_present", At::before, [](auto& f) { f.forbiddenEvidence = true; },
                     "RECONCILIATION_REQUIRED"},
        RecoveryCase{"before_digest_other_revision", At::before, asPassed, "RECONCILIATION_REQUIRED",
                     [](std::string&, std::optional<int64_t>& r) { r = 9; }},
        RecoveryCase{"after_digest_without_revision", At::after, asPassed, "RECONCILIATION_REQUIRED",
                     [](std::string&, std::optional<int64_t>& r) { r.reset(); }},
        RecoveryCase{"later_activation_but_state_at_after", At::after,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "RECONCILIATION_REQUIRED"},
        RecoveryCase{"later_activation_same_revision", At::newer, [](auto& f) { f.laterActivationConfirmed = true; },
                     "RECONCILIATION_REQUIRED", [](std::string&, std::optional<int64_t>& r) { r = 5; }},
        RecoveryCase{"later_activation_revision_too_large", At::newer,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "RECONCILIATION_REQUIRED",
                     [](std::string&, std::optional<int64_t>& r) { r = int64_t{1} << 53; }},
        RecoveryCase{"later_activation_largest_revision", At::newer,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "SUPERSEDED",
                     [](std::string&, std::optional<int64_t>& r) { r = (int64_t{1} << 53) - 1; }},
        RecoveryCase{"later_activation_without_revision", At::newer,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "RECONCILIATION_REQUIRED",
                     [](std::string&, std::optional<int64_t>& r) { r.reset(); }},
        RecoveryCase{"later_activation_digest_not_lower_hex", At::newer,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "RECONCILIATION_REQUIRED",
                     [](std::string& d, std::optional<int64_t>&) { d = std::string(64, 'F'); }},
        RecoveryCase{"later_activation_digest_of_before", At::newer,
                     [](auto& f) { f.laterActivationConfirmed = true; }, "RECONCILIATION_REQUIRED",
                     [](std::string& d, std::optional<int64_t>&) {
                       // The before image's digest at a newer revision does not count as a later
                       // state.
                       d = WriteFixture().intent().beforeSHA256;
                     }},
        RecoveryCase{"legacy_before_without_revision", At::before, asPassed, "PREPARED", {}, true},
        RecoveryCase{"legacy_before_with_a_revision", At::before, asPassed, "RECONCILIATION_REQUIRED",
                     [](std::string&, std::optional<int64_t>& r) { r = 1; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecideDraftRecovery, AnIntentThatDoesNotCheckRequiresReconciliation) {
  WriteFixture f;
  WriterIntent intent = f.intent();
  const PlacementTable placements = f.placements();
  DraftRecoveryFacts facts;
  facts.requiredEvidence = {true, true, true, true, true};
  facts.completionEvidence = facts.finalizationEvidence = true;
  EXPECT_EQ(DecideDraftRecovery(f.intentBytes(), &placements, facts, intent.beforeSHA256, intent.beforeRevision),
            DraftRecoveryState::prepared);
  // With no placement table the intent cannot be checked, so reconciliation is required rather
  // than an error being raised.
  EXPECT_EQ(DecideDraftRecovery(f.intentBytes(), nullptr, facts, intent.beforeSHA256, intent.beforeRevision),
            DraftRecoveryState::reconciliationRequired);
  // A trailing byte makes the intent bytes fail to parse, which also leads to reconciliation.
  EXPECT_EQ(DecideDraftRecovery(f.intentBytes() + "x", &placements, facts, intent.beforeSHA256, intent.beforeRevision),
            DraftRecoveryState::reconciliationRequired);
}

}  // namespace
}  // namespace bootstrap::game_ledger::strictjson
