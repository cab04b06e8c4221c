// The installer lock and the installation of one runtime generation, in a
// temporary tree (as root: the baseline must be root's), with races in the
// account's folders made by the file layer's hook between walk and work.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bootstrap/program_installation/program_installation.hpp"
#include "foundation/files/files.hpp"
#include "support/machine_baseline.hpp"
#include "support/signed_source.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::program_installation {
namespace {

namespace files = foundation::files;
using test_support::TempDir;

// 2099-01-01T00:00:00Z, the fixture's default expiry, less a day.
const foundation::time::Instant kNow{4070908800 - 86400, 0};

// Copies the signer's raw public key bytes into the fixed-size key type that verification and
// installation take.
signed_programs::Ed25519PublicKey rawKey(const test_support::Ed25519Signer& signer) {
  signed_programs::Ed25519PublicKey key{};
  const auto raw = signer.rawPublicKey();
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// A temporary machine with a laid baseline whose locations point inside the temporary folder, so
// installations never touch the real system.
struct World {
  TempDir dir;
  machine::MachineLocations locations{dir / "Applications", dir / "opt/quillmar-studios"};
  test_support::HostTree tree;
  // Stays default if laying failed; that failure is already recorded, so later steps report their
  // own errors rather than crash.
  test_support::MachineBaselineFixture baseline;

  World() {
    auto laid = test_support::layMachineBaseline(tree, {.applications = dir / "Applications"});
    if (!laid) ADD_FAILURE() << laid.error().text();
    if (laid) baseline = *laid;
    // The Systems program folder with its marker, as the first run leaves it.
    if (auto lock = lockPublisherPrograms(locations); !lock) ADD_FAILURE() << lock.error().text();
  }

  // Signed with the baseline's installer key, which is the same key install() verifies against; by
  // default the runtime lies in a folder under the account's home.
  test_support::SignedRuntime runtime(test_support::SignedRuntimeOptions options = {}) {
    if (options.directory.empty()) options.directory = dir / "Users/alice/runtime";
    auto laid = test_support::laySignedRuntime(tree, baseline.keys->installer, options);
    if (!laid) ADD_FAILURE() << laid.error().text();
    return laid ? *laid : test_support::SignedRuntime{};
  }

  // Admits the runtime and installs it under a fresh installer lock.
  Result<files::Folder> install(const test_support::SignedRuntime& runtime) {
    // Verification first, then a fresh installer lock held only for the installation call; the
    // source directory is given again so installation reads the files that were just admitted.
    const signed_programs::ProgramEnvelope envelope{runtime.payload, runtime.signature};
    const auto key = rawKey(baseline.keys->installer);
    auto admitted = signed_programs::verifyProgramSource(envelope, runtime.directory, key, "darwin-x64", kNow);
    if (!admitted) return std::unexpected(admitted.error());
    auto lock = lockPublisherPrograms(locations);
    if (!lock) return std::unexpected(lock.error());
    return installProgramRuntime(envelope, runtime.directory, admitted->hash, admitted->manifest, lock->systems(),
                                 key);
  }

  // The folder where the runtime's generation is installed, used to plant leftovers and to check
  // the result.
  std::string generation(const test_support::SignedRuntime& runtime) const {
    return locations.systemsProgramDirectory() + "/library-generations/" + runtime.generation;
  }
};

// Every test here runs with both walk modes. TearDown clears the hook and restores one-call walks
// so later tests start from the default.
class RuntimeInstallWalks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { files::testing::setOneCallWalks(GetParam()); }
  void TearDown() override {
    files::testing::setAfterWalk(nullptr);
    files::testing::setOneCallWalks(true);
  }
};
INSTANTIATE_TEST_SUITE_P(RuntimeInstall, RuntimeInstallWalks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneCall" : "PerElement"; });

// The lock is exclusive: a second attempt is refused while the first is held and succeeds once it
// is released. Taking it also writes the lock file with mode 0644 and the project marker.
TEST(PublisherProgramsLock, OneHolderAtATime) {
  World world;
  auto first = lockPublisherPrograms(world.locations);
  ASSERT_TRUE(first) << first.error().text();
  const std::string lockPath = world.locations.systemsProgramDirectory() + "/program-install.lock";
  EXPECT_EQ(test_support::modeOf(lockPath), 0644u);
  EXPECT_EQ(test_support::readFile(world.locations.systemsProgramDirectory() + "/quillmar-project-location.json"),
            R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})" "\n");
  auto second = lockPublisherPrograms(world.locations);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "shared programme lifetime is occupied");
  first->release();
  EXPECT_TRUE(lockPublisherPrograms(world.locations));
}

TEST(PublisherProgramsLock, MakesTheMissingPublisherFolderExactly0755) {
  World world;
  const std::string applications = world.dir / "Elsewhere";
  const machine::MachineLocations locations{applications, world.dir / "opt"};
  // With umask 077 a plain mkdir would give 0700, so 0755 on all three folders shows the modes are
  // set explicitly. The umask is restored before any assertion can return early.
  const mode_t saved = ::umask(077);
  auto lock = lockPublisherPrograms(locations);
  ::umask(saved);
  ASSERT_TRUE(lock) << lock.error().text();
  for (const std::string& folder : {applications, locations.publisherDirectory(), locations.systemsProgramDirectory()}) {
    EXPECT_EQ(test_support::modeOf(folder), 0755u) << folder;
  }
}

// The 300,000-byte member is larger than the 1,000-byte prefix left in its ".copy" file, so
// finishing it shows the copy resumes and the temporary file is then removed. The executable flag
// gives 0755 and other files 0644.
TEST(RuntimeInstall, InstallsExactlyAndContinuesAnInterruptedCopy) {
  World world;
  auto runtime = world.runtime({.files = {{"bin/quillmar-runtime", "#!/bin/sh\nexit 0\n", true},
                                          {"lib/a/b/data.bin", std::string(300'000, 'd'), false},
                                          {"lib/runtime.js", "console.log('runtime')\n", false}}});
  // An interrupted run left a verified prefix of one member behind.
  const std::string generation = world.generation(runtime);
  test_support::makeDirs(generation + "/lib/a/b");
  test_support::writeFile(generation + "/lib/a/b/data.bin.copy", std::string(1000, 'd'), 0600);

  auto installed = world.install(runtime);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->path(), generation);
  EXPECT_EQ(test_support::readFile(generation + "/lib/a/b/data.bin"), std::string(300'000, 'd'));
  EXPECT_FALSE(test_support::exists(generation + "/lib/a/b/data.bin.copy"));
  EXPECT_EQ(test_support::modeOf(generation + "/bin/quillmar-runtime"), 0755u);
  EXPECT_EQ(test_support::modeOf(generation + "/lib/runtime.js"), 0644u);
  EXPECT_EQ(test_support::readFile(generation + "/quillmar-manifest.json"), runtime.recordText);
  // Installing again changes nothing.
  EXPECT_TRUE(world.install(runtime));
}

// Each row starts a fresh World, so one planted leftover cannot affect the next. In each case the
// found content is kept and the installation stops with its own message.
TEST(RuntimeInstall, WhatIsFoundInTheGenerationIsKept) {
  struct Row {
    const char* name;
    std::function<void(const std::string& generation)> plant;
    std::string error;
  };
  const Row rows[] = {
      {"an extra file", [](const std::string& g) { test_support::writeFile(g + "/notes.txt", "mine"); },
       "unknown runtime file preserved"},
      {"a folder at a member's path", [](const std::string& g) { test_support::makeDirs(g + "/lib/runtime.js"); },
       "unknown runtime directory preserved"},
      {"a member with other bytes",
       [](const std::string& g) {
         test_support::makeDirs(g + "/lib");
         test_support::writeFile(g + "/lib/runtime.js", "other");
       },
       "existing installation member differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    auto runtime = world.runtime();
    const std::string generation = world.generation(runtime);
    test_support::makeDirs(generation);
    row.plant(generation);
    auto installed = world.install(runtime);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), row.error);
  }
}

// Counts the walks that reach `folder` and swaps it for a link to `target`
// after the walk numbered `swapAt` (0: never).
std::shared_ptr<int> swapAfterWalk(const std::string& folder, const std::string& target, int swapAt) {
  // The count runs on every walk of the folder; the swap happens only when the count equals
  // swapAt, and because the count starts at 1, a swapAt of 0 never swaps.
  auto reached = std::make_shared<int>(0);
  files::testing::setAfterWalk([=](const files::Folder& walked) {
    if (walked.path() != folder || ++*reached != swapAt) return;
    // The real folder is kept under "-moved" and a link to the target takes its name, so the path
    // now leads outside.
    ASSERT_EQ(::rename(folder.c_str(), (folder + "-moved").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
  });
  return reached;
}

TEST_P(RuntimeInstallWalks, TheAccountCannotRedirectACopyBySwappingItsFolders) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  const std::string inside = "console.log('runtime')\n";
  // Equal sizes mean a size check alone cannot tell the outside bytes from the real ones.
  const std::string outside = "console.log('OUTSIDE')\n";  // the same size
  for (const std::string folder : {"lib", ""}) {
    // How often the installation walks to the folder: the last walk is the
    // copy's own.
    int walks = 0;
    {
      World world;
      auto runtime = world.runtime();
      // No target and a swapAt of 0: this pass only counts the walks.
      auto reached = swapAfterWalk(folder.empty() ? runtime.directory : runtime.directory + "/" + folder, "", 0);
      ASSERT_TRUE(world.install(runtime));
      files::testing::setAfterWalk(nullptr);
      walks = *reached;
    }
    // At least two walks are needed so that swapping after the first walk differs from swapping
    // after the copy's own.
    ASSERT_GE(walks, 2) << folder;
    for (int swapAt : {1, walks}) {
      SCOPED_TRACE("folder \"" + folder + "\" swapped after walk " + std::to_string(swapAt));
      World world;
      auto runtime = world.runtime();
      // An outside copy of the source in which the member has other bytes.
      test_support::makeDirs(world.dir / "outside/lib", 0700);
      test_support::writeFile(world.dir / "outside/lib/runtime.js", outside, 0600);
      const std::string swapped = folder.empty() ? runtime.directory : runtime.directory + "/" + folder;
      // Swapping the root points at outside and swapping lib points at outside/lib, so in both
      // cases lib/runtime.js resolves to the outside bytes.
      auto reached = swapAfterWalk(swapped, folder.empty() ? world.dir / "outside" : world.dir / "outside/lib", swapAt);
      auto installed = world.install(runtime);
      files::testing::setAfterWalk(nullptr);
      // Confirms the swap really happened rather than the walk never reaching it.
      EXPECT_GE(*reached, swapAt);
      // A swap before the copy's own walk is refused; after it, the copy
      // goes on in the folder that was walked. Never the outside bytes, and
      // nothing outside changed.
      const std::string member = world.generation(runtime) + "/lib/runtime.js";
      if (swapAt == walks) {
        ASSERT_TRUE(installed) << installed.error().text();
        EXPECT_EQ(test_support::readFile(member), inside);
      } else {
        ASSERT_FALSE(installed);
        // A swap before the copy's walk is refused as not a folder, and no partial ".copy" file is
        // left.
        EXPECT_TRUE(installed.error().is(files::kNotFolder)) << installed.error().text();
        EXPECT_FALSE(test_support::exists(member + ".copy"));
      }
      // The outside tree is unchanged and has no new entries.
      EXPECT_EQ(test_support::readFile(world.dir / "outside/lib/runtime.js"), outside);
      EXPECT_EQ(*files::listNames(world.dir / "outside/lib"), std::vector<std::string>{"runtime.js"});
    }
  }
}

// Right after lib is walked, its member is replaced by a FIFO. Opening a FIFO for reading blocks
// until a writer appears, so the test completing at all shows the member is refused without
// waiting.
TEST_P(RuntimeInstallWalks, AFifoSwappedInForAMemberIsRefusedWithoutWaiting) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  World world;
  auto runtime = world.runtime();
  const std::string lib = runtime.directory + "/lib";
  auto done = std::make_shared<bool>(false);
  files::testing::setAfterWalk([&, done](const files::Folder& reached) {
    // The flag limits the swap to the first walk of lib.
    if (*done || reached.path() != lib) return;
    *done = true;
    ASSERT_EQ(::unlink((lib + "/runtime.js").c_str()), 0);
    ASSERT_EQ(::mkfifo((lib + "/runtime.js").c_str(), 0644), 0);
  });
  auto installed = world.install(runtime);
  files::testing::setAfterWalk(nullptr);
  // Confirms the hook fired, so the refusal comes from the FIFO.
  EXPECT_TRUE(*done);
  ASSERT_FALSE(installed);
  // Nothing is installed at the member's path.
  EXPECT_FALSE(test_support::exists(world.generation(runtime) + "/lib/runtime.js"));
}

}  // namespace
}  // namespace bootstrap::program_installation
