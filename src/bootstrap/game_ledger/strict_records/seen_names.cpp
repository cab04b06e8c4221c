/*
 * Records the member names one JSON object has used so far, refusing a repeat, with names compared
 * after their escapes are decoded. names_ holds views into the caller's tokens, except for escaped
 * names, whose decoded copies are owned by decoded_. Up to eleven names are found by a linear
 * scan. When the twelfth is added, every name is hashed and a 64-slot open-addressing index is
 * built. From then on each insert probes that index, which doubles once it is more than half full.
 */
#include "bootstrap/game_ledger/strict_records/seen_names_internal.hpp"

#include <cstring>
#include <functional>

#include "foundation/json/json.hpp"

namespace bootstrap::game_ledger::strictjson {

void SeenNames::clear() {
  names_.clear();
  hashes_.clear();
  slots_.clear();
  decoded_.clear();
}

bool SeenNames::insert(std::string_view rawToken) {
  // For a name without escapes, the view points into rawToken itself, so the token's text must
  // outlive the set or the next clear().
  std::string_view name = rawToken.substr(1, rawToken.size() - 2);
  if (std::memchr(name.data(), '\\', name.size()) != nullptr) {
    // The token's escapes were checked by the tokenizer, so decoding cannot
    // fail; a refusal here still refuses the member rather than guess.
    auto text = foundation::json::unquote(rawToken);
    if (!text) return false;
    decoded_.push_back(std::make_unique<std::string>(std::move(*text)));
    name = *decoded_.back();
  }
  // Empty slots_ means the set is still in linear-scan mode.
  if (slots_.empty()) {
    for (std::string_view seen : names_) {
      if (seen == name) return false;
    }
    names_.push_back(name);
    // Example: the twelfth name reaches kIndexFrom. Hashes for all twelve are computed and the
    // index is built, so later inserts go to insertIndexed.
    if (names_.size() >= kIndexFrom) {
      hashes_.clear();
      for (std::string_view seen : names_) hashes_.push_back(std::hash<std::string_view>{}(seen));
      rebuildIndex(64);
    }
    return true;
  }
  return insertIndexed(name, std::hash<std::string_view>{}(name));
}

bool SeenNames::insertIndexed(std::string_view name, uint64_t hash) {
  // The mask works only because the slot count is always a power of two: 64, then doubled.
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  while (slots_[slot] != 0) {
    const size_t at = slots_[slot] - 1;
    // The stored hash is compared first as a cheap filter before the string comparison.
    if (hashes_[at] == hash && names_[at] == name) return false;
    slot = (slot + 1) & mask;
  }
  names_.push_back(name);
  hashes_.push_back(hash);
  slots_[slot] = static_cast<uint32_t>(names_.size());
  // Keep the index at most half full.
  if (names_.size() * 2 > slots_.size()) rebuildIndex(slots_.size() * 2);
  return true;
}

void SeenNames::rebuildIndex(size_t capacity) {
  // Names are reinserted from their stored hashes without equality checks, since every name held
  // is already distinct.
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t at = 0; at < names_.size(); ++at) {
    size_t slot = hashes_[at] & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(at + 1);
  }
}

}  // namespace bootstrap::game_ledger::strictjson
