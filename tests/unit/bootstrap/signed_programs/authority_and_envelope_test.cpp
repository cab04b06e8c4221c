// The program authority of a machine baseline and the admission of signed
// installer runtimes, against real trees (as root: the baseline record must
// be root's).

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/machine_baseline.hpp"
#include "support/signed_source.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::signed_programs {
namespace {

using foundation::json::Value;
using foundation::time::Instant;
using test_support::withMember;

// 2099-01-01T00:00:00Z, the fixture's default expiry.
constexpr int64_t kExpiry = 4070908800;
// kNow is 86400 seconds, one day, before the fixture's expiry, so default verifications fall
// inside the validity window.
const Instant kNow{kExpiry - 86400, 0};

// This copies the signer's raw public key into the zero-initialised fixed-size key type that the
// code under test takes.
Ed25519PublicKey rawKey(const test_support::Ed25519Signer& signer) {
  Ed25519PublicKey key{};
  const auto raw = signer.rawPublicKey();
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// Only the payload and signature of the signed fixture go into the envelope.
ProgramEnvelope envelopeOf(const test_support::SignedEnvelope& signed_) { return {signed_.payload, signed_.signature}; }

// A machine baseline and an installer runtime signed with its key, in one
// temporary tree.
struct World {
  test_support::TempDir dir;
  // locations is built from dir, so dir must stay declared first.
  machine::MachineLocations locations{dir / "Applications", dir / "opt/quillmar-studios"};
  test_support::HostTree tree;
  test_support::MachineBaselineFixture baseline;
  test_support::SignedRuntime runtime;
  std::string ownExecutable;

  // The baseline is laid under dir/Applications. On failure a non-fatal failure is recorded and
  // baseline and runtime stay default, so the test continues and fails at its later checks.
  explicit World(test_support::MachineBaselineOptions options = {}) {
    options.applications = dir / "Applications";
    auto laid = test_support::layMachineBaseline(tree, options);
    if (!laid) {
      ADD_FAILURE() << laid.error().text();
      return;
    }
    baseline = *laid;
    // programAuthority checks the caller's executable against this bootstrap inside machineRoot.
    ownExecutable = baseline.machineRoot + "/quillmar-bootstrap";
    // The default runtime is signed with the baseline's installer key.
    runtime = layRuntime({});
  }

  test_support::SignedRuntime layRuntime(test_support::SignedRuntimeOptions options,
                                         const test_support::Ed25519Signer* signer = nullptr) {
    // With no directory given, the runtime goes in a fixed folder under the tree's user area.
    if (options.directory.empty()) options.directory = dir / "Users/alice/runtime";
    // With no signer given, the installer key is used. Passing another signer lays a runtime that
    // verify should reject.
    auto laid = test_support::laySignedRuntime(tree, signer ? *signer : baseline.keys->installer, options);
    if (!laid) ADD_FAILURE() << laid.error().text();
    // On failure an empty SignedRuntime is returned.
    return laid ? *laid : test_support::SignedRuntime{};
  }

  Result<AdmittedProgram> verify(const ProgramEnvelope& envelope, Instant now = kNow) const {
    // verify always checks against this world's runtime directory, the installer key and the
    // darwin-x64 target, at kNow unless a time is given.
    return verifyProgramSource(envelope, runtime.directory, rawKey(baseline.keys->installer), "darwin-x64", now);
  }
};

template <class T>
std::string outcome(const Result<T>& result) {
  // Success maps to an empty string, so rows that expect admission use "" as their expected text.
  return result ? std::string() : result.error().text();
}

// A manifest of the runtime with one change, signed by the installer key.
test_support::SignedEnvelope signedWith(const World& world, const std::string& member, Value value) {
  // Only one member differs from the runtime's manifest, and the result is re-signed with the
  // right key, so any refusal comes from that member alone.
  return test_support::signManifest(world.baseline.keys->installer, withMember(world.runtime.manifest, member, value));
}

// Every entry gets the same 64-character digest and size 1. Only the path and the executable flag
// vary.
Value runtimeFiles(std::vector<std::pair<std::string, bool>> members) {
  std::vector<Value> files;
  for (const auto& [path, executable] : members) {
    files.push_back(Value::object({{"path", Value::string(path)},
                                   {"sha256", Value::string(std::string(64, 'a'))},
                                   {"size", Value::integer(1)},
                                   {"executable", Value::boolean(executable)}}));
  }
  return Value::array(std::move(files));
}

// Adds the group order L to S (the second half of the signature, little
// endian): the same signature in a form that must be refused.
std::string malleable(const std::string& signatureText) {
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The signature is decoded and its second 32 bytes are changed; the first 32 bytes are left as
  // they were.
  auto signature = foundation::base64::decode(signatureText).value();
  unsigned carry = 0;
  // This adds byte by byte with carry, lowest byte first. Each byte keeps its low 8 bits and any
  // carry out of the last byte is dropped.
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return foundation::base64::encode(signature);
}

// Replaces the authority file and the descriptor entry that pins it, so the
// generation verifies on its own but is no longer the one the record names.
void replaceAuthorityConsistently(const World& world, const std::string& authority) {
  const std::string member = "Contents/Resources/program-installer-authority.json";
  // The authority file is rewritten first, then the one descriptor entry with the same path gets
  // the new digest and size.
  test_support::writeFile(world.baseline.generationDirectory + "/" + member, authority, 0644);
  Value descriptor = foundation::json::parse(world.baseline.descriptorText).value();
  std::vector<Value> files;
  for (const Value& file : descriptor.find("files")->items()) {
    // Every other descriptor entry is copied unchanged.
    if (file.find("path")->text() != member) {
      files.push_back(file);
      continue;
    }
    Value changed = withMember(file, "sha256", Value::string(foundation::crypto::sha256Hex(authority)));
    files.push_back(withMember(changed, "size", Value::integer(static_cast<int64_t>(authority.size()))));
  }
  descriptor = withMember(descriptor, "files", Value::array(std::move(files)));
  // The descriptor is rewritten in full, so the generation is self-consistent with its new
  // authority.
  test_support::writeFile(world.baseline.generationDirectory + "/quillmar-bundle.json",
                          foundation::json::encode(descriptor), 0644);
}

TEST(ProgramAuthority, TheBaselinesOwnBootstrapReadsTheInstallerKey) {
  // These tests lay a baseline record that must be owned by root, so they skip without root
  // privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  World world;
  // On success programAuthority yields the raw installer key named by the baseline's authority
  // file.
  auto key = programAuthority(world.locations, world.baseline.machineRoot, world.ownExecutable);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, rawKey(world.baseline.keys->installer));
  // Only the bytes count: a copy elsewhere reads it too.
  test_support::writeFile(world.dir / "copy", test_support::readFile(world.ownExecutable), 0755);
  // The copy keeps mode 0755 and the same bytes, so only its path differs.
  EXPECT_TRUE(programAuthority(world.locations, world.baseline.machineRoot, world.dir / "copy"));

  // A runtime laid by the fixture and checked against the authority's key is admitted.
  auto admitted = world.verify(envelopeOf(world.runtime));
  ASSERT_TRUE(admitted) << admitted.error().text();
  // The admitted hash must equal the fixture's own hash for the runtime.
  EXPECT_EQ(admitted->hash, world.runtime.hash);
  EXPECT_EQ(admitted->manifest.entry, "bin/quillmar-runtime");
  // The fixture runtime has two files, and its first one, the entry, is executable.
  ASSERT_EQ(admitted->manifest.files.size(), 2u);
  EXPECT_TRUE(admitted->manifest.files[0].executable);
}

// Each attack on the root of trust, and the message that stops it.
TEST(ProgramAuthority, AttacksOnTheAuthorityAndTheEnvelope) {
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  struct Row {
    const char* name;
    std::function<std::string(World&)> attempt;
    const char* expected;
  };
  // This calls programAuthority with the world's genuine bootstrap, so only the tree's contents
  // differ between rows.
  const auto authority = [](World& w) {
    return outcome(programAuthority(w.locations, w.baseline.machineRoot, w.ownExecutable));
  };
  const Row rows[] = {
      {"descriptor and authority replaced consistently, not matching the record",
       [&](World& w) {
         test_support::Ed25519Signer attacker;
         // A freshly generated key is used for both PEM fields of the new authority file.
         replaceAuthorityConsistently(w, test_support::authorityText(attacker.publicKeyPem(), attacker.publicKeyPem()));
         // The replaced generation is exact on its own: only its name gives it away.
         bundles::Bundle bundle;
         EXPECT_TRUE(foundation::json::decode(
             test_support::readFile(w.baseline.generationDirectory + "/quillmar-bundle.json"), bundle));
         // The replaced generation passes verifyBundle, so the refusal below can only come from
         // comparing it with the record.
         EXPECT_TRUE(bundles::verifyBundle(w.baseline.generationDirectory, bundle));
         return authority(w);
       },
       "program authority differs"},
      {"authority file changed under its descriptor",
       [&](World& w) {
         const std::string path =
             w.baseline.generationDirectory + "/Contents/Resources/program-installer-authority.json";
         std::string bytes = test_support::readFile(path);
         // The last byte becomes a space while the descriptor keeps the old digest.
         bytes.back() = ' ';
         test_support::writeFile(path, bytes, 0644);
         return authority(w);
       },
       "bundle checksum differs"},
      {"own executable differs from the baseline's bootstrap",
       [&](World& w) {
         // An executable with bytes unlike the baseline bootstrap is refused; the empty path in
         // the next row gets the same message.
         test_support::writeFile(w.dir / "other", "#!/bin/sh\nexit 1\n", 0755);
         return outcome(programAuthority(w.locations, w.baseline.machineRoot, w.dir / "other"));
       },
       "fixed installed bootstrap required"},
      {"own executable unknown",
       [&](World& w) { return outcome(programAuthority(w.locations, w.baseline.machineRoot, "")); },
       "fixed installed bootstrap required"},
      {"signed by the launcher key",
       [&](World& w) {
         // The manifest is unchanged but signed with the launcher key, while verify checks against
         // the installer key.
         return outcome(
             w.verify(envelopeOf(test_support::signManifest(w.baseline.keys->launcher, w.runtime.manifest))));
       },
       "installer runtime signature differs"},
      {"signature text of 87 characters",
       [&](World& w) {
         // A 64-byte signature encodes to 88 base64 characters. One character fewer or more is
         // refused on length before anything is decoded.
         return outcome(w.verify({w.runtime.payload, w.runtime.signature.substr(1)}));
       },
       "oversized installer envelope"},
      {"signature text of 89 characters",
       [&](World& w) {
         return outcome(w.verify({w.runtime.payload, w.runtime.signature + "A"}));
       },
       "oversized installer envelope"},
      {"one payload bit flipped",
       [&](World& w) {
         std::string text = w.runtime.manifestText;
         // One bit of the middle character is flipped and the payload is re-encoded, while the
         // original signature is kept.
         text[text.size() / 2] ^= 0x04;
         const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
         return outcome(w.verify({foundation::base64::encode({bytes, text.size()}), w.runtime.signature}));
       },
       "installer runtime signature differs"},
      {"non-canonical signature (S + L)",
       [&](World& w) {
         // A signature that differs only by adding the group order to S gets the same message as a
         // wrong signature.
         return outcome(w.verify({w.runtime.payload, malleable(w.runtime.signature)}));
       },
       "installer runtime signature differs"},
      {"expired one second ago",
       [&](World& w) {
         // This row and the next two pin the boundary: refused one second after expiry and at the
         // exact second, admitted one nanosecond before. The instant must be strictly earlier,
         // down to the nanosecond.
         return outcome(w.verify(envelopeOf(w.runtime), Instant{kExpiry + 1, 0}));
       },
       "installer runtime authority expired"},
      {"expiring now",
       [&](World& w) {
         return outcome(w.verify(envelopeOf(w.runtime), Instant{kExpiry, 0}));
       },
       "installer runtime authority expired"},
      {"one nanosecond before expiry",
       [&](World& w) {
         return outcome(w.verify(envelopeOf(w.runtime), Instant{kExpiry - 1, 999'999'999}));
       },
       ""},
      {"member paths that differ in case",
       [&](World& w) {
         // Paths that differ only in letter case collide, so the inventory is ambiguous.
         return outcome(w.verify(envelopeOf(signedWith(
             w, "files", runtimeFiles({{"bin/quillmar-runtime", true}, {"Lib/A", false}, {"lib/a", false}})))));
       },
       "ambiguous installer inventory"},
      {"a member named like the source record",
       [&](World& w) {
         // This name is the source record file read from the runtime directory, and it is refused
         // as a member in any letter case.
         return outcome(w.verify(envelopeOf(signedWith(
             w, "files", runtimeFiles({{"bin/quillmar-runtime", true}, {"quillmar-manifest.json", false}})))));
       },
       "ambiguous installer inventory"},
      {"a member named like the source record in upper case",
       [&](World& w) {
         return outcome(w.verify(envelopeOf(signedWith(
             w, "files", runtimeFiles({{"bin/quillmar-runtime", true}, {"QUILLMAR-MANIFEST.JSON", false}})))));
       },
       "ambiguous installer inventory"},
      {"an entry that is not executable",
       [&](World& w) {
         // The entry named by the manifest must be marked executable.
         return outcome(w.verify(envelopeOf(
             signedWith(w, "files", runtimeFiles({{"bin/quillmar-runtime", false}, {"lib/runtime.js", false}})))));
       },
       "installer runtime entry absent"},
      {"a member path that leaves the source",
       [&](World& w) {
         // A member path that climbs out of the source directory is refused.
         return outcome(w.verify(
             envelopeOf(signedWith(w, "files", runtimeFiles({{"bin/quillmar-runtime", true}, {"../escape", false}})))));
       },
       "unsafe path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a fresh World, because several rows change files in the tree.
    World world;
    EXPECT_EQ(row.attempt(world), row.expected);
  }
}

TEST(ProgramAuthority, RenewedEnvelopesKeepTheNameOfTheContentPresent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  World world;
  const auto key = rawKey(world.baseline.keys->installer);
  // The renewed envelope must first be admitted. programRuntimeSourceRecord then checks it against
  // the source record the runtime directory holds for the original envelope.
  const auto record = [&](const test_support::SignedEnvelope& renewed) {
    auto admitted = world.verify(envelopeOf(renewed));
    EXPECT_TRUE(admitted) << admitted.error().text();
    // An admission failure is passed on as the result, so a row reports it instead of
    // dereferencing an empty result.
    if (!admitted) return Result<RuntimeSourceRecord>(std::unexpected(admitted.error()));
    return programRuntimeSourceRecord(envelopeOf(renewed), world.runtime.directory, admitted->hash, admitted->manifest,
                                      key);
  };

  // The envelope the record was written for.
  auto same = record(world.runtime);
  ASSERT_TRUE(same) << same.error().text();
  // The original envelope returns the fixture's hash as the generation and its record text byte
  // for byte.
  EXPECT_EQ(same->generation, world.runtime.hash);
  EXPECT_EQ(same->bytes, world.runtime.recordText);

  struct Row {
    const char* name;
    Value manifest;
    const char* expected;  // empty: admitted under the recorded name
  };
  const Value& manifest = world.runtime.manifest;
  // Renewals that change only sequence or expiry keep the recorded name; an expiry with a
  // time-zone offset is accepted. Changing entry, version or files is refused.
  const Row rows[] = {
      {"only sequence and expires differ",
       withMember(withMember(manifest, "sequence", Value::integer(5)), "expires",
                  Value::string("2100-06-01T00:00:00+02:00")),
       ""},
      {"same sequence, later expiry", withMember(manifest, "expires", Value::string("2100-01-01T00:00:00Z")), ""},
      {"a changed entry",
       withMember(
           withMember(withMember(manifest, "sequence", Value::integer(2)), "entry", Value::string("lib/runtime.js")),
           "files", runtimeFiles({{"bin/quillmar-runtime", true}, {"lib/runtime.js", true}})),
       "program source renewal changes runtime"},
      {"a changed version",
       withMember(withMember(manifest, "sequence", Value::integer(2)), "version", Value::string("1.0.1")),
       "program source renewal changes runtime"},
      {"a changed member",
       withMember(withMember(manifest, "sequence", Value::integer(2)), "files",
                  runtimeFiles({{"bin/quillmar-runtime", true}})),
       "program source renewal changes runtime"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto renewed = test_support::signManifest(world.baseline.keys->installer, row.manifest);
    auto got = record(renewed);
    // An empty expected string marks a renewal that must succeed under the original name.
    if (*row.expected == '\0') {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->generation, world.runtime.hash) << "the runtime keeps the name of the content present";
      EXPECT_EQ(got->bytes, world.runtime.recordText);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.expected);
    }
  }

  // A record written for sequence 3 cannot be renewed by sequence 2.
  test_support::SignedRuntimeOptions newer;
  // A runtime laid at sequence 3 writes its own record. A renewal at sequence 2 is then refused,
  // so renewals cannot lower the sequence.
  newer.sequence = 3;
  world.runtime = world.layRuntime(newer);
  auto lower = record(test_support::signManifest(world.baseline.keys->installer,
                                                 withMember(world.runtime.manifest, "sequence", Value::integer(2))));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text(), "program source renewal identity differs");
}

TEST(ProgramAuthority, SourceRecordsThatDoNotMatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  World world;
  const auto key = rawKey(world.baseline.keys->installer);
  // Each row overwrites this record, and the same genuine envelope is checked against it.
  const std::string recordPath = world.runtime.directory + "/quillmar-manifest.json";
  auto admitted = world.verify(envelopeOf(world.runtime));
  ASSERT_TRUE(admitted);
  const auto attempt = [&] {
    return outcome(programRuntimeSourceRecord(envelopeOf(world.runtime), world.runtime.directory, admitted->hash,
                                              admitted->manifest, key));
  };
  test_support::Ed25519Signer stranger;
  // The changed version gives this envelope a hash that differs from the runtime's.
  const auto otherSigned = test_support::signManifest(
      world.baseline.keys->installer, withMember(world.runtime.manifest, "version", Value::string("0.9.0")));
  const struct {
    const char* name;
    std::string record;
    const char* expected;
  } rows[] = {
      {"not a record", "[1,2]", "program source record differs"},
      {"the same envelope under another hash",
       foundation::json::encode(Value::object({{"hash", Value::string(std::string(64, 'b'))},
                                               {"generation", Value::string("runtime-" + std::string(64, 'b'))},
                                               {"envelope", world.runtime.envelope()}})),
       "program source record differs"},
      {"the same envelope under another generation",
       foundation::json::encode(Value::object({{"hash", Value::string(world.runtime.hash)},
                                               {"generation", Value::string(world.runtime.hash)},
                                               {"envelope", world.runtime.envelope()}})),
       "program source record differs"},
      {"an older envelope signed by another key",
       test_support::sourceRecordText(test_support::signManifest(stranger, world.runtime.manifest)),
       "program source renewal signature differs"},
      {"an older envelope under another name",
       foundation::json::encode(Value::object({{"hash", Value::string(otherSigned.hash)},
                                               {"generation", Value::string("runtime-" + world.runtime.hash)},
                                               {"envelope", otherSigned.envelope()}})),
       "program source renewal identity differs"},
      {"an older envelope with a signature of 87 characters",
       foundation::json::encode(Value::object(
           {{"hash", Value::string(otherSigned.hash)},
            {"generation", Value::string(otherSigned.generation)},
            {"envelope", Value::object({{"payload", Value::string(otherSigned.payload)},
                                        {"signature", Value::string(otherSigned.signature.substr(1))}})}})),
       "program source renewal differs"},
      {"an older envelope whose expiry is not a time",
       test_support::sourceRecordText(test_support::signManifest(
           world.baseline.keys->installer, withMember(world.runtime.manifest, "expires", Value::string("soon")))),
       "program source renewal expiry differs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::writeFile(recordPath, row.record, 0644);
    EXPECT_EQ(attempt(), row.expected);
  }
  // With the record deleted, the error reports not found rather than a mismatch, so callers can
  // tell the two apart.
  ASSERT_EQ(::unlink(recordPath.c_str()), 0);
  auto missing = programRuntimeSourceRecord(envelopeOf(world.runtime), world.runtime.directory, admitted->hash,
                                            admitted->manifest, key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
}

TEST(ProgramAuthority, IncompatibleRuntimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  World world;
  std::vector<std::pair<std::string, bool>> many;
  // i runs from 0 to 20,000 inclusive, which gives 20,001 files; only the first, the entry, is
  // executable.
  for (int i = 0; i <= 20'000; ++i) many.emplace_back("f" + std::to_string(i), i == 0);
  const struct {
    const char* name;
    Value manifest;
  } rows[] = {
      {"schema 2", withMember(world.runtime.manifest, "schema", Value::integer(2))},
      {"another project", withMember(world.runtime.manifest, "project", Value::string("kesra"))},
      {"role content", withMember(world.runtime.manifest, "role", Value::string("content"))},
      {"another target", withMember(world.runtime.manifest, "target", Value::string("darwin-arm64"))},
      {"sequence 0", withMember(world.runtime.manifest, "sequence", Value::integer(0))},
      {"a host", withMember(world.runtime.manifest, "host", Value::string("example"))},
      {"no files", withMember(world.runtime.manifest, "files", Value::array({}))},
      {"20,001 files", withMember(world.runtime.manifest, "files", runtimeFiles(many))},
      {"not an object", Value::array({})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each manifest is properly signed, so the refusal comes from its content and not from the
    // signature.
    auto admitted = world.verify(envelopeOf(test_support::signManifest(world.baseline.keys->installer, row.manifest)));
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().text(), "incompatible installer runtime");
  }
  // Envelope bounds come before the signature.
  auto oversized = world.verify({std::string(kMaxPayloadText + 1, 'A'), world.runtime.signature});
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().text(), "oversized installer envelope");
  // A decoded payload 3 bytes past kMaxPayloadBytes gets the signature message, not the oversized
  // one.
  const std::string big(kMaxPayloadBytes + 3, ' ');
  const auto* bytes = reinterpret_cast<const uint8_t*>(big.data());
  auto tooLarge = world.verify({foundation::base64::encode({bytes, big.size()}), world.runtime.signature});
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "installer runtime signature differs");
  // A payload that is not base64 reports the decoder's own error.
  auto notBase64 = world.verify({"not base64!", world.runtime.signature});
  ASSERT_FALSE(notBase64);
  // The test only requires that undecodable text is not reported as a signature mismatch.
  EXPECT_NE(notBase64.error().text(), "installer runtime signature differs");
  // An expiry that is not a time.
  auto noExpiry = world.verify(envelopeOf(signedWith(world, "expires", Value::string("2099-01-01"))));
  ASSERT_FALSE(noExpiry);
  EXPECT_EQ(noExpiry.error().text(), "installer runtime authority expired");
  // A source folder reached through a link.
  ASSERT_EQ(::symlink(world.runtime.directory.c_str(), (world.dir / "linked").c_str()), 0);
  auto linked = verifyProgramSource(envelopeOf(world.runtime), world.dir / "linked/",
                                    rawKey(world.baseline.keys->installer), "darwin-x64", kNow);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "linked installer directory refused");
}

TEST(ProgramAuthority, AuthorityFilesThatAreNotAnInstallerKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "the baseline record must be owned by root; run as root";
  test_support::Ed25519Signer key;
  const std::string pem = key.publicKeyPem();
  // This builds an authority document with schema 1 from the given project, target and key text.
  const auto object = [&](const char* project, const char* target, const std::string& publicKey) {
    return foundation::json::encode(Value::object({{"schema", Value::integer(1)},
                                                   {"project", Value::string(project)},
                                                   {"target", Value::string(target)},
                                                   {"publicKey", Value::string(publicKey)}}));
  };
  // A well-formed PEM public key of the EC type, which is not an Ed25519 key.
  const std::string ecKey = foundation::crypto::pem::encode("PUBLIC KEY", test_support::otherPublicKeyDer("EC"));
  const struct {
    const char* name;
    std::string authority;
    const char* expected;
  } rows[] = {
      {"another project", object("kesra", "darwin-x64", pem), "program authority identity differs"},
      {"another target", object("vuro", "darwin-arm64", pem), "program authority identity differs"},
      {"not an object", "[\"vuro\"]", "program authority identity differs"},
      {"no PEM block", object("vuro", "darwin-x64", "MCowBQYDK2VwAyEA"), "program authority unavailable"},
      {"an EC key", object("vuro", "darwin-x64", ecKey), "program authority key type differs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each World lays a baseline whose authority file holds the row's text.
    World world({.authorityText = row.authority});
    auto got = programAuthority(world.locations, world.baseline.machineRoot, world.ownExecutable);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), row.expected);
  }
  // The baseline of another application at the standard place.
  World other({.project = "kesra",
               .installId = "quillmar-kesra",
               .dataId = "quillmar-kesra",
               .applicationId = "com.quillmar.kesra"});
  auto got = programAuthority(other.locations, other.baseline.machineRoot, other.ownExecutable);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "another installed project preserved");
}

TEST(ProgramAuthority, AuthorityMemberOfABundle) {
  // This test works on in-memory Bundle values, so it needs neither root nor a tree.
  const auto bundle = [](std::string target, std::string entry, std::vector<std::string> paths, bool link = false) {
    bundles::Bundle made;
    made.target = std::move(target);
    made.entry = std::move(entry);
    // Every file gets the same digest, size 10 and mode 0644; when link is set it also gets the
    // link text "x".
    for (auto& path : paths) made.files.push_back({path, std::string(64, 'a'), 10, 0644, link ? "x" : ""});
    return made;
  };
  const std::string mac = "Contents/Resources/program-installer-authority.json";
  const struct {
    const char* name;
    bundles::Bundle bundle;
    std::string expected;  // the member path, or the message
  } rows[] = {
      {"mac entry", bundle("darwin-amd64", "Contents/MacOS/Quillmar", {"a", mac}), mac},
      {"mac entry in a nested bundle", bundle("darwin-arm64", "App.app/Contents/MacOS/Quillmar", {"App.app/" + mac}),
       "App.app/" + mac},
      {"other target", bundle("linux-amd64", "bin/quillmar", {"resources/program-installer-authority.json"}),
       "resources/program-installer-authority.json"},
      {"mac entry outside MacOS", bundle("darwin-amd64", "Contents/Other/Quillmar", {mac}),
       "installed macOS entry layout differs"},
      {"mac entry without Contents", bundle("darwin-amd64", "MacOS/Quillmar", {mac}),
       "installed macOS entry layout differs"},
      {"two members differing in case",
       bundle("darwin-amd64", "Contents/MacOS/Quillmar", {mac, "Contents/Resources/Program-Installer-Authority.json"}),
       "installed program authority ambiguous"},
      {"only another case",
       bundle("darwin-amd64", "Contents/MacOS/Quillmar", {"contents/resources/program-installer-authority.json"}),
       "installed program authority unavailable"},
      {"absent", bundle("darwin-amd64", "Contents/MacOS/Quillmar", {"a"}), "installed program authority unavailable"},
      {"a link", bundle("darwin-amd64", "Contents/MacOS/Quillmar", {mac}, true),
       "installed program authority unavailable"},
  };
  for (const auto& row : rows) {
    // On macOS targets the entry must sit in Contents/MacOS, and the authority is looked up in
    // Contents/Resources under the same prefix. Other targets use resources/. The name must match
    // exactly once in letter case, and a link does not count.
    auto member = programAuthorityMember(row.bundle);
    // The member path or the error text is compared in a single expectation.
    EXPECT_EQ(member ? member->path : member.error().text(), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace bootstrap::signed_programs
