// The library images of a write: their placement tables, the records of
// their library state, the admitted-sequence floor, and how they bind to the
// intent and the receipts.

#include <algorithm>
#include <map>

#include "bootstrap/game_ledger/strict_records/draft_intent_internal.hpp"
#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "bootstrap/game_ledger/strict_records/raw_members_internal.hpp"

namespace bootstrap::game_ledger::strictjson {

namespace json = foundation::json;
using detail::lastMember;
using detail::MemberList;
using detail::objectMembers;
using foundation::fail;

namespace {

// The three library state groups in the order both record walks visit them; only "active" is
// required, while "prepared" and "previous" may be absent or null.
constexpr std::array<std::string_view, 3> kGroups{"active", "prepared", "previous"};

// A member table: the last of repeated names wins, as in any table read.
std::map<std::string_view, std::string_view> asTable(const MemberList& members) {
  std::map<std::string_view, std::string_view> table;
  // insert_or_assign lets a later duplicate overwrite an earlier one, so {"a":1,"a":2} reads as
  // a→2, and loops over the map see each distinct name once, in sorted order.
  for (const auto& member : members) table.insert_or_assign(member.name, member.raw);
  return table;
}

// Matches only the exact raw text "null"; any other value, including an empty string, is not null.
bool isNull(std::string_view raw) { return raw == "null"; }

// The members of `raw` when it is an object; std::nullopt for anything else,
// null included.
std::optional<MemberList> objectTable(std::string_view raw) {
  auto members = objectMembers(raw);
  // objectMembers answers in two layers: the outer one fails when raw does not decode, and the
  // inner one is empty when it decodes to something other than an object. Both cases become
  // std::nullopt here.
  if (!members || !*members) return std::nullopt;
  return std::move(**members);
}

// The image's library state as a member list: std::nullopt when the image
// does not decode, is not an object, has no library state or a library state
// that is not an object.
std::optional<MemberList> libraryStateOf(std::string_view image) {
  auto members = objectTable(image);
  if (!members) return std::nullopt;
  auto state = lastMember(*members, "libraryState");
  if (!state) return std::nullopt;
  return objectTable(*state);
}

template <class T>
bool decodeInto(std::string_view raw, T& out) {
  // Callers test the bool before reading out, so a refused decode is never used.
  return json::decode(raw, out).has_value();
}

bool genericEqualText(std::string_view a, std::string_view b) {
  auto left = json::parseComplete(a);
  auto right = json::parseComplete(b);
  // Compares parsed values rather than raw text, and text that does not parse completely on either
  // side counts as unequal.
  return left && right && detail::genericEqual(*left, *right);
}

// One entry of an image's placement table, read by the decoder's rules.
struct PlacementFields {
  // The kind decides which other members must exist: a managed entry has all three, and a legacy
  // entry has only kind.
  std::string kind;
  std::string namespaceId;
  std::string generationReceiptSHA256;
  template <class V>
  void describe(V& v) {
    v("kind", kind);
    v("namespaceId", namespaceId);
    v("generationReceiptSHA256", generationReceiptSHA256);
  }
};

// A game record of a library state group, as far as the checks read it.
struct RecordFields {
  std::string role;
  std::string hash;
  std::string generation;
  // Version and sequence are optional so that a record lacking them can be told apart and refused
  // by draftRecordCoverage.
  std::optional<std::string> version;
  std::optional<int64_t> sequence;
  // Kept as raw text so it can be decoded into ManifestFields and also parsed whole for the
  // identity comparison.
  json::Raw manifest;
  template <class V>
  void describe(V& v) {
    v("role", role);
    v("hash", hash);
    v("generation", generation);
    v("version", version);
    v("sequence", sequence);
    v("manifest", manifest);
  }
};

// The part of a record's manifest that must repeat the record's own role, version and sequence.
struct ManifestFields {
  std::string role;
  std::string version;
  int64_t sequence = 0;
  template <class V>
  void describe(V& v) {
    v("role", role);
    v("version", version);
    v("sequence", sequence);
  }
};

// Read from both images by CompareIntentImages: schema 2 with the image contract marks a v2 image,
// and schema 1 marks a legacy one.
struct ImageShape {
  int64_t schema = 0;
  std::string contract;
  int64_t revision = 0;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("contract", contract);
    v("revision", revision);
  }
};

// Role to admitted sequence, or role to latest generation digest.
using Floor = std::map<std::string, int64_t>;
using Latest = std::map<std::string, std::string>;

Result<Floor> readFloor(const MemberList& state) {
  auto raw = lastMember(state, "highest");
  std::optional<MemberList> members;
  if (raw) members = objectTable(*raw);
  // A floor is required in every v2 image; an absent or non-object "highest" is refused rather
  // than read as empty.
  if (!members) return fail("draft floor missing");
  Floor floor;
  for (const auto& [role, value] : asTable(*members)) {
    int64_t sequence = -1;
    // Every member must be a known role mapped to a whole number from 0 to kMaxWholeNumber, with
    // null refused before decoding. For example, {"content":7} gives content→7, while
    // {"content":-1} or an unknown role fails the whole floor.
    if (!isRole(role) || isNull(value) || !decodeInto(value, sequence) || sequence < 0 ||
        sequence > kMaxWholeNumber) {
      return fail("draft floor invalid");
    }
    floor.emplace(role, sequence);
  }
  return floor;
}

Result<Latest> readLatest(const MemberList& state) {
  Latest latest;
  auto raw = lastMember(state, "latest");
  // An absent or null "latest" yields an empty map, which places no identity demand on equal
  // floors.
  if (!raw || isNull(*raw)) return latest;
  auto members = objectTable(*raw);
  if (!members) return fail("draft latest invalid");
  for (const auto& [role, value] : asTable(*members)) {
    std::string digest;
    if (!isRole(role) || !decodeInto(value, digest) || !kDigestPattern(digest)) return fail("draft latest invalid");
    latest.emplace(role, std::move(digest));
  }
  return latest;
}

// The library state of one v2 image for the sequence check, with its
// schema written exactly as 1.
Result<MemberList> sequenceState(std::string_view image) {
  auto members = objectMembers(image);
  if (!members) return fail("draft envelope invalid");
  std::optional<MemberList> state;
  if (*members) {
    if (auto raw = lastMember(**members, "libraryState")) state = objectTable(*raw);
  }
  if (!state) return fail("draft library unavailable");
  auto schema = lastMember(*state, "schema");
  // Schema is compared as raw text, so only the literal 1 passes; draftRecordCoverage instead
  // decodes it as an integer.
  if (!schema || *schema != "1") return fail("draft library schema differs");
  return std::move(*state);
}

}  // namespace

Result<PlacementTable> draftImagePlacements(std::string_view image) {
  auto members = objectTable(image);
  if (!members) return fail("draft envelope differs");
  auto raw = lastMember(*members, "placements");
  std::optional<MemberList> entries;
  if (raw) entries = objectTable(*raw);
  // distinctNames counts a repeated key once, so the limit of kMaxPlacements applies to distinct
  // placement keys.
  if (!entries || detail::distinctNames(*entries) > kMaxPlacements) return fail("draft placements unavailable");

  PlacementTable placements;
  for (const auto& [key, value] : asTable(*entries)) {
    PlacementFields fields;
    std::optional<MemberList> entry = objectTable(value);
    if (!kPlacementKeyPattern(key) || !entry || !decodeInto(value, fields)) return fail("draft placement invalid");
    // The number of distinct member names in the entry: 3 for managed (kind, namespaceId,
    // generationReceiptSHA256) and 1 for legacy (kind alone).
    const size_t count = detail::distinctNames(*entry);
    if (fields.kind == kManagedPlacement) {
      if (count != 3 || !kIdentifierPattern(fields.namespaceId)) return fail("draft managed fields differ");
      if (!kDigestPattern(fields.generationReceiptSHA256)) return fail("draft managed fields differ");
      // The decoder matches names regardless of case; the image must use the
      // exact names.
      if (!lastMember(*entry, "namespaceId")) return fail("draft namespace missing");
      if (!lastMember(*entry, "generationReceiptSHA256")) return fail("draft receipt missing");
    } else if (fields.kind == kLegacyPlacement) {
      // With kind as the only member, namespaceId and the receipt digest stay empty, which is what
      // checkedIntent requires of a legacy placement.
      if (count != 1) return fail("draft legacy fields differ");
    } else {
      return fail("draft placement kind differs");
    }
    // The key is copied into an owning string because the table is kept after the image text it
    // was read from.
    placements.emplace(std::string(key),
                       Placement{fields.kind, fields.namespaceId, fields.generationReceiptSHA256});
  }
  return placements;
}

Status draftRecordCoverage(std::string_view image, const PlacementTable& placements) {
  auto members = objectMembers(image);
  if (!members) return fail("draft library unavailable");
  std::optional<MemberList> state;
  if (*members) {
    if (auto raw = lastMember(**members, "libraryState")) state = objectTable(*raw);
  }
  if (!state) return fail("draft library invalid");
  int64_t schema = 0;
  auto schemaRaw = lastMember(*state, "schema");
  // Schema is decoded as an integer here and must equal 1.
  if (!schemaRaw || !decodeInto(*schemaRaw, schema) || schema != 1) return fail("draft library schema differs");

  // Identity (role, colon, hash) to the manifest first seen with it.
  std::map<std::string, json::Value> identities;
  for (std::string_view group : kGroups) {
    auto groupRaw = lastMember(*state, group);
    if (!groupRaw || isNull(*groupRaw)) {
      if (group == "active") return fail("draft active missing");
      continue;
    }
    auto records = objectTable(*groupRaw);
    // A group holds at most one record per role, and there are three roles.
    if (!records || detail::distinctNames(*records) > 3) return fail("draft record group invalid");
    for (const auto& [role, raw] : asTable(*records)) {
      if (!isRole(role)) return fail("draft record role invalid");
      // A null record leaves that role's slot in the group empty; it is neither a record nor a
      // failure.
      if (isNull(raw)) continue;
      RecordFields record;
      // The generation must be role, dash, hash. For example, role "content" with hash h must read
      // "content-h". Version and sequence must both be present, and the sequence must lie in
      // 0..kMaxWholeNumber.
      if (!decodeInto(raw, record) || record.role != role || !kDigestPattern(record.hash) ||
          record.generation != record.role + "-" + record.hash || !record.version || !record.sequence ||
          *record.sequence < 0 || *record.sequence > kMaxWholeNumber) {
        return fail("draft record differs");
      }
      ManifestFields manifest;
      // Empty manifest text means the member was absent, and that is refused like a mismatch.
      if (record.manifest.text.empty() || !decodeInto(record.manifest.text, manifest) ||
          manifest.role != record.role || manifest.version != *record.version ||
          manifest.sequence != *record.sequence) {
        return fail("draft record manifest differs");
      }
      auto manifestValue = json::parseComplete(record.manifest.text);
      if (!manifestValue || !manifestValue->isObject()) return fail("draft manifest invalid");
      // Built in the same role-colon-hash form as placement keys, so the two sets can be compared
      // directly.
      const std::string identity = record.role + ":" + record.hash;
      // One generation may appear in several groups, for example in both active and previous. The
      // first manifest seen is kept, and each later one must equal it.
      auto [seen, inserted] = identities.try_emplace(identity, std::move(*manifestValue));
      if (!inserted && !detail::genericEqual(seen->second, *manifestValue)) {
        return fail("draft record identity conflicts");
      }
    }
  }
  // Equal sizes, together with every placement key being found among the identities, make the two
  // sets identical. Records {content:a, runtime:b} against placements {content:a, runtime:c} pass
  // the size test but fail at runtime:c.
  if (identities.size() != placements.size()) return fail("draft record coverage differs");
  for (const auto& [key, placement] : placements) {
    if (!identities.contains(key)) return fail("draft record placement orphaned");
  }
  return {};
}

Status draftSequenceAdvance(std::string_view before, std::string_view after) {
  auto beforeState = sequenceState(before);
  // Both images must be v2 library states before either floor is read.
  if (!beforeState) return std::unexpected(beforeState.error());
  auto afterState = sequenceState(after);
  if (!afterState) return std::unexpected(afterState.error());

  auto beforeFloor = readFloor(*beforeState);
  if (!beforeFloor) return std::unexpected(beforeFloor.error());
  auto afterFloor = readFloor(*afterState);
  if (!afterFloor) return std::unexpected(afterFloor.error());
  auto beforeLatest = readLatest(*beforeState);
  if (!beforeLatest) return std::unexpected(beforeLatest.error());
  auto afterLatest = readLatest(*afterState);
  if (!afterLatest) return std::unexpected(afterLatest.error());

  for (const auto& [role, sequence] : *beforeFloor) {
    auto raised = afterFloor->find(role);
    // Each role in the before floor must stay in the after floor at an equal or higher sequence.
    // Roles that appear only in the after floor are admitted.
    if (raised == afterFloor->end() || raised->second < sequence) return fail("draft floor moved backwards");
    // A raised sequence may name any generation; the identity check applies only when the floor
    // stayed equal.
    if (raised->second != sequence) continue;
    // The same sequence must still name the same generation.
    auto was = beforeLatest->find(role);
    // If the before image recorded no latest digest for this role, there is nothing to hold fixed.
    // For example, content at 5 with digest d1 before and content at 5 after must still give d1,
    // while content at 6 may give any digest.
    if (was == beforeLatest->end()) continue;
    auto now = afterLatest->find(role);
    if (now == afterLatest->end() || now->second != was->second) return fail("draft equal floor identity differs");
  }

  // Members the ledger does not know belong to the application: a write
  // carries them over unchanged.
  static constexpr std::array<std::string_view, 6> kKnown{"schema", "highest", "latest",
                                                          "active", "prepared", "previous"};
  const auto afterTable = asTable(*afterState);
  // Only members of the before state are checked, so an unknown member that is removed or changed
  // fails, while one added in the after state passes.
  for (const auto& [name, value] : asTable(*beforeState)) {
    if (std::ranges::find(kKnown, name) != kKnown.end()) continue;
    auto kept = afterTable.find(name);
    if (kept == afterTable.end() || !genericEqualText(value, kept->second)) return fail("draft extension changed");
  }
  return {};
}

Status CompareInitialLibrary(std::string_view before, std::string_view after) {
  // Both images must pass Parse within the library image budget; the digests it answers are not
  // used here.
  if (auto parsed = Parse(before, kLibraryImageBudget); !parsed) return std::unexpected(parsed.error());
  if (auto parsed = Parse(after, kLibraryImageBudget); !parsed) return std::unexpected(parsed.error());
  auto members = objectTable(after);
  if (!members) return fail("draft envelope differs");
  auto state = lastMember(*members, "libraryState");
  if (!state) return fail("draft library missing");
  auto legacy = json::parseComplete(before);
  auto carried = json::parseComplete(*state);
  if (!legacy || !legacy->isObject() || !carried || !carried->isObject()) return fail("draft library not an object");
  // The entire legacy image must equal the new libraryState as a parsed value; only the object
  // wrapped around it may differ.
  if (!detail::genericEqual(*legacy, *carried)) return fail("draft legacy library changed");
  return {};
}

Result<Sha256Digest> CompareIntentImages(std::string_view intent, std::string_view before, std::string_view after,
                                         const PlacementTable* placements) {
  // checkedIntent refuses a null placements pointer, so the dereferences of placements further
  // down happen only after that check.
  auto checked = detail::checkedIntent(intent, placements);
  if (!checked) return std::unexpected(checked.error());
  const WriterIntent& r = checked->record;

  auto beforeDigest = Parse(before, kLibraryImageBudget);
  // Parse answers the image's SHA-256, which must equal, in hex, the digest the intent records for
  // that image.
  if (!beforeDigest || foundation::crypto::hex(*beforeDigest) != r.beforeSHA256) {
    return fail("draft before image differs");
  }
  auto afterDigest = Parse(after, kLibraryImageBudget);
  if (!afterDigest || foundation::crypto::hex(*afterDigest) != r.afterSHA256) return fail("draft after image differs");

  ImageShape beforeShape;
  ImageShape afterShape;
  if (!decodeInto(before, beforeShape) || !decodeInto(after, afterShape)) return fail("draft image shape differs");
  // The after image is always v2, and its revision must be the intent's afterRevision.
  if (afterShape.schema != 2 || afterShape.contract != kImageContract || afterShape.revision != r.afterRevision) {
    return fail("draft after revision differs");
  }

  auto afterPlacements = draftImagePlacements(after);
  // The after image must carry exactly the placement table the intent was checked against,
  // compared field by field.
  if (!afterPlacements || *afterPlacements != *placements) return fail("draft after placements differ");
  if (auto covered = draftRecordCoverage(after, *afterPlacements); !covered) return std::unexpected(covered.error());

  if (r.beforeFormat == "v1") {
    if (beforeShape.schema != 1) return fail("draft before format differs");
    if (auto kept = CompareInitialLibrary(before, after); !kept) return std::unexpected(kept.error());
  } else {
    // ParseIntent admits only "v1" and "v2".
    if (beforeShape.schema != 2 || beforeShape.contract != kImageContract || !r.beforeRevision ||
        beforeShape.revision != *r.beforeRevision) {
      return fail("draft before revision differs");
    }
    auto beforePlacements = draftImagePlacements(before);
    if (!beforePlacements) return std::unexpected(beforePlacements.error());
    if (auto covered = draftRecordCoverage(before, *beforePlacements); !covered) {
      return std::unexpected(covered.error());
    }
    if (auto advanced = draftSequenceAdvance(before, after); !advanced) return std::unexpected(advanced.error());
  }
  // Answers the intent's digest, for later records to bind to.
  return checked->digest;
}

Status CheckDraftReceiptImages(std::string_view intent, std::string_view before, std::string_view after,
                               const PlacementTable* placements, const DraftReceiptSet& receipts) {
  if (auto compared = CompareIntentImages(intent, before, after, placements); !compared) {
    return std::unexpected(compared.error());
  }
  // The intent is checked again inside CheckDraftReceiptSet, which then checks each managed
  // placement's receipt bytes.
  if (auto set = CheckDraftReceiptSet(intent, placements, receipts); !set) return set;

  auto state = libraryStateOf(after);
  if (!state) return fail("draft state unavailable");
  for (std::string_view group : kGroups) {
    auto groupRaw = lastMember(*state, group);
    if (!groupRaw || isNull(*groupRaw)) continue;
    auto records = objectTable(*groupRaw);
    if (!records) return fail("draft records unavailable");
    for (const auto& [role, raw] : asTable(*records)) {
      if (isNull(raw)) continue;
      RecordFields record;
      // Records are decoded again because draftRecordCoverage keeps none of them; the after image
      // has already passed that check inside CompareIntentImages.
      if (!decodeInto(raw, record) || !record.sequence) return fail("draft record unavailable");
      const std::string identity = record.role + ":" + record.hash;
      auto placement = placements->find(identity);
      // Legacy placements have no receipt, so only managed generations are matched against receipt
      // facts.
      if (placement == placements->end() || placement->second.kind != kManagedPlacement) continue;
      auto receipt = receipts.find(identity);
      if (receipt == receipts.end()) return fail("receipt facts differ from draft record");
      const GenerationExpected& e = receipt->second.expected;
      if (e.role != record.role || e.manifestPayloadSHA256 != record.hash ||
          e.generationRelative != record.generation || e.version != record.version.value_or("") ||
          e.sequence != *record.sequence) {
        return fail("receipt facts differ from draft record");
      }
    }
  }
  return {};
}

}  // namespace bootstrap::game_ledger::strictjson
