// The records the native package's phases leave in the publisher directory:
// the package operation intent and the journal of the historical transition.

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::machine {

using foundation::fail;
namespace json = foundation::json;
namespace patterns = foundation::patterns;

namespace {

// Byte limit passed to programRead for the journal: 16,777,216 bytes, which is 2^24.
constexpr size_t kHistoricalJournalLimit = 16'777'216;
// Every decode failure reports this one message, whether the JSON is malformed or validJournal
// rejects the record, so callers cannot tell which check failed.
constexpr std::string_view kJournalDiffers = "historical Mac APP transition journal differs; retained";

// The historical baseline as it was admitted: a well-formed record whose two
// protocol values are 0.
bool historicalBaseline(const MachineBaseline& before) {
  return before.schema == 1 && before.target == "darwin-amd64" && patterns::isDigest(before.generation) &&
         patterns::isDigest(before.bootstrapSHA256) && before.identity.has_value() &&
         before.ownerUsageProtocol == 0 && before.uninstallFenceProtocol == 0;
}

bool validJournal(const HistoricalMacGateRecord& gate) {
  const HistoricalMacEnvelope& envelope = gate.envelope;
  const HistoricalMachineInventory& programme = envelope.programme;
  // Accepts only an install intent for one of the two listed root names, in one of four known
  // phases. Neither the envelope nor the programme may admit a transition, and no unadmitted
  // entries may remain. There must be exactly three wrapper digests, and the programme's
  // generation and target must equal those of the recorded baseline.
  return gate.schema == 1 && validPackageLifecycleIntent(gate.intent) && gate.intent.action == "install" &&
         (gate.rootName == "Vuro.app" || gate.rootName == "Quillmar Systems.app") && historicalBaseline(gate.before) &&
         (gate.phase == "Prepared" || gate.phase == "Gated" || gate.phase == "Restored" ||
          gate.phase == "Committed") &&
         envelope.schema == 1 && !envelope.transitionAdmitted && !programme.transitionAdmitted &&
         programme.unadmittedEntries.empty() && envelope.wrapperSHA256.size() == 3 &&
         programme.generation == gate.before.generation && programme.target == gate.before.target;
}

}  // namespace

bool validPackageLifecycleIntent(const PackageLifecycleIntent& intent) {
  return intent.schema == 1 && intent.target == "darwin-amd64" &&
         (intent.action == "install" || intent.action == "remove") && patterns::isDigest(intent.operation) &&
         patterns::isDigest(intent.payloadSHA256);
}

Result<HistoricalMacGateRecord> decodeHistoricalMacGate(std::string_view bytes) {
  auto value = json::parseComplete(bytes);
  // A top-level value that is not a JSON object is refused before any field is decoded.
  if (!value || value->kind() != json::Value::Kind::object) return fail(std::string(kJournalDiffers));
  HistoricalMacGateRecord gate;
  // Unknown members make decoding fail, so a journal with extra fields is refused rather than
  // partly read.
  if (!json::decodeValue(*value, gate, {.refuseUnknownMembers = true}) || !validJournal(gate)) {
    return fail(std::string(kJournalDiffers));
  }
  return gate;
}

Result<std::optional<HistoricalMacGate>> readHistoricalMacGate(const std::string& publisherDirectory) {
  const std::string path = foundation::paths::join(publisherDirectory, kHistoricalTransitionRecord);
  auto bytes = signed_programs::programRead(path, kHistoricalJournalLimit);
  if (!bytes) {
    // A missing journal means no historical transition is recorded. It gives success with an empty
    // optional, not an error.
    if (bytes.error().notFound()) return std::optional<HistoricalMacGate>();
    return std::unexpected(bytes.error());
  }
  auto record = decodeHistoricalMacGate(*bytes);
  if (!record) return std::unexpected(record.error());
  // The raw bytes are kept beside the decoded record so the journal can be rewritten byte for
  // byte, as publisherHistoricalPackageIdle does when it widens permissions.
  return std::optional<HistoricalMacGate>(HistoricalMacGate{std::move(*bytes), std::move(*record)});
}

}  // namespace bootstrap::machine
