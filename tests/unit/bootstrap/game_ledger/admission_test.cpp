// Game generation admission: the trust file, the signed manifest and its file
// list, pack storage.

#include <unistd.h>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/crypto/sha256.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

using json::Value;
using test_support::GameGenerationOptions;
using test_support::ProgramFile;
using test_support::withMember;
namespace programs = bootstrap::signed_programs;

// 2026-05-01T12:00:00Z
constexpr foundation::time::Instant kNow{1'777'636'800, 0};

// Copies the signer's raw public key bytes into the fixed-size Ed25519 key array that the
// admission calls take; the raw key must fit that array.
foundation::crypto::Ed25519PublicKey keyOf(const test_support::Ed25519Signer& signer) {
  foundation::crypto::Ed25519PublicKey key{};
  const auto raw = signer.rawPublicKey();
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// Builds one manifest file entry whose digest is the SHA-256 hex of bytes. A negative size, the
// default, records the real byte count. An explicit size lets a row claim a size the bytes do not
// have, as the 64 GiB and 256 MiB rows below do without allocating that much.
Value file(std::string_view path, std::string_view bytes, bool executable = false, int64_t size = -1) {
  return Value::object({{"path", Value::string(std::string(path))},
                        {"sha256", Value::string(foundation::crypto::sha256Hex(bytes))},
                        {"size", Value::integer(size < 0 ? static_cast<int64_t>(bytes.size()) : size)},
                        {"executable", Value::boolean(executable)}});
}

// Each test gets its own temporary folder, host tree, signer and generation options, so laid files
// and signed manifests never carry over between tests.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.directory = dir_ / "download/content";
    // The laid source belongs to the user running the test, matching the files that
    // laySignedGeneration writes there.
    options_.owner = {::getuid(), ::getgid()};
  }
  // Signs `manifest` and admits it from the options' folder.
  foundation::Result<gl::AdmittedKesraGameGeneration> admit(const Value& manifest, std::string_view role = "content",
                                                            int64_t lowest = 0) {
    // Every call signs afresh and admits for target darwin-x64 at the fixed instant kNow, so a
    // refusal comes from the manifest content rather than from the envelope or the clock.
    auto signed_ = test_support::signGeneration(signer_, manifest);
    return gl::admitKesraGameGeneration(options_.directory, signed_.payload, signed_.signature, keyOf(signer_),
                                        "darwin-x64", role, lowest, kNow);
  }
  Value manifest() const { return test_support::gameManifest(options_); }
  // Replaces only the files member of the default manifest and keeps every other member valid, so
  // only the inventory rule under test can fail.
  Value withFiles(std::vector<Value> files) const { return withMember(manifest(), "files", Value::array(files)); }

  test_support::TempDir dir_;
  test_support::HostTree tree_;
  test_support::Ed25519Signer signer_;
  GameGenerationOptions options_;
};

TEST_F(AdmissionTest, AdmitsASignedGeneration) {
  // Writes the option files below the directory, signs their manifest and returns the base64
  // payload, the signature, the decoded manifest text and its hash.
  auto laid = test_support::laySignedGeneration(tree_, signer_, options_);
  ASSERT_TRUE(laid) << laid.error().text();
  auto admitted = gl::admitKesraGameGeneration(laid->directory, laid->payload, laid->signature, keyOf(signer_),
                                               "darwin-x64", "content", 0, kNow);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->hash, laid->hash);
  // The admitted payload is the decoded manifest text, while the envelope keeps the encoded
  // payload exactly as it was given.
  EXPECT_EQ(admitted->payload, laid->manifestText);
  EXPECT_EQ(admitted->source, laid->directory);
  EXPECT_EQ(admitted->envelope.payload, laid->payload);
  ASSERT_EQ(admitted->manifest.files.size(), 2u);
  EXPECT_EQ(admitted->manifest.files[0].path, "levels/one.pak");
  // A runtime with an executable entry, and an Electron runtime whose entry
  // is a script.
  GameGenerationOptions runtime = options_;
  // A copy of the options, so the content generation laid above is left as it was.
  runtime.role = "runtime";
  runtime.entry = "bin/game";
  runtime.files = {{"bin/game", "#!/bin/sh\n", true}};
  EXPECT_TRUE(admit(test_support::gameManifest(runtime), "runtime"));
  // The electron host turns the entry rule around: main.cjs is listed without the executable bit.
  // The refusal rows show a native runtime entry without that bit being refused.
  runtime.host = "electron";
  runtime.entry = "main.cjs";
  runtime.files = {{"main.cjs", "module.exports = 1\n", false}};
  EXPECT_TRUE(admit(test_support::gameManifest(runtime), "runtime"));
}

// Each row is the same valid signed manifest with a single envelope input changed. The first four
// rows share one generic message, so only the row name tells those checks apart.
TEST_F(AdmissionTest, EnvelopeRefusals) {
  auto signed_ = test_support::signGeneration(signer_, manifest());
  const auto key = keyOf(signer_);
  struct Row {
    std::string name;
    std::string payload;
    std::string signature;
    std::string target = "darwin-x64";
    std::string role = "content";
    int64_t lowest = 0;
    std::string message;
  };
  std::string wrapped = signed_.payload;
  // A line break inside the base64 text could be skipped by a lenient decoder and yield the same
  // bytes, but the row expects "encoding differs", so the payload must be the exact unbroken text.
  wrapped.insert(40, "\n");
  // The last character before the padding carries bits a canonical encoding clears.
  std::string loose = foundation::base64::encode(std::vector<uint8_t>{'{', '}'});
  loose[2] = 'a';  // "e30=" -> "e3a=": same bytes with low bits set, refused
  // A second signer signs the same manifest text, so its signature is well formed and only the
  // comparison with the trusted key can refuse it.
  test_support::Ed25519Signer other;
  const auto otherSignature = foundation::base64::encode(other.sign(signed_.manifestText));
  const std::string p = signed_.payload;
  const std::string g = signed_.signature;
  const std::string x64 = "darwin-x64";
  // A 64-byte Ed25519 signature is 88 base64 characters (22 groups of 4), so substr(1) leaves 87,
  // which is refused as unavailable. Lowest -1 and role "music" fall outside what admission takes.
  // The target row differs only in darwin-arm64 against the manifest's darwin-x64.
  const std::vector<Row> rows = {
      {"signature of 87 characters", p, g.substr(1), x64, "content", 0, "Kesra generation admission unavailable"},
      {"negative lowest sequence", p, g, x64, "content", -1, "Kesra generation admission unavailable"},
      {"unknown role", p, g, x64, "music", 0, "Kesra generation admission unavailable"},
      {"payload over its limit", std::string(5'592'409, 'A'), g, x64, "content", 0,
       "Kesra generation admission unavailable"},
      {"another target", p, g, "darwin-arm64", "content", 0, "Kesra native target differs"},
      {"payload with a line break", wrapped, g, x64, "content", 0, "Kesra manifest encoding differs"},
      {"payload with loose padding bits", loose, g, x64, "content", 0, "Kesra manifest encoding differs"},
      {"another key's signature", p, otherSignature, x64, "content", 0, "Kesra generation signature differs"},
  };
  for (const Row& row : rows) {
    auto admitted = gl::admitKesraGameGeneration(options_.directory, row.payload, row.signature, key, row.target,
                                                 row.role, row.lowest, kNow);
    // ASSERT stops at the first row that is admitted, and the streamed name says which row it was.
    ASSERT_FALSE(admitted) << row.name;
    EXPECT_EQ(admitted.error().text(), row.message) << row.name;
  }
}

TEST_F(AdmissionTest, ManifestAndInventoryRefusals) {
  // The source folder and its files exist before the rows run, so each refusal comes from a
  // manifest member and not from absent files.
  ASSERT_TRUE(test_support::laySignedGeneration(tree_, signer_, options_));
  std::vector<Value> many;
  // 20,001 distinct one-byte entries f0..f20000: one past the limit the row's name gives, with no
  // path repeated, so only the count can fail.
  for (int i = 0; i < 20'001; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  struct Row {
    std::string name;
    Value manifest;
    std::string message;
    std::string role = "content";
    int64_t lowest = 0;
  };
  // A runtime base with entry bin/game whose file list is still the default content list, so it
  // has no bin/game file; the entry rows build on it.
  const Value runtime = withMember(withMember(manifest(), "role", Value::string("runtime")), "entry",
                                   Value::string("bin/game"));
  // Worked limits: 1 << 53 is 2^53, one past the largest integer JSON numbers keep exactly. (64 <<
  // 30) + 1 is one byte over 64 GiB. 32 GiB plus 32 GiB + 1 passes for each file alone but exceeds
  // 64 GiB in total. (256 << 20) + 1 is one byte over 256 MiB. An expiry equal to kNow already
  // counts as expired. Paths that differ only in letter case collide, both as twin files and as
  // file-versus-folder.
  const std::vector<Row> rows = {
      {"another project", withMember(manifest(), "project", Value::string("vuro")), "Kesra generation manifest differs"},
      {"sequence 0", withMember(manifest(), "sequence", Value::integer(0)), "Kesra generation manifest differs"},
      {"below the lowest sequence", manifest(), "Kesra generation manifest differs", "content", 2},
      {"sequence above 2^53 - 1", withMember(manifest(), "sequence", Value::integer(int64_t{1} << 53)),
       "Kesra generation manifest differs"},
      {"a two-part version", withMember(manifest(), "version", Value::string("1.0")), "Kesra generation manifest differs"},
      {"an empty pre-release", withMember(manifest(), "version", Value::string("1.0.0-")),
       "Kesra generation manifest differs"},
      {"no files", withFiles({}), "Kesra generation manifest differs"},
      {"20,001 files", withFiles(many), "Kesra generation manifest differs"},
      {"expiring now", withMember(manifest(), "expires", Value::string("2026-05-01T12:00:00Z")),
       "Kesra generation manifest expired"},
      {"an expiry that is no time", withMember(manifest(), "expires", Value::string("soon")),
       "Kesra generation manifest expired"},
      {"another host", withMember(manifest(), "host", Value::string("node")), "Kesra generation host unsupported"},
      {"paths that differ in letter case", withFiles({file("Levels/One.pak", "a"), file("levels/one.pak", "b")}),
       "Kesra generation inventory differs"},
      {"a file over 64 GiB", withFiles({file("big", "x", false, (int64_t{64} << 30) + 1)}),
       "Kesra generation inventory differs"},
      {"files over 64 GiB together",
       withFiles({file("a", "x", false, int64_t{32} << 30), file("b", "x", false, (int64_t{32} << 30) + 1)}),
       "Kesra generation inventory differs"},
      {"an upper-case digest",
       withFiles({withMember(file("a", "x"), "sha256", Value::string(std::string(64, 'A')))}),
       "Kesra generation inventory differs"},
      {"the source record's name", withFiles({file("quillmar-manifest.json", "x")}), "Kesra generation inventory differs"},
      {"a hidden first folder", withFiles({file(".cache/a", "x")}), "Kesra generation inventory differs"},
      {"a way out of the folder", withFiles({file("levels/../../a", "x")}), "unsafe path"},
      {"an executable content file", withFiles({file("run.sh", "x", true)}), "Kesra content/host executable differs"},
      {"a file that is a folder of another", withFiles({file("levels", "x"), file("Levels/two.pak", "y")}),
       "Kesra generation file/directory collision"},
      {"a deep file that is a folder of another", withFiles({file("a/b/c", "x"), file("a/B/c/d", "y")}),
       "Kesra generation file/directory collision"},
      {"content with an entry", withMember(manifest(), "entry", Value::string("levels/one.pak")),
       "Kesra content has a program entry"},
      {"a runtime without its entry", runtime, "Kesra generation entry unavailable", "runtime"},
      {"a runtime whose entry is not executable",
       withMember(runtime, "files", Value::array({file("bin/game", "x")})), "Kesra generation entry unavailable",
       "runtime"},
      {"an Electron runtime whose entry is no script",
       withMember(withMember(runtime, "host", Value::string("electron")), "files", Value::array({file("bin/game", "x")})),
       "Kesra Electron generation differs", "runtime"},
      {"an Electron runtime over 256 MiB",
       withMember(withMember(withMember(runtime, "host", Value::string("electron")), "entry", Value::string("main.cjs")),
                  "files", Value::array({file("main.cjs", "x", false, (int64_t{256} << 20) + 1)})),
       "Kesra Electron generation differs", "runtime"},
      {"an Electron runtime with an executable",
       withMember(withMember(withMember(runtime, "host", Value::string("electron")), "entry", Value::string("main.cjs")),
                  "files", Value::array({file("main.cjs", "x"), file("helper", "y", true)})),
       "Kesra content/host executable differs", "runtime"},
  };
  for (const Row& row : rows) {
    // The "below the lowest sequence" row passes lowest 2, so the default manifest's sequence must
    // lie below 2 to be refused.
    auto admitted = admit(row.manifest, row.role, row.lowest);
    ASSERT_FALSE(admitted) << row.name;
    EXPECT_EQ(admitted.error().text(), row.message) << row.name;
  }
  // A source reached through a link is refused.
  ASSERT_EQ(::symlink((dir_ / "download").c_str(), (dir_ / "linked").c_str()), 0);
  options_.directory = dir_ / "linked/content";
  EXPECT_EQ(admit(manifest()).error().text(), "linked installer directory refused");
}

// ---- pack storage

programs::ProgramManifest packManifest(std::vector<int64_t> sizes, const std::string& packs) {
  // Builds a runtime manifest in the container pack storage with one file per size, all carrying
  // the placeholder digest of 64 'a'. File i is assets/i, so the member indices of a pack are
  // positions in this list.
  programs::ProgramManifest manifest;
  manifest.project = "game-orchard";
  manifest.role = "runtime";
  manifest.packStorage = "kesra-game-container-v1";
  for (size_t i = 0; i < sizes.size(); ++i) {
    manifest.files.push_back({"assets/" + std::to_string(i), std::string(64, 'a'), sizes[i], false});
  }
  // Kept as raw JSON text, so rows can hand in packs that are malformed or of the wrong shape.
  manifest.packs.text = packs;
  return manifest;
}

// Text of one concat pack: the given total size, a digest of 64 copies of one character, group
// "base", the given member index list, and any extra members inserted before the closing brace.
std::string pack(int64_t size, char digest, const std::string& members, const std::string& more = {}) {
  return "{\"format\":\"kesra-concat-v1\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" +
         std::string(64, digest) + "\",\"group\":\"base\",\"members\":[" + members + "]" + more + "}";
}

// Sizes 3, 4, 5 and 2 are packed as c={0,1} with size 7 = 3 + 4, d={2} with size 5, and e={3} with
// size 2. The four files become three stored files, each named by its pack digest and sized as its
// pack.
TEST(KesraGameStorageManifest, PacksBecomeOneStoredFileEach) {
  // Two packs with the same digest hold the same bytes: one stored file.
  auto expanded = gl::kesraGameStorageManifest(
      packManifest({3, 4, 5, 2}, "[" + pack(7, 'c', "0,1") + "," + pack(5, 'd', "2") + "," + pack(2, 'e', "3") + "]"));
  ASSERT_TRUE(expanded) << expanded.error().text();
  ASSERT_EQ(expanded->files.size(), 3u);
  EXPECT_EQ(expanded->files[0], (programs::ProgramMember{"game-packs/" + std::string(64, 'c') + ".gvpack",
                                                         std::string(64, 'c'), 7, false}));
  EXPECT_EQ(expanded->files[2].path, "game-packs/" + std::string(64, 'e') + ".gvpack");
  // The expanded manifest no longer describes any pack storage or packs.
  EXPECT_TRUE(expanded->packStorage.empty());
  EXPECT_TRUE(expanded->packs.text.empty());
  // Two packs with the same digest and the same size 3 collapse into one stored file. The same
  // digest with different sizes is refused in ContainerRefusals.
  auto same = gl::kesraGameStorageManifest(packManifest({3, 3}, "[" + pack(3, 'c', "0") + "," + pack(3, 'c', "1") + "]"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->files.size(), 1u);
  // A manifest without pack storage is returned as it is.
  programs::ProgramManifest plain = packManifest({3}, "");
  plain.packStorage.clear();
  // The files come back unchanged because packStorage is empty, even though packs was also given
  // as empty text.
  EXPECT_EQ(gl::kesraGameStorageManifest(plain)->files, plain.files);
  // A group of 100 UTF-16 units (50 characters outside the basic plane) is allowed.
  std::string emoji;
  // Each four-byte UTF-8 sequence is one character outside the basic plane and counts as two
  // UTF-16 units, so 50 of them make 100 units, exactly the allowed length.
  for (int i = 0; i < 50; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(gl::kesraGameStorageManifest(
      packManifest({3}, "[{\"format\":\"kesra-concat-v1\",\"size\":3,\"sha256\":\"" + std::string(64, 'c') +
                            "\",\"group\":\"" + emoji + "\",\"members\":[0]}]")));
}

TEST(KesraGameStorageManifest, ContainerRefusals) {
  std::string longGroup = "x";
  // "x" plus 50 four-byte characters is 1 + 100 = 101 UTF-16 units, one over the limit accepted
  // above.
  for (int i = 0; i < 50; ++i) longGroup += "\xF0\x9F\x98\x80";
  struct Row {
    std::string name;
    programs::ProgramManifest manifest;
  };
  programs::ProgramManifest content = packManifest({3}, "[" + pack(3, 'c', "0") + "]");
  content.role = "content";
  programs::ProgramManifest storage = packManifest({3}, "[" + pack(3, 'c', "0") + "]");
  storage.packStorage = "kesra-game-container-v2";
  // Two files in one pack of size 6 = 3 + 3, then the second path is made equal to the first, so
  // only the repeated path can fail.
  programs::ProgramManifest repeated = packManifest({3, 3}, "[" + pack(6, 'c', "0,1") + "]");
  repeated.files[1].path = repeated.files[0].path;
  // Files sized 3 and 4 total 7: pack 8 is larger than its members and pack 6 smaller. Member 0
  // sits in two packs. Index 1 points past a one-file list. File 1 belongs to no pack. Digest c
  // appears with sizes 3 and 4, which cannot be the same bytes. Extra p2p or segments members,
  // another format, an over-long group, empty or non-list packs, and empty members are each
  // refused.
  const std::vector<Row> rows = {
      {"members one byte short of the pack", packManifest({3, 4}, "[" + pack(8, 'c', "0,1") + "]")},
      {"members over the pack", packManifest({3, 4}, "[" + pack(6, 'c', "0,1") + "]")},
      {"a member in two packs", packManifest({3, 4}, "[" + pack(7, 'c', "0,1") + "," + pack(3, 'd', "0") + "]")},
      {"a member index out of the list", packManifest({3}, "[" + pack(3, 'c', "1") + "]")},
      {"a file in no pack", packManifest({3, 4}, "[" + pack(3, 'c', "0") + "]")},
      {"two packs, one digest, two sizes",
       packManifest({3, 4}, "[" + pack(3, 'c', "0") + "," + pack(4, 'c', "1") + "]")},
      {"a peer-to-peer description", packManifest({3}, "[" + pack(3, 'c', "0", ",\"p2p\":{}") + "]")},
      {"segments", packManifest({3}, "[" + pack(3, 'c', "0", ",\"segments\":[]") + "]")},
      {"another format",
       packManifest({3}, "[{\"format\":\"zip\",\"size\":3,\"sha256\":\"" + std::string(64, 'c') + "\",\"members\":[0]}]")},
      {"a group of 101 UTF-16 units",
       packManifest({3}, "[{\"format\":\"kesra-concat-v1\",\"size\":3,\"sha256\":\"" + std::string(64, 'c') +
                             "\",\"group\":\"" + longGroup + "\",\"members\":[0]}]")},
      {"no packs", packManifest({3}, "[]")},
      {"packs not a list", packManifest({3}, "{}")},
      {"an empty pack", packManifest({3}, "[" + pack(3, 'c', "") + "]")},
      {"a content role", content},
      {"another container kind", storage},
      {"a path twice", repeated},
  };
  for (const Row& row : rows) {
    auto expanded = gl::kesraGameStorageManifest(row.manifest);
    ASSERT_FALSE(expanded) << row.name;
    // Every container refusal gives this one message; only the row name tells which rule failed.
    EXPECT_EQ(expanded.error().text(), "Kesra durable game container inventory differs") << row.name;
  }
}

// ---- the trust file

class TrustTest : public AdmissionTest {
 protected:
  // Writes text as the given member below dir_/runtime and lists it in a runtime manifest with its
  // true digest and size beside bin/app. A refusal therefore comes from the content or the
  // executable flag, never from bytes that differ from the listing.
  foundation::Result<foundation::crypto::Ed25519PublicKey> trust(const std::string& text,
                                                                 const std::string& member =
                                                                     "app/src/kesra-private/config/library-download.json",
                                                                 bool executable = false) {
    const std::string runtime = dir_ / "runtime";
    // Creates the member's parent folders first, so deeper member paths such as the app/ one can
    // be written.
    test_support::makeDirs(runtime + "/" + foundation::paths::dir(member));
    test_support::writeFile(runtime + "/" + member, text);
    programs::ProgramManifest manifest;
    manifest.project = "vuro";
    manifest.role = "runtime";
    manifest.target = "darwin-x64";
    manifest.files = {{"bin/app", std::string(64, 'a'), 1, true},
                      {member, foundation::crypto::sha256Hex(text), static_cast<int64_t>(text.size()), executable}};
    return gl::readKesraGameTrust(runtime, manifest);
  }
};

TEST_F(TrustTest, TheGameKeyFromTheInstalledRuntime) {
  auto key = trust(test_support::trustFile(signer_));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, keyOf(signer_));
  // The trust member without the app/ prefix is found too. Two members ending in this path are
  // refused as ambiguous in the next test.
  EXPECT_TRUE(trust(test_support::trustFile(signer_), "src/kesra-private/config/library-download.json"));

  // Builds an enabled schema-1 trust file whose only target carries the given PEM. json::quote
  // escapes the PEM's line breaks into valid JSON string text.
  const auto withTarget = [&](const std::string& target, const std::string& pem) {
    return "{\"schema\":1,\"enabled\":true,\"targets\":{\"" + target + "\":{\"trust\":{\"publicKey\":" +
           json::quote(pem) + "}}}}";
  };
  const std::string pem = signer_.publicKeyPem();
  struct Row {
    std::string name;
    std::string text;
    std::string message;
  };
  // Schema 2 gets the same "not enabled" answer as enabled false. A linux-x64 key does not serve
  // the darwin-x64 manifest. The PEM must be all there is in the value, must be a public key
  // block, and must hold an Ed25519 key. A repeated JSON member is refused by the reader before
  // any trust rule runs.
  const std::vector<Row> rows = {
      {"not enabled", "{\"schema\":1,\"enabled\":false}", "Kesra game distribution is not enabled by installed owner"},
      {"schema 2", "{\"schema\":2,\"enabled\":true}", "Kesra game distribution is not enabled by installed owner"},
      {"no key for the target", withTarget("linux-x64", pem), "Kesra target trust unavailable"},
      {"text after the key", withTarget("darwin-x64", pem + "extra"), "Kesra game key unavailable"},
      {"a certificate block", withTarget("darwin-x64", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "Kesra game key unavailable"},
      {"an RSA key",
       withTarget("darwin-x64", foundation::crypto::pem::encode("PUBLIC KEY", test_support::otherPublicKeyDer("RSA"))),
       "Kesra game key type differs"},
      {"a repeated member", "{\"schema\":1,\"schema\":1}", "invalid or duplicate JSON member"},
  };
  for (const Row& row : rows) {
    auto key = trust(row.text);
    ASSERT_FALSE(key) << row.name;
    EXPECT_EQ(key.error().text(), row.message) << row.name;
  }
  // The same valid trust file listed with the executable bit is refused, although its bytes match
  // the listing.
  EXPECT_EQ(trust(test_support::trustFile(signer_), "app/src/kesra-private/config/library-download.json", true)
                .error()
                .text(),
            "Kesra signed trust configuration unavailable");
}

TEST_F(TrustTest, TheRuntimeAndItsMemberMustBeExact) {
  programs::ProgramManifest manifest;
  manifest.project = "vuro";
  manifest.role = "content";
  manifest.target = "darwin-x64";
  // A content manifest is refused outright; only a runtime carries trust.
  EXPECT_EQ(gl::readKesraGameTrust(dir_.path(), manifest).error().text(), "Kesra installed trust context differs");
  manifest.role = "runtime";
  // A runtime that lists no trust member has no configuration to read.
  EXPECT_EQ(gl::readKesraGameTrust(dir_.path(), manifest).error().text(),
            "Kesra signed trust configuration unavailable");
  // Both entries end in the trust member's path, so neither can be chosen.
  manifest.files = {{"a/src/kesra-private/config/library-download.json", std::string(64, 'a'), 10, false},
                    {"b/src/kesra-private/config/library-download.json", std::string(64, 'a'), 10, false}};
  EXPECT_EQ(gl::readKesraGameTrust(dir_.path(), manifest).error().text(), "Kesra trust configuration is ambiguous");
  // Bytes that are not the listed ones.
  test_support::makeDirs(dir_ / "src/kesra-private/config");
  // {"schema":1} is 12 bytes, so the listed size matches. Only the listed digest of 64 'a' differs
  // from the real bytes, which yields "changed".
  test_support::writeFile(dir_ / "src/kesra-private/config/library-download.json", "{\"schema\":1}");
  manifest.files = {{"src/kesra-private/config/library-download.json", std::string(64, 'a'), 12, false}};
  EXPECT_EQ(gl::readKesraGameTrust(dir_.path(), manifest).error().text(), "Kesra signed trust configuration changed");
}

}  // namespace
}  // namespace ledger_test
