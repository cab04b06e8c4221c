// The machine baseline laid at the compiled-in locations of a private root,
// read by a program that is the baseline's own bootstrap, and a signed
// runtime prepared by an account.

#include <gtest/gtest.h>

#include "foundation/crypto/sha256.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"
#include "support/signed_source.hpp"

namespace {

using qm::test::kAlice;

std::string hexKey(const test_support::Ed25519Signer& signer) { return foundation::crypto::hex(signer.rawPublicKey()); }

TEST(MachineBaselineFixture, LaidAtTheCompiledInPlaceAndReadByItsOwnBootstrap) {
  QM_START_PRIVATE_ROOT(root);
  test_support::PrivateRootTree tree(root);
  auto baseline = test_support::layMachineBaseline(tree, {.bootstrapProgram = QM_BASELINE_PROBE});
  ASSERT_TRUE(baseline) << baseline.error().text();
  EXPECT_EQ(baseline->machineRoot, "/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program");
  auto record = root.status(baseline->machineRoot + "/machine-installation.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uid, 0u);
  EXPECT_EQ(record->mode, 0644u);

  // The machine root's bootstrap and the native executable are the same program.
  for (const std::string& program : {baseline->machineRoot + "/quillmar-bootstrap", baseline->nativeExecutable}) {
    auto ran = root.run({.argv = {program, "authority", baseline->machineRoot}});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(ran->exitedWith(0)) << ran->output << ran->errors;
    EXPECT_EQ(ran->output, hexKey(baseline->keys->installer) + "\n");
  }

  // A member may be a program of the build tree, copied in.
  test_support::SignedRuntimeOptions options{.directory = "/Users/alice/Programs/runtime", .owner = kAlice};
  options.files.push_back({"bin/helper", "", true, QM_BASELINE_PROBE});
  auto runtime = test_support::laySignedRuntime(tree, baseline->keys->installer, options);
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto helper = root.status("/Users/alice/Programs/runtime/bin/helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->uid, kAlice.uid);
  EXPECT_EQ(helper->mode, 0755u);
  EXPECT_GT(helper->size, 1000);
  auto admitted =
      root.run({.argv = {baseline->nativeExecutable, "runtime", baseline->machineRoot, runtime->directory}});
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->output, runtime->hash + " " + runtime->generation + "\n") << admitted->errors;

  // A source reached through a link of the account is refused.
  ASSERT_TRUE(root.symlink("Programs/runtime", "/Users/alice/linked"));
  auto linked =
      root.run({.argv = {baseline->nativeExecutable, "runtime", baseline->machineRoot, "/Users/alice/linked"}});
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->exitedWith(1));
  EXPECT_EQ(linked->output, "refused: linked installer directory refused\n");
}

TEST(MachineBaselineFixture, AnotherProgramIsNotTheBaselinesBootstrap) {
  QM_START_PRIVATE_ROOT(root);
  test_support::PrivateRootTree tree(root);
  // The baseline's bootstrap is a small script: the probe's bytes differ.
  auto baseline = test_support::layMachineBaseline(tree);
  ASSERT_TRUE(baseline) << baseline.error().text();
  auto ran = root.run({.argv = {QM_BASELINE_PROBE, "authority", baseline->machineRoot}});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->exitedWith(1));
  EXPECT_EQ(ran->output, "refused: fixed installed bootstrap required\n");
}

}  // namespace
