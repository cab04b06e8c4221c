#pragma once
// Signed program sources and the program authority: what the root-run
// installer trusts of an account's program files, and why.
//
// The program authority is a small record inside the verified machine
// baseline that carries the Ed25519 key for installer programs; it is trusted
// only when the running bootstrap has exactly the bytes of the baseline's own
// bootstrap. An account hands over program files as an unpacked folder and a
// signed envelope: a base64 payload (a program manifest in JSON listing every
// member with size and SHA-256) and a detached Ed25519 signature. Owner
// programs and game generations use the same envelope and manifest.
//
// Also here are the privileged writer's primitives that every root-run Part
// uses on folders it does not fully control: a bounded, race-safe reader, a
// no-links test, a folder maker, the project marker of the Systems program
// folder, the exact-membership test of an installed generation and the
// protected-record reader.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/machine/machine.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"
#include "foundation/time/rfc3339.hpp"

namespace bootstrap::signed_programs {

using foundation::Result;
using foundation::Status;
using foundation::crypto::Ed25519PublicKey;

inline constexpr size_t kMaxPayloadText = 6'291'456;
inline constexpr size_t kMaxPayloadBytes = 4'194'304;
inline constexpr size_t kSignatureText = 88;
inline constexpr size_t kMaxRuntimeFiles = 20'000;
inline constexpr size_t kMaxAuthorityBytes = 16'384;
inline constexpr size_t kMaxSourceRecordBytes = 8'388'608;
inline constexpr size_t kMaxProtectedOwnerRecordBytes = 16'384;
inline constexpr int64_t kMaxIndexBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxProgramOutput = 65'536;
inline constexpr size_t kMaxRequestAuthorities = 2;

inline constexpr std::string_view kSourceRecordName = "quillmar-manifest.json";
inline constexpr std::string_view kAuthorityFileName = "program-installer-authority.json";
inline constexpr std::string_view kProjectMarkerName = "quillmar-project-location.json";
inline constexpr std::string_view kRuntimeGenerationPrefix = "runtime-";

// ---- records

struct ProgramEnvelope {
  std::string payload;    // standard base64 of the manifest bytes
  std::string signature;  // standard base64 of the 64-byte Ed25519 signature
  friend bool operator==(const ProgramEnvelope&, const ProgramEnvelope&) = default;
  template <class V>
  void describe(V& v) {
    v("payload", payload);
    v("signature", signature);
  }
};

struct ProgramMember {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  bool executable = false;  // installed 0755, else 0644
  friend bool operator==(const ProgramMember&, const ProgramMember&) = default;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("sha256", sha256);
    v("size", size);
    v("executable", executable);
  }
};

// The payload of an envelope.
struct ProgramManifest {
  int64_t schema = 0;
  std::string project;
  std::string role;
  std::string target;
  int64_t sequence = 0;
  std::string version;
  std::string expires;  // RFC 3339
  std::string entry;
  std::string host;
  std::vector<ProgramMember> files;
  std::string packStorage;
  foundation::json::Raw packs;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("role", role);
    v("target", target);
    v("sequence", sequence);
    v("version", version);
    v("expires", expires);
    v("entry", entry);
    v("host", host);
    v("files", files);
    v("packStorage", packStorage, foundation::json::omitEmpty);
    v("packs", packs, foundation::json::omitEmpty);
  }
};

// An envelope and the account's folder that holds its members.
struct ProgramSource {
  ProgramEnvelope envelope;
  std::string source;
  template <class V>
  void describe(V& v) {
    v("envelope", envelope);
    v("source", source);
  }
};

struct OwnerSource {
  std::string generation;
  ProgramEnvelope envelope;
  template <class V>
  void describe(V& v) {
    v("generation", generation);
    v("envelope", envelope);
  }
};

// The request file an account prepares for a privileged installation.
struct ProgramInstallRequest {
  int64_t schema = 0;
  std::string kind;
  std::string project;
  std::string target;
  std::string token;
  ProgramSource runtime;
  std::vector<ProgramSource> authorities;
  foundation::json::Raw plan;
  std::vector<OwnerSource> ownerSources;
  std::string accountStateRoot;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("kind", kind);
    v("project", project);
    v("target", target);
    v("token", token);
    v("runtime", runtime);
    v("authorities", authorities);
    v("plan", plan);
    v("ownerSources", ownerSources, foundation::json::omitEmpty);
    v("accountStateRoot", accountStateRoot, foundation::json::omitEmpty);
  }
};

// The fixed header of a request: schema 1, a known kind, project "vuro",
// target "darwin-x64", a 32-digit token, at most two authorities and a plan
// (not null).
bool wellFormedRequestHeader(const ProgramInstallRequest& request);

// "program-installer-authority.json" of the baseline generation.
struct ProgramAuthorityRecord {
  struct Launcher {
    std::string project;
    std::string publicKey;
    template <class V>
    void describe(V& v) {
      v("project", project);
      v("publicKey", publicKey);
    }
  };
  int64_t schema = 0;
  std::string project;
  std::string target;
  std::string publicKey;  // PEM, PKIX Ed25519 key for installer runtimes
  Launcher launcher;      // the key for launcher and owner programs
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("target", target);
    v("publicKey", publicKey);
    v("launcher", launcher);
  }
};

// "quillmar-manifest.json": kept in a source folder and copied into every
// installed runtime generation.
struct ProgramSourceRecord {
  std::string hash;
  std::string generation;  // "runtime-" + hash
  ProgramEnvelope envelope;
  template <class V>
  void describe(V& v) {
    v("hash", hash);
    v("generation", generation);
    v("envelope", envelope);
  }
};

// ---- envelopes and sources

// The lowercase hexadecimal SHA-256 of decoded payload bytes: the name of
// every generation made from the envelope.
std::string envelopeHash(std::span<const uint8_t> payload);

struct AdmittedProgram {
  std::string hash;
  ProgramManifest manifest;
};

// Admits an installer runtime: the signature under key, the manifest's fixed
// fields for the target, its expiry (after now), and an inventory whose every
// path is safe inside sourceDirectory and names one member only.
Result<AdmittedProgram> verifyProgramSource(const ProgramEnvelope& envelope, const std::string& sourceDirectory,
                                            const Ed25519PublicKey& key, std::string_view target,
                                            foundation::time::Instant now);

struct RuntimeSourceRecord {
  std::string bytes;       // the source record to install
  std::string generation;  // the hash the runtime generation is named after
};

// The source record of an admitted runtime. A record that carries another,
// older envelope of the same content (only "sequence" and "expires" differ)
// keeps the name of the generation already present.
Result<RuntimeSourceRecord> programRuntimeSourceRecord(const ProgramEnvelope& envelope,
                                                       const std::string& sourceDirectory, const std::string& hash,
                                                       const ProgramManifest& manifest, const Ed25519PublicKey& key);

// ---- the program authority

// The bundle's member that holds the program authority file.
Result<bundles::File> programAuthorityMember(const bundles::Bundle& bundle);

// The verified bytes of the program authority file of the machine baseline
// at machineRoot, when ownExecutable holds exactly the baseline's bootstrap.
Result<std::string> protectedProgramAuthorityBytes(const machine::MachineLocations& locations,
                                                   const std::string& machineRoot, const std::string& ownExecutable);

// The installer runtime key of the program authority.
Result<Ed25519PublicKey> programAuthority(const machine::MachineLocations& locations, const std::string& machineRoot,
                                          const std::string& ownExecutable);

// ---- the privileged writer's primitives

// The folder at a path, reached from "/" without following a link at any
// element (a link or non-folder on the way is files::kNotFolder). Work done
// through it stays in that folder whatever is renamed on the way later.
Result<foundation::files::Folder> programFolder(const std::string& path);

// The whole content of a regular file of 1 to limit bytes, reached without
// following any link and refused when it is swapped, resized or modified
// while it is read. A FIFO put in its place is refused without waiting.
Result<std::string> programRead(const std::string& path, size_t limit);

// The path is absolute and no existing element of its cleaned form is a
// symbolic link (missing elements are allowed).
Status programNoLinks(const std::string& path);

// Creates base/relative one folder at a time (mode 0755, each new one made
// durable) through descriptors, so a folder swapped for a link on the way
// cannot make root create anything elsewhere; the result is refused unless
// base/relative still leads, without links, to the folder made.
Result<foundation::files::Folder> programMkdir(const std::string& base, std::string_view relative);

// Makes sure the folder is the project's Systems program folder: its marker
// "quillmar-project-location.json" is written into an empty folder (or any
// folder when allowNonEmpty), and an existing one must be exactly the
// project's.
Status ensureProgramMarker(const std::string& directory, bool allowNonEmpty);

// The installed generation folder holds nothing but the source record and
// the members (and, while copying, their ".copy" partial files) in the
// members' folders. Nothing is removed.
Status programExactMembers(const std::string& generation, const std::vector<ProgramMember>& members,
                           bool allowPartialCopies);

// A record that only the operating system's installer or a root-run writer
// can have written: no link on its path, owned by root, writable by neither
// group nor others; then read as programRead reads.
Result<std::string> readProtectedOwnerBytes(const std::string& path, size_t limit);
// The same with the limit of 16,384 bytes: the reader that the shared owner
// Parts take as a value and decode into their admission records.
Result<std::string> readProtectedOwnerAdmission(const std::string& path);
// The same, decoded with the record reading rules.
template <class T>
Status readProtectedOwnerJSON(const std::string& path, T& destination) {
  auto bytes = readProtectedOwnerAdmission(path);
  if (!bytes) return std::unexpected(bytes.error());
  return foundation::json::decode(*bytes, destination);
}

// The account id of an installation: SHA-256 of its cleaned path.
std::string sharedOwnerAccountID(std::string_view stateRoot);
// Equal after lexical cleaning.
bool sameOwnerPath(std::string_view a, std::string_view b);

// The installer index member of a component manifest, and its migration
// index second when asked for and present.
Result<std::vector<ProgramMember>> programCatalogueMembers(bool withMigration, const ProgramManifest& manifest);

// A worker's standard output, kept whole up to 65,536 unread bytes.
class ProgramOutput {
 public:
  // Appends all of bytes, or nothing and "oversized installer receipt".
  Status write(std::string_view bytes);
  // Takes up to count unread bytes from the front.
  std::string read(size_t count);
  const std::string& unread() const { return unread_; }
  size_t size() const { return unread_.size(); }
  void reset() { unread_.clear(); }

 private:
  std::string unread_;
};

}  // namespace bootstrap::signed_programs
