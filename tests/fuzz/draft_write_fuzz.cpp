// The checks of a whole write on any bytes: intent and images, the receipt
// set, the full check before activation and the recovery decision; and, with
// the library states and one placement taken from the input inside an
// otherwise consistent write whose digests are recomputed, the full check
// and the recovery decision deeper in.

#include <charconv>
#include <string>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_input.hpp"
#include "foundation/crypto/sha256.hpp"
#include "draft_fixture.hpp"

namespace sj = bootstrap::game_ledger::strictjson;
using draft_fuzz::check;

namespace {

const strict_fixture::WriteFixture& write() {
  static const strict_fixture::WriteFixture built;
  return built;
}

sj::DraftRecoveryFacts factsFrom(unsigned bits) {
  sj::DraftRecoveryFacts facts;
  for (size_t i = 0; i < 5; ++i) facts.requiredEvidence[i] = (bits >> i & 1) != 0;
  facts.completionEvidence = (bits >> 5 & 1) != 0;
  facts.forbiddenEvidence = (bits >> 6 & 1) != 0;
  facts.laterActivationConfirmed = (bits >> 7 & 1) != 0;
  facts.finalizationEvidence = (bits >> 8 & 1) != 0;
  facts.ownActivationConfirmed = (bits >> 9 & 1) != 0;
  return facts;
}

std::optional<int64_t> revisionFrom(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A full check that passes implies each of its parts passes.
void fullCheck(std::string_view intent, std::string_view before, std::string_view after,
               const sj::PlacementTable& placements, const sj::DraftReceiptSet& receipts) {
  if (sj::CheckDraftReceiptImages(intent, before, after, &placements, receipts)) {
    check(sj::CompareIntentImages(intent, before, after, &placements).has_value());
    check(sj::CheckDraftReceiptSet(intent, &placements, receipts).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const draft_fuzz::Input input = draft_fuzz::split(data, size);
  const strict_fixture::WriteFixture& w = write();
  const sj::PlacementTable fixturePlacements = w.placements();
  const sj::DraftReceiptSet fixtureReceipts = w.receiptSet();
  switch (input.selector % 5) {
    case 0: {
      auto placements = sj::draftImagePlacements(input.part(2));
      auto digest = sj::CompareIntentImages(input.part(0), input.part(1), input.part(2),
                                            placements ? &*placements : &fixturePlacements);
      if (digest) check(sj::ParseIntent(input.part(0), placements ? &*placements : &fixturePlacements).has_value());
      break;
    }
    case 1: {
      sj::DraftReceiptSet receipts = fixtureReceipts;
      receipts.at("content:" + w.hashB).bytes = std::string(input.part(1));
      (void)sj::CheckDraftReceiptSet(input.part(0), &fixturePlacements, receipts);
      break;
    }
    case 2:
      fullCheck(input.part(0), input.part(1), input.part(2), fixturePlacements, fixtureReceipts);
      break;
    case 3: {
      const unsigned bits = static_cast<unsigned>(input.selector) << 2 ^ static_cast<unsigned>(input.part(3).size());
      const auto state = sj::DecideDraftRecovery(input.part(0), &fixturePlacements, factsFrom(bits), input.part(1),
                                                 revisionFrom(input.part(2)));
      if (!sj::ParseIntent(input.part(0), &fixturePlacements)) {
        check(state == sj::DraftRecoveryState::reconciliationRequired);
      }
      break;
    }
    default: {
      // A consistent write around the pieces from the input.
      strict_fixture::WriteFixture changed = w;
      changed.after.rawState = std::string(input.part(0));
      if (!input.part(1).empty()) changed.before.rawState = std::string(input.part(1));
      if (!input.part(2).empty()) changed.after.placements["runtime:" + w.hashR] = std::string(input.part(2));
      const std::string intent = changed.intentBytes();
      const std::string before = changed.beforeBytes();
      const std::string after = changed.afterBytes();
      const sj::PlacementTable placements = changed.placements();
      fullCheck(intent, before, after, placements, changed.receiptSet());
      const sj::WriterIntent fields = changed.intent();
      // What the ledger always passes (flags 1 to 6 and 9), with flags 8
      // and 10 from the selector.
      const unsigned selector = input.selector;
      const unsigned bits = 0x13Fu | (selector >> 3 & 1u) << 7 | (selector >> 4 & 1u) << 9;
      const auto state = sj::DecideDraftRecovery(intent, &placements, factsFrom(bits), fields.afterSHA256,
                                                 fields.afterRevision);
      if (sj::ParseIntent(intent, &placements) && (selector >> 3 & 1u) == 0) {
        // At the after image, unconfirmed or confirmed.
        check(state == ((selector >> 4 & 1u) ? sj::DraftRecoveryState::completed
                                             : sj::DraftRecoveryState::finalizationPending));
      }
      break;
    }
  }
  return 0;
}
