// The generation floor: the highest admitted sequence of each role and every
// identity ever admitted, so that no older generation can come back and no
// sequence can name two generations. It only grows.

#include <charconv>
#include <set>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
namespace paths = foundation::paths;

namespace {

// File name of the floor record inside the journal folder.
constexpr std::string_view kFloorName = "generation-floor.json";

// Keys are role and sequence joined by a colon, e.g. "runtime:7".
std::string identityKey(std::string_view role, int64_t sequence) {
  return std::string(role) + ":" + std::to_string(sequence);
}

// The canonical decimal of a sequence from 1 to 2^53 - 1.
std::optional<int64_t> canonicalSequence(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > strictjson::kMaxWholeNumber || std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

// Each identity key must be role:sequence with exactly one colon, a valid role and a digest value.
// highest must name exactly the roles present, each with its largest sequence: identities
// "runtime:3" and "runtime:5" require highest to be {runtime: 5} and nothing else.
Status checkFloorShape(const KesraGameFloor& floor) {
  std::map<std::string, int64_t> largest;
  for (const auto& [key, hash] : floor.identities) {
    const size_t colon = key.find(':');
    const std::string_view role = std::string_view(key).substr(0, colon);
    if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos || !strictjson::isRole(role) ||
        !isDigest(hash)) {
      return fail("Kesra floor identity differs");
    }
    auto sequence = canonicalSequence(std::string_view(key).substr(colon + 1));
    if (!sequence) return fail("Kesra floor sequence differs");
    int64_t& most = largest[std::string(role)];
    most = std::max(most, *sequence);
  }
  // Equal sizes plus each role being found means both maps hold the same set of roles.
  if (floor.highest.size() != largest.size()) return fail("Kesra floor coverage differs");
  for (const auto& [role, sequence] : floor.highest) {
    auto found = largest.find(role);
    if (found == largest.end() || found->second != sequence) return fail("Kesra floor maximum differs");
  }
  return {};
}

}  // namespace

// A missing floor file is not an error: an empty floor is returned carrying this journal's anchor
// and scope. Other read failures are returned, and a present record must match schema, type,
// anchor and scope and pass checkFloorShape.
Result<KesraGameFloor> KesraGameJournal::readGenerationFloor() const {
  if (!isDigest(anchorSHA256)) return fail("Kesra native floor unavailable");
  const std::string path = paths::join(folder, kFloorName);
  if (auto clear = signed_programs::programNoLinks(path); !clear) return std::unexpected(clear.error());
  KesraGameFloor floor;
  auto bytes = readOwnerRecord(path, kFloorLimit);
  if (!bytes) {
    if (!bytes.error().notFound()) return std::unexpected(bytes.error());
    floor.schema = 1;
    floor.type = kFloorType;
    floor.anchorSHA256 = anchorSHA256;
    floor.namespaceId = scope.namespaceId;
    floor.principalInstallationId = scope.principalInstallationId;
    return floor;
  }
  // "retained" in the message marks that the record on disk is left as it is.
  if (!decodeKesraGameRecord(*bytes, floor) || floor.schema != 1 || floor.type != kFloorType ||
      floor.anchorSHA256 != anchorSHA256 || floor.namespaceId != scope.namespaceId ||
      floor.principalInstallationId != scope.principalInstallationId || floor.highest.size() > 3 ||
      floor.identities.size() > kMaxFloorIdentities) {
    return fail("Kesra protected generation floor differs; retained");
  }
  if (auto shape = checkFloorShape(floor); !shape) return std::unexpected(shape.error());
  return floor;
}

// Reads the floor and checks one admitted generation against it without writing. Example with
// highest runtime 5: sequence 5 already recorded with the same hash passes, a different hash
// fails; unrecorded 4 is refused as older; 6 passes.
Status KesraGameJournal::checkGenerationFloor(const AdmittedKesraGameGeneration& generation) const {
  auto floor = readGenerationFloor();
  if (!floor) return std::unexpected(floor.error());
  const std::string& role = generation.manifest.role;
  const int64_t sequence = generation.manifest.sequence;
  if (!strictjson::isRole(role) || !isDigest(generation.hash) || generation.payload.empty() || sequence < 1 ||
      sequence > strictjson::kMaxWholeNumber) {
    return fail("Kesra admitted generation unavailable");
  }
  auto known = floor->identities.find(identityKey(role, sequence));
  if (known != floor->identities.end()) {
    if (known->second != generation.hash) return fail("Kesra same-sequence identity differs");
    return {};
  }
  auto highest = floor->highest.find(role);
  if (highest != floor->highest.end() && sequence <= highest->second) {
    return fail("Kesra unknown older generation refused");
  }
  return {};
}

// Runs the check, reads the floor again, and writes only when the identity is new. It adds the
// identity, raises that role's highest sequence, and replaces the record in the link-free journal
// folder with mode 0644. Once the history limit is reached, a new identity is refused.
Status KesraGameJournal::advanceGenerationFloor(const AdmittedKesraGameGeneration& generation) const {
  if (auto checked = checkGenerationFloor(generation); !checked) return checked;
  auto floor = readGenerationFloor();
  if (!floor) return std::unexpected(floor.error());
  const std::string key = identityKey(generation.manifest.role, generation.manifest.sequence);
  // Re-admitting a known identity leaves the file untouched.
  if (floor->identities.contains(key)) return {};
  if (floor->identities.size() >= kMaxFloorIdentities) return fail("Kesra floor history limit reached; retained");
  floor->identities[key] = generation.hash;
  int64_t& highest = floor->highest[generation.manifest.role];
  highest = std::max(highest, generation.manifest.sequence);
  auto journal = detail::linkFreeFolder(folder);
  if (!journal) return std::unexpected(journal.error());
  return detail::replaceRecord(*journal, kFloorName, kesraGameRecordBytes(*floor), 0644, *journal);
}

// Normal admission with the current time comes first. Only when that fails because the manifest
// has expired is the older path tried: admission as of just before expiry, then proof that the
// ledger installed this generation itself through its folder, its floor identity and its receipt.
Result<AdmittedKesraGameGeneration> KesraGameJournal::admitWriterGeneration(
    const std::string& source, std::string_view payload, std::string_view signature, std::string_view role,
    const foundation::crypto::Ed25519PublicKey& key, foundation::time::Instant now) const {
  auto current = admitKesraGameGeneration(source, payload, signature, key, scope.target, role, 0, now);
  if (current) return current;

  // An expired manifest is still good for a generation the ledger installed
  // itself while it was current: its own folder, its floor identity and its
  // receipt prove that admission.
  signed_programs::ProgramManifest named;
  auto decoded = foundation::base64::decode(payload);
  if (!decoded ||
      !json::decode(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()), named)) {
    // If the payload cannot even be decoded, the first failure is returned as it is.
    return current;
  }
  auto expires = foundation::time::parseRfc3339(named.expires);
  // When the expiry is unreadable or still ahead, expiry was not the cause, so the first failure
  // stands.
  if (!expires || *expires > now) return current;
  // One nanosecond before expiry: {100 s, 0 ns} becomes {99 s, 999,999,999 ns}; {100 s, 5 ns}
  // becomes {100 s, 4 ns}.
  foundation::time::Instant justBefore = *expires;
  if (justBefore.nanoseconds > 0) {
    --justBefore.nanoseconds;
  } else {
    --justBefore.seconds;
    justBefore.nanoseconds = 999'999'999;
  }
  auto earlier = admitKesraGameGeneration(source, payload, signature, key, scope.target, role, 0, justBefore);
  if (!earlier) return earlier;
  const std::string generationName = std::string(role) + "-" + earlier->hash;
  // The source must be the ledger's own folder for this generation, named role-hash under the
  // namespace's generations folder.
  if (!signed_programs::sameOwnerPath(source, paths::join(namespaceFolder(), "generations", generationName))) {
    return fail("Expired Kesra legacy generation needs a current admission; original retained");
  }
  if (auto checked = checkGenerationFloor(*earlier); !checked) return std::unexpected(checked.error());
  auto floor = readGenerationFloor();
  if (!floor) return std::unexpected(floor.error());
  // The floor must already hold this exact role, sequence and hash; passing the floor check alone
  // could also mean a new higher sequence.
  auto known = floor->identities.find(identityKey(role, earlier->manifest.sequence));
  if (known == floor->identities.end() || known->second != earlier->hash) {
    return fail("Expired Kesra generation has no prior native admission");
  }
  // The receipt must exist and parse against the expected target, scope, role, hash, name, version
  // and sequence.
  auto receipt = readOwnerRecord(paths::join(folder, "generation-receipts", generationName + ".json"),
                                 kSmallRecordLimit);
  if (!receipt) return std::unexpected(receipt.error());
  const strictjson::GenerationExpected expected{scope.target,        scope.namespaceId,
                                                scope.principalInstallationId, std::string(role),
                                                earlier->hash,       generationName,
                                                earlier->manifest.version, earlier->manifest.sequence};
  if (auto parsed = strictjson::ParseGeneration(*receipt, expected); !parsed) return std::unexpected(parsed.error());
  return earlier;
}

}  // namespace bootstrap::game_ledger
