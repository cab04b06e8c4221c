// Game generation admission: which key may sign game generations (the trust
// file of the installed desktop application), and whether a signed
// generation may enter the ledger: signature, expiry, the shape of its file
// list and pack storage.

#include <set>
#include <unordered_set>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/unicode/lower.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using signed_programs::ProgramManifest;
using signed_programs::ProgramMember;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Trust file path inside the runtime manifest; it may also appear under any leading folder (see
// isTrustMember).
constexpr std::string_view kTrustMember = "src/kesra-private/config/library-download.json";
constexpr size_t kTrustLimit = 65'536;
// 4 MiB is 4,194,304 bytes; base64 needs ceil(4,194,304 / 3) = 1,398,102 groups of 4 characters,
// which is 5,592,408.
constexpr size_t kMaxPayloadText = 5'592'408;  // the base64 text of 4 MiB
// A 64-byte Ed25519 signature in padded base64: ceil(64 / 3) = 22 groups, times 4 = 88 characters.
constexpr size_t kSignatureText = 88;
constexpr size_t kMaxFiles = 20'000;
// 64 GiB cap on one file and on the sum of all files of a generation.
constexpr int64_t kMaxGenerationBytes = int64_t{64} << 30;
// 256 MiB cap on the whole file total of an Electron-hosted generation.
constexpr int64_t kMaxElectronBytes = int64_t{256} << 20;
// 8 GiB cap on one pack of a container manifest.
constexpr int64_t kMaxPackBytes = int64_t{8} << 30;
constexpr size_t kMaxPacks = 512;
constexpr std::string_view kPackStorage = "kesra-game-container-v1";
constexpr std::string_view kPackFormat = "kesra-concat-v1";

// Returns a view, not a copy, so the byte vector must outlive every use of the result.
std::string_view asText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each describe lists the JSON member names that json::decode fills for this type.
struct TrustKey {
  std::string publicKey;
  template <class V>
  void describe(V& v) {
    v("publicKey", publicKey);
  }
};
struct TrustTarget {
  TrustKey trust;
  template <class V>
  void describe(V& v) {
    v("trust", trust);
  }
};
// The members of the trust file this system reads.
struct TrustFile {
  int64_t schema = 0;
  bool enabled = false;
  std::map<std::string, TrustTarget> targets;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("enabled", enabled);
    v("targets", targets);
  }
};

// Matches the exact path or any path ending in "/" plus it, e.g.
// "app/src/kesra-private/config/library-download.json"; "xsrc/kesra-private/..." does not match
// because the slash is required.
bool isTrustMember(std::string_view path) {
  return path == kTrustMember || path.ends_with("/" + std::string(kTrustMember));
}

// "^[0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9.-]+)?$"
bool isGameVersion(std::string_view text) {
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
    if (part < 2) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  if (at == text.size()) return true;
  if (text[at] != '-' || at + 1 == text.size()) return false;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// UTF-16 code units of a UTF-8 text (four-byte sequences take two).
size_t utf16Length(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped; each other byte counts one unit, or two when it
  // starts a four-byte sequence. "é" (two bytes) counts 1; a four-byte emoji counts 2.
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;
    units += c >= 0xf0 ? 2 : 1;
  }
  return units;
}

// One pack of a container manifest.
struct KesraGamePack {
  std::string format;
  int64_t size = 0;
  std::string sha256;
  std::string group;
  std::vector<int64_t> members;
  json::Raw p2p;
  json::Raw segments;
  template <class V>
  void describe(V& v) {
    v("format", format);
    v("size", size);
    v("sha256", sha256);
    v("group", group);
    v("members", members);
    v("p2p", p2p);
    v("segments", segments);
  }
};

}  // namespace

// Finds the single trust file in the installed runtime manifest, reads it through the program
// folder, and checks its size and digest against the manifest. It then strictly parses and decodes
// it, requires schema 1 and enabled, and returns the Ed25519 key from the PEM block of the ledger
// target.
Result<foundation::crypto::Ed25519PublicKey> readKesraGameTrust(const std::string& runtimeFolder,
                                                                const ProgramManifest& manifest) {
  if (manifest.project != "vuro" || manifest.role != "runtime" || manifest.target != kLedgerTarget) {
    return fail("Kesra installed trust context differs");
  }
  const ProgramMember* member = nullptr;
  for (const ProgramMember& file : manifest.files) {
    if (!isTrustMember(file.path)) continue;
    // Two matching paths are refused rather than one being picked, since a trust file under any
    // leading folder would qualify.
    if (member != nullptr) return fail("Kesra trust configuration is ambiguous");
    member = &file;
  }
  // The manifest entry must allow a 1 to 65,536 byte read, be a plain data file and carry a
  // well-formed digest before anything is opened.
  if (member == nullptr || member->size < 1 || member->size > static_cast<int64_t>(kTrustLimit) ||
      member->executable || !isDigest(member->sha256)) {
    return fail("Kesra signed trust configuration unavailable");
  }
  auto path = records::safePath(runtimeFolder, member->path, false);
  if (!path) return std::unexpected(path.error());
  auto entry = signed_programs::programFolder(paths::dir(*path));
  if (!entry) return std::unexpected(entry.error());
  auto file = entry->openForReading(paths::base(*path));
  if (!file) return std::unexpected(file.error());
  // At most kTrustLimit bytes are read, with the manifest size as the expected length.
  auto bytes = files::readBounded(file->fd.get(), kTrustLimit, static_cast<size_t>(member->size), *path);
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes actually read must match the manifest in both length and digest; otherwise the file
  // changed after signing.
  if (static_cast<int64_t>(bytes->size()) != member->size || kesraGameSHA(*bytes) != member->sha256) {
    return fail("Kesra signed trust configuration changed");
  }
  // The strict parse must succeed before the lenient decode; its result is not kept.
  if (auto parsed = strictjson::Parse(*bytes, strictjson::kGameTrustBudget); !parsed) {
    return std::unexpected(parsed.error());
  }
  TrustFile trust;
  if (!json::decode(*bytes, trust) || trust.schema != 1 || !trust.enabled) {
    return fail("Kesra game distribution is not enabled by installed owner");
  }
  auto target = trust.targets.find(std::string(kLedgerTarget));
  if (target == trust.targets.end()) return fail("Kesra target trust unavailable");
  auto block = foundation::crypto::pem::decode(target->second.trust.publicKey);
  // Only whitespace may follow the PEM block, so a second block or stray text refuses the key.
  if (!block || block->block.label != "PUBLIC KEY" ||
      block->rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return fail("Kesra game key unavailable");
  }
  auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  if (!key) return std::unexpected(key.error());
  if (!key->ed25519) return fail("Kesra game key type differs");
  return *key->ed25519;
}

// Checks envelope sizes and target, verifies the signature over the decoded payload, strictly
// parses the payload, then validates the manifest fields, expiry, host, file inventory, name
// collisions and entry. Pack storage is then expanded into plain files. The result keeps the
// expanded manifest, the payload, both original texts and the strict parse's digest as the
// generation hash.
Result<AdmittedKesraGameGeneration> admitKesraGameGeneration(const std::string& source, std::string_view payloadText,
                                                             std::string_view signatureText,
                                                             const foundation::crypto::Ed25519PublicKey& key,
                                                             std::string_view target, std::string_view role,
                                                             int64_t lowestSequence, foundation::time::Instant now) {
  // The signature text must be exactly 88 characters, and a negative lowest sequence is refused.
  if (payloadText.size() > kMaxPayloadText || signatureText.size() != kSignatureText || lowestSequence < 0 ||
      !strictjson::isRole(role)) {
    return fail("Kesra generation admission unavailable");
  }
  if (target != kLedgerTarget) return fail("Kesra native target differs");
  auto payload = foundation::base64::decode(payloadText);
  // Decoding and re-encoding must reproduce the text exactly, so each payload has only one
  // accepted base64 spelling.
  if (!payload || foundation::base64::encode(*payload) != payloadText) return fail("Kesra manifest encoding differs");
  auto signature = foundation::base64::decode(signatureText);
  // The signature covers the decoded payload bytes, not the base64 text.
  if (!signature || signature->size() != 64 || foundation::base64::encode(*signature) != signatureText ||
      !foundation::crypto::verifyEd25519(key, *payload, *signature)) {
    return fail("Kesra generation signature differs");
  }
  const std::string_view bytes = asText(*payload);
  // The strict parse yields the digest that later becomes the generation hash.
  auto digest = strictjson::Parse(bytes, strictjson::kGenerationManifestBudget);
  if (!digest) return std::unexpected(digest.error());

  ProgramManifest manifest;
  // The sequence floor is max(1, lowestSequence): with 0 the sequence must be at least 1; with 5,
  // sequence 5 passes and 4 is refused.
  if (!json::decode(bytes, manifest) || manifest.schema != 1 || manifest.project != kProject ||
      manifest.target != target || manifest.role != role ||
      manifest.sequence < std::max<int64_t>(1, lowestSequence) || manifest.sequence > strictjson::kMaxWholeNumber ||
      !isGameVersion(manifest.version) || manifest.files.empty() || manifest.files.size() > kMaxFiles) {
    return fail("Kesra generation manifest differs");
  }
  auto expires = foundation::time::parseRfc3339(manifest.expires);
  // Expiry must be strictly after now; a manifest expiring exactly now counts as expired.
  if (!expires || !(*expires > now)) return fail("Kesra generation manifest expired");
  if (auto clear = signed_programs::programNoLinks(source); !clear) return std::unexpected(clear.error());
  const bool electron = manifest.host == "electron";
  // The host is either absent or "electron"; any other value is refused.
  if (!manifest.host.empty() && !electron) return fail("Kesra generation host unsupported");

  std::unordered_set<std::string> lowered;
  lowered.reserve(manifest.files.size());
  int64_t total = 0;
  bool entryFound = false;
  for (const ProgramMember& file : manifest.files) {
    // Paths are compared in lower case, so "A.txt" and "a.txt" count as duplicates.
    const std::string lower = foundation::unicode::toLower(file.path);
    const std::string_view first = std::string_view(file.path).substr(0, file.path.find('/'));
    // total > max - size checks the 64 GiB total without overflowing; a first component starting
    // with "." (e.g. ".git/x") is refused, as is the source record's own name.
    if (!lowered.insert(lower).second || file.size < 0 || file.size > kMaxGenerationBytes ||
        total > kMaxGenerationBytes - file.size || !isDigest(file.sha256) ||
        file.path == signed_programs::kSourceRecordName || first.starts_with(".")) {
      return fail("Kesra generation inventory differs");
    }
    total += file.size;
    if (auto path = records::safePath(source, file.path, false); !path) return std::unexpected(path.error());
    // Neither content generations nor Electron-hosted ones may carry executable files.
    if (file.executable && (role == "content" || electron)) return fail("Kesra content/host executable differs");
    // The entry counts only if it is executable, or, under Electron, if it is present at all.
    if (file.path == manifest.entry && (file.executable || electron)) entryFound = true;
  }
  // A name that is a file cannot also be a folder of another file, in any
  // letter case, at any depth.
  for (const std::string& path : lowered) {
    // For "a/b/c" this looks up "a" and "a/b"; if either is itself a file in the set, the
    // inventory is refused.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (lowered.contains(path.substr(0, slash))) return fail("Kesra generation file/directory collision");
    }
  }
  // Content must carry neither entry nor host; every other role must have found its entry above.
  if (role == "content") {
    if (!manifest.entry.empty() || !manifest.host.empty()) return fail("Kesra content has a program entry");
  } else if (!entryFound) {
    return fail("Kesra generation entry unavailable");
  }
  // Electron is allowed only for the runtime role, with a ".cjs" entry and at most 256 MiB in all.
  if (electron && (role != "runtime" || !manifest.entry.ends_with(".cjs") || total > kMaxElectronBytes)) {
    return fail("Kesra Electron generation differs");
  }
  // Manifests without pack storage come back unchanged; container manifests are replaced by their
  // pack files.
  auto stored = kesraGameStorageManifest(manifest);
  if (!stored) return std::unexpected(stored.error());

  AdmittedKesraGameGeneration admitted;
  admitted.source = source;
  admitted.manifest = std::move(*stored);
  admitted.payload = std::string(bytes);
  // The original base64 texts are kept as well as the decoded payload.
  admitted.envelope = {std::string(payloadText), std::string(signatureText)};
  admitted.hash = foundation::crypto::hex(*digest);
  return admitted;
}

// Turns a container manifest into one whose files are its packs. Every listed file must belong to
// exactly one pack by index, and each pack's size must equal the sum of its members. Example: file
// sizes [10, 20, 5], pack A members [0, 1] size 30, pack B members [2] size 5 gives two files,
// "game-packs/<A>.gvpack" of 30 and "game-packs/<B>.gvpack" of 5.
Result<ProgramManifest> kesraGameStorageManifest(const ProgramManifest& manifest) {
  if (manifest.packStorage.empty()) return manifest;
  const auto differs = [] { return fail("Kesra durable game container inventory differs"); };
  if (manifest.packStorage != kPackStorage || manifest.project != kProject || manifest.role != "runtime" ||
      manifest.files.empty() || manifest.files.size() > kMaxFiles) {
    return differs();
  }
  std::set<std::string_view> paths;
  int64_t total = 0;
  for (const ProgramMember& file : manifest.files) {
    if (file.path.empty() || !paths.insert(file.path).second || file.size < 0 || file.size > kMaxGenerationBytes ||
        total > kMaxGenerationBytes - file.size || !isDigest(file.sha256)) {
      return differs();
    }
    total += file.size;
  }
  std::vector<KesraGamePack> packs;
  // Pack descriptions arrive as raw JSON text inside the manifest and are decoded here; 1 to 512
  // packs are accepted.
  if (manifest.packs.text.empty() || !json::decode(manifest.packs.text, packs) || packs.empty() ||
      packs.size() > kMaxPacks) {
    return differs();
  }
  std::vector<bool> used(manifest.files.size(), false);
  std::map<std::string, int64_t> stored;  // pack digest to size, one file each
  // The copy keeps the manifest's other fields but drops its files and pack fields, so the result
  // reads as a plain file list.
  ProgramManifest expanded = manifest;
  expanded.files.clear();
  expanded.packStorage.clear();
  expanded.packs = {};
  for (const KesraGamePack& pack : packs) {
    // The p2p and segments members must be absent, and the group may be at most 100 UTF-16 units
    // long.
    if (pack.format != kPackFormat || pack.size < 1 || pack.size > kMaxPackBytes || !isDigest(pack.sha256) ||
        utf16Length(pack.group) > 100 || pack.members.empty() || pack.members.size() > kMaxFiles ||
        !pack.p2p.text.empty() || !pack.segments.text.empty()) {
      return differs();
    }
    int64_t filled = 0;
    for (int64_t index : pack.members) {
      // An index must be in range and not already claimed by this or an earlier pack.
      if (index < 0 || index >= static_cast<int64_t>(used.size()) || used[static_cast<size_t>(index)]) {
        return differs();
      }
      used[static_cast<size_t>(index)] = true;
      filled += manifest.files[static_cast<size_t>(index)].size;
      // Stops as soon as the running sum exceeds the declared pack size.
      if (filled > pack.size) return differs();
    }
    if (filled != pack.size) return differs();
    // A repeated pack digest must repeat its size; its members are still marked used, but no
    // second file is emitted.
    auto [known, added] = stored.emplace(pack.sha256, pack.size);
    if (!added) {
      if (known->second != pack.size) return differs();
      continue;
    }
    expanded.files.push_back({"game-packs/" + pack.sha256 + ".gvpack", pack.sha256, pack.size, false});
  }
  // Every manifest file must have been placed in some pack.
  for (bool member : used) {
    if (!member) return differs();
  }
  return expanded;
}

}  // namespace bootstrap::game_ledger
