// The fixed-shape draft records on any bytes, against the expectations of a
// consistent write: intent, generation receipt, prepared and finalization.
// Whatever a check accepts is a strict record with the digest the check
// answers.

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_input.hpp"
#include "foundation/crypto/sha256.hpp"
#include "draft_fixture.hpp"

namespace sj = bootstrap::game_ledger::strictjson;
using draft_fuzz::check;

namespace {

struct Expectations {
  strict_fixture::WriteFixture write;
  sj::PlacementTable placements = write.placements();
  sj::Sha256Digest intentDigest = foundation::crypto::sha256(write.intentBytes());
  sj::WriterIntent intent = write.intent();
  sj::GenerationExpected generation = write.expectation("content:" + write.hashB);
};

const Expectations& expectations() {
  static const Expectations built;
  return built;
}

// An accepted record is a strict draft record, digested as it is.
void acceptedAsStrict(std::string_view bytes, const sj::Sha256Digest& digest) {
  auto strict = sj::Parse(bytes, sj::kDraftRecordBudget);
  check(strict.has_value() && *strict == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const draft_fuzz::Input input = draft_fuzz::split(data, size);
  const Expectations& e = expectations();
  const std::string_view record = input.part(0);
  switch (input.selector % 4) {
    case 0: {
      // The placement table is the fixture's, or read from a second part.
      sj::PlacementTable placements = e.placements;
      if (input.parts.size() > 1) {
        auto read = sj::draftImagePlacements(input.part(1));
        if (read) placements = std::move(*read);
      }
      auto digest = sj::ParseIntent(record, &placements);
      if (digest) {
        acceptedAsStrict(record, *digest);
        sj::WriterIntent intent;
        check(sj::decodeExact(record, sj::kIntentMembers, intent).has_value());
        check(intent.beforeSHA256 != intent.afterSHA256);
        check(intent.afterRevision >= 1 && intent.afterRevision <= sj::kMaxWholeNumber);
        check(intent.beforeFormat == "v1" ? !intent.beforeRevision && intent.afterRevision == 1
                                          : intent.beforeRevision && intent.afterRevision == *intent.beforeRevision + 1);
      }
      check(!sj::ParseIntent(record, nullptr));
      break;
    }
    case 1: {
      auto digest = sj::ParseGeneration(record, e.generation);
      if (digest) acceptedAsStrict(record, *digest);
      break;
    }
    case 2: {
      if (sj::ParsePrepared(record, e.intentDigest)) check(sj::Parse(record, sj::kDraftRecordBudget).has_value());
      break;
    }
    default: {
      auto digest = sj::ParseFinalization(record, e.intent.afterSHA256, e.intent.afterRevision, e.intentDigest);
      if (digest) acceptedAsStrict(record, *digest);
      break;
    }
  }
  return 0;
}
