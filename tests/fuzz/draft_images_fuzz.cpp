// The image checks on any bytes: placement tables, record coverage, the
// sequence floor and the first write over a legacy library; and, with the
// library states taken from the input inside otherwise consistent images,
// the same checks deeper in.

#include <string>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_fixture.hpp"
#include "draft_input.hpp"

namespace sj = bootstrap::game_ledger::strictjson;
using draft_fuzz::check;

namespace {

const strict_fixture::WriteFixture& write() {
  static const strict_fixture::WriteFixture built;
  return built;
}

void placementsAreWellFormed(const sj::PlacementTable& table) {
  check(table.size() <= sj::kMaxPlacements);
  for (const auto& [key, placement] : table) {
    check(sj::kPlacementKeyPattern(key));
    if (placement.kind == sj::kManagedPlacement) {
      check(sj::kIdentifierPattern(placement.namespaceId));
      check(sj::kDigestPattern(placement.generationReceiptSHA256));
    } else {
      check(placement.kind == sj::kLegacyPlacement);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const draft_fuzz::Input input = draft_fuzz::split(data, size);
  const std::string_view first = input.part(0);
  const std::string_view second = input.part(1);
  switch (input.selector % 5) {
    case 0: {
      auto table = sj::draftImagePlacements(first);
      if (table) placementsAreWellFormed(*table);
      break;
    }
    case 1: {
      auto table = sj::draftImagePlacements(first);
      (void)sj::draftRecordCoverage(first, table ? *table : write().placements());
      break;
    }
    case 2:
      (void)sj::draftSequenceAdvance(first, second);
      break;
    case 3:
      if (sj::CompareInitialLibrary(first, second)) {
        check(sj::Parse(first, sj::kLibraryImageBudget).has_value());
        check(sj::Parse(second, sj::kLibraryImageBudget).has_value());
      }
      break;
    default: {
      // The library states come from the input; everything around them is
      // the consistent write.
      strict_fixture::WriteFixture w = write();
      w.after.rawState = std::string(first);
      if (!second.empty()) w.before.rawState = std::string(second);
      const std::string after = w.afterBytes();
      const std::string before = w.beforeBytes();
      (void)sj::draftRecordCoverage(after, w.placements());
      (void)sj::draftSequenceAdvance(before, after);
      strict_fixture::WriteFixture initial = write();
      initial.makeInitial();
      initial.after.rawState = std::string(first);
      (void)sj::CompareInitialLibrary(std::string(first), initial.afterBytes());
      break;
    }
  }
  return 0;
}
