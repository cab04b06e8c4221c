// The library images of a write: placement tables, record coverage, the
// admitted-sequence floor, the first write over a legacy library, and the
// checks that bind the images to the intent and the receipts.

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_fixture.hpp"

namespace bootstrap::game_ledger::strictjson {
namespace {

using strict_fixture::digestOf;
using strict_fixture::ImageSpec;
using strict_fixture::RecordSpec;
using strict_fixture::WriteFixture;

// An empty refusal means the status must succeed; otherwise it must fail with exactly that text.
// The streamed error text is only evaluated when the expectation fails, so error() is read only on
// a failed status, and an unexpected acceptance is reported without touching error() at all.
void expectOutcome(const foundation::Status& status, const std::string& refusal) {
  if (refusal.empty()) {
    EXPECT_TRUE(status) << status.error().text();
  } else if (status) {
    ADD_FAILURE() << "accepted, expected " << refusal;
  } else {
    EXPECT_EQ(status.error().text(), refusal);
  }
}

// Collapses a Result<T> to a Status that keeps only the error, so readers that return a value (a
// placement table or a digest) can be checked through expectOutcome like the readers that return a
// Status.
template <class T>
foundation::Status asStatus(const Result<T>& result) {
  // An empty brace list is the success status; the value held by the result is dropped here, and
  // the callers inspect it themselves.
  if (result) return {};
  return std::unexpected(result.error());
}

// ---------------------------------------------------------------- placements

struct PlacementCase {
  // Used both as the printed case name and as the gtest parameter name, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  std::function<std::string(WriteFixture&)> image;  // the image bytes to read
  std::string refusal;
};

// Makes gtest print only the case name; without it gtest would fall back to dumping the struct's
// raw bytes, std::function included.
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class PlacementTableTest : public testing::TestWithParam<PlacementCase> {};

// Each case builds the image bytes from a fresh default write, so one case's edits never leak into
// another.
TEST_P(PlacementTableTest, ReadsTheImagePlacements) {
  WriteFixture f;
  auto table = draftImagePlacements(GetParam().image(f));
  expectOutcome(asStatus(table), GetParam().refusal);
  // The table is compared only for cases that expect acceptance: a table returned for a refusal
  // case has already been reported by expectOutcome. On acceptance, the table read from the image
  // must equal the one the fixture derives from its own data.
  if (table && GetParam().refusal.empty()) {
    EXPECT_EQ(*table, f.placements());
  }
}

// Replaces only the runtime generation's placement entry with raw text and leaves everything else
// valid, so the one refusal a case gets comes from that entry. rawEntry is a string literal
// pointer, so capturing it by value keeps it valid inside the lambda.
PlacementCase entry(const char* name, const char* rawEntry, const char* refusal) {
  return PlacementCase{name,
                       [rawEntry](WriteFixture& f) {
                         // The default after image already holds a placement under this key for
                         // the legacy runtime generation R, so this overwrites that entry rather
                         // than adding a new one.
                         f.after.placements["runtime:" + f.hashR] = rawEntry;
                         return f.afterBytes();
                       },
                       refusal};
}

// The cases run from the outside in: a non-object or unparsable top level, a missing or wrongly
// typed placements member, the entry count, the key's digest form, and then each entry's kind and
// members. Member names are matched case-sensitively, as the last two cases show.
INSTANTIATE_TEST_SUITE_P(
    All, PlacementTableTest,
    testing::Values(
        PlacementCase{"after_image", [](WriteFixture& f) { return f.afterBytes(); }, ""},
        PlacementCase{"image_is_an_array", [](WriteFixture&) { return std::string("[]"); }, "draft envelope differs"},
        PlacementCase{"image_is_null", [](WriteFixture&) { return std::string("null"); }, "draft envelope differs"},
        PlacementCase{"image_not_json", [](WriteFixture&) { return std::string("{\"placements\":"); },
                      "draft envelope differs"},
        PlacementCase{"no_placements",
                      [](WriteFixture& f) {
                        // The quoted key "placements" is 12 characters including its quotes;
                        // swapping in the 11-character "placement" leaves the image well formed
                        // but without the member.
                        std::string image = f.afterBytes();
                        return image.replace(image.find("\"placements\""), 12, "\"placement\"");
                      },
                      "draft placements unavailable"},
        PlacementCase{"placements_null",
                      [](WriteFixture&) { return std::string("{\"placements\":null,\"schema\":2}"); },
                      "draft placements unavailable"},
        PlacementCase{"placements_array", [](WriteFixture&) { return std::string("{\"placements\":[]}"); },
                      "draft placements unavailable"},
        PlacementCase{"placements_4097",
                      [](WriteFixture&) {
                        // There are 4097 entries, each with a distinct key from the digest of its
                        // index. The expected refusal shows the reader caps the table below this
                        // count, while the same entries would otherwise each be valid.
                        std::string image = "{\"placements\":{";
                        for (int n = 0; n < 4097; ++n) {
                          // Only the first entry is written without a leading comma, which keeps
                          // the object valid JSON at any count.
                          image += (n ? ",\"runtime:" : "\"runtime:") + digestOf(std::to_string(n)) +
                                   "\":{\"kind\":\"legacy-v1\"}";
                        }
                        return image + "}}";
                      },
                      "draft placements unavailable"},
        PlacementCase{"key_with_upper_case_digest",
                      [](WriteFixture& f) {
                        // The upper-cased key names the same digest as the existing lower-case
                        // one, so the refusal can only come from the case of its hex letters.
                        std::string upper = f.hashR;
                        for (char& c : upper) c = static_cast<char>(std::toupper(c));
                        // The lower-case key stays in the map too, so the image holds both
                        // spellings; the refusal is about the key's form, not a missing entry.
                        f.after.placements["runtime:" + upper] = "{\"kind\":\"legacy-v1\"}";
                        return f.afterBytes();
                      },
                      "draft placement invalid"},
        entry("entry_null", "null", "draft placement invalid"),
        entry("entry_text", "\"legacy-v1\"", "draft placement invalid"),
        entry("kind_a_number", "{\"kind\":1}", "draft placement invalid"),
        entry("legacy_with_namespace", "{\"kind\":\"legacy-v1\",\"namespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\"}",
              "draft legacy fields differ"),
        entry("kind_unknown", "{\"kind\":\"managed-v3\"}", "draft placement kind differs"),
        entry("managed_with_a_fourth_member",
              "{\"kind\":\"managed-v2\",\"namespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\","
              "\"generationReceiptSHA256\":\"" "0000000000000000000000000000000000000000000000000000000000000000" "\",\"x\":1}",
              "draft managed fields differ"),
        entry("managed_namespace_not_uuid",
              "{\"kind\":\"managed-v2\",\"namespaceId\":\"ns\",\"generationReceiptSHA256\":"
              "\"0000000000000000000000000000000000000000000000000000000000000000\"}",
              "draft managed fields differ"),
        entry("managed_receipt_not_digest",
              "{\"kind\":\"managed-v2\",\"namespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\","
              "\"generationReceiptSHA256\":\"00\"}",
              "draft managed fields differ"),
        entry("managed_namespace_in_other_case",
              "{\"kind\":\"managed-v2\",\"NamespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\","
              "\"generationReceiptSHA256\":\"0000000000000000000000000000000000000000000000000000000000000000\"}",
              "draft namespace missing"),
        entry("managed_receipt_in_other_case",
              "{\"kind\":\"managed-v2\",\"namespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\","
              "\"generationReceiptSha256\":\"0000000000000000000000000000000000000000000000000000000000000000\"}",
              "draft receipt missing")),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- record coverage

struct CoverageCase {
  // Must be unique per case, since it becomes the gtest parameter name.
  const char* name;
  std::function<void(WriteFixture&)> edit;  // edits the after image
  std::string refusal;
};

// Prints the case name instead of a byte dump of the struct.
void PrintTo(const CoverageCase& c, std::ostream* out) { *out << c.name; }

class CoverageTable : public testing::TestWithParam<CoverageCase> {};

// Only the after image is edited. The placement table passed in comes from the fixture's own data,
// so the check is whether the rendered records and that table cover each other.
TEST_P(CoverageTable, RecordsAndPlacementsCoverEachOther) {
  WriteFixture f;
  GetParam().edit(f);
  expectOutcome(draftRecordCoverage(f.afterBytes(), f.placements()), GetParam().refusal);
}

// Edits the first record of the after image's active content.
CoverageCase record(const char* name, std::function<void(RecordSpec&)> edit, const char* refusal) {
  // The map's operator[] would create an empty active group if it were missing, so this relies on
  // the default after image having active content B as its first active record (version 1.8.0,
  // sequence 8). The text edits below search for those values.
  return CoverageCase{name, [edit](WriteFixture& f) { edit(f.after.groups["active"][0]); }, refusal};
}

// Keeps the content:B identity for the group key, but replaces the whole rendered record with the
// given text.
RecordSpec rawRecord(const WriteFixture& f, std::string text) {
  RecordSpec r{"content", f.hashB};
  r.raw = std::move(text);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    All, CoverageTable,
    testing::Values(
        CoverageCase{"after_image", [](WriteFixture&) {}, ""},
        CoverageCase{"state_without_schema", [](WriteFixture& f) { f.after.rawState = "{\"active\":{}}"; },
                     "draft library schema differs"},
        CoverageCase{"state_schema_two", [](WriteFixture& f) { f.after.stateSchema = "2"; }, "draft library schema differs"},
        CoverageCase{"state_schema_text", [](WriteFixture& f) { f.after.stateSchema = "\"1\""; },
                     "draft library schema differs"},
        CoverageCase{"state_schema_fraction", [](WriteFixture& f) { f.after.stateSchema = "1.0"; },
                     "draft library schema differs"},
        CoverageCase{"state_an_array", [](WriteFixture& f) { f.after.rawState = "[]"; }, "draft library invalid"},
        CoverageCase{"state_null", [](WriteFixture& f) { f.after.rawState = "null"; }, "draft library invalid"},
        CoverageCase{"active_missing",
                     [](WriteFixture& f) {
                       // Removes the active group and moves the same records under prepared, so
                       // the library still has records but lacks the one group the reader
                       // requires.
                       f.after.groups.erase("active");
                       f.after.groups["prepared"] = {RecordSpec{"content", f.hashB, "1.8.0", 8},
                                                     RecordSpec{"runtime", f.hashR, "0.9.0", 3}};
                     },
                     "draft active missing"},
        CoverageCase{"prepared_null_and_null_record",
                     [](WriteFixture& f) {
                       // A null prepared group and a null record value under previous are both
                       // expected to pass, so null stands for an empty slot at either level.
                       f.after.extensions = "\"prepared\":null";
                       f.after.groups["previous"].push_back(rawRecord(f, "null"));
                       // The role is changed after construction, so the null record sits under the
                       // launcher key instead of clashing with content B's identity.
                       f.after.groups["previous"].back().role = "launcher";
                     },
                     ""},
        CoverageCase{"group_an_array", [](WriteFixture& f) { f.after.extensions = "\"prepared\":[]"; },
                     "draft record group invalid"},
        CoverageCase{"group_with_four_members",
                     [](WriteFixture& f) {
                       // A group object may hold the three role keys; a fourth member, even one
                       // that is null, makes the whole group invalid.
                       f.after.extensions = "\"prepared\":{\"content\":null,\"runtime\":null,\"launcher\":null,\"x\":null}";
                     },
                     "draft record group invalid"},
        CoverageCase{"group_key_not_a_role",
                     [](WriteFixture& f) { f.after.extensions = "\"prepared\":{\"game\":null}"; },
                     "draft record role invalid"},
        record("record_role_not_its_key",
               [](RecordSpec& r) {
                 // The rendered record holds "role":"content" more than once; rfind takes the last
                 // occurrence. The 16-character replacement keeps the text the same length, and
                 // the record's role then disagrees with the key it sits under.
                 std::string text = r.render();
                 r.raw = text.replace(text.rfind("\"role\":\"content\""), 16, "\"role\":\"runtime\"");
               },
               "draft record differs"),
        record("record_hash_upper_case",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // The offset of 8 skips the 8 characters of "hash":", so only the first character
                 // of the digest becomes 'A'. This is an upper-case hex letter whether the
                 // original was a digit or a letter.
                 r.raw = text.replace(text.find("\"hash\":\"") + 8, 1, "A");
               },
               "draft record differs"),
        record("record_generation_other",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // The offset of 14 skips "generation":", and the 7 characters of content are
                 // swapped for the 7 of runtime, so the record names another generation.
                 r.raw = text.replace(text.find("\"generation\":\"content") + 14, 7, "runtime");
               },
               "draft record differs"),
        record("record_version_null",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // The version text appears twice: the manifest's copy comes first (the
                 // manifest_other_version case edits it with find), and the record's own copy
                 // comes last. rfind therefore nulls the record-level version, and the 17
                 // characters cover the whole member.
                 r.raw = text.replace(text.rfind("\"version\":\"1.8.0\""), 17, "\"version\":null");
               },
               "draft record differs"),
        record("record_sequence_missing",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // The 13 characters are the record-level "sequence":8 with its trailing comma;
                 // removing the comma keeps the remaining JSON valid.
                 r.raw = text.replace(text.rfind("\"sequence\":8,"), 13, "");
               },
               "draft record differs"),
        record("record_sequence_negative",
               [](RecordSpec& r) {
                 r.sequence = -1;
               },
               "draft record differs"),
        record("record_sequence_too_large", [](RecordSpec& r) { r.sequence = int64_t{1} << 53; },
               "draft record differs"),
        record("record_not_an_object", [](RecordSpec& r) { r.raw = "[1]"; }, "draft record differs"),
        record("manifest_missing",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 const size_t at = text.find("\"manifest\":");
                 // Erases from the manifest key through its first closing brace plus one more
                 // character, the comma that follows. This relies on the default manifest holding
                 // no nested object and not being the record's last member.
                 r.raw = text.erase(at, text.find('}', at) + 2 - at);
               },
               "draft record manifest differs"),
        record("manifest_other_version",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // find hits the manifest's copy of the version, so the manifest now disagrees
                 // with the record that holds it.
                 r.raw = text.replace(text.find("\"version\":\"1.8.0\""), 17, "\"version\":\"1.8.1\"");
               },
               "draft record manifest differs"),
        record("manifest_other_sequence",
               [](RecordSpec& r) {
                 std::string text = r.render();
                 // The first "sequence":8 (12 characters) is the manifest's. Changing it to 9
                 // leaves the record-level sequence at 8.
                 r.raw = text.replace(text.find("\"sequence\":8"), 12, "\"sequence\":9");
               },
               "draft record manifest differs"),
        CoverageCase{"one_identity_two_manifests",
                     [](WriteFixture& f) {
                       // A second content:B record, in prepared, with an extra manifest member, so
                       // one identity is written with two different manifests.
                       RecordSpec again{"content", f.hashB, "1.8.0", 8};
                       again.manifestExtra = "\"channel\":\"beta\"";
                       f.after.groups["prepared"] = {again};
                     },
                     "draft record identity conflicts"},
        CoverageCase{"one_identity_same_manifest_other_order",
                     [](WriteFixture& f) {
                       // The same members in another order are expected to pass, so manifests of
                       // one identity are compared by content, not by byte order.
                       RecordSpec first{"content", f.hashB, "1.8.0", 8};
                       first.manifestExtra = "\"a\":1,\"b\":[1,2]";
                       RecordSpec second = first;
                       second.manifestExtra = "\"b\":[1,2],\"a\":1";
                       f.after.groups["active"][0] = first;
                       f.after.groups["prepared"] = {second};
                     },
                     ""},
        CoverageCase{"number_written_differently_is_another_manifest",
                     [](WriteFixture& f) {
                       // 10 and 1e1 are the same number, yet the case expects a conflict, so
                       // manifest numbers are compared as written, not by value.
                       RecordSpec first{"content", f.hashB, "1.8.0", 8};
                       first.manifestExtra = "\"size\":10";
                       RecordSpec second = first;
                       second.manifestExtra = "\"size\":1e1";
                       f.after.groups["active"][0] = first;
                       f.after.groups["prepared"] = {second};
                     },
                     "draft record identity conflicts"},
        CoverageCase{"placement_without_record",
                     [](WriteFixture& f) {
                       // Adds a placement for a launcher digest that no record in the image uses.
                       f.after.placements["launcher:" + digestOf("l")] = "{\"kind\":\"legacy-v1\"}";
                     },
                     "draft record coverage differs"},
        CoverageCase{"record_without_placement",
                     [](WriteFixture& f) { f.after.placements.erase("runtime:" + f.hashR); },
                     "draft record coverage differs"},
        CoverageCase{"placement_for_another_record",
                     [](WriteFixture& f) {
                       // Removes one placement and adds an unrelated one, so the count stays the
                       // same but the keys differ. The expected refusal then names the orphaned
                       // placement rather than the plain coverage mismatch of the two cases above.
                       f.after.placements.erase("runtime:" + f.hashR);
                       f.after.placements["launcher:" + digestOf("l")] = "{\"kind\":\"legacy-v1\"}";
                     },
                     "draft record placement orphaned"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a truncated object and a top-level array fail before any group is read, and both give the
// same refusal.
TEST(DraftRecordCoverage, ImageThatDoesNotDecode) {
  WriteFixture f;
  expectOutcome(draftRecordCoverage("{\"libraryState\":", f.placements()), "draft library unavailable");
  expectOutcome(draftRecordCoverage("[]", f.placements()), "draft library unavailable");
}

// ---------------------------------------------------------------- sequence floor

struct SequenceCase {
  const char* name;
  std::function<void(WriteFixture&)> edit;
  std::string refusal;
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

class SequenceTable : public testing::TestWithParam<SequenceCase> {};

// Compares the before and after images of one write. By default the content floor rises from 7 to
// 8 while runtime stays at 3, and the after image names new latest records.
TEST_P(SequenceTable, FloorAndExtensionsCarryForward) {
  WriteFixture f;
  GetParam().edit(f);
  expectOutcome(draftSequenceAdvance(f.beforeBytes(), f.afterBytes()), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    All, SequenceTable,
    testing::Values(
        SequenceCase{"raised_with_new_latest", [](WriteFixture&) {}, ""},
        SequenceCase{"lowered_from_7_to_6",
                     [](WriteFixture& f) {
                       // A per-role floor may not fall: content going from 7 to 6 is refused even
                       // though runtime is unchanged.
                       f.before.highest = "{\"content\":7,\"runtime\":3}";
                       f.after.highest = "{\"content\":6,\"runtime\":3}";
                     },
                     "draft floor moved backwards"},
        SequenceCase{"role_dropped", [](WriteFixture& f) { f.after.highest = "{\"content\":8}"; },
                     "draft floor moved backwards"},
        SequenceCase{"equal_floor_other_latest",
                     [](WriteFixture& f) { f.after.highest = "{\"content\":7,\"runtime\":3}"; },
                     "draft equal floor identity differs"},
        SequenceCase{"equal_floor_latest_dropped",
                     [](WriteFixture& f) { f.after.latest = "{\"content\":\"" + f.hashB + "\"}"; },
                     "draft equal floor identity differs"},
        SequenceCase{"equal_floor_same_latest",
                     [](WriteFixture& f) {
                       // With every floor equal, the latest map must be the before image's own;
                       // copying it over makes the write pass.
                       f.after.highest = "{\"content\":7,\"runtime\":3}";
                       f.after.latest = f.before.latest;
                     },
                     ""},
        SequenceCase{"equal_floor_without_before_latest",
                     [](WriteFixture& f) {
                       // When the before image has no latest member, an equal floor has nothing to
                       // carry over and passes.
                       f.before.latest.clear();
                       f.after.highest = "{\"content\":7,\"runtime\":3}";
                     },
                     ""},
        SequenceCase{"latest_null_on_both",
                     [](WriteFixture& f) {
                       // A null latest on both sides counts as the same identity, but a null after
                       // a non-null one (next case) does not.
                       f.before.latest = "null";
                       f.after.latest = "null";
                     },
                     ""},
        SequenceCase{"latest_null_after_equal_floor", [](WriteFixture& f) { f.after.latest = "null"; },
                     "draft equal floor identity differs"},
        SequenceCase{"extension_removed", [](WriteFixture& f) { f.after.extensions.clear(); }, "draft extension changed"},
        SequenceCase{"extension_changed",
                     [](WriteFixture& f) { f.after.extensions = "\"theme\":{\"accent\":\"teal\",\"scale\":1.50}"; },
                     "draft extension changed"},
        SequenceCase{"extension_number_rewritten",
                     [](WriteFixture& f) { f.after.extensions = "\"theme\":{\"accent\":\"amber\",\"scale\":1.5}"; },
                     "draft extension changed"},
        SequenceCase{"extension_members_reordered",
                     [](WriteFixture& f) { f.after.extensions = "\"theme\":{\"scale\":1.50,\"accent\":\"amber\"}"; }, ""},
        SequenceCase{"extension_added",
                     [](WriteFixture& f) { f.after.extensions += ",\"language\":\"fr\""; }, ""},
        SequenceCase{"schema_written_as_1_0", [](WriteFixture& f) { f.after.stateSchema = "1.0"; },
                     "draft library schema differs"},
        SequenceCase{"before_not_json", [](WriteFixture& f) { f.before.rawState = "{"; }, "draft envelope invalid"},
        SequenceCase{"state_null", [](WriteFixture& f) { f.after.rawState = "null"; }, "draft library unavailable"},
        SequenceCase{"highest_missing", [](WriteFixture& f) { f.after.highest.clear(); }, "draft floor missing"},
        SequenceCase{"highest_null", [](WriteFixture& f) { f.before.highest = "null"; }, "draft floor missing"},
        SequenceCase{"highest_fraction", [](WriteFixture& f) { f.after.highest = "{\"content\":8.5,\"runtime\":3}"; },
                     "draft floor invalid"},
        SequenceCase{"highest_negative", [](WriteFixture& f) { f.after.highest = "{\"content\":8,\"runtime\":-3}"; },
                     "draft floor invalid"},
        SequenceCase{"highest_text", [](WriteFixture& f) { f.after.highest = "{\"content\":\"8\",\"runtime\":3}"; },
                     "draft floor invalid"},
        SequenceCase{"highest_unknown_role", [](WriteFixture& f) { f.after.highest = "{\"content\":8,\"game\":3}"; },
                     "draft floor invalid"},
        SequenceCase{"highest_too_large",
                     [](WriteFixture& f) { f.after.highest = "{\"content\":9007199254740992,\"runtime\":3}"; },
                     "draft floor invalid"},
        SequenceCase{"latest_not_digest", [](WriteFixture& f) { f.after.latest = "{\"content\":\"abc\"}"; },
                     "draft latest invalid"},
        SequenceCase{"latest_array", [](WriteFixture& f) { f.before.latest = "[]"; }, "draft latest invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- first write over a legacy library

TEST(CompareInitialLibrary, TheFirstStateKeepsTheLegacyImage) {
  // makeInitial turns the before image into the legacy v1 library state and makes the after
  // image's library state equal it, so the comparison must accept.
  WriteFixture f;
  f.makeInitial();
  expectOutcome(CompareInitialLibrary(f.beforeBytes(), f.afterBytes()), "");

  // Member order does not matter, content does.
  WriteFixture reordered = f;
  std::string state = f.before.renderState();
  // The 11 characters are the trailing ,"schema":1. They are moved to just after the opening
  // brace, which gives the same members in another order.
  state.erase(state.rfind(",\"schema\":1"), 11);
  reordered.after.rawState = state.insert(1, "\"schema\":1,");
  // Ensures the reordered text really differs in bytes, so acceptance proves the comparison is by
  // content and not a byte match.
  ASSERT_NE(reordered.after.renderState(), f.before.renderState());
  expectOutcome(CompareInitialLibrary(reordered.beforeBytes(), reordered.afterBytes()), "");

  WriteFixture changed = f;
  // One added member is enough to count as changing the legacy library.
  changed.after.extensions = "\"added\":true";
  expectOutcome(CompareInitialLibrary(changed.beforeBytes(), changed.afterBytes()), "draft legacy library changed");

  WriteFixture notObject = f;
  notObject.after.rawState = "null";
  expectOutcome(CompareInitialLibrary(notObject.beforeBytes(), notObject.afterBytes()), "draft library not an object");

  std::string missing = f.afterBytes();
  // libraryState is 12 characters; renaming it in place keeps the image valid JSON but leaves it
  // without the member.
  missing.replace(missing.find("libraryState"), 12, "libraryStat_");
  expectOutcome(CompareInitialLibrary(f.beforeBytes(), missing), "draft library missing");

  expectOutcome(CompareInitialLibrary(f.beforeBytes(), "[]"), "top-level JSON object required");
  // A duplicate member is refused by the strict JSON reading itself, before any library
  // comparison.
  expectOutcome(CompareInitialLibrary("{\"schema\":1,\"schema\":1}", f.afterBytes()), "invalid or duplicate JSON member");
}

// ---------------------------------------------------------------- intent and images

struct ImagesCase {
  const char* name;
  // Edits the write; the intent is then rendered from it.
  std::function<void(WriteFixture&)> edit;
  // Edits the intent after it was derived from the write.
  std::function<void(WriterIntent&)> intentEdit;
  std::string refusal;
};

void PrintTo(const ImagesCase& c, std::ostream* out) { *out << c.name; }

class IntentImagesTable : public testing::TestWithParam<ImagesCase> {};

// On success, the compare returns the SHA-256 of the intent bytes it was given. The fuller receipt
// check must then give the same outcome, because every case here has valid receipts and any fault
// lies in the images or the intent.
TEST_P(IntentImagesTable, BindsTheImagesToTheIntent) {
  WriteFixture f;
  if (GetParam().edit) GetParam().edit(f);
  WriterIntent intent = f.intent();
  // Both edits are optional; an empty std::function is skipped rather than called.
  if (GetParam().intentEdit) GetParam().intentEdit(intent);
  const std::string bytes = WriteFixture::render(intent);
  const PlacementTable placements = f.placements();
  // The placement table is passed by pointer and is the fixture's own table, not one read back
  // from the after image.
  auto digest = CompareIntentImages(bytes, f.beforeBytes(), f.afterBytes(), &placements);
  expectOutcome(asStatus(digest), GetParam().refusal);
  if (digest) {
    EXPECT_EQ(*digest, foundation::crypto::sha256(bytes));
  }
  // The full check says the same wherever the images are at fault.
  auto full = CheckDraftReceiptImages(bytes, f.beforeBytes(), f.afterBytes(), &placements, f.receiptSet());
  expectOutcome(full, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    All, IntentImagesTable,
    testing::Values(
        ImagesCase{"v2_write", {}, {}, ""},
        ImagesCase{"v1_first_write", [](WriteFixture& f) { f.makeInitial(); }, {}, ""},
        ImagesCase{"intent_refused", {}, [](WriterIntent& i) { i.project = "x"; }, "draft intent scope differs"},
        ImagesCase{"before_image_other_bytes", {}, [](WriterIntent& i) { i.beforeSHA256 = digestOf("other"); },
                   "draft before image differs"},
        ImagesCase{"before_image_not_strict",
                   [](WriteFixture& f) { f.before.extensions = "\"theme\":1,\"theme\":2"; }, {},
                   "draft before image differs"},
        ImagesCase{"after_image_other_bytes", {}, [](WriterIntent& i) { i.afterSHA256 = digestOf("other"); },
                   "draft after image differs"},
        ImagesCase{"after_schema_three", [](WriteFixture& f) { f.after.schema = 3; }, {},
                   "draft after revision differs"},
        ImagesCase{"after_other_contract", [](WriteFixture& f) { f.after.contract = "kesra-systems-game-metadata-v3"; },
                   {}, "draft after revision differs"},
        ImagesCase{"after_revision_not_the_intents", {},
                   [](WriterIntent& i) {
                     // Both intent revisions move while the images stay the same; the expected
                     // refusal names the after image's revision.
                     i.beforeRevision = 5;
                     i.afterRevision = 6;
                   },
                   "draft after revision differs"},
        ImagesCase{"after_gains_a_legacy_launcher",
                   [](WriteFixture& f) {
                     // The image holds an extra legacy placement the caller's table lacks.
                     f.after.placements["launcher:" + digestOf("l")] = "{\"kind\":\"legacy-v1\"}";
                     // A matching active launcher record keeps record coverage whole, and the case
                     // expects the write to be accepted.
                     f.after.groups["active"].push_back(RecordSpec{"launcher", digestOf("l"), "2.0.0", 1});
                   },
                   {}, ""},
        ImagesCase{"after_coverage_refused",
                   [](WriteFixture& f) {
                     // The previous group loses A's record and holds a copy of R's instead, so A's
                     // placement is left without a record.
                     f.after.groups["previous"].clear();
                     f.after.groups["previous"].push_back(RecordSpec{"runtime", f.hashR, "0.9.0", 3});
                   },
                   {}, "draft record coverage differs"},
        ImagesCase{"v1_before_not_legacy",
                   [](WriteFixture& f) {
                     // Starts from a valid first write, then renders the before image as a v2
                     // object while the intent still expects the legacy v1 format.
                     f.makeInitial();
                     f.before.legacy = false;
                     f.before.placements = f.after.placements;
                   },
                   {}, "draft before format differs"},
        ImagesCase{"v1_library_changed",
                   [](WriteFixture& f) {
                     f.makeInitial();
                     // The after image's library state no longer equals the v1 before image.
                     f.after.extensions = "\"added\":true";
                   },
                   {}, "draft legacy library changed"},
        ImagesCase{"v2_before_schema_one", [](WriteFixture& f) { f.before.schema = 1; }, {},
                   "draft before revision differs"},
        ImagesCase{"v2_before_other_contract", [](WriteFixture& f) { f.before.contract = "x"; }, {},
                   "draft before revision differs"},
        ImagesCase{"v2_before_revision_not_the_intents", [](WriteFixture& f) { f.before.revision = 3; },
                   [](WriterIntent& i) { i.beforeRevision = 4; }, "draft before revision differs"},
        ImagesCase{"v2_before_placements_refused",
                   [](WriteFixture& f) { f.before.placements["runtime:" + f.hashR] = "{\"kind\":\"legacy\"}"; }, {},
                   "draft placement kind differs"},
        ImagesCase{"v2_before_coverage_refused", [](WriteFixture& f) { f.before.placements.erase("runtime:" + f.hashR); },
                   {}, "draft record coverage differs"},
        ImagesCase{"v2_floor_moved_backwards", [](WriteFixture& f) { f.after.highest = "{\"content\":6,\"runtime\":3}"; },
                   {}, "draft floor moved backwards"},
        ImagesCase{"v2_extension_dropped", [](WriteFixture& f) { f.after.extensions.clear(); }, {},
                   "draft extension changed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller's table lacks the runtime entry that the after image holds; the compare must refuse
// rather than accept the smaller table.
TEST(CompareIntentImages, PlacementTableMustEqualTheAfterImages) {
  WriteFixture f;
  PlacementTable placements = f.placements();
  placements.erase("runtime:" + f.hashR);
  auto digest = CompareIntentImages(f.intentBytes(), f.beforeBytes(), f.afterBytes(), &placements);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "draft after placements differ");
}

TEST(CompareIntentImages, ImageShapeThatDoesNotDecode) {
  WriteFixture f;
  std::string after = f.afterBytes();
  // The revision is written as text, so the after image no longer has the expected shape.
  after.replace(after.find("\"revision\":5"), 12, "\"revision\":\"5\"");
  WriterIntent intent = f.intent();
  // The intent's after digest is recomputed over the edited bytes, so the digest check passes and
  // only the shape check can refuse.
  intent.afterSHA256 = digestOf(after);
  const PlacementTable placements = f.placements();
  auto digest = CompareIntentImages(WriteFixture::render(intent), f.beforeBytes(), after, &placements);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "draft image shape differs");
}

// ---------------------------------------------------------------- receipts and images

TEST(CheckDraftReceiptImages, ReceiptFactsMustMatchTheRecords) {
  struct Case {
    const char* name;
    std::function<void(WriteFixture&)> edit;
    std::string refusal;
  };
  const Case cases[] = {
      {"complete", [](WriteFixture&) {}, ""},
      {"receipt_of_another_version",
       [](WriteFixture& f) {
         // Changes the receipt's version, then re-renders B's placement so its receipt digest
         // follows the edited receipt. What is left is only the mismatch between receipt facts and
         // record facts.
         f.receipts["content:" + f.hashB].version = "1.8.1";
         f.after.placements["content:" + f.hashB] = f.managedPlacement("content:" + f.hashB);
       },
       "receipt facts differ from draft record"},
      {"receipt_of_another_sequence",
       [](WriteFixture& f) {
         // A's record carries sequence 7, so a receipt claiming 6 disagrees with it even though
         // its placement digest is brought up to date.
         f.receipts["content:" + f.hashA].sequence = 6;
         f.after.placements["content:" + f.hashA] = f.managedPlacement("content:" + f.hashA);
       },
       "receipt facts differ from draft record"},
  };
  // Each case runs on a fresh fixture, and SCOPED_TRACE labels any failure with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFixture f;
    c.edit(f);
    const PlacementTable placements = f.placements();
    expectOutcome(CheckDraftReceiptImages(f.intentBytes(), f.beforeBytes(), f.afterBytes(), &placements, f.receiptSet()),
                  c.refusal);
  }
}

TEST(CheckDraftReceiptImages, PassesTheReceiptSetRefusalOn) {
  WriteFixture f;
  const PlacementTable placements = f.placements();
  DraftReceiptSet receipts = f.receiptSet();
  // Removing B's receipt from the set leaves the images valid, so the refusal comes from the
  // receipt set check and reaches the caller unchanged.
  receipts.erase("content:" + f.hashB);
  expectOutcome(CheckDraftReceiptImages(f.intentBytes(), f.beforeBytes(), f.afterBytes(), &placements, receipts),
                "managed receipt missing");
}

}  // namespace
}  // namespace bootstrap::game_ledger::strictjson
