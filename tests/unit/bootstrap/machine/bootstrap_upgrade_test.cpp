/*
 * Checks how the bootstrap helper is found in a bundle, when one application identity may follow
 * another, and when an account root's fixed bootstrap copy may be swapped for a new helper. The
 * UpgradeBootstrap fixture lays an account root whose active generation carries the same bytes as
 * the installed copy, so upgradeBootstrap starts from a copy bound by a verified previous package.
 * Each refusal case then breaks one link of that chain. The last test runs
 * installation::installOwned three times over one root, so each install starts from the copy the
 * previous one left.
 */
#include <gtest/gtest.h>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "../bundle_fixture.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::machine {
namespace {

using bundle_fixture::makeBundle;
using bundles::Bundle;
using bundles::File;
using test_support::exists;
using test_support::modeOf;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Folds a result into one string, "ok" on success or the error text, so a single EXPECT_EQ shows
// the actual refusal when a case fails.
template <class T>
std::string errorText(const T& result) {
  return result ? std::string("ok") : result.error().text();
}

// On darwin the helper must sit at the Contents/Resources path with an executable mode, so 0644 or
// the resources/ layout is not found. Linux accepts 0700, and the Windows .exe is found even with
// 0644.
TEST(BootstrapMember, PathAndModeByTarget) {
  struct Row {
    const char* target;
    File file;
    bool found;
  };
  const std::string digest(64, 'a');
  const Row rows[] = {
      {"darwin-amd64", File{"Contents/Resources/bootstrap/quillmar-bootstrap", digest, 1, 0755, ""}, true},
      {"darwin-amd64", File{"Contents/Resources/bootstrap/quillmar-bootstrap", digest, 1, 0644, ""}, false},
      {"darwin-amd64", File{"Contents/Resources/bootstrap/quillmar-bootstrap", "", 0, 0, "elsewhere"}, false},
      {"darwin-amd64", File{"resources/bootstrap/quillmar-bootstrap", digest, 1, 0755, ""}, false},
      {"linux-amd64", File{"resources/bootstrap/quillmar-bootstrap", digest, 1, 0700, ""}, true},
      {"windows-amd64", File{"resources/bootstrap/quillmar-bootstrap.exe", digest, 1, 0644, ""}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.path + " " + row.target);
    Bundle bundle;
    bundle.target = row.target;
    // Each bundle holds only this row's file, so the outcome depends on that entry alone.
    bundle.files = {row.file};
    auto member = bootstrapMember(bundle);
    EXPECT_EQ(member.has_value(), row.found);
    if (!member) {
      EXPECT_EQ(member.error().text(), "closed bootstrap member absent");
    }
  }
}

// Either revision order passes even with different profile digests, but an equal revision passes
// only with an equal profile. A missing second identity asks for review rather than counting as a
// change, and a changed dataId is refused even when the revision rises.
TEST(CompatibleMachineAccountIdentity, EitherOrder) {
  // Builds an identity at the given revision with its profile digest filled by one repeated
  // character, wrapped as optional so that nullopt can go in the same position.
  auto identity = [](int64_t revision, char profile) {
    auto id = bundle_fixture::sampleIdentity(revision);
    id.profileSHA256 = std::string(64, profile);
    return std::optional<bundles::ApplicationIdentity>(id);
  };
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(3, 'a'), identity(2, 'b'), "darwin-amd64")), "ok");
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(2, 'a'), identity(3, 'b'), "darwin-amd64")), "ok");
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(2, 'a'), identity(2, 'a'), "darwin-amd64")), "ok");
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(2, 'a'), identity(2, 'b'), "darwin-amd64")),
            "update changes application, architecture or data identity");
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(2, 'a'), std::nullopt, "darwin-amd64")),
            "application identity migration needs review");
  auto other = identity(3, 'a');
  other->nativeBinding.dataId = "other";
  EXPECT_EQ(errorText(compatibleMachineAccountIdentity(identity(2, 'a'), other, "darwin-amd64")),
            "update changes application, architecture or data identity");
}

// An account root whose active generation binds the installed bootstrap's bytes.
class UpgradeBootstrap : public ::testing::Test {
 protected:
  // Moves the old bundle into generations under its generation name and writes the installed copy
  // with the same bytes, so record.active names a generation that binds the copy. The new helper
  // and the 2.0.0 bundle carrying its bytes are laid beside it.
  void SetUp() override {
    test_support::makeDirs(root + "/generations");
    old = makeBundle(dir / "old", {.bootstrap = std::string("old bootstrap")});
    ASSERT_EQ(::rename((dir / "old").c_str(), (root + "/generations/" + old.generation).c_str()), 0);
    writeFile(root + "/quillmar-bootstrap", "old bootstrap", 0700);
    record.schema = 1;
    record.target = "darwin-amd64";
    record.active = old.generation;
    writeFile(dir / "new-bootstrap", "new bootstrap", 0755);
    fresh = makeBundle(dir / "new", {.version = "2.0.0", .bootstrap = std::string("new bootstrap")});
  }

  // Passes the claimed digest and size of dir/new-bootstrap; the tests vary them to show that both
  // must match the new bundle's helper.
  Status upgrade(const std::string& digest, int64_t size) {
    return upgradeBootstrap(root, dir / "new-bootstrap", digest, size, record, fresh.bundle);
  }

  TempDir dir;
  // Declared after dir because members are initialized in declaration order and this reads dir.
  const std::string root = dir / "account";
  bundle_fixture::Made old;
  bundle_fixture::Made fresh;
  installation::Installation record;
  const std::string newDigest = foundation::crypto::sha256Hex("new bootstrap");
};

TEST_F(UpgradeBootstrap, ReplacesABoundBootstrap) {
  ASSERT_EQ(errorText(upgrade(newDigest, 13)), "ok");
  EXPECT_EQ(readFile(root + "/quillmar-bootstrap"), "new bootstrap");
  // The copy keeps 0700 although the source helper was written 0755, and no digest-named .new
  // temporary is left beside it.
  EXPECT_EQ(modeOf(root + "/quillmar-bootstrap"), 0700u);
  EXPECT_FALSE(exists(root + "/quillmar-bootstrap." + newDigest + ".new"));
}

TEST_F(UpgradeBootstrap, Refusals) {
  // One byte too many, then a digest the fresh bundle does not carry: both count as an unbound
  // replacement.
  EXPECT_EQ(errorText(upgrade(newDigest, 14)), "replacement helper is not bound to the verified new package");
  EXPECT_EQ(errorText(upgrade(std::string(64, 'e'), 13)),
            "replacement helper is not bound to the verified new package");
  writeFile(root + "/quillmar-bootstrap", "someone else's bootstrap", 0700);
  EXPECT_EQ(errorText(upgrade(newDigest, 13)),
            "unknown fixed bootstrap retained; no verified previous package binds its bytes");
  EXPECT_EQ(readFile(root + "/quillmar-bootstrap"), "someone else's bootstrap");
  // A generation whose descriptor no longer has its name binds nothing.
  writeFile(root + "/quillmar-bootstrap", "old bootstrap", 0700);
  writeFile(root + "/generations/" + old.generation + "/quillmar-bundle.json",
            readFile(root + "/generations/" + old.generation + "/quillmar-bundle.json") + " ");
  EXPECT_EQ(errorText(upgrade(newDigest, 13)),
            "unknown fixed bootstrap retained; no verified previous package binds its bytes");
}

TEST(InstallUpgradesTheBootstrap, WhenTheNewBundleBindsTheRunningProgram) {
  TempDir dir;
  records::setEventSink([](std::string_view) {});
  writeFile(dir / "old-running", "old bootstrap", 0755);
  writeFile(dir / "new-running", "new bootstrap", 0755);
  auto first = makeBundle(dir / "v1", {.bootstrap = std::string("old bootstrap")});
  auto second = makeBundle(dir / "v2", {.version = "2.0.0", .bootstrap = std::string("new bootstrap")});
  auto third = makeBundle(dir / "v3", {.version = "3.0.0", .payload = "3"});
  // All three installs share one root and data folder, so each starts from the copy the last one
  // left; the running path is the program the install may take as the new helper.
  auto install = [&](const std::string& bundle, const std::string& generation, const std::string& running) {
    return installation::installOwned(
        {.bundle = bundle, .root = dir / "root", .data = dir / "data", .expectedManifest = generation, .shortcut = false},
        installation::InstallHost{running, ""});
  };
  ASSERT_EQ(errorText(install(dir / "v1", first.generation, dir / "old-running")), "ok");
  EXPECT_EQ(readFile(dir / "root/quillmar-bootstrap"), "old bootstrap");
  ASSERT_EQ(errorText(install(dir / "v2", second.generation, dir / "new-running")), "ok");
  EXPECT_EQ(readFile(dir / "root/quillmar-bootstrap"), "new bootstrap");
  // A bundle that does not carry the running program cannot replace the copy.
  writeFile(dir / "third-running", "third bootstrap", 0755);
  // "third bootstrap" is not among v3's files, so the install is refused and the copy from v2
  // stays.
  EXPECT_EQ(errorText(install(dir / "v3", third.generation, dir / "third-running")),
            "replacement helper is not bound to the verified new package");
  EXPECT_EQ(readFile(dir / "root/quillmar-bootstrap"), "new bootstrap");
  records::setEventSink(nullptr);
}

}  // namespace
}  // namespace bootstrap::machine
