#pragma once
// The intent as the checks share it: read and checked once, then its fields
// used by the image, receipt and recovery checks. Internal to the strict
// records library.

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"

namespace bootstrap::game_ledger::strictjson::detail {

struct CheckedIntent {
  Sha256Digest digest{};
  WriterIntent record;
};

// Everything ParseIntent checks, keeping the decoded record.
Result<CheckedIntent> checkedIntent(std::string_view intent, const PlacementTable* placements);

}  // namespace bootstrap::game_ledger::strictjson::detail
