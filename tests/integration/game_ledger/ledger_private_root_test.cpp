// The game ledger at the compiled-in locations of a private root: root's
// steps run by the test driver as the installation worker runs them, the
// account's commands run by the real bootstrap as alice, and a stand-in
// desktop application (alice's writer) with its real process identity.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "support/ledger_fixture.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::kAlice;
using qm::test::kBob;
using qm::test::kRoot;
using qm::test::PrivateRoot;
namespace json = foundation::json;

// Driver program path from a build-time macro; driver() puts it in front of every argument list.
const std::string kDriver = QM_LEDGER_DRIVER;
const std::string kOperation(test_support::kLedgerOperation);
const std::string kReservation(test_support::kLedgerReservation);
const std::string kToken(test_support::kLedgerToken);

// Runs the driver inside the private root as `as`, root unless given, with `input` on standard
// input, and returns standard output followed by standard error as one string. A run that cannot
// start gives "run failed: " and the error, which never matches an expected "ok " prefix or
// refusal line.
std::string driver(PrivateRoot& root, std::vector<std::string> arguments, const std::string& input = {},
                   qm::test::Identity as = kRoot) {
  arguments.insert(arguments.begin(), kDriver);
  auto ran = root.run({.argv = arguments, .as = as, .input = input});
  if (!ran) return "run failed: " + ran.error().text();
  return ran->output + ran->errors;
}

// Waits until the file exists and holds `part`.
bool waitFor(PrivateRoot& root, const std::string& path, std::string_view part) {
  // Polls 500 times with 20 ms sleeps, about ten seconds in all; an unreadable or not yet written
  // file simply counts as another miss.
  for (int i = 0; i < 500; ++i) {
    auto content = root.readFile(path);
    if (content && content->find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Keeps the baseline and ledger results together, so tests reach both the machine root and the
// ledger paths and anchor text.
struct Ledger {
  test_support::MachineBaselineFixture baseline;
  test_support::LaidLedger ledger;
};

// Lays the machine baseline with the built bootstrap program, then the ledger, in the same tree.
// With anchor false the ledger is laid without its anchor, and the first test expects close-scope
// to write it.
Ledger layLedger(PrivateRoot& root, bool anchor = true) {
  test_support::PrivateRootTree tree(root);
  auto baseline =
      test_support::layMachineBaseline(tree, {.bootstrapProgram = QM_BUILD_DIR "/src/bootstrap/quillmar-bootstrap"});
  EXPECT_TRUE(baseline) << baseline.error().text();
  auto ledger = test_support::layLedger(tree, {.anchor = anchor});
  EXPECT_TRUE(ledger) << ledger.error().text();
  return {*baseline, *ledger};
}

// One newline-terminated JSON request naming principal, namespace, operation, reservation and
// lease token. `extra` is spliced in just before the closing brace, so it has to begin with a
// comma, as the recovery case passes it.
std::string commitRequest(const test_support::LedgerPaths& paths, const std::string& extra = {}) {
  return "{\"schema\":1,\"principalInstallationId\":\"" + paths.principal + "\",\"namespaceId\":\"" +
         paths.namespaceId + "\",\"operationId\":\"" + kOperation + "\",\"reservationId\":\"" + kReservation +
         "\",\"leaseToken\":\"" + kToken + "\"" + extra + "}\n";
}

// Ledger laid without its anchor: close-scope must report an anchor digest and write the anchor
// file exactly as laid, owned by uid 0 with mode 0644, after which open succeeds both as root and
// as kAlice.
TEST(GameLedgerPrivateRoot, TheWorkersCloseWritesTheAnchorTheJournalThenOpens) {
  QM_START_PRIVATE_ROOT(root);
  Ledger laid = layLedger(root, false);
  const auto& paths = laid.ledger.paths;
  // The worker's result and request given to close-scope: a copied components plan with a
  // prepared, not yet activated namespace for this principal.
  const std::string input =
      "{\"result\":{\"state\":\"Copied\",\"gameStorage\":{\"state\":\"NamespacePrepared\",\"activated\":false,"
      "\"namespaceId\":\"" +
      paths.namespaceId + "\",\"principalInstallationId\":\"" + paths.principal +
      "\"},\"gameProfile\":{\"state\":\"ProfileBound\",\"profilesChanged\":false}},"
      "\"request\":{\"schema\":1,\"kind\":\"components\",\"target\":\"darwin-x64\","
      "\"plan\":{\"app\":\"kesra\",\"source\":" +
      json::quote(paths.accountRoot) + "},\"accountStateRoot\":" + json::quote(paths.stateRoot) + "}}";
  const std::string closed = driver(root, {"close-scope", paths.publisher}, input);
  EXPECT_NE(closed.find("\"ledgerAnchorSHA256\":\""), std::string::npos) << closed;
  EXPECT_EQ(*root.readFile(paths.anchorFile()), laid.ledger.anchorText);
  auto anchor = root.status(paths.anchorFile());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->uid, 0u);
  EXPECT_EQ(anchor->mode, 0644u);
  EXPECT_EQ(driver(root, {"open", paths.publisher, paths.principal}).substr(0, 3), "ok ");
  // alice opens the same journal in her own account commands.
  EXPECT_EQ(driver(root, {"open", paths.publisher, paths.principal}, {}, kAlice).substr(0, 3), "ok ");
}

TEST(GameLedgerPrivateRoot, AliceReadsHerPrivateFoldersBobCannot) {
  QM_START_PRIVATE_ROOT(root);
  Ledger laid = layLedger(root);
  const auto& paths = laid.ledger.paths;
  const auto write = test_support::firstWrite(paths.principal, paths.namespaceId, kOperation, kReservation);
  // Stage input: the first write's intent, before and after images as quoted strings, and one
  // placement of the content hash with the legacy-v1 kind.
  const std::string stage = "{\"intent\":" + json::quote(write.intent) + ",\"before\":" + json::quote(write.before) +
                            ",\"after\":" + json::quote(write.after) + ",\"placements\":{\"content:" + write.hash +
                            "\":{\"kind\":\"legacy-v1\"}}}";
  ASSERT_EQ(driver(root, {"stage", paths.publisher, paths.principal}, stage).substr(0, 3), "ok ");
  const std::string space = paths.publisher + "/Kesra/library/" + paths.namespaceId;
  // The namespace command must print exactly "ok " and the namespace folder under the publisher
  // root, followed by a newline.
  ASSERT_EQ(driver(root, {"namespace", paths.publisher, paths.principal}), "ok " + space + "\n");
  const std::string operation = paths.journal + "/operations/" + kOperation;
  for (const std::string& folder : {operation, space}) {
    auto status = root.status(folder);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->uid, 0u) << folder;
    EXPECT_EQ(status->mode, 0750u) << folder;  // 0700 and the entry's mask
  }
  // kAlice must read the journal byte for byte and list the namespace folder, through the access
  // those root-owned folders grant her.
  auto alice = root.run({.argv = {"/bin/cat", operation + "/journal.json"}, .as = kAlice});
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->exitedWith(0)) << alice->errors;
  EXPECT_EQ(alice->output, *root.readFile(operation + "/journal.json"));
  auto aliceList = root.run({.argv = {"/bin/ls", "-a", space}, .as = kAlice});
  ASSERT_TRUE(aliceList);
  EXPECT_TRUE(aliceList->exitedWith(0)) << aliceList->errors;
  // alice may read, never change.
  auto aliceWrite = root.run({.argv = {"/usr/bin/touch", space + "/mine"}, .as = kAlice});
  ASSERT_TRUE(aliceWrite);
  EXPECT_FALSE(aliceWrite->exitedWith(0));
  // kBob is denied both the journal file and the namespace folder itself, and the error must say
  // Permission denied.
  for (const std::string& target : {operation + "/journal.json", space + "/."}) {
    auto bob = root.run({.argv = {"/bin/cat", target}, .as = kBob});
    ASSERT_TRUE(bob);
    EXPECT_FALSE(bob->exitedWith(0)) << target;
    EXPECT_NE(bob->errors.find("Permission denied"), std::string::npos) << target << ": " << bob->errors;
  }

  // The verification refuses every deviation.
  struct Row {
    std::string name;
    std::function<void()> change;
    std::string principal;
    std::string message;
  };
  // The rows differ only in principal text or folder mode; a leading zero is refused as a
  // different principal, not read as the same number.
  const std::vector<Row> rows = {
      {"exact", [] {}, "uid:501", "ok\n"},
      {"another account", [] {}, "uid:502", "refused: Kesra private Mac access differs; retained\n"},
      {"no such account", [] {}, "uid:4242", "refused: Kesra Mac account lookup unavailable\n"},
      {"a principal with a leading zero", [] {}, "uid:0501", "refused: Kesra Mac principal differs\n"},
      {"mask cleared by a mode change", [&] { ASSERT_TRUE(root.changeMode(space, 0700)); }, "uid:501",
       "refused: Kesra private Mac access differs; retained\n"},
      {"open to others", [&] { ASSERT_TRUE(root.changeMode(space, 0755)); }, "uid:501",
       "refused: Kesra private Mac directory differs\n"},
  };
  for (const Row& row : rows) {
    row.change();
    EXPECT_EQ(driver(root, {"verify", space, row.principal}), row.message) << row.name;
  }
}

TEST(GameLedgerPrivateRoot, TheWorkerCopiesAlicesSignedGenerationIntoHerPrivateNamespace) {
  QM_START_PRIVATE_ROOT(root);
  Ledger laid = layLedger(root);
  const auto& paths = laid.ledger.paths;
  test_support::PrivateRootTree tree(root);
  test_support::Ed25519Signer gameKey;
  auto runtime = test_support::layTrustedRuntime(tree, "/tmp/runtime", gameKey);
  ASSERT_TRUE(runtime) << runtime.error().text();
  test_support::GameGenerationOptions options;
  options.directory = paths.stateRoot + "/Downloads/levels";
  auto generation = test_support::laySignedGeneration(tree, gameKey, options);
  ASSERT_TRUE(generation) << generation.error().text();

  // The generation command copies the signed generation into the namespace with the envelope on
  // standard input; it answers "ok " plus the SHA-256 of the receipt file it wrote.
  const std::string copied =
      driver(root, {"generation", paths.publisher, paths.principal, kOperation, runtime->directory, "content",
                    generation->directory},
             json::encode(generation->envelope()));
  ASSERT_EQ(copied.substr(0, 3), "ok ") << copied;
  const std::string receipt = paths.journal + "/generation-receipts/" + generation->name + ".json";
  EXPECT_EQ(copied, "ok " + foundation::crypto::sha256Hex(*root.readFile(receipt)) + "\n");
  // The copied file keeps the generation's relative path under the namespace's generations folder
  // and must be owned by uid 0 with mode 0644.
  const std::string level =
      paths.publisher + "/Kesra/library/" + paths.namespaceId + "/generations/" + generation->name + "/levels/one.pak";
  auto placed = root.status(level);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->uid, 0u);
  EXPECT_EQ(placed->mode, 0644u);
  // alice reads her game through the namespace's private access; bob cannot.
  auto alice = root.run({.argv = {"/bin/cat", level}, .as = kAlice});
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->output, "level one\n") << alice->errors;
  auto bob = root.run({.argv = {"/bin/cat", level}, .as = kBob});
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->errors.find("Permission denied"), std::string::npos) << bob->errors;
  // A generation signed with another key is refused before anything is copied.
  test_support::Ed25519Signer otherKey;
  options.directory = paths.stateRoot + "/Downloads/other";
  options.sequence = 2;
  auto other = test_support::laySignedGeneration(tree, otherKey, options);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(driver(root, {"generation", paths.publisher, paths.principal, kOperation, runtime->directory, "content",
                          other->directory},
                   json::encode(other->envelope())),
            "refused: Kesra generation signature differs\n");
}

TEST(GameLedgerPrivateRoot, AlicesCancellationStopsHerWriterBobsIsRefused) {
  QM_START_PRIVATE_ROOT(root);
  Ledger laid = layLedger(root);
  const auto& paths = laid.ledger.paths;
  const std::string bootstrap = laid.baseline.machineRoot + "/quillmar-bootstrap";
  test_support::WriterRow row;
  json::Value partial = row.value();
  std::vector<json::Value::Member> members;
  for (const auto& member : partial.members()) {
    if (member.first != "pid" && member.first != "identity") members.push_back(member);
  }
  const json::Value behaviour = json::Value::object(
      {{"log", json::Value::string("/tmp/app.log")},
       {"readyAfterMs", json::Value::integer(-1)},
       {"kesra",
        json::Value::object(
            {{"leaseFile", json::Value::string(paths.leaseFile)},
             {"token", json::Value::string(kToken)},
             {"row", json::Value::object(std::move(members))},
             {"commands",
              json::Value::array({json::Value::object(
                  {{"cue", json::Value::string("/tmp/cancel.cue")},
                   {"argv", json::Value::array({json::Value::string(bootstrap),
                                                json::Value::string("--kesra-writer-cancel"),
                                                json::Value::string("--root"),
                                                json::Value::string(laid.baseline.machineRoot)})},
                   {"input", json::Value::string(commitRequest(paths))},
                   {"result", json::Value::string("/tmp/cancel.result")}})})}})}});
  ASSERT_TRUE(root.writeFile("/tmp/app.json", json::encode(behaviour), kAlice, 0644));
  auto app = root.start({.argv = {QM_FAKE_APP, "--behaviour=/tmp/app.json"}, .as = kAlice});
  ASSERT_TRUE(app) << app.error().text();
  // Until the lease file names the started application's pid, the live check below could not see
  // this writer.
  ASSERT_TRUE(waitFor(root, paths.leaseFile, "\"pid\":" + std::to_string(app->pid)));

  // Root admits alice's writer and sees it live.
  EXPECT_EQ(driver(root, {"live", paths.publisher, paths.principal, kOperation, kReservation, kToken}).substr(0, 3),
            "ok ");
  // bob cannot cancel alice's writer.
  auto bob = root.run({.argv = {bootstrap, "--kesra-writer-cancel", "--root", laid.baseline.machineRoot},
                       .as = kBob,
                       .input = commitRequest(paths)});
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->exitedWith(1)) << bob->output << bob->errors;
  EXPECT_EQ(bob->output, "");
  // Nor can a request that names a recovery.
  auto recovery = root.run({.argv = {bootstrap, "--kesra-writer-cancel", "--root", laid.baseline.machineRoot},
                            .as = kAlice,
                            .input = commitRequest(paths, ",\"recoveryOperationId\":\"" + kOperation + "\"")});
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->errors, "Kesra cancellation selects only its actual reservation\n");
  // Still live, so neither refused attempt changed the writer's state.
  EXPECT_EQ(driver(root, {"live", paths.publisher, paths.principal, kOperation, kReservation, kToken}).substr(0, 3),
            "ok ");

  // alice's application cancels: the writer stops at its next check.
  ASSERT_TRUE(root.writeFile("/tmp/cancel.cue", "", kAlice, 0644));
  ASSERT_TRUE(waitFor(root, "/tmp/cancel.result", "status"));
  auto result = json::parse(*root.readFile("/tmp/cancel.result"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("status")->asInt64(), 0) << result->find("errors")->text();
  EXPECT_EQ(result->find("output")->text(),
            "{\"schema\":1,\"app\":\"kesra\",\"operationId\":\"" + kOperation + "\",\"reservationId\":\"" +
                kReservation + "\",\"state\":\"CancellationRequested\",\"ready\":false}\n");
  // The cancellation record under kAlice's state root cache is keyed by operation and reservation,
  // and must be owned by kAlice's uid, not root.
  const std::string cancellation =
      paths.stateRoot + "/cache/kesra-writer-cancellations/" + kOperation + "." + kReservation + ".json";
  auto written = root.status(cancellation);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->uid, kAlice.uid);
  // Once cancelled, live is refused and the prepared files are reported as retained.
  EXPECT_EQ(driver(root, {"live", paths.publisher, paths.principal, kOperation, kReservation, kToken}),
            "refused: Kesra writer cancelled; prepared files retained\n");
  ASSERT_TRUE(root.stop(*app, SIGTERM, 1s));
}

}  // namespace
