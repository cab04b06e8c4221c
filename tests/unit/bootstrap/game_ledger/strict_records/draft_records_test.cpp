// The fixed-shape draft records: intent, generation receipt, prepared and
// finalization, and the receipt set of a write.

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "draft_fixture.hpp"
#include "foundation/crypto/sha256.hpp"

namespace bootstrap::game_ledger::strictjson {
namespace {

using strict_fixture::digestOf;
using strict_fixture::WriteFixture;

// Exercises the strict draft-record checks: the writer intent against its placement table, a
// generation receipt against its expectation, the prepared and finalization records against the
// intent digest, and a write's full receipt set. WriteFixture supplies one consistent write, and
// each table case makes a single edit, either to the structured record before it is rendered or to
// the rendered bytes afterwards. Each case also names the exact refusal text it expects, or "" for
// acceptance. Parsers that return a digest pass through asStatus into expectOutcome. When a parser
// accepts, the test also checks that the digest is SHA-256 of the exact bytes it was given.
constexpr int64_t kTooLarge = int64_t{1} << 53;

// Replaces the first occurrence of `from`; the test fails when it is absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` is recorded as a failure but does not stop the test. The text is then
  // returned unchanged, so the case normally also fails on its outcome.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// "" accepted, "json: " any decoder error, otherwise the exact message.
void expectOutcome(const foundation::Status& status, const std::string& refusal) {
  // An empty refusal means the status must succeed. The streamed message is only built when the
  // check fails, so error() is only read on a failed status.
  if (refusal.empty()) {
    EXPECT_TRUE(status) << status.error().text();
  } else if (!status) {
    if (refusal == "json: ") {
      // rfind from position 0 is a prefix test. Any decoder message that starts with "json: "
      // passes, for example the one for a member of the wrong type.
      EXPECT_EQ(status.error().text().rfind("json: ", 0), 0u) << status.error().text();
    } else {
      EXPECT_EQ(status.error().text(), refusal);
    }
  } else {
    // The parser accepted input that the case expected it to refuse.
    ADD_FAILURE() << "accepted, expected " << refusal;
  }
}

// Keeps only success or the error of a Result<T> and drops the value, so one expectOutcome serves
// both the digest-returning parsers and the Status-returning ones.
template <class T>
foundation::Status asStatus(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// ---------------------------------------------------------------- intent

struct IntentCase {
  const char* name;
  // Applied to the fixture's intent and placements before rendering, so the change is serialised
  // like a real record.
  std::function<void(WriteFixture&, WriterIntent&, PlacementTable&)> edit;
  // Applied after rendering, for faults no WriterIntent can express, such as unknown members,
  // duplicates or trailing bytes.
  std::function<std::string(std::string)> text;  // edits the rendered bytes
  std::string refusal;
  // When set, ParseIntent gets a null placement table instead of the fixture's table.
  bool noPlacements = false;
};

// Makes gtest print the case name rather than a byte dump of the struct.
void PrintTo(const IntentCase& c, std::ostream* out) { *out << c.name; }

class IntentTable : public testing::TestWithParam<IntentCase> {};

// The order is fixed: fixture, structured edit, render, byte edit, parse. The digest is compared
// against the bytes after every edit.
TEST_P(IntentTable, ChecksTheIntentAgainstThePlacements) {
  const IntentCase& c = GetParam();
  WriteFixture f;
  WriterIntent intent = f.intent();
  PlacementTable placements = f.placements();
  if (c.edit) c.edit(f, intent, placements);
  std::string bytes = WriteFixture::render(intent);
  if (c.text) bytes = c.text(bytes);
  // The placement table is passed by pointer. Null stands for "no table", which the Scope cases
  // expect to be refused.
  auto digest = ParseIntent(bytes, c.noPlacements ? nullptr : &placements);
  expectOutcome(asStatus(digest), c.refusal);
  if (digest) {
    // The returned digest must cover the bytes exactly as parsed, so records that differ only in
    // whitespace get different digests.
    EXPECT_EQ(*digest, foundation::crypto::sha256(bytes));
  }
}

// Structured edit for cases that only change bytes.
const auto none = [](WriteFixture&, WriterIntent&, PlacementTable&) {};

// An extra or missing member yields "draft fields differ". A renamed member keeps the member count
// but yields "draft field missing", and member names match case-sensitively. Repeating a member,
// giving one the wrong type, adding trailing content or growing a string to 33000 bytes each fail
// with its own decoder message.
INSTANTIATE_TEST_SUITE_P(
    Shape, IntentTable,
    testing::Values(
        IntentCase{"valid_v2", none, {}, ""},
        IntentCase{"sixteenth_member", none, [](std::string t) { return replaced(t, "{", "{\"extra\":1,"); },
                   "draft fields differ"},
        IntentCase{"member_missing", none,
                   [](std::string t) { return replaced(t, "\"target\":\"darwin-x64\",", ""); }, "draft fields differ"},
        IntentCase{"misspelt_member", none, [](std::string t) { return replaced(t, "\"target\":", "\"targte\":"); },
                   "draft field missing"},
        IntentCase{"member_in_other_case", none,
                   [](std::string t) { return replaced(t, "\"target\":", "\"Target\":"); }, "draft field missing"},
        IntentCase{"member_twice", none, [](std::string t) { return replaced(t, "\"schema\":1", "\"schema\":1,\"schema\":1"); },
                   "invalid or duplicate JSON member"},
        IntentCase{"member_of_wrong_type", none, [](std::string t) { return replaced(t, "\"schema\":1", "\"schema\":\"1\""); },
                   "json: "},
        IntentCase{"trailing_content", none, [](std::string t) { return t + "{}"; }, "trailing or invalid JSON"},
        IntentCase{"larger_than_a_draft_record", none,
                   [](std::string t) { return replaced(t, "\"appId\":\"kesra\"", "\"appId\":\"" + std::string(33000, 'k') + "\""); },
                   "invalid JSON byte bounds or UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wraps an edit that only touches the intent and expects the refusal shared by every scope rule.
IntentCase scope(const char* name, std::function<void(WriterIntent&)> edit) {
  return IntentCase{name, [edit](WriteFixture&, WriterIntent& i, PlacementTable&) { edit(i); }, {},
                    "draft intent scope differs"};
}

// Each case breaks one field rule. The principal id is accepted at 256 bytes but refused at 257 or
// when empty. Operation ids and digests must be lower case, and the intent must carry a placement
// table of at most kMaxPlacements entries plus a managedReceipts map.
INSTANTIATE_TEST_SUITE_P(
    Scope, IntentTable,
    testing::Values(
        scope("before_equals_after", [](WriterIntent& i) { i.afterSHA256 = i.beforeSHA256; }),
        scope("schema_two", [](WriterIntent& i) { i.schema = 2; }),
        scope("other_type", [](WriterIntent& i) { i.type = "kesra-writer-plan"; }),
        scope("other_app", [](WriterIntent& i) { i.appId = "vuro"; }),
        scope("other_project", [](WriterIntent& i) { i.project = "game-grove"; }),
        scope("record_target_spelling", [](WriterIntent& i) { i.target = "darwin-amd64"; }),
        scope("operation_in_upper_case", [](WriterIntent& i) { i.operationId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }),
        scope("namespace_not_version_4", [](WriterIntent& i) { i.namespaceId[14] = '1'; }),
        scope("reservation_empty", [](WriterIntent& i) { i.reservationId.clear(); }),
        scope("principal_empty", [](WriterIntent& i) { i.principalInstallationId.clear(); }),
        scope("principal_257_bytes", [](WriterIntent& i) { i.principalInstallationId.assign(257, 'p'); }),
        scope("before_digest_upper_case", [](WriterIntent& i) { i.beforeSHA256 = std::string(64, 'A'); }),
        scope("after_digest_short", [](WriterIntent& i) { i.afterSHA256.pop_back(); }),
        scope("after_revision_too_large", [](WriterIntent& i) {
          // The step from before to after stays exactly one, so only the range is wrong: after is
          // 2^53.
          i.beforeRevision = kTooLarge - 1;
          i.afterRevision = kTooLarge;
        }),
        scope("receipts_null", [](WriterIntent& i) { i.managedReceipts.reset(); }),
        IntentCase{"placements_missing", none, {}, "draft intent scope differs", true},
        IntentCase{"placements_over_4096",
                   [](WriteFixture&, WriterIntent&, PlacementTable& p) {
                     // Runs until the table holds kMaxPlacements + 1 entries, whatever the fixture
                     // started with. Keys stay distinct because each one hashes a different
                     // counter.
                     for (int n = 0; p.size() <= kMaxPlacements; ++n) {
                       // Legacy entries need no namespace or receipt, so only the table's size is
                       // at fault.
                       p["runtime:" + digestOf(std::to_string(n))] = Placement{"legacy-v1", "", ""};
                     }
                   },
                   {}, "draft intent scope differs"},
        IntentCase{"principal_256_bytes",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) { i.principalInstallationId.assign(256, 'p'); },
                   {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A "v1" prior format requires no before revision and an after revision of exactly 1. "v2"
// requires a before revision of at least 1 and an after revision of exactly one more. Any other
// format is refused.
INSTANTIATE_TEST_SUITE_P(
    Revisions, IntentTable,
    testing::Values(
        IntentCase{"v1_after_revision_two",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     // With no before revision, a v1 intent is valid only when after is 1, so 2 is
                     // refused.
                     i.beforeFormat = "v1";
                     i.beforeRevision.reset();
                     i.afterRevision = 2;
                   },
                   {}, "draft initial revision differs"},
        IntentCase{"v1_with_before_revision",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     // Keeps the fixture's before revision, which a v1 intent must not have.
                     i.beforeFormat = "v1";
                     i.afterRevision = 1;
                   },
                   {}, "draft initial revision differs"},
        IntentCase{"v1_first_revision",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     i.beforeFormat = "v1";
                     i.beforeRevision.reset();
                     i.afterRevision = 1;
                   },
                   {}, ""},
        IntentCase{"v2_skips_a_revision",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     // 4 to 6 skips revision 5.
                     i.beforeRevision = 4;
                     i.afterRevision = 6;
                   },
                   {}, "draft revision differs"},
        IntentCase{"v2_without_before_revision",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) { i.beforeRevision.reset(); }, {},
                   "draft revision differs"},
        IntentCase{"v2_before_revision_zero",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     // The step of one is right, but a before revision of 0 is still refused.
                     i.beforeRevision = 0;
                     i.afterRevision = 1;
                   },
                   {}, "draft revision differs"},
        IntentCase{"v2_largest_revisions",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     // 2^53 - 2 to 2^53 - 1 is the highest step that is accepted.
                     i.beforeRevision = kTooLarge - 2;
                     i.afterRevision = kTooLarge - 1;
                   },
                   {}, ""},
        IntentCase{"format_v3", [](WriteFixture&, WriterIntent& i, PlacementTable&) { i.beforeFormat = "v3"; }, {},
                   "draft prior format differs"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case breaks one placement rule. Keys need a known role prefix, and legacy placements must
// carry no namespace. A managed placement's namespace and receipt digest must agree with the
// intent. Every managedReceipts entry must have a placement, and the kind must be a known one.
INSTANTIATE_TEST_SUITE_P(
    Placements, IntentTable,
    testing::Values(
        IntentCase{"key_with_unknown_role",
                   [](WriteFixture& f, WriterIntent&, PlacementTable& p) {
                     // Copies a valid placement under the "game:" prefix, so only the role is
                     // unknown.
                     p["game:" + f.hashR] = p.at("runtime:" + f.hashR);
                   },
                   {}, "draft placement differs"},
        IntentCase{"legacy_with_namespace",
                   [](WriteFixture& f, WriterIntent&, PlacementTable& p) {
                     // Gives a legacy placement a namespace, which legacy entries must not carry.
                     p.at("runtime:" + f.hashR).namespaceId = strict_fixture::kNamespace;
                   },
                   {}, "draft legacy placement differs"},
        IntentCase{"managed_in_other_namespace",
                   [](WriteFixture& f, WriterIntent&, PlacementTable& p) {
                     // Moves a managed placement into another namespace than the intent's.
                     p.at("content:" + f.hashB).namespaceId = strict_fixture::kReservation;
                   },
                   {}, "draft receipt binding differs"},
        IntentCase{"managed_receipt_digest_differs_from_intent",
                   [](WriteFixture& f, WriterIntent&, PlacementTable& p) {
                     // The placement's receipt digest must equal the intent's managedReceipts
                     // entry for the same key.
                     p.at("content:" + f.hashB).generationReceiptSHA256 = digestOf("another receipt");
                   },
                   {}, "draft receipt binding differs"},
        IntentCase{"managed_placement_without_receipt_entry",
                   [](WriteFixture& f, WriterIntent& i, PlacementTable&) { i.managedReceipts->erase("content:" + f.hashB); },
                   {}, "draft receipt binding differs"},
        IntentCase{"receipt_entry_without_placement",
                   [](WriteFixture&, WriterIntent& i, PlacementTable&) {
                     (*i.managedReceipts)["launcher:" + digestOf("unplaced")] = digestOf("receipt");
                   },
                   {}, "draft receipt coverage differs"},
        IntentCase{"unknown_kind",
                   [](WriteFixture& f, WriterIntent&, PlacementTable& p) { p.at("runtime:" + f.hashR).kind = "legacy-v2"; },
                   {}, "draft placement kind differs"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- generation receipt

struct ReceiptCase {
  const char* name;
  // Edits both the receipt and the expectation, so one case can fault either side or move both
  // together.
  std::function<void(GenerationReceipt&, GenerationExpected&)> edit;
  std::string refusal;
};

void PrintTo(const ReceiptCase& c, std::ostream* out) { *out << c.name; }

class ReceiptTable : public testing::TestWithParam<ReceiptCase> {};

// Starts from the fixture's receipt for the managed "content:" placement and its matching
// expectation.
TEST_P(ReceiptTable, ChecksTheReceiptAgainstTheExpectation) {
  WriteFixture f;
  const std::string key = "content:" + f.hashB;
  GenerationReceipt receipt = f.receipts.at(key);
  GenerationExpected expected = f.expectation(key);
  GetParam().edit(receipt, expected);
  // The trailing newline is part of the bytes that are parsed and digested.
  const std::string bytes = foundation::json::encode(receipt) + "\n";
  auto digest = ParseGeneration(bytes, expected);
  expectOutcome(asStatus(digest), GetParam().refusal);
  if (digest) {
    EXPECT_EQ(*digest, foundation::crypto::sha256(bytes));
  }
}

// Copies every bound field into the receipt after the edit, so the receipt and expectation still
// agree.
ReceiptCase expectation(const char* name, std::function<void(GenerationExpected&)> edit) {
  // The receipt follows the expectation, so only the expectation is at fault.
  return ReceiptCase{name,
                     [edit](GenerationReceipt& r, GenerationExpected& e) {
                       edit(e);
                       r.target = e.target;
                       r.namespaceId = e.namespaceId;
                       r.principalInstallationId = e.principalInstallationId;
                       r.role = e.role;
                       r.manifestPayloadSHA256 = e.manifestPayloadSHA256;
                       r.generationRelative = e.generationRelative;
                       r.version = e.version;
                       r.sequence = e.sequence;
                     },
                     "expected generation invalid"};
}

ReceiptCase binding(const char* name, std::function<void(GenerationReceipt&)> edit) {
  return ReceiptCase{name, [edit](GenerationReceipt& r, GenerationExpected&) { edit(r); },
                     "draft generation binding differs"};
}

// Expectation rules shown here: known target and role, a UUID namespace, a non-empty principal,
// and a lower-case payload digest. The directory must be role + "-" + digest, the version 1 to 128
// bytes, and the sequence from 0 to 2^53 - 1. Binding cases change one receipt field, or null the
// sequence, or clear closureVerified, and all are refused.
INSTANTIATE_TEST_SUITE_P(
    All, ReceiptTable,
    testing::Values(
        ReceiptCase{"valid", [](GenerationReceipt&, GenerationExpected&) {}, ""},
        expectation("target_unknown", [](GenerationExpected& e) { e.target = "darwin-amd64"; }),
        expectation("role_unknown", [](GenerationExpected& e) {
          e.role = "game";
          // Rebuilds the directory from the new role, so that only the role "game" is wrong.
          e.generationRelative = "game-" + e.manifestPayloadSHA256;
        }),
        expectation("namespace_not_uuid", [](GenerationExpected& e) { e.namespaceId = "namespace"; }),
        expectation("principal_empty", [](GenerationExpected& e) { e.principalInstallationId.clear(); }),
        expectation("payload_digest_upper_case", [](GenerationExpected& e) {
          // Upper-cases the digest and rebuilds the directory from it, so only the letter case is
          // at fault.
          for (char& c : e.manifestPayloadSHA256) c = static_cast<char>(std::toupper(c));
          e.generationRelative = e.role + "-" + e.manifestPayloadSHA256;
        }),
        expectation("directory_not_role_and_digest", [](GenerationExpected& e) { e.generationRelative = "content"; }),
        expectation("version_empty", [](GenerationExpected& e) { e.version.clear(); }),
        expectation("version_129_bytes", [](GenerationExpected& e) { e.version.assign(129, '1'); }),
        expectation("sequence_negative", [](GenerationExpected& e) { e.sequence = -1; }),
        expectation("sequence_too_large", [](GenerationExpected& e) { e.sequence = kTooLarge; }),
        ReceiptCase{"version_128_bytes_and_largest_sequence",
                    [](GenerationReceipt& r, GenerationExpected& e) {
                      // Both upper edges are set on both sides, so the case accepts only if 128
                      // bytes and 2^53 - 1 are inside the limits.
                      e.version.assign(128, '1');
                      r.version = e.version;
                      e.sequence = kTooLarge - 1;
                      r.sequence = e.sequence;
                    },
                    ""},
        binding("schema_two", [](GenerationReceipt& r) { r.schema = 2; }),
        binding("other_type", [](GenerationReceipt& r) { r.type = "kesra-writer-intent"; }),
        binding("operation_not_uuid", [](GenerationReceipt& r) { r.operationId = "op"; }),
        binding("other_app", [](GenerationReceipt& r) { r.appId = "vuro"; }),
        binding("other_project", [](GenerationReceipt& r) { r.project = "vuro"; }),
        binding("other_target", [](GenerationReceipt& r) { r.target = "linux-x64"; }),
        binding("other_namespace", [](GenerationReceipt& r) { r.namespaceId = strict_fixture::kReservation; }),
        binding("other_principal", [](GenerationReceipt& r) { r.principalInstallationId = "someone"; }),
        binding("other_role", [](GenerationReceipt& r) { r.role = "runtime"; }),
        binding("other_payload", [](GenerationReceipt& r) { r.manifestPayloadSHA256 = digestOf("x"); }),
        binding("other_directory", [](GenerationReceipt& r) { r.generationRelative += "x"; }),
        binding("other_version", [](GenerationReceipt& r) { r.version = "1.8.1"; }),
        binding("other_sequence", [](GenerationReceipt& r) { r.sequence = 9; }),
        binding("sequence_null", [](GenerationReceipt& r) { r.sequence.reset(); }),
        binding("closure_not_verified", [](GenerationReceipt& r) { r.closureVerified = false; })),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the fixture's exact receipt bytes, so the member-count check is tested apart from any
// binding check.
TEST(ParseGeneration, RefusesAMemberMoreOrLess) {
  WriteFixture f;
  const std::string key = "content:" + f.hashB;
  const std::string bytes = f.receiptBytes(key);
  // The added member sits at the front, which keeps the JSON valid.
  auto more = ParseGeneration(replaced(bytes, "{", "{\"note\":\"x\","), f.expectation(key));
  // Removing closureVerified together with its comma keeps the JSON valid.
  auto fewer = ParseGeneration(replaced(bytes, "\"closureVerified\":true,", ""), f.expectation(key));
  ASSERT_FALSE(more);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(more.error().text(), "draft fields differ");
  EXPECT_EQ(fewer.error().text(), "draft fields differ");
}

// ---------------------------------------------------------------- prepared and finalization

TEST(ParsePrepared, BindsToTheIntentDigest) {
  // The prepared record has three members: intentSHA256, schema and type. It is accepted only with
  // the intent's hex digest, schema 1 and type "kesra-activation-prepared".
  const Sha256Digest intent = foundation::crypto::sha256("intent bytes");
  const std::string hexIntent = foundation::crypto::hex(intent);
  // Writes the members in a fixed order with a trailing newline, so each case differs from the
  // valid one in a single value.
  auto prepared = [](const std::string& intentHex, const std::string& type, int schema) {
    return "{\"intentSHA256\":\"" + intentHex + "\",\"schema\":" + std::to_string(schema) + ",\"type\":\"" + type +
           "\"}\n";
  };
  // The same digest in upper case must be refused.
  std::string upper = hexIntent;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::pair<std::string, std::string> cases[] = {
      {prepared(hexIntent, "kesra-activation-prepared", 1), ""},
      {prepared(hexIntent, "kesra-activation-finalized", 1), "draft prepared binding differs"},
      {prepared(hexIntent, "kesra-activation-prepared", 2), "draft prepared binding differs"},
      {prepared(digestOf("other"), "kesra-activation-prepared", 1), "draft prepared binding differs"},
      {prepared(upper, "kesra-activation-prepared", 1), "draft prepared binding differs"},
      {replaced(prepared(hexIntent, "kesra-activation-prepared", 1), "{", "{\"x\":1,"), "draft fields differ"},
      {replaced(prepared(hexIntent, "kesra-activation-prepared", 1), "\"schema\"", "\"Schema\""), "draft field missing"},
  };
  // Each pair is the record bytes and the expected refusal, with "" meaning accept.
  for (const auto& [bytes, refusal] : cases) {
    // Failures report the bytes of the failing case, since the loop gives cases no names.
    SCOPED_TRACE(bytes);
    // ParsePrepared returns a Status, so no asStatus conversion is needed.
    expectOutcome(ParsePrepared(bytes, intent), refusal);
  }
}

// A finalization record is accepted only when its revision equals the expected revision and lies
// from 1 to 2^53 - 1. Its after digest must equal the expected lower-case digest, and its type and
// intent digest must match.
TEST(ParseFinalization, BindsIntentAfterDigestAndRevision) {
  const Sha256Digest intent = foundation::crypto::sha256("intent bytes");
  const std::string after = digestOf("after image");
  auto finalized = [&](const std::string& afterHex, int64_t revision) {
    // Fields in brace order: revision, after digest hex, intent digest hex, schema 1, and the
    // finalized type.
    ActivationFinalized r{revision, afterHex, foundation::crypto::hex(intent), 1, "kesra-activation-finalized"};
    return foundation::json::encode(r) + "\n";
  };
  std::string upper = after;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string bytes;
    std::string expectedAfter;
    int64_t expectedRevision;
    std::string refusal;
  };
  // Revisions 0 and 2^53 are refused even when the expectation asks for them, so the range is
  // checked apart from equality.
  const Case cases[] = {
      {finalized(after, 5), after, 5, ""},
      {finalized(after, kTooLarge - 1), after, kTooLarge - 1, ""},
      {finalized(after, 5), after, 6, "draft finalization binding differs"},
      {finalized(after, 5), digestOf("other"), 5, "draft finalization binding differs"},
      {finalized(upper, 5), upper, 5, "draft finalization binding differs"},
      {finalized(after, 0), after, 0, "draft finalization binding differs"},
      {finalized(after, kTooLarge), after, kTooLarge, "draft finalization binding differs"},
      {replaced(finalized(after, 5), "kesra-activation-finalized", "kesra-activation-prepared"), after, 5,
       "draft finalization binding differs"},
      {replaced(finalized(after, 5), foundation::crypto::hex(intent), digestOf("other intent")), after, 5,
       "draft finalization binding differs"},
      {replaced(finalized(after, 5), "\"schema\":1,", ""), after, 5, "draft fields differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The after digest and revision come from the case, while the intent digest is shared by all
    // cases.
    auto digest = ParseFinalization(c.bytes, c.expectedAfter, c.expectedRevision, intent);
    expectOutcome(asStatus(digest), c.refusal);
    if (digest) {
      EXPECT_EQ(*digest, foundation::crypto::sha256(c.bytes));
    }
  }
}

// ---------------------------------------------------------------- receipt set

struct SetCase {
  const char* name;
  // Edits the receipt set only, while the intent and placements stay as the fixture made them.
  std::function<void(WriteFixture&, DraftReceiptSet&)> edit;
  std::string refusal;
};

void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

class ReceiptSetTable : public testing::TestWithParam<SetCase> {};

TEST_P(ReceiptSetTable, EveryManagedPlacementHasItsReceipt) {
  WriteFixture f;
  // The fixture's set holds an input for each managed placement, with its expected generation and
  // receipt bytes.
  DraftReceiptSet receipts = f.receiptSet();
  GetParam().edit(f, receipts);
  const PlacementTable placements = f.placements();
  // The intent is given as rendered bytes, so this check also parses and checks the intent itself.
  expectOutcome(CheckDraftReceiptSet(f.intentBytes(), &placements, receipts), GetParam().refusal);
}

// A missing receipt gives "managed receipt missing". An expectation that disagrees with the
// placement on payload, namespace, principal or target gives "managed generation expectation
// differs". Bytes refused by their expectation, or bytes whose digest is not the placed one, give
// "managed receipt bytes differ". A receipt under a key with no managed placement gives "orphaned
// receipt supplied".
INSTANTIATE_TEST_SUITE_P(
    All, ReceiptSetTable,
    testing::Values(
        SetCase{"complete", [](WriteFixture&, DraftReceiptSet&) {}, ""},
        SetCase{"receipt_missing", [](WriteFixture& f, DraftReceiptSet& s) { s.erase("content:" + f.hashA); },
                "managed receipt missing"},
        SetCase{"expectation_for_another_generation",
                [](WriteFixture& f, DraftReceiptSet& s) { s.at("content:" + f.hashA).expected.manifestPayloadSHA256 = f.hashB; },
                "managed generation expectation differs"},
        SetCase{"expectation_in_another_namespace",
                [](WriteFixture& f, DraftReceiptSet& s) {
                  // Only the namespace disagrees with the placement.
                  s.at("content:" + f.hashA).expected.namespaceId = strict_fixture::kReservation;
                },
                "managed generation expectation differs"},
        SetCase{"expectation_for_another_principal",
                [](WriteFixture& f, DraftReceiptSet& s) { s.at("content:" + f.hashA).expected.principalInstallationId = "x"; },
                "managed generation expectation differs"},
        SetCase{"expectation_for_another_target",
                [](WriteFixture& f, DraftReceiptSet& s) { s.at("content:" + f.hashA).expected.target = "linux-x64"; },
                "managed generation expectation differs"},
        SetCase{"receipt_refused_by_its_expectation",
                [](WriteFixture& f, DraftReceiptSet& s) { s.at("content:" + f.hashA).expected.version = "9.9.9"; },
                "managed receipt bytes differ"},
        SetCase{"receipt_valid_but_not_the_placed_one",
                [](WriteFixture& f, DraftReceiptSet& s) {
                  // Same facts, written with a space: a different digest.
                  auto& input = s.at("content:" + f.hashA);
                  // The receipt still parses, so the refusal shows that the placed digest is
                  // compared byte for byte.
                  input.bytes = replaced(input.bytes, "{", "{ ");
                },
                "managed receipt bytes differ"},
        SetCase{"receipt_for_a_legacy_placement",
                [](WriteFixture& f, DraftReceiptSet& s) {
                  // Copies a valid managed input under the legacy runtime key, which takes no
                  // receipt.
                  s["runtime:" + f.hashR] = s.at("content:" + f.hashA);
                },
                "orphaned receipt supplied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The intent's own refusal comes back unchanged, ahead of any receipt check.
TEST(CheckDraftReceiptSet, PassesTheIntentRefusalOn) {
  WriteFixture f;
  WriterIntent intent = f.intent();
  intent.appId = "vuro";
  const PlacementTable placements = f.placements();
  auto status = CheckDraftReceiptSet(WriteFixture::render(intent), &placements, f.receiptSet());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "draft intent scope differs");
}

}  // namespace
}  // namespace bootstrap::game_ledger::strictjson
