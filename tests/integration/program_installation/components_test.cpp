// Component work: how the copy program is started and what each of its
// outcomes leaves in the receipt.

#include <gtest/gtest.h>

#include "foundation/crypto/sha256.hpp"
#include "support/ledger_fixture.hpp"
#include "worker_world.hpp"

namespace program_installation_test {
namespace {

using foundation::json::Value;
using test_support::FakeCopyControl;

// Returns "(absent)" when there is no receipt or it lacks the member, so a missing member never
// throws and can be compared like any other value. A string member comes back as its bare text,
// anything else as its JSON encoding: a boolean false reads "false" and an object "result" reads
// as its encoded object text.
std::string receiptMember(const std::optional<Value>& receipt, const std::string& name) {
  if (!receipt || receipt->find(name) == nullptr) return "(absent)";
  const Value& value = *receipt->find(name);
  return value.isString() ? value.text() : foundation::json::encode(value);
}

// Runs every copy-program outcome through the worker, each under a token of its own. For each one
// it checks the exit status, the error text, the receipt's state and code, the receipt's request
// digest and the removal of the proof folder.
TEST(ProgramWorkerComponents, EachCopyProgramOutcomeEndsInItsReceipt) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root, true);
  auto runtime = world.runtime("/Users/alice/runtime");
  // Copies the runtime files and replaces the first member's bytes with plain text. The runtime
  // built from them backs the "not a program" row, which expects the copy to fail.
  auto files = test_support::fakeCopyRuntimeFiles(kFakeCopyProgram);
  ASSERT_TRUE(files);
  (*files)[0].bytes = "not a program\n";
  auto notAProgram = world.runtime("/Users/alice/not-a-program", {.files = *files});

  // The code that every failure of the copy program itself ends in, as opposed to a result the
  // worker rejects, which ends in PROGRAM_INSTALL_RECEIPT_INVALID.
  const std::string copyFailed = "PROGRAM_INSTALL_COPY_FAILED";
  // One expected outcome. The kind picks the plan and control sets how the copy program behaves. A
  // null runtime means the shared one. The result template holds one "{token}" that is filled in
  // per row.
  struct Row {
    std::string name;
    std::string kind;
    FakeCopyControl control;
    std::string state;  // of the receipt
    std::string code;
    std::string error;  // empty: success
    const test_support::SignedRuntime* runtime = nullptr;
    std::string result = {};  // the receipt's "result" on success
  };
  // The flood rows mark the output limit. With 65 537 bytes the run ends as a copy failure even
  // with a valid result after them. With exactly 65 536 bytes and no result the run ends as an
  // invalid receipt instead. "a third key" shows that an error output with an unknown extra member
  // is not trusted for its code: DISK_FULL is replaced by the generic copy failure.
  std::vector<Row> rows = {
      {"copied", "components", {.output = std::string(test_support::kCopiedResult)}, "Copied", "(absent)", "",
       nullptr, R"({"project":"vuro","sourceRemoved":false,"state":"Copied","token":"{token}"})"},
      {"maintained",
       "component-retention",
       {.output = std::string(test_support::kMaintainedResult)},
       "Maintained",
       "(absent)",
       "",
       nullptr,
       R"({"freeSpaceReleasedNotInferred":true,"profilesChanged":false,"project":"vuro",)"
       R"("removed":[["content-a","content","00112233445566778899aabbccddeeff"]],"sourceRemoved":false,)"
       R"("state":"Maintained","token":"{token}"})"},
      {"a third key",
       "components",
       {.output = R"({"state":"Error","code":"PROGRAM_INSTALL_DISK_FULL","more":1})", .exit = 1},
       "Error",
       copyFailed,
       "program copy worker failed: " + copyFailed},
      {"more than 65536 bytes",
       "components",
       {.flood = 65'537, .output = std::string(test_support::kCopiedResult)},
       "Error",
       copyFailed,
       "program copy worker failed: " + copyFailed},
      {"exactly 65536 bytes of output is not a result",
       "components",
       {.flood = 65'536},
       "Error",
       "PROGRAM_INSTALL_RECEIPT_INVALID",
       "program copy receipt differs"},
      {"killed at the limit",
       "components",
       {.sleepMs = 60'000, .output = std::string(test_support::kCopiedResult)},
       "Error",
       copyFailed,
       "program copy worker failed: " + copyFailed},
      {"not a program", "components", {}, "Error", copyFailed, "program copy worker failed: " + copyFailed,
       &notAProgram},
      {"a result for another token",
       "components",
       {.output = R"({"state":"Copied","project":"vuro","token":"ffffffffffffffffffffffffffffffff"})"},
       "Error",
       "PROGRAM_INSTALL_RECEIPT_INVALID",
       "program copy receipt differs"},
      {"a retention result that infers free space",
       "component-retention",
       {.output = R"({"state":"Maintained","project":"vuro","token":"{token}","freeSpaceReleasedNotInferred":false})"},
       "Error",
       "PROGRAM_INSTALL_RECEIPT_INVALID",
       "program copy receipt differs"},
      {"exit 0 without output", "components", {}, "Error", "PROGRAM_INSTALL_RECEIPT_INVALID",
       "program copy receipt differs"},
      {"exit 1 without a code", "components", {.output = "failed\n", .exit = 1}, "Error", copyFailed,
       "program copy worker failed: " + copyFailed},
  };
  // By contrast with "a third key", each of these codes arrives in a well-formed error object with
  // exit 1. So each one passes through unchanged into both the receipt's code and the error text.
  for (std::string_view code : {"PROGRAM_INSTALL_DISK_FULL", "INSTALLER_CATALOGUE_CHANGED",
                                 "PROGRAM_INSTALL_ACCESS_DENIED", "PROGRAM_INSTALL_INPUT_MISSING",
                                 "PROGRAM_INSTALL_MODULE_MISSING", "PROGRAM_INSTALL_RECORD_INVALID",
                                 "INSTALLER_COMPONENT_NOT_ADMITTED", "OS_INSTALLER_AUTHORIZATION_REQUIRED",
                                 "INSTALLER_OPERATION_LOCATION_INVALID", "INSTALLER_PUBLISHER_IDENTITY_INVALID",
                                 "INSTALLER_MIGRATION_CATALOGUE_INVALID"}) {
    rows.push_back({"exit 1 with " + std::string(code),
                    "components",
                    {.output = R"({"state":"Error","code":")" + std::string(code) + "\"}\n", .exit = 1},
                    "Error",
                    std::string(code),
                    "program copy worker failed: " + std::string(code)});
  }

  // A running count gives each row a distinct token. That keeps the receipts apart and lets the
  // final listing equal the row count.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = tokenOf(++n);
    // Only "components" rows use the components plan. The retention plan is built from the row's
    // own token and the publisher.
    const Value plan = row.kind == "components" ? test_support::componentsPlan()
                                                : test_support::retentionPlan(token, kPublisher);
    // Rows without their own runtime use the shared one. Only "not a program" supplies its own.
    const std::string text = test_support::programRequestText(
        {.kind = row.kind, .token = token, .runtime = row.runtime ? *row.runtime : runtime, .plan = plan});
    const std::string request = world.requestText(token, text);
    // The control must be set before the run, because it decides what the copy program prints, how
    // it exits and whether it floods or sleeps.
    world.control(row.control);
    // The third argument, 1500, is the bound that the "killed at the limit" row's 60 000 ms sleep
    // is meant to exceed.
    const Outcome outcome = world.run(request, {}, 1500);
    // An empty expected error means the worker exits 0, and any error means it exits 1.
    EXPECT_TRUE(outcome.exitedWith(row.error.empty() ? 0 : 1)) << outcome.errors;
    EXPECT_EQ(errorText(outcome), row.error);
    auto receipt = world.receiptValue(token);
    // Every row leaves a receipt, failures included, so the assertion stops the row before the
    // member checks.
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receiptMember(receipt, "state"), row.state);
    EXPECT_EQ(receiptMember(receipt, "code"), row.code);
    // The digest covers the inner program request text, not the wrapped request that requestText
    // produces.
    EXPECT_EQ(receiptMember(receipt, "requestSHA256"), foundation::crypto::sha256Hex(text));
    // The proof folder is removed on every outcome, success or failure.
    EXPECT_FALSE(world.exists(kJobs + "/proof-" + token));
    if (row.error.empty()) {
      // The copy program's result, members sorted, as the receipt's own.
      std::string result = row.result;
      // The 7 is the length of "{token}". Only the first occurrence is replaced, and each success
      // template holds exactly one.
      result.replace(result.find("{token}"), 7, token);
      EXPECT_EQ(receiptMember(receipt, "result"), result);
      EXPECT_EQ(receiptMember(receipt, "sourceRemoved"), "false");
      // After a success the floor records sequence 1 for the project.
      EXPECT_EQ(*world.file(kFloor), R"({"schema":1,"project":"vuro","sequence":1})" "\n");
    }
  }
  // Exactly the receipts, no proof folder, nothing else.
  auto jobs = root.list(kJobs);
  ASSERT_TRUE(jobs);
  // The folder holds one receipt per row: 11 table rows plus 11 passed-through codes make 22
  // entries, with no proof folders or other files left over.
  EXPECT_EQ(jobs->size(), rows.size());
}

// Pins the exact bytes of a success receipt: members sorted, schema 1, a trailing newline, and the
// copy program's result nested as "result".
TEST(ProgramWorkerComponents, CopiedReceiptBytes) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime("/Users/alice/runtime");
  const std::string token = tokenOf(7);
  const std::string text = test_support::programRequestText(
      {.kind = "components", .token = token, .runtime = runtime, .plan = test_support::componentsPlan()});
  const std::string request = world.requestText(token, text);
  // Members of the result out of order and one repeated: the receipt holds
  // them sorted, the repeated one once with its last value.
  world.control({.output = R"({"token":"{token}","state":"Copied","project":"vuro","extra":1,"extra":2})"});
  const Outcome outcome = world.run(request);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(world.receipt(token),
            R"({"project":"vuro","requestSHA256":")" + foundation::crypto::sha256Hex(text) +
                R"(","result":{"extra":2,"project":"vuro","state":"Copied","token":")" + token +
                R"("},"schema":1,"sourceRemoved":false,"state":"Copied","token":")" + token + "\"}\n");
  // The receipt file is owned by uid 0 with mode 0644.
  auto status = root.status(kJobs + "/" + token + ".json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mode, 0644u);
  EXPECT_EQ(status->uid, 0u);
}

// Records through the probe exactly how the copy program is launched: its arguments, directory,
// environment, descriptors and streams. It also records the operation file and proof folder it is
// handed. A second run of the same request then must not launch it at all.
TEST(ProgramWorkerComponents, TheCopyProgramSeesOnlyWhatItIsGiven) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  // The authority runtime has sequence 3 and the request runtime sequence 2. Different index
  // contents give the three copied indexes distinct digests.
  auto authority = world.runtime(
      "/Users/alice/authority",
      {.files = *test_support::fakeCopyRuntimeFiles(kFakeCopyProgram, "{\"authority\":2}\n", true), .sequence = 3});
  auto files = test_support::fakeCopyRuntimeFiles(kFakeCopyProgram, "{\"index\":1}\n", true);
  ASSERT_TRUE(files);
  auto runtime = world.runtime("/Users/alice/runtime", {.files = *files, .sequence = 2});
  const std::string token = tokenOf(9);
  const Value plan = test_support::componentsPlan("migrate");
  const std::string request = world.request({.kind = "components",
                                             .token = token,
                                             .runtime = runtime,
                                             .authorities = {authority},
                                             .plan = plan,
                                             .accountStateRoot = "/Users/alice/Library/state"});
  // The probe makes the copy program write what it observed to kProbe before it prints its result.
  world.control({.probe = kProbe, .output = std::string(test_support::kCopiedResult)});
  const Outcome outcome = world.run(request);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;

  auto probeText = world.file(kProbe);
  ASSERT_TRUE(probeText);
  auto probe = foundation::json::parse(*probeText);
  ASSERT_TRUE(probe);
  const std::string generation = kGenerations + "/" + runtime.generation;
  const std::string proof = kJobs + "/proof-" + token;
  // A missing array gives an empty list, so a missing probe member fails the comparison instead of
  // crashing. Non-string items are compared in their JSON encoding.
  auto texts = [](const Value* array) {
    std::vector<std::string> out;
    if (array == nullptr) return out;
    for (const Value& item : array->items()) out.push_back(item.isString() ? item.text() : foundation::json::encode(item));
    return out;
  };
  // The program is started from the runtime's generation folder and is pointed at the operation
  // file inside the proof folder.
  EXPECT_EQ(texts(probe->find("arguments")),
            (std::vector<std::string>{generation + "/bin/quillmar-runtime", "--managed-program-copy",
                                      "--installer-operation", proof + "/operation.json"}));
  EXPECT_EQ(probe->find("directory")->text(), generation);
  // The environment is reduced to these four entries and nothing from the caller passes through.
  EXPECT_EQ(texts(probe->find("environment")),
            (std::vector<std::string>{"HOME=/private/var/root", "LANG=C.UTF-8", "PATH=/usr/bin:/bin", "Tmp=/tmp"}));
  // Only descriptors 0, 1 and 2 are open. Input and error go to /dev/null, and only output is a
  // pipe back to the worker. An inputBytes of 0 means nothing was readable on input.
  EXPECT_EQ(texts(probe->find("descriptors")), (std::vector<std::string>{"0", "1", "2"}));
  auto streams = texts(probe->find("streams"));
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0], "/dev/null");
  EXPECT_EQ(streams[1].rfind("pipe:", 0), 0u) << streams[1];
  EXPECT_EQ(streams[2], "/dev/null");
  EXPECT_EQ(foundation::json::encode(*probe->find("inputBytes")), "0");

  // The operation file names the request and a copy of every index: the
  // runtime's installer and migration indexes, then the authority's
  // installer index only.
  auto indexSum = [&](const test_support::SignedRuntime& source, const std::string& path) {
    for (const Value& member : source.manifest.find("files")->items()) {
      if (member.find("path")->text() == path) return member.find("sha256")->text();
    }
    return std::string();
  };
  const std::string runtimeIndex = indexSum(runtime, std::string(test_support::kInstallerIndexPath));
  const std::string runtimeMigration = indexSum(runtime, std::string(test_support::kMigrationIndexPath));
  const std::string authorityIndex = indexSum(authority, std::string(test_support::kInstallerIndexPath));
  // Index copies are named index-<source>-<n>.json, where source 0 is the request runtime and
  // source 1 the authority. The runtime contributes its installer index and its migration index,
  // the latter scoped "migration". The authority contributes only its installer index. Each entry
  // carries its source's sequence, 2 or 3.
  EXPECT_EQ(probe->find("operation")->text(),
            R"({"schema":1,"kind":"components","project":"vuro","target":"darwin-x64","token":")" + token +
                R"(","publisher":"/Applications/Quillmar Studios","plan":)" + foundation::json::encode(plan) +
                R"(,"authorities":[{"path":")" + proof + R"(/index-0-0.json","sha256":")" + runtimeIndex +
                R"(","sequence":2},{"path":")" + proof + R"(/index-0-1.json","sha256":")" + runtimeMigration +
                R"(","sequence":2,"scope":"migration"},{"path":")" + proof + R"(/index-1-0.json","sha256":")" +
                authorityIndex + R"(","sequence":3}],"accountStateRoot":"/Users/alice/Library/state"})" "\n");
  // Each proof file is described as name, mode and uid.
  std::vector<std::string> proofFiles;
  for (const Value& file : probe->find("proofFolder")->items()) {
    proofFiles.push_back(file.find("name")->text() + " " + foundation::json::encode(*file.find("mode")) + " " +
                         foundation::json::encode(*file.find("uid")));
  }
  // Mode 420 is decimal for 0644, and uid 0 is root. The folder holds the three index copies and
  // the operation file.
  EXPECT_EQ(proofFiles, (std::vector<std::string>{"index-0-0.json 420 0", "index-0-1.json 420 0",
                                                   "index-1-0.json 420 0", "operation.json 420 0"}));
  // The proof folder no longer exists once the run has succeeded.
  EXPECT_FALSE(world.exists(proof));

  // The same request again is answered from its receipt: the copy program
  // does not run.
  ASSERT_TRUE(root.remove(kProbe));
  const Outcome again = world.run(request);
  EXPECT_TRUE(again.exitedWith(0)) << again.errors;
  EXPECT_FALSE(world.exists(kProbe));
}

// A "components" copy of the "kesra" application for an account prepares
// the account's game namespace; the worker then fixes the ledger's scope:
// root writes the anchor once, and its digest reaches the receipt. A copy
// that does not confirm the namespace ends the run before any anchor.
TEST(ProgramWorkerComponents, AKesraCopyForAnAccountClosesItsLedgerScope) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime("/Users/alice/runtime");
  // A first copy of another application makes the Systems folder, as a
  // machine's first installation does; it has no ledger scope to close.
  world.control({.output = std::string(test_support::kCopiedResult)});
  // Token 7 is used only for this preparatory run, and later runs use 8 and 9, so the receipts
  // stay distinct.
  const Outcome first = world.run(world.request(
      {.kind = "components", .token = tokenOf(7), .runtime = runtime, .plan = test_support::componentsPlan()}));
  ASSERT_TRUE(first.exitedWith(0)) << first.errors;
  // The ledger is laid without its anchor file, so any anchor found later must have been written
  // by the worker.
  auto laid = test_support::layLedger(world.tree, {.anchor = false});
  ASSERT_TRUE(laid) << laid.error().text();
  const test_support::LedgerPaths& paths = laid->paths;
  const Value plan = Value::object({{"operation", Value::string("install")},
                                    {"app", Value::string("kesra")},
                                    {"source", Value::string(paths.accountRoot)}});
  const auto requestFor = [&](const std::string& token) {
    return world.requestText(token, test_support::programRequestText({.kind = "components",
                                                                      .token = token,
                                                                      .runtime = runtime,
                                                                      .plan = plan,
                                                                      .accountStateRoot = paths.stateRoot}));
  };
  // The gameStorage object is left unclosed. Each case closes it itself: the unconfirmed one with
  // a bare brace, the accepted one after adding "activated".
  const std::string storage = R"("gameStorage":{"state":"NamespacePrepared","namespaceId":")" + paths.namespaceId +
                              R"(","principalInstallationId":")" + paths.principal + R"(")";
  const std::string profile = R"("gameProfile":{"state":"ProfileBound","profilesChanged":false})";

  // "activated" missing: the preparation is not confirmed.
  const std::string copied = R"({"token":"{token}","state":"Copied","project":"vuro",)";
  world.control({.output = copied + storage + "}," + profile + "}"});
  const Outcome unconfirmed = world.run(requestFor(tokenOf(8)));
  EXPECT_TRUE(unconfirmed.exitedWith(1));
  EXPECT_EQ(errorText(unconfirmed), "Kesra namespace preparation unconfirmed");
  EXPECT_FALSE(world.exists(paths.anchorFile()));

  // "activated" false is accepted here. What the first case lacked was the member, not a true
  // value.
  world.control({.output = copied + storage + R"(,"activated":false},)" + profile + "}"});
  const std::string token = tokenOf(9);
  const Outcome outcome = world.run(requestFor(token));
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  // The worker writes the anchor text the ledger expects, as uid 0 with mode 0644.
  EXPECT_EQ(world.file(paths.anchorFile()), laid->anchorText);
  auto anchor = root.status(paths.anchorFile());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->uid, 0u);
  EXPECT_EQ(anchor->mode, 0644u);
  auto receipt = world.receiptValue(token);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receiptMember(receipt, "state"), "Copied");
  const Value* result = receipt->find("result");
  ASSERT_NE(result, nullptr);
  const Value* gameStorage = result->find("gameStorage");
  ASSERT_NE(gameStorage, nullptr);
  ASSERT_NE(gameStorage->find("ledgerAnchorSHA256"), nullptr);
  // The receipt's result gains ledgerAnchorSHA256, which the copy program's output did not
  // contain, equal to the digest of the anchor text.
  EXPECT_EQ(gameStorage->find("ledgerAnchorSHA256")->text(), foundation::crypto::sha256Hex(laid->anchorText));
}

// The kinds whose subsystems are not part of this build fail at their place,
// before the copy program runs, anything is copied or any receipt is written.
TEST(ProgramWorkerComponents, KindsOfOtherSubsystemsFailClearlyBeforeAnyWork) {
  QM_START_PRIVATE_ROOT(root);
  WorkerWorld world(root);
  auto runtime = world.runtime("/Users/alice/runtime");
  // The probe and a success output are set, so any launch of the copy program would leave kProbe
  // behind.
  world.control({.probe = kProbe, .output = std::string(test_support::kCopiedResult)});
  const struct {
    std::string kind;
    std::string error;
  } rows[] = {
      {"owner", "shared owner program relocation is not available in this build"},
      {"owner-update", "shared owner program update is not available in this build"},
      {"kesra-games", "Kesra game library write is not available in this build"},
  };
  int n = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    // Tokens start at 20 and each kind gets its own, so a receipt from one kind cannot satisfy
    // another.
    const std::string token = tokenOf(n++);
    const Outcome outcome = world.run(world.request(
        {.kind = row.kind, .token = token, .runtime = runtime, .plan = test_support::componentsPlan()}));
    EXPECT_TRUE(outcome.exitedWith(1));
    EXPECT_EQ(errorText(outcome), row.error);
    // A failure of these kinds leaves no receipt at all, unlike the copy-program failures in the
    // first test.
    EXPECT_FALSE(world.receipt(token).has_value());
  }
  EXPECT_FALSE(world.exists(kProbe));
  // The runtime's generation folder is never created, so nothing was copied.
  EXPECT_FALSE(world.exists(kGenerations + "/" + runtime.generation));
}

}  // namespace
}  // namespace program_installation_test
