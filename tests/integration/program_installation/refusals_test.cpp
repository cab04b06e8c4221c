// What the worker refuses in the account's paths and in its own folder, and
// one installation at a time.

#include <gtest/gtest.h>

#include "worker_world.hpp"

namespace program_installation_test {
namespace {

using foundation::json::Value;

const std::string kRuntime = "/Users/alice/runtime";
const std::string kOutside = "/private/var/root/outside";
const std::string kIndex = std::string(test_support::kInstallerIndexPath);

void mkfifo(PrivateRoot& root, const std::string& path) {
  auto made = root.run({.argv = {"/usr/bin/mkfifo", path}});
  ASSERT_TRUE(made && made->exitedWith(0));
  ASSERT_TRUE(root.changeOwner(path, kAlice));
}

TEST(ProgramWorkerRefusals, LinksAndFifosInTheAccountsPaths) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  world.control({.output = std::string(test_support::kCopiedResult)});
  ASSERT_TRUE(root.makeDirectory(kOutside, kRoot, 0700));
  ASSERT_TRUE(root.writeFile(kOutside + "/secret", "{\"index\":1}\n", kRoot, 0600));

  struct Row {
    std::string name;
    // Changes alice's runtime after it was signed.
    std::function<void(WorkerWorld&, const test_support::SignedRuntime&)> change;
    std::string error;
    bool receipt;  // an "Error" receipt (the refusal came after "Working")
  };
  const std::vector<Row> rows = {
      {"the source folder is a link",
       [](WorkerWorld& w, const auto& runtime) {
         ASSERT_TRUE(w.root.symlink(runtime.directory, "/Users/alice/linked"));
       },
       "linked installer directory refused", false},
      {"a member is a link to a root-only file",
       [](WorkerWorld& w, const auto& runtime) {
         ASSERT_TRUE(w.root.remove(runtime.directory + "/" + kIndex));
         ASSERT_TRUE(w.root.symlink(kOutside + "/secret", runtime.directory + "/" + kIndex));
       },
       "link in storage path", false},
      {"a member is a FIFO",
       [](WorkerWorld& w, const auto& runtime) {
         ASSERT_TRUE(w.root.remove(runtime.directory + "/" + kIndex));
         mkfifo(w.root, runtime.directory + "/" + kIndex);
       },
       "native copy source differs", true},
      {"the source record is a FIFO",
       [](WorkerWorld& w, const auto& runtime) {
         ASSERT_TRUE(w.root.remove(runtime.directory + "/quillmar-manifest.json"));
         mkfifo(w.root, runtime.directory + "/quillmar-manifest.json");
       },
       "invalid installer record", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = tokenOf(++n);
    const std::string directory = kRuntime + std::to_string(n);
    auto runtime = world.runtime(directory);
    row.change(world, runtime);
    auto source = runtime;
    if (row.name == "the source folder is a link") source.directory = "/Users/alice/linked";
    const Outcome outcome =
        world.run(world.request({.token = token, .runtime = source, .plan = test_support::componentsPlan()}));
    EXPECT_TRUE(outcome.exitedWith(1)) << outcome.errors;
    EXPECT_EQ(errorText(outcome), row.error);
    auto receipt = world.receiptValue(token);
    EXPECT_EQ(static_cast<bool>(receipt), row.receipt);
    if (receipt) {
      EXPECT_EQ(receipt->find("state")->text(), "Error");
      EXPECT_EQ(receipt->find("code")->text(), "PROGRAM_INSTALL_COPY_FAILED");
    }
    // Nothing of the refused member was placed, and nothing outside changed.
    EXPECT_FALSE(world.exists(kGenerations + "/" + runtime.generation + "/" + kIndex));
    EXPECT_EQ(*root.list(kOutside), std::vector<std::string>{"secret"});
  }

  // A request file that is a FIFO is refused without waiting on it.
  mkfifo(root, "/Users/alice/request-fifo.json");
  const Outcome fifo = world.run("/Users/alice/request-fifo.json");
  EXPECT_TRUE(fifo.exitedWith(1));
  EXPECT_EQ(errorText(fifo), "invalid installer record");

  // An account state root reached through a link.
  ASSERT_TRUE(root.makeDirectory("/Users/alice/state", kAlice, 0700));
  ASSERT_TRUE(root.symlink("/Users/alice/state", "/Users/alice/state-link"));
  auto runtime = world.runtime(kRuntime + "-state");
  const Outcome linkedState = world.run(world.request({.token = tokenOf(20),
                                                       .runtime = runtime,
                                                       .plan = test_support::componentsPlan(),
                                                       .accountStateRoot = "/Users/alice/state-link/x"}));
  EXPECT_TRUE(linkedState.exitedWith(1));
  EXPECT_EQ(errorText(linkedState), "installed personal account context differs");
  EXPECT_FALSE(world.receipt(tokenOf(20)));
}

TEST(ProgramWorkerRefusals, ACopyThatFailsItsDigestStaysPrivate) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  world.control({.output = std::string(test_support::kCopiedResult)});
  auto runtime = world.runtime(kRuntime);
  // Same size, other bytes: only the digest of the copy can tell.
  ASSERT_TRUE(root.writeFile(kRuntime + "/" + kIndex, "{\"index\":2}\n", kAlice, 0644));
  const std::string token = tokenOf(1);
  const Outcome outcome =
      world.run(world.request({.token = token, .runtime = runtime, .plan = test_support::componentsPlan()}));
  EXPECT_TRUE(outcome.exitedWith(1));
  EXPECT_EQ(errorText(outcome), "copied file checksum differs");
  const std::string generation = kGenerations + "/" + runtime.generation;
  auto partial = root.status(generation + "/" + kIndex + ".copy");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->mode, 0600u);
  EXPECT_EQ(partial->uid, 0u);
  EXPECT_FALSE(world.exists(generation + "/" + kIndex));
  // The completed members have their own modes.
  auto entry = root.status(generation + "/bin/quillmar-runtime");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mode, 0755u);
  EXPECT_EQ(world.receiptValue(token)->find("code")->text(), "PROGRAM_INSTALL_COPY_FAILED");
}

TEST(ProgramWorkerRefusals, OneInstallationAtATime) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime(kRuntime);
  world.control({.probe = kProbe, .sleepMs = 3000, .output = std::string(test_support::kCopiedResult)});
  const std::string first =
      world.request({.token = tokenOf(1), .runtime = runtime, .plan = test_support::componentsPlan()});
  auto job = root.start(world.command(first));
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_TRUE(world.await(kProbe));

  const Outcome second =
      world.run(world.request({.token = tokenOf(2), .runtime = runtime, .plan = test_support::componentsPlan()}));
  EXPECT_TRUE(second.exitedWith(1));
  EXPECT_EQ(errorText(second), "shared programme lifetime is occupied");
  EXPECT_FALSE(world.receipt(tokenOf(2)));

  auto ended = root.wait(*job, std::chrono::milliseconds(60'000));
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->exitedWith(0)) << (*ended)->errors;
  EXPECT_EQ(world.receiptValue(tokenOf(1))->find("state")->text(), "Copied");
}

TEST(ProgramWorkerRefusals, TheInstallerLockAndTheSystemsFolderAreKeptWhenUnknown) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime(kRuntime);
  world.control({.output = std::string(test_support::kCopiedResult)});
  const std::string request =
      world.request({.token = tokenOf(1), .runtime = runtime, .plan = test_support::componentsPlan()});

  // Someone else's folder where the Systems folder belongs.
  ASSERT_TRUE(root.makeDirectory(kSystems, kRoot, 0755));
  ASSERT_TRUE(root.writeFile(kSystems + "/notes.txt", "mine\n", kRoot, 0644));
  Outcome outcome = world.run(request);
  EXPECT_EQ(errorText(outcome), "unknown Systems program directory preserved");
  EXPECT_EQ(*root.list(kSystems), std::vector<std::string>{"notes.txt"});
  ASSERT_TRUE(root.remove(kSystems + "/notes.txt"));
  ASSERT_TRUE(root.writeFile(kSystems + "/quillmar-project-location.json",
                             R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})" "\n", kRoot, 0644));

  // A lock file with content, then a link in its place.
  ASSERT_TRUE(root.writeFile(kSystems + "/program-install.lock", "x", kRoot, 0644));
  outcome = world.run(request);
  EXPECT_EQ(errorText(outcome), "unknown shared installer lock retained");
  EXPECT_EQ(world.file(kSystems + "/program-install.lock"), "x");
  ASSERT_TRUE(root.remove(kSystems + "/program-install.lock"));
  ASSERT_TRUE(root.symlink(kOutside, kSystems + "/program-install.lock"));
  outcome = world.run(request);
  EXPECT_EQ(errorText(outcome), "unknown shared installer lock retained");
  EXPECT_FALSE(world.exists(kOutside));
  ASSERT_TRUE(root.remove(kSystems + "/program-install.lock"));

  outcome = world.run(request);
  EXPECT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  auto lock = root.status(kSystems + "/program-install.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->type, "file");
  EXPECT_EQ(lock->mode, 0644u);
  EXPECT_EQ(lock->size, 0);
}

}  // namespace
}  // namespace program_installation_test
