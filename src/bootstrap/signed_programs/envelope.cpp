// Signed program envelopes: admission of an installer runtime and the source
// record that names its installed generation.

#include <map>
#include <unordered_set>

#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/unicode/lower.hpp"

namespace bootstrap::signed_programs {

using foundation::fail;
using foundation::json::Value;
namespace paths = foundation::paths;

namespace {

std::string_view asText(std::span<const uint8_t> bytes) {
  // A view over the same bytes, not a copy; it is only valid while the span's storage lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool knownKind(std::string_view kind) {
  for (std::string_view known :
       {"project", "components", "component-retention", "kesra-games", "owner", "owner-update"}) {
    if (kind == known) return true;
  }
  return false;
}

// Each member needs a non-negative size, a digest-shaped sha256, a name unique when case is
// ignored ("A/b" and "a/B" clash), and a path that safePath accepts under the source directory.
// After that, some member must be the manifest's entry, matched exactly and marked executable.
Status checkInventory(const ProgramManifest& manifest, const std::string& sourceDirectory) {
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  // The installed generation also holds the source record; on a file system
  // that ignores letter case no member may take its name in any case.
  const std::string reserved = foundation::unicode::toLower(kSourceRecordName);
  for (const ProgramMember& member : manifest.files) {
    const std::string lower = foundation::unicode::toLower(member.path);
    if (member.size < 0 || !foundation::patterns::isDigest(member.sha256) || lower == reserved ||
        !seen.insert(lower).second) {
      return fail("ambiguous installer inventory");
    }
    if (auto path = records::safePath(sourceDirectory, member.path, false); !path) {
      return std::unexpected(path.error());
    }
  }
  for (const ProgramMember& member : manifest.files) {
    if (member.path == manifest.entry && member.executable) return {};
  }
  return fail("installer runtime entry absent");
}

// A free-form JSON value compared by content: objects as maps (the last of
// repeated names counts, order does not), numbers by their literal text, so
// that no two different sizes or sequences can compare equal.
bool sameContent(const Value& a, const Value& b);

// Later repeats of a name overwrite earlier ones, and the map orders names, so member order stops
// mattering.
std::map<std::string_view, const Value*> asMap(const Value& object) {
  std::map<std::string_view, const Value*> members;
  for (const auto& [name, value] : object.members()) members[name] = &value;
  return members;
}

bool sameMembers(const std::map<std::string_view, const Value*>& a, const std::map<std::string_view, const Value*>& b) {
  // Equal sizes let both ordered maps be walked in step without the right one running out first.
  if (a.size() != b.size()) return false;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first || !sameContent(*left->second, *right->second)) return false;
  }
  return true;
}

bool sameContent(const Value& a, const Value& b) {
  // Kinds must match first; arrays compare item by item in order, objects through name-ordered
  // maps, and every other kind through Value's own equality.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::array: {
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (!sameContent(a.items()[i], b.items()[i])) return false;
      }
      return true;
    }
    case Value::Kind::object:
      return sameMembers(asMap(a), asMap(b));
    default:
      return a == b;
  }
}

// The two payloads describe the same runtime: they differ at most in
// "sequence" and "expires".
Result<bool> sameRuntime(std::string_view recorded, std::string_view renewed) {
  auto left = foundation::json::parse(recorded);
  auto right = foundation::json::parse(renewed);
  if (!left || !right || !left->isObject() || !right->isObject()) return fail("program source renewal differs");
  auto leftMembers = asMap(*left);
  auto rightMembers = asMap(*right);
  // Both payloads lose sequence and expires before comparing. Example:
  // {"sequence":1,"expires":"X","entry":"a"} and {"sequence":2,"expires":"Y","entry":"a"} are the
  // same runtime; a changed entry is not.
  for (auto* members : {&leftMembers, &rightMembers}) {
    members->erase("sequence");
    members->erase("expires");
  }
  return sameMembers(leftMembers, rightMembers);
}

// Accepts, as a renewal, a record whose envelope differs from the new one. The recorded envelope
// must still verify under the key, its manifest must tie to the record's hash and generation name,
// its sequence must not exceed the new one, and the payloads may differ only in sequence and
// expires. The result keeps the old hash, so the installed generation keeps its name.
Result<RuntimeSourceRecord> renewedSourceRecord(const ProgramSourceRecord& record, std::string bytes,
                                                const ProgramEnvelope& envelope, const ProgramManifest& manifest,
                                                const Ed25519PublicKey& key) {
  const ProgramEnvelope& old = record.envelope;
  // The recorded envelope gets the same text limits as a fresh one before any decoding.
  if (old.payload.size() > kMaxPayloadText || old.signature.size() != kSignatureText) {
    return fail("program source renewal differs");
  }
  auto oldPayload = foundation::base64::decode(old.payload);
  if (!oldPayload || oldPayload->size() > kMaxPayloadBytes) return fail("program source renewal differs");
  auto oldSignature = foundation::base64::decode(old.signature);
  if (!oldSignature || !foundation::crypto::verifyEd25519(key, *oldPayload, *oldSignature)) {
    return fail("program source renewal signature differs");
  }

  const std::string oldHash = envelopeHash(*oldPayload);
  ProgramManifest oldManifest;
  // Equal sequences are allowed, so a record re-signed without raising its sequence still renews.
  if (!foundation::json::decode(asText(*oldPayload), oldManifest) || oldManifest.sequence < 1 ||
      oldManifest.sequence > manifest.sequence || record.hash != oldHash ||
      record.generation != std::string(kRuntimeGenerationPrefix) + oldHash) {
    return fail("program source renewal identity differs");
  }
  // An expired envelope may be renewed, but its expiry must still be a time.
  if (!foundation::time::parseRfc3339(oldManifest.expires)) return fail("program source renewal expiry differs");

  auto newPayload = foundation::base64::decode(envelope.payload);
  if (!newPayload) return fail("program source renewal differs");
  auto same = sameRuntime(asText(*oldPayload), asText(*newPayload));
  if (!same) return std::unexpected(same.error());
  if (!*same) return fail("program source renewal changes runtime");
  return RuntimeSourceRecord{std::move(bytes), oldHash};
}

}  // namespace

bool wellFormedRequestHeader(const ProgramInstallRequest& request) {
  // A header passes only with schema 1, a known kind, project "vuro", target "darwin-x64", a token
  // passing isHex32, at most kMaxRequestAuthorities authorities, and a plan whose text is neither
  // empty nor the literal null.
  return request.schema == 1 && knownKind(request.kind) && request.project == "vuro" &&
         request.target == "darwin-x64" && foundation::patterns::isHex32(request.token) &&
         request.authorities.size() <= kMaxRequestAuthorities && !request.plan.text.empty() &&
         request.plan.text != "null";
}

// Hashes the decoded payload bytes rather than their base64 text.
std::string envelopeHash(std::span<const uint8_t> payload) { return foundation::crypto::sha256Hex(asText(payload)); }

// Admits a runtime in this order: text size limits before any decoding, then decoded size and
// Ed25519 signature, manifest identity fields, expiry, a link-free source directory, and finally
// the inventory. The admitted hash is the payload's envelopeHash.
Result<AdmittedProgram> verifyProgramSource(const ProgramEnvelope& envelope, const std::string& sourceDirectory,
                                            const Ed25519PublicKey& key, std::string_view target,
                                            foundation::time::Instant now) {
  // The signature text must be exactly kSignatureText long, and a payload longer than
  // kMaxPayloadText is refused without being decoded.
  if (envelope.payload.size() > kMaxPayloadText || envelope.signature.size() != kSignatureText) {
    return fail("oversized installer envelope");
  }
  auto payload = foundation::base64::decode(envelope.payload);
  if (!payload) return std::unexpected(payload.error());
  auto signature = foundation::base64::decode(envelope.signature);
  if (!signature || payload->size() > kMaxPayloadBytes ||
      !foundation::crypto::verifyEd25519(key, *payload, *signature)) {
    return fail("installer runtime signature differs");
  }

  AdmittedProgram admitted;
  ProgramManifest& manifest = admitted.manifest;
  // The manifest's target must equal the caller's, its host must be empty, and it must list 1 to
  // kMaxRuntimeFiles files.
  if (!foundation::json::decode(asText(*payload), manifest) || manifest.schema != 1 || manifest.project != "vuro" ||
      manifest.role != "runtime" || manifest.target != target || manifest.sequence < 1 || !manifest.host.empty() ||
      manifest.files.empty() || manifest.files.size() > kMaxRuntimeFiles) {
    return fail("incompatible installer runtime");
  }
  auto expires = foundation::time::parseRfc3339(manifest.expires);
  // The check is strict: at the expiry instant itself the runtime is already refused.
  if (!expires || !(now < *expires)) return fail("installer runtime authority expired");
  // Links are refused before the inventory's safePath checks run against the directory.
  if (auto status = programNoLinks(sourceDirectory); !status) return std::unexpected(status.error());
  if (auto status = checkInventory(manifest, sourceDirectory); !status) return std::unexpected(status.error());
  admitted.hash = envelopeHash(*payload);
  return admitted;
}

// Reads the source record kept in the source directory. An identical envelope must carry the given
// hash and its matching generation name; any other envelope is handed to the renewal check.
Result<RuntimeSourceRecord> programRuntimeSourceRecord(const ProgramEnvelope& envelope,
                                                       const std::string& sourceDirectory, const std::string& hash,
                                                       const ProgramManifest& manifest, const Ed25519PublicKey& key) {
  auto bytes = programRead(paths::join(sourceDirectory, kSourceRecordName), kMaxSourceRecordBytes);
  if (!bytes) return std::unexpected(bytes.error());
  ProgramSourceRecord record;
  if (!foundation::json::decode(*bytes, record)) return fail("program source record differs");
  if (record.envelope == envelope) {
    if (record.hash != hash || record.generation != std::string(kRuntimeGenerationPrefix) + hash) {
      return fail("program source record differs");
    }
    return RuntimeSourceRecord{std::move(*bytes), hash};
  }
  return renewedSourceRecord(record, std::move(*bytes), envelope, manifest, key);
}

}  // namespace bootstrap::signed_programs
