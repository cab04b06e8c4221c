// "project" requests, repeated requests, the token's ownership and the
// runtime sequence floor, with the real quillmar-bootstrap as the worker.

#include <gtest/gtest.h>

#include "worker_world.hpp"

namespace program_installation_test {
namespace {

using foundation::json::Value;

const std::string kSources = "/Users/alice/project";

// Three runtimes laid where a "project" plan expects them.
std::vector<test_support::SignedRuntime> projectRuntimes(WorkerWorld& world, int64_t sequence = 5) {
  std::vector<test_support::SignedRuntime> runtimes;
  for (int i = 0; i < 3; ++i) {
    auto laid = test_support::layProjectRuntime(
        world.tree, world.baseline.keys->installer, kSources,
        {.owner = kAlice,
         .files = {{"bin/quillmar-runtime", "#!/bin/sh\nexit " + std::to_string(i) + "\n", true},
                   {"lib/runtime.js", "console.log(" + std::to_string(i) + ")\n", false},
                   {"lib/deep/data.bin", std::string(100'000 + i, static_cast<char>('a' + i)), false}},
         .sequence = sequence + i});
    if (!laid) ADD_FAILURE() << laid.error().text();
    if (laid) runtimes.push_back(*laid);
  }
  return runtimes;
}

std::string projectRequestText(const std::string& token, const std::vector<test_support::SignedRuntime>& runtimes) {
  return test_support::programRequestText({.kind = "project",
                                           .token = token,
                                           .runtime = runtimes[0],
                                           .authorities = {runtimes[1], runtimes[2]},
                                           .plan = test_support::projectPlan(token, kPublisher, kSources, runtimes)});
}

TEST(ProgramWorkerProject, InstallsThreeExactGenerationsOnceAndKeepsTheTokensBytes) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtimes = projectRuntimes(world);
  ASSERT_EQ(runtimes.size(), 3u);
  const std::string token = tokenOf(1);
  const std::string text = projectRequestText(token, runtimes);
  const std::string request = world.requestText(token, text);

  Outcome outcome = world.run(request);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  for (const auto& runtime : runtimes) {
    const std::string generation = kGenerations + "/" + runtime.generation;
    auto listing = root.list(generation);
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, (std::vector<std::string>{"bin", "lib", "quillmar-manifest.json"}));
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"bin/quillmar-runtime", 0755}, {"lib/runtime.js", 0644}, {"lib/deep/data.bin", 0644},
             {"quillmar-manifest.json", 0644}, {"lib/deep", 0755}}) {
      auto status = root.status(generation + "/" + path);
      ASSERT_TRUE(status) << path;
      EXPECT_EQ(status->uid, 0u) << path;
      EXPECT_EQ(status->mode, mode) << path;
    }
    EXPECT_EQ(world.file(generation + "/quillmar-manifest.json"), runtime.recordText);
    EXPECT_EQ(world.file(generation + "/lib/deep/data.bin"), world.file(runtime.directory + "/lib/deep/data.bin"));
  }
  EXPECT_EQ(world.file(kFloor), R"({"schema":1,"project":"vuro","sequence":5})" "\n");
  EXPECT_EQ(world.receipt(token), test_support::copiedReceiptText(token, text));
  EXPECT_EQ(*root.list(kJobs), std::vector<std::string>{token + ".json"});

  // The same bytes again: answered from the receipt, nothing touched.
  const std::string member = kGenerations + "/" + runtimes[1].generation + "/lib/deep/data.bin";
  const std::string before = world.identity(member);
  const std::string receiptBefore = world.identity(kJobs + "/" + token + ".json");
  ASSERT_FALSE(before.empty());
  outcome = world.run(request);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(world.identity(member), before);
  EXPECT_EQ(world.identity(kJobs + "/" + token + ".json"), receiptBefore);

  // One changed byte under the same token: refused, the receipt byte-identical.
  std::string changed = text;
  changed.back() = ' ';
  world.requestText(token, changed);
  outcome = world.run(request);
  EXPECT_TRUE(outcome.exitedWith(1));
  EXPECT_EQ(errorText(outcome), "installer token belongs to another request");
  EXPECT_EQ(world.receipt(token), test_support::copiedReceiptText(token, text));
  EXPECT_EQ(world.identity(kJobs + "/" + token + ".json"), receiptBefore);
}

TEST(ProgramWorkerProject, PlansThatDoNotMatchTheirSources) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtimes = projectRuntimes(world);
  ASSERT_EQ(runtimes.size(), 3u);
  struct Row {
    std::string name;
    std::function<void(test_support::ProgramRequestOptions&, Value& plan)> change;
    std::string error;
  };
  auto records = [](Value& plan) -> std::vector<Value> { return plan.find("records")->items(); };
  auto withRecords = [](Value& plan, std::vector<Value> list) {
    plan = test_support::withMember(plan, "records", Value::array(std::move(list)));
  };
  const std::vector<Row> rows = {
      {"another publisher",
       [](auto&, Value& plan) { plan = test_support::withMember(plan, "publisher", Value::string("/Applications")); },
       "project migration plan differs"},
      {"no records", [&](auto&, Value& plan) { withRecords(plan, {}); }, "project migration plan differs"},
      {"one source fewer than records",
       [](test_support::ProgramRequestOptions& request, Value&) { request.authorities.pop_back(); },
       "project migration sources differ"},
      {"a record twice",
       [&](auto&, Value& plan) {
         auto list = records(plan);
         list[2] = list[0];
         withRecords(plan, list);
       },
       "unsupported project migration generation"},
      {"another role",
       [&](auto&, Value& plan) {
         auto list = records(plan);
         list[1] = test_support::withMember(list[1], "role", Value::string("content"));
         withRecords(plan, list);
       },
       "unsupported project migration generation"},
      {"another source folder",
       [](auto&, Value& plan) { plan = test_support::withMember(plan, "source", Value::string("/Users/alice")); },
       "project generation not admitted"},
  };
  int n = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = tokenOf(++n);
    test_support::ProgramRequestOptions request{.kind = "project",
                                                .token = token,
                                                .runtime = runtimes[0],
                                                .authorities = {runtimes[1], runtimes[2]},
                                                .plan = test_support::projectPlan(token, kPublisher, kSources,
                                                                                  runtimes)};
    row.change(request, request.plan);
    const Outcome outcome = world.run(world.request(request));
    EXPECT_TRUE(outcome.exitedWith(1));
    EXPECT_EQ(errorText(outcome), row.error);
    // A plan is checked after "Working": the failure is an error receipt.
    auto receipt = world.receiptValue(token);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->find("state")->text(), "Error");
    EXPECT_EQ(receipt->find("code")->text(), "PROGRAM_INSTALL_COPY_FAILED");
  }
  EXPECT_FALSE(world.exists(kFloor));
}

TEST(ProgramWorkerProject, ARuntimeBelowTheFloorIsRefusedBeforeAnyReceipt) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  ASSERT_TRUE(root.makeDirectory(kSystems, kRoot, 0755));
  ASSERT_TRUE(root.writeFile(kSystems + "/quillmar-project-location.json",
                             R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})" "\n", kRoot, 0644));
  ASSERT_TRUE(root.writeFile(kFloor, R"({"schema":1,"project":"vuro","sequence":4})" "\n", kRoot, 0644));
  auto below = world.runtime("/Users/alice/below", {.sequence = 3});
  auto equal = world.runtime("/Users/alice/equal", {.sequence = 4});
  world.control({.output = std::string(test_support::kCopiedResult)});

  Outcome outcome = world.run(world.request({.token = tokenOf(1), .runtime = below, .plan = test_support::componentsPlan()}));
  EXPECT_TRUE(outcome.exitedWith(1));
  EXPECT_EQ(errorText(outcome), "older installer runtime refused");
  EXPECT_FALSE(world.exists(kJobs + "/" + tokenOf(1) + ".json"));

  outcome = world.run(world.request({.token = tokenOf(2), .runtime = equal, .plan = test_support::componentsPlan()}));
  EXPECT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(world.receiptValue(tokenOf(2))->find("state")->text(), "Copied");
  EXPECT_EQ(world.file(kFloor), R"({"schema":1,"project":"vuro","sequence":4})" "\n");

  // A floor of another project refuses every runtime.
  ASSERT_TRUE(root.writeFile(kFloor, R"({"schema":1,"project":"other","sequence":1})" "\n", kRoot, 0644));
  outcome = world.run(world.request({.token = tokenOf(3), .runtime = equal, .plan = test_support::componentsPlan()}));
  EXPECT_EQ(errorText(outcome), "older installer runtime refused");
  EXPECT_FALSE(world.exists(kJobs + "/" + tokenOf(3) + ".json"));
}

}  // namespace
}  // namespace program_installation_test
