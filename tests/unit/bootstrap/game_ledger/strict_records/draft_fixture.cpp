/*
 * Builds the JSON bytes of test records and images by string concatenation, and a WriteFixture
 * that describes one write from a before image to an after image together with its generation
 * receipts and writer intent. RecordSpec renders a single record, and ImageSpec renders a library
 * state from its groups, wrapping it in the v2 envelope unless it is legacy. The WriteFixture
 * constructor fills receipts first and then the two images. placements(), receiptSet() and
 * intent() are all derived from after.placements and receipts, so any edit to those changes the
 * digests that follow from them. makeInitial() turns the pair into a legacy-to-v2 first write.
 */
#include "draft_fixture.hpp"

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"

namespace strict_fixture {

namespace json = foundation::json;

// Hex SHA-256 of the bytes; used both to make the content hashes and to digest receipts and
// rendered images.
std::string digestOf(std::string_view bytes) { return foundation::crypto::sha256Hex(bytes); }

// A set raw replaces the whole rendering, so a test can feed malformed bytes. Members are written
// in name order; for role "content", hash h and sequence 7 the generation is "content-h".
// manifestExtra is spliced in after sequence with a leading comma added here, so it must be member
// text without one.
std::string RecordSpec::render() const {
  if (raw) return *raw;
  const std::string seq = std::to_string(sequence);
  std::string manifest = "{\"role\":" + json::quote(role) + ",\"version\":" + json::quote(version) +
                         ",\"sequence\":" + seq;
  if (!manifestExtra.empty()) manifest += "," + manifestExtra;
  manifest += "}";
  return "{\"generation\":" + json::quote(role + "-" + hash) + ",\"hash\":" + json::quote(hash) +
         ",\"manifest\":" + manifest + ",\"role\":" + json::quote(role) + ",\"schema\":1,\"sequence\":" + seq +
         ",\"version\":" + json::quote(version) + "}";
}

// State members go out as each group, then highest and latest when non-empty, then schema and then
// extensions. stateSchema, highest and latest are inserted as raw JSON text, not quoted.
std::string ImageSpec::renderState() const {
  if (rawState) return *rawState;
  std::string state = "{";
  bool first = true;
  auto member = [&](const std::string& name, const std::string& value) {
    if (!first) state += ",";
    first = false;
    state += json::quote(name) + ":" + value;
  };
  // Each group becomes an object keyed by each record's role, so two records with the same role
  // yield a duplicate name.
  for (const auto& [group, records] : groups) {
    std::string text = "{";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) text += ",";
      text += json::quote(records[i].role) + ":" + records[i].render();
    }
    member(group, text + "}");
  }
  if (!highest.empty()) member("highest", highest);
  if (!latest.empty()) member("latest", latest);
  member("schema", stateSchema);
  // extensions are appended raw after a comma and must be complete member text.
  if (!extensions.empty()) state += "," + extensions;
  return state + "}";
}

// A legacy image is the bare state. Otherwise the envelope holds contract, libraryState,
// placements, revision and schema in that order, and each placement entry is raw JSON.
std::string ImageSpec::render() const {
  if (legacy) return renderState();
  std::string placementText = "{";
  bool first = true;
  for (const auto& [key, entry] : placements) {
    if (!first) placementText += ",";
    first = false;
    placementText += json::quote(key) + ":" + entry;
  }
  placementText += "}";
  return "{\"contract\":" + json::quote(contract) + ",\"libraryState\":" + renderState() +
         ",\"placements\":" + placementText + ",\"revision\":" + std::to_string(revision) +
         ",\"schema\":" + std::to_string(schema) + "}";
}

// Every field is fixed except role, hash, version and sequence. generationRelative is built as
// role-hash, matching the generation that RecordSpec::render writes.
sj::GenerationReceipt receiptFor(const std::string& role, const std::string& hash, const std::string& version,
                                 int64_t sequence) {
  sj::GenerationReceipt r;
  r.appId = "kesra";
  r.closureVerified = true;
  r.generationRelative = role + "-" + hash;
  r.manifestPayloadSHA256 = hash;
  r.namespaceId = kNamespace;
  r.operationId = kOperation;
  r.principalInstallationId = kPrincipal;
  r.project = "game-orchard";
  r.role = role;
  r.schema = 1;
  r.sequence = sequence;
  r.target = kTarget;
  r.type = "kesra-generation-receipt";
  r.version = version;
  return r;
}

// The hashes are digests of fixed phrases, so they are the same on every run.
WriteFixture::WriteFixture()
    : hashA(digestOf("content generation A")),
      hashB(digestOf("content generation B")),
      hashR(digestOf("legacy runtime R")) {
  const RecordSpec a{"content", hashA, "1.7.0", 7};
  const RecordSpec b{"content", hashB, "1.8.0", 8};
  const RecordSpec r{"runtime", hashR, "0.9.0", 3};
  // Receipts must exist before managedPlacement is called below, because that call digests their
  // bytes through receipts.at().
  receipts["content:" + hashA] = receiptFor("content", hashA, "1.7.0", 7);
  receipts["content:" + hashB] = receiptFor("content", hashB, "1.8.0", 8);

  // Before holds content A (sequence 7) and runtime R (sequence 3) as active. A is managed and R
  // is legacy-v1.
  before.revision = 4;
  before.groups["active"] = {a, r};
  before.highest = "{\"content\":7,\"runtime\":3}";
  before.latest = "{\"content\":\"" + hashA + "\",\"runtime\":\"" + hashR + "\"}";
  before.extensions = "\"theme\":{\"accent\":\"amber\",\"scale\":1.50}";
  before.placements["content:" + hashA] = managedPlacement("content:" + hashA);
  before.placements["runtime:" + hashR] = "{\"kind\":\"legacy-v1\"}";

  // After starts as a copy, so extensions and A's placement carry over. B then replaces A as
  // active, A moves to previous, and B gains a managed placement.
  after = before;
  after.revision = 5;
  after.groups["active"] = {b, r};
  after.groups["previous"] = {a};
  after.highest = "{\"content\":8,\"runtime\":3}";
  after.latest = "{\"content\":\"" + hashB + "\",\"runtime\":\"" + hashR + "\"}";
  after.placements["content:" + hashB] = managedPlacement("content:" + hashB);
}

// The bytes are the encoded receipt plus a newline; an unknown key throws from at().
std::string WriteFixture::receiptBytes(const std::string& key) const {
  return json::encode(receipts.at(key)) + "\n";
}

std::string WriteFixture::managedPlacement(const std::string& key) const {
  return "{\"generationReceiptSHA256\":\"" + digestOf(receiptBytes(key)) + "\",\"kind\":\"managed-v2\",\"namespaceId\":\"" +
         kNamespace + "\"}";
}

// A receipt without a sequence is expected with sequence 0.
sj::GenerationExpected WriteFixture::expectation(const std::string& key) const {
  const sj::GenerationReceipt& r = receipts.at(key);
  return sj::GenerationExpected{r.target,         r.namespaceId,          r.principalInstallationId,
                                r.role,           r.manifestPayloadSHA256, r.generationRelative,
                                r.version,        r.sequence.value_or(0)};
}

// Only managed-v2 placements get a receipt input; legacy ones are left out.
sj::DraftReceiptSet WriteFixture::receiptSet() const {
  sj::DraftReceiptSet set;
  for (const auto& [key, placement] : placements()) {
    if (placement.kind == "managed-v2") set[key] = sj::DraftReceiptInput{receiptBytes(key), expectation(key)};
  }
  return set;
}

// An entry counts as managed only when a receipt exists for its key and its text contains
// "managed-v2". Anything else becomes legacy-v1 with empty namespace and digest.
sj::PlacementTable WriteFixture::placements() const {
  sj::PlacementTable table;
  for (const auto& [key, entry] : after.placements) {
    if (receipts.contains(key) && entry.find("managed-v2") != std::string::npos) {
      table[key] = sj::Placement{"managed-v2", kNamespace, digestOf(receiptBytes(key))};
    } else {
      table[key] = sj::Placement{"legacy-v1", "", ""};
    }
  }
  return table;
}

// beforeRevision is set only when beforeFormat is "v2". managedReceipts is emplaced even when no
// placement is managed, so that member is present but empty.
sj::WriterIntent WriteFixture::intent() const {
  sj::WriterIntent i;
  i.schema = 1;
  i.type = "kesra-writer-intent";
  i.operationId = kOperation;
  i.appId = "kesra";
  i.project = "game-orchard";
  i.target = kTarget;
  i.namespaceId = kNamespace;
  i.principalInstallationId = kPrincipal;
  i.reservationId = kReservation;
  i.beforeFormat = beforeFormat;
  i.beforeSHA256 = digestOf(beforeBytes());
  if (beforeFormat == "v2") i.beforeRevision = before.revision;
  i.afterSHA256 = digestOf(afterBytes());
  i.afterRevision = after.revision;
  i.managedReceipts.emplace();
  for (const auto& [key, placement] : placements()) {
    if (placement.kind == "managed-v2") (*i.managedReceipts)[key] = placement.generationReceiptSHA256;
  }
  return i;
}

std::string WriteFixture::render(const sj::WriterIntent& intent) { return json::encode(intent) + "\n"; }

// Before becomes a legacy image with A and R active and no placements. After becomes v2 at
// revision 1 with A managed and R legacy. B's receipt is dropped, and beforeFormat "v1" keeps
// beforeRevision out of intent().
void WriteFixture::makeInitial() {
  before.legacy = true;
  before.groups.erase("previous");
  before.groups["active"] = {RecordSpec{"content", hashA, "1.7.0", 7}, RecordSpec{"runtime", hashR, "0.9.0", 3}};
  before.placements.clear();
  after = before;
  after.legacy = false;
  after.revision = 1;
  after.placements["content:" + hashA] = managedPlacement("content:" + hashA);
  after.placements["runtime:" + hashR] = "{\"kind\":\"legacy-v1\"}";
  receipts.erase("content:" + hashB);
  beforeFormat = "v1";
}

}  // namespace strict_fixture
