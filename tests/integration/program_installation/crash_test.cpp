// A worker that ends abruptly at each step leaves a state that the next run
// with the same request completes as an uninterrupted run would.

#include <gtest/gtest.h>
#include <signal.h>

#include "foundation/crypto/sha256.hpp"
#include "worker_world.hpp"

namespace program_installation_test {
namespace {

using foundation::json::Value;

std::string copiedReceipt(const std::string& token, const std::string& text, const std::string& result) {
  return R"({"project":"vuro","requestSHA256":")" + foundation::crypto::sha256Hex(text) + R"(","result":)" + result +
         R"(,"schema":1,"sourceRemoved":false,"state":"Copied","token":")" + token + "\"}\n";
}

std::string componentsResult(const std::string& token) {
  return R"({"project":"vuro","sourceRemoved":false,"state":"Copied","token":")" + token + "\"}";
}

// Every file below a folder with its size and mode, as `find` shows them.
std::string tree(PrivateRoot& root, const std::string& folder) {
  auto listed = root.run({.argv = {"/usr/bin/find", folder, "-printf", "%P %y %s %m\n"}});
  if (!listed || !listed->exitedWith(0)) return "(unreadable)";
  auto sorted = root.run({.argv = {"/usr/bin/sort"}, .input = listed->output});
  return sorted ? sorted->output : "(unsorted)";
}

TEST(ProgramWorkerCrash, EachInterruptedStepIsCompletedByTheNextRun) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  world.control({.output = std::string(test_support::kCopiedResult)});
  // The reference: the same request carried out without interruption, in a
  // runtime of its own.
  auto referenceFiles = test_support::fakeCopyRuntimeFiles(kFakeCopyProgram, "{\"index\":100}\n");
  ASSERT_TRUE(referenceFiles);
  auto reference = world.runtime("/Users/alice/reference", {.files = *referenceFiles});
  const std::string referenceToken = tokenOf(99);
  const std::string referenceText = test_support::programRequestText(
      {.token = referenceToken, .runtime = reference, .plan = test_support::componentsPlan()});
  ASSERT_TRUE(world.run(world.requestText(referenceToken, referenceText)).exitedWith(0));
  const std::string referenceTree = tree(root, kGenerations + "/" + reference.generation);

  int n = 0;
  for (const std::string point : {"program-runtime-member-1", "program-runtime-member-2", "program-working-written",
                                  "program-copy-starting", "program-floor-written"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(root.remove(kFloor));
    const std::string token = tokenOf(++n);
    // Runtimes differ only in their index, so each crash starts from nothing.
    auto files = test_support::fakeCopyRuntimeFiles(kFakeCopyProgram, "{\"index\":" + std::to_string(100 + n) + "}\n");
    ASSERT_TRUE(files);
    auto runtime = world.runtime("/Users/alice/runtime" + std::to_string(n), {.files = *files});
    const std::string text = test_support::programRequestText(
        {.token = token, .runtime = runtime, .plan = test_support::componentsPlan()});
    const std::string request = world.requestText(token, text);

    const Outcome crashed = world.run(request, {"QM_FAULT_POINT=" + point});
    ASSERT_EQ(crashed.end, Outcome::End::signaled) << crashed.errors;
    EXPECT_EQ(crashed.code, SIGKILL);
    auto receipt = world.receiptValue(token);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->find("state")->text(), "Working");

    const Outcome rerun = world.run(request);
    ASSERT_TRUE(rerun.exitedWith(0)) << rerun.errors;
    EXPECT_EQ(world.receipt(token), copiedReceipt(token, text, componentsResult(token)));
    EXPECT_EQ(world.file(kFloor), R"({"schema":1,"project":"vuro","sequence":1})" "\n");
    EXPECT_FALSE(world.exists(kJobs + "/proof-" + token));
    // The generation as the uninterrupted run left its own: the index member
    // differs in content only.
    EXPECT_EQ(tree(root, kGenerations + "/" + runtime.generation), referenceTree);
  }
}

TEST(ProgramWorkerCrash, AKilledWorkerTakesItsCopyProgramAlong) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime("/Users/alice/runtime");
  const std::string token = tokenOf(1);
  const std::string text = test_support::programRequestText(
      {.token = token, .runtime = runtime, .plan = test_support::componentsPlan()});
  const std::string request = world.requestText(token, text);
  world.control({.probe = kProbe, .sleepMs = 600'000, .output = std::string(test_support::kCopiedResult)});

  auto job = root.start(world.command(request));
  ASSERT_TRUE(job) << job.error().text();
  ASSERT_TRUE(world.await(kProbe));
  auto probe = foundation::json::parse(*world.file(kProbe));
  ASSERT_TRUE(probe);
  const std::string pid = foundation::json::encode(*probe->find("pid"));
  ASSERT_TRUE(world.exists("/proc/" + pid));

  // As the broker does at its limit: the worker alone is killed.
  auto killed = root.run({.argv = {"/bin/kill", "-KILL", std::to_string(job->pid)}});
  ASSERT_TRUE(killed && killed->exitedWith(0));
  auto ended = root.wait(*job, std::chrono::milliseconds(10'000));
  ASSERT_TRUE(ended && *ended);
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !world.exists("/proc/" + pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the copy program outlived its worker";
  EXPECT_EQ(world.receiptValue(token)->find("state")->text(), "Working");
  EXPECT_TRUE(world.exists(kJobs + "/proof-" + token));

  // The next run removes the stale proof folder and works the request again.
  world.control({.output = std::string(test_support::kCopiedResult)});
  const Outcome rerun = world.run(request);
  ASSERT_TRUE(rerun.exitedWith(0)) << rerun.errors;
  EXPECT_EQ(world.receipt(token), copiedReceipt(token, text, componentsResult(token)));
  EXPECT_FALSE(world.exists(kJobs + "/proof-" + token));
}

}  // namespace
}  // namespace program_installation_test
