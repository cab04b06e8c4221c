// The publisher tool's program commands, run as a program: what they make is
// what the privileged installer admits.

#include <gtest/gtest.h>
#include <unistd.h>

#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/signing_keys.hpp"
#include "publisher_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;
using test_support::writeFile;
namespace programs = bootstrap::signed_programs;

using publisher_run::publish;
using publisher_run::Ran;

programs::Ed25519PublicKey keyFromPem(const std::string& pem) {
  auto block = foundation::crypto::pem::decode(pem);
  EXPECT_TRUE(block);
  auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  EXPECT_TRUE(key && key->ed25519);
  return key && key->ed25519 ? *key->ed25519 : programs::Ed25519PublicKey{};
}

struct Keys {
  TempDir dir;
  Keys() {
    for (const char* name : {"installer", "launcher"}) {
      Ran ran = publish(
          {"keygen", "--private", dir / (std::string(name) + ".key"), "--public", dir / (std::string(name) + ".pub")});
      EXPECT_EQ(ran.code, 0) << ran.error;
    }
  }
};

TEST(PublisherProgram, AuthorityFileFromTwoPublicKeys) {
  Keys keys;
  Ran ran = publish({"program-authority", "--installer-key", keys.dir / "installer.pub", "--launcher-key",
                     keys.dir / "launcher.pub"});
  ASSERT_EQ(ran.code, 0) << ran.error;
  ASSERT_TRUE(ran.output.ends_with("}\n"));
  programs::ProgramAuthorityRecord record;
  ASSERT_TRUE(foundation::json::decode(ran.output, record, {.refuseUnknownMembers = true}));
  EXPECT_EQ(record.schema, 1);
  EXPECT_EQ(record.project, "vuro");
  EXPECT_EQ(record.target, "darwin-x64");
  EXPECT_EQ(record.launcher.project, "quillmar-launcher-vuro");
  EXPECT_EQ(record.publicKey, test_support::readFile(keys.dir / "installer.pub"));
  EXPECT_EQ(record.launcher.publicKey, test_support::readFile(keys.dir / "launcher.pub"));

  writeFile(keys.dir / "ec.pub", foundation::crypto::pem::encode("PUBLIC KEY", test_support::otherPublicKeyDer("EC")));
  const struct {
    const char* installer;
    const char* launcher;
    const char* message;
  } refused[] = {
      {"installer.pub", "installer.pub", "the installer and launcher keys must differ"},
      {"ec.pub", "launcher.pub", "not an Ed25519 public key"},
      {"installer.key", "launcher.pub", "not a valid subject public key info"},
  };
  for (const auto& row : refused) {
    Ran bad = publish(
        {"program-authority", "--installer-key", keys.dir / row.installer, "--launcher-key", keys.dir / row.launcher});
    EXPECT_EQ(bad.code, 1) << row.installer;
    EXPECT_NE(bad.error.find(row.message), std::string::npos) << bad.error;
    EXPECT_TRUE(bad.output.empty());
  }
  EXPECT_EQ(publish({"program-authority", "--installer-key", keys.dir / "installer.pub"}).code, 2);
}

TEST(PublisherProgram, SignedRuntimeSourceIsAdmitted) {
  Keys keys;
  TempDir dir;
  const std::string runtime = dir / "runtime";
  test_support::makeDirs(runtime + "/bin");
  test_support::makeDirs(runtime + "/lib/deep");
  writeFile(runtime + "/bin/quillmar-runtime", "#!/bin/sh\nexit 0\n", 0750);
  writeFile(runtime + "/lib/deep/data.bin", std::string(1000, 'x'), 0600);
  writeFile(runtime + "/quillmar-manifest.json", "an old record, left out", 0644);

  Ran manifest = publish({"program-manifest", runtime, "--entry", "bin/quillmar-runtime", "--version", "1.2.3",
                          "--sequence", "7", "--expires", "2099-01-01T00:00:00Z"});
  ASSERT_EQ(manifest.code, 0) << manifest.error;
  programs::ProgramManifest decoded;
  ASSERT_TRUE(foundation::json::decode(manifest.output, decoded, {.refuseUnknownMembers = true}));
  EXPECT_EQ(decoded.role, "runtime");
  EXPECT_EQ(decoded.target, "darwin-x64");
  EXPECT_EQ(decoded.sequence, 7);
  ASSERT_EQ(decoded.files.size(), 2u);
  EXPECT_EQ(decoded.files[0],
            (programs::ProgramMember{"bin/quillmar-runtime", foundation::crypto::sha256Hex("#!/bin/sh\nexit 0\n"), 17,
                                     true}));
  EXPECT_TRUE(decoded.files[0].executable);
  EXPECT_EQ(decoded.files[1].path, "lib/deep/data.bin");
  EXPECT_EQ(decoded.files[1].size, 1000);
  EXPECT_FALSE(decoded.files[1].executable);
  writeFile(dir / "manifest.json", manifest.output);

  Ran source =
      publish({"program-source", runtime, "--key", keys.dir / "installer.key", "--manifest", dir / "manifest.json"});
  ASSERT_EQ(source.code, 0) << source.error;
  programs::ProgramSourceRecord record;
  ASSERT_TRUE(foundation::json::decode(test_support::readFile(runtime + "/quillmar-manifest.json"), record));
  EXPECT_EQ(source.output, record.generation + "\n");
  EXPECT_EQ(record.generation, "runtime-" + record.hash);

  const auto key = keyFromPem(test_support::readFile(keys.dir / "installer.pub"));
  auto admitted =
      programs::verifyProgramSource(record.envelope, runtime, key, "darwin-x64", foundation::time::currentInstant());
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->hash, record.hash);
  EXPECT_EQ(admitted->manifest.files, decoded.files);
  auto installed =
      programs::programRuntimeSourceRecord(record.envelope, runtime, admitted->hash, admitted->manifest, key);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->generation, record.hash);

  // A folder that changed since its manifest was made is not signed.
  writeFile(runtime + "/lib/extra", "new");
  Ran changed =
      publish({"program-source", runtime, "--key", keys.dir / "installer.key", "--manifest", dir / "manifest.json"});
  EXPECT_EQ(changed.code, 1);
  EXPECT_NE(changed.error.find("differ from the manifest"), std::string::npos) << changed.error;
}

TEST(PublisherProgram, ManifestRefusals) {
  TempDir dir;
  test_support::makeDirs(dir / "runtime/bin");
  writeFile(dir / "runtime/bin/run", "#!/bin/sh\n", 0755);
  writeFile(dir / "runtime/notes", "text", 0644);
  const auto manifest = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"program-manifest", dir / "runtime", "--version", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return publish(arguments);
  };
  const std::vector<std::string> good = {"--entry", "bin/run", "--sequence", "1", "--expires", "2099-01-01T00:00:00Z"};
  EXPECT_EQ(manifest(good).code, 0);
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } rows[] = {
      {{"--entry", "notes", "--sequence", "1", "--expires", "2099-01-01T00:00:00Z"}, "executable file"},
      {{"--entry", "bin/run", "--sequence", "0", "--expires", "2099-01-01T00:00:00Z"}, "--sequence"},
      {{"--entry", "bin/run", "--sequence", "-3", "--expires", "2099-01-01T00:00:00Z"}, "--sequence"},
      {{"--entry", "bin/run", "--sequence", "1", "--expires", "2099-01-01"}, "--expires"},
  };
  for (const auto& row : rows) {
    Ran ran = manifest(row.arguments);
    EXPECT_EQ(ran.code, 1) << row.message;
    EXPECT_NE(ran.error.find(row.message), std::string::npos) << ran.error;
  }
  ASSERT_EQ(::symlink("run", (dir / "runtime/bin/alias").c_str()), 0);
  Ran linked = manifest(good);
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.error.find("is a link"), std::string::npos) << linked.error;
  EXPECT_EQ(publish({"program-manifest", dir / "runtime", "--entry", "bin/run"}).code, 2);
}

}  // namespace
