// The update broker run directly as root: a request of the account submitted
// to the worker, and every refusal before it.

#include <string>
#include <vector>

#include "broker_fixture.hpp"

namespace qm::test::broker {
namespace {

// Compared whole and in order with the worker's recorded environment, so any extra inherited
// variable fails the test.
const std::vector<std::string> kWorkerEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root",
                                                     "LANG=C"};

// A refusal before the worker: "Rejected" for the request's digest, the
// reason told by the harness, the worker not run, no job file left.
void expectRejected(BrokerTest& test, const Outcome& outcome, const std::string& digest, const std::string& reason,
                    const std::string& what) {
  // A refusal after the frame is accepted still ends with status 0 and a receipt, unlike the
  // silent status-2 endings tested below.
  EXPECT_TRUE(outcome.exitedWith(0)) << what << ": " << outcome.errors;
  EXPECT_EQ(outcome.output, receiptFor("Rejected", digest)) << what;
  EXPECT_EQ(outcome.errors, "reason: " + reason + "\n") << what;
  EXPECT_TRUE(test.workerRuns().empty()) << what << ": the worker ran";
  EXPECT_TRUE(test.jobFiles().empty()) << what;
}

TEST_F(BrokerTest, RequestRunsTheWorkerOnARootOnlyCopy) {
  Placed request = placeRequest();
  // The broker program itself: the receipt line and nothing else.
  Outcome outcome = runBroker(request.frame(), kAlicePerson.arguments(), kRoot, /*harness=*/false);
  EXPECT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(outcome.output, receiptFor("Complete", request.digest));
  EXPECT_EQ(outcome.errors, "");

  auto runs = workerRuns();
  ASSERT_EQ(runs.size(), 1u);
  const ProbeRecord& run = runs[0];
  ASSERT_EQ(run.arguments.size(), 5u);
  // The job path is taken from the recorded run, since its random name cannot be known beforehand.
  const std::string job = run.arguments[2];
  EXPECT_EQ(run.arguments, (std::vector<std::string>{kFixedWorker, "--program-install-request", job, "--root",
                                                     kMachineRoot}));
  // "request-<random decimal>.json" in the jobs folder.
  const std::string name = job.substr(job.rfind('/') + 1);
  EXPECT_EQ(job.substr(0, job.rfind('/')), kJobs);
  // A starts-with check: searching back from position 0 finds "request-" only at the start.
  EXPECT_EQ(name.rfind("request-", 0), 0u) << name;
  // Requires at least one character between "request-" and ".json".
  ASSERT_GT(name.size(), std::string("request-.json").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  // From index 8, the length of "request-", the first non-digit must be where ".json" begins: for
  // "request-123.json" (16 bytes) that is index 11.
  EXPECT_EQ(name.find_first_not_of("0123456789", 8), name.size() - 5) << name;
  // A root-only copy with exactly the account's bytes, gone afterwards.
  EXPECT_EQ(recordLine(run, "job"), "600 0 0 1");
  // The copy the worker read has exactly the account file's bytes.
  EXPECT_EQ(recordLine(run, "jobsha"), request.digest);
  EXPECT_TRUE(jobFiles().empty());
  // As root, with exactly this environment, nothing on its standard streams.
  EXPECT_EQ(run.ids, "0 0 0 0 0");
  EXPECT_EQ(run.environment, kWorkerEnvironment);
  // Unlike the reader, whose standard output is a pipe, the worker writes to /dev/null: the broker
  // takes its result from the receipt file, not from the worker's output.
  EXPECT_EQ(run.descriptors,
            (std::vector<std::string>{"fd 0 r /dev/null", "fd 1 w /dev/null", "fd 2 w /dev/null"}));
  EXPECT_EQ(run.blocked, "0");
  EXPECT_EQ(run.ignored, "");
  EXPECT_EQ(run.directory, "/");
  // The stand-in's receipt, and the account's file as it was.
  auto receipt = root().readFile(kReceipts + "/" + token(1) + ".json");
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_NE(receipt->find("\"requestSHA256\":\"" + request.digest + "\""), std::string::npos);
  // The broker copies rather than moves: the account's file keeps its bytes, its owner and mode
  // 0600.
  EXPECT_EQ(root().readFile(request.path).value_or(""), request.bytes);
  auto status = root().status(request.path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->uid, kAlice.uid);
  EXPECT_EQ(status->mode, 0600u);
}

TEST_F(BrokerTest, EachAccountSubmitsFromItsOwnRoots) {
  // Bob's request in his second root.
  Placed bobs = place(kBobPerson.launcherRoot() + "/" + token(2) + ".json",
                      requestText(kBobPerson, token(2), "owner"), kBob);
  EXPECT_EQ(submit(bobs, kBobPerson).output, receiptFor("Complete", bobs.digest));
  // Clears bob's worker run so that expectRejected's "the worker ran" checks below see only the
  // refused submissions.
  clearRecords(kWorkerRecords);
  // Alice cannot submit bob's file, nor bob alice's.
  Placed alices = placeRequest(kAlicePerson, 3);
  // Even a file of another account gets a receipt naming its digest, with status 0.
  expectRejected(*this, submit(bobs, kAlicePerson), bobs.digest, "updater request outside the enrolled account",
                 "bob's file as alice");
  expectRejected(*this, submit(alices, kBobPerson), alices.digest, "updater request outside the enrolled account",
                 "alice's file as bob");
  // Alice's own file still succeeds after the refusals, so they left nothing behind that blocks
  // her.
  EXPECT_EQ(submit(alices).output, receiptFor("Complete", alices.digest));
}

TEST_F(BrokerTest, UnacceptableArgumentsEndSilentlyWithStatusTwo) {
  Placed request = placeRequest();
  // Owned by bob, so this home exists and is real but is not account 501's.
  ASSERT_TRUE(root().makeDirectory("/Users/shared", kBob, 0755));
  ASSERT_TRUE(root().symlink("/Users/alice", "/Users/alice-link"));
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    Identity as;
  } rows[] = {
      {"user id 0", {"0", "20", "/Users/alice"}, kRoot},
      {"group id 0", {"501", "0", "/Users/alice"}, kRoot},
      {"home /", {"501", "20", "/"}, kRoot},
      {"a trailing /", {"501", "20", "/Users/alice/"}, kRoot},
      {"a relative home", {"501", "20", "Users/alice"}, kRoot},
      {"a home of another account", {"501", "20", "/Users/shared"}, kRoot},
      {"a home that is a link", {"501", "20", "/Users/alice-link"}, kRoot},
      {"a missing home", {"501", "20", "/Users/nobody"}, kRoot},
      {"two arguments", {"501", "20"}, kRoot},
      {"not run as root", {"501", "20", "/Users/alice"}, kAlice},
  };
  for (const auto& row : rows) {
    // Each row is the broker program itself; for bad arguments it must end with status 2 and write
    // nothing to either stream.
    Outcome outcome = runBroker(request.frame(), row.arguments, row.as, /*harness=*/false);
    EXPECT_TRUE(outcome.exitedWith(2)) << row.name;
    EXPECT_EQ(outcome.output, "") << row.name;
    EXPECT_EQ(outcome.errors, "") << row.name;
  }
  // Checked once after all rows: no argument row may reach the worker.
  EXPECT_TRUE(workerRuns().empty());
}

TEST_F(BrokerTest, UnacceptableFramesEndSilentlyWithStatusTwo) {
  Placed request = placeRequest();
  const std::string good = request.frame();
  // Drops the final "}\n" so rows can append their own ending to an otherwise valid frame.
  const std::string body = good.substr(0, good.size() - 2);  // without "}\n"
  std::string upperName = request.path;
  // Replaces the five characters just before ".json", the end of the token, with upper-case
  // letters.
  upperName.replace(upperName.size() - 10, 5, "ABCDE");
  const struct {
    const char* name;
    std::string frame;
  } rows[] = {
      {"an extra key", body + ",\"extra\":1}\n"},
      {"another operation", frameFor(request.path, request.digest).replace(good.find("submit"), 6, "cancel")},
      {"an upper-case digest", frameFor(request.path, std::string(64, 'A'))},
      {"an upper-case file name", frameFor(upperName, request.digest)},
      {"a second JSON value", body + "}{}\n"},
      {"no bytes", ""},
      {"4097 bytes", std::string(4097 - good.size(), ' ') + good},
      {"no final line feed", good.substr(0, good.size() - 1)},
  };
  for (const auto& row : rows) {
    Outcome outcome = runBroker(row.frame, kAlicePerson.arguments(), kRoot, /*harness=*/false);
    EXPECT_TRUE(outcome.exitedWith(2)) << row.name;
    EXPECT_EQ(outcome.output, "") << row.name;
    EXPECT_EQ(outcome.errors, "") << row.name;
  }
  EXPECT_TRUE(workerRuns().empty());

  // Keys that differ only in letter case, and exactly 4096 bytes, are a frame.
  std::string folded = good;
  for (const char* key : {"schema", "operation", "requestFile", "sha256"}) {
    const std::string quotedKey = std::string("\"") + key + "\"";
    std::string upper = quotedKey;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-cases the first occurrence of each quoted key name, leaving their values alone.
    folded.replace(folded.find(quotedKey), quotedKey.size(), upper);
  }
  EXPECT_EQ(runBroker(folded, kAlicePerson.arguments(), kRoot, false).output, receiptFor("Complete", request.digest));
  const std::string longest = std::string(4096 - good.size(), ' ') + good;
  EXPECT_EQ(runBroker(longest, kAlicePerson.arguments(), kRoot, false).output,
            receiptFor("Complete", request.digest));
}

TEST_F(BrokerTest, RequestFilesThatAreRefused) {
  const Person& alice = kAlicePerson;
  ASSERT_TRUE(root().makeDirectory("/Users/alice/elsewhere", kAlice, 0700));
  const std::string inRoot = alice.root() + "/";
  // Each row takes a fresh token from this counter, so no two rows share a request file.
  int next = 10;
  struct Row {
    const char* name;
    Placed request;
    std::string reason;
  };
  auto rowFor = [&](const char* name, const std::string& reason, const std::string& directory,
                    const std::string& kind = "project", const std::string& extra = "") {
    const std::string name32 = token(++next);
    return Row{name, place(directory + name32 + ".json", requestText(alice, name32, kind, extra)), reason};
  };
  std::vector<Row> rows;
  rows.push_back(rowFor("outside the roots", "updater request outside the enrolled account", "/Users/alice/elsewhere/"));
  rows.push_back(rowFor("in the applications folder beside the roots", "updater request outside the enrolled account",
                        alice.home + "/Library/Application Support/Quillmar/Applications/"));
  {
    Row row = rowFor("a .. element", "updater request outside the enrolled account", inRoot);
    // The file is placed in the root; only the path in the frame goes up with ".." and back down,
    // and that is refused even though it reaches the same bytes.
    row.request.path = alice.root() + "/../quillmar-vuro/" + row.request.path.substr(inRoot.size());
    rows.push_back(row);
  }
  {
    Row row = rowFor("a doubled /", "updater request outside the enrolled account", inRoot);
    row.request.path = alice.root() + "//" + row.request.path.substr(inRoot.size());
    rows.push_back(row);
  }
  // A valid request with one piece of its text replaced.
  auto edited = [&](const char* name, const std::string& reason, const std::string& from, const std::string& to) {
    const int n = ++next;
    std::string text = requestText(alice, token(n));
    // Replaces only the first occurrence of the fragment in an otherwise valid request.
    text.replace(text.find(from), from.size(), to);
    return Row{name, place(inRoot + token(n) + ".json", text), reason};
  };
  rows.push_back(edited("a token that is not the file name", "macOS updater request identity differs",
                        "\"token\":\"0", "\"token\":\"f"));
  rows.push_back(edited("another project", "macOS updater request identity differs", "\"project\":\"vuro\"",
                        "\"project\":\"other\""));
  rows.push_back(edited("schema 2", "macOS updater request identity differs", "\"schema\":1", "\"schema\":2"));
  rows.push_back(rowFor("an unknown kind", "macOS updater operation unsupported", inRoot, "uninstall"));
  // The kind is matched with its exact letter case.
  rows.push_back(rowFor("a kind in another case", "macOS updater operation unsupported", inRoot, "Project"));
  {
    Row row = rowFor("bytes that do not match the digest", "macOS updater request bytes differ", inRoot);
    // The bytes on disk are unchanged; the frame names the digest of those bytes plus a space.
    row.request.digest = foundation::crypto::sha256Hex(row.request.bytes + " ");
    rows.push_back(row);
  }
  {
    Row row = rowFor("a file alice cannot read", "bounded macOS updater request unavailable", inRoot);
    // Bob's file at mode 0600: alice's reader cannot open it, although the broker runs as root.
    ASSERT_TRUE(root().changeOwner(row.request.path, kBob));  // 0600, bob's
    rows.push_back(row);
  }
  {
    Row row{"an empty file", {}, "bounded macOS updater request unavailable"};
    row.request = place(inRoot + token(++next) + ".json", "");
    rows.push_back(row);
  }
  {
    Row row{"a missing file", {}, "bounded macOS updater request unavailable"};
    // Never written; the digest is only well-formed so the frame itself is accepted.
    row.request = {inRoot + token(++next) + ".json", "", std::string(64, 'a')};
    rows.push_back(row);
  }
  {
    Row row{"a link to a file only root may read", {}, "bounded macOS updater request unavailable"};
    const int n = ++next;
    ASSERT_TRUE(root().writeFile("/private/var/root/secret.json", requestText(alice, token(n)), kRoot, 0600));
    ASSERT_TRUE(root().symlink("/private/var/root/secret.json", inRoot + token(n) + ".json"));
    // A file only root may read, reached through a link in alice's root: the reader runs as alice,
    // so it fails even though the broker is root.
    row.request = {inRoot + token(n) + ".json", "", foundation::crypto::sha256Hex(requestText(alice, token(n)))};
    rows.push_back(row);
  }
  rows.push_back(rowFor("a path outside the account's roots", "macOS updater account paths differ", inRoot, "project",
                        ",\"accountStateRoot\":\"/Users/bob/Library\""));
  rows.push_back(rowFor("a repeated key with the foreign path first", "macOS updater account paths differ", inRoot,
                        "project", ",\"extra\":\"/etc/passwd\",\"extra\":\"" + alice.root() + "/x\""));
  rows.push_back(rowFor("a repeated key with the foreign path last", "macOS updater account paths differ", inRoot,
                        "project", ",\"extra\":\"" + alice.root() + "/x\",\"extra\":\"/etc/passwd\""));
  rows.push_back(rowFor("a source outside the Systems program directory", "macOS updater account paths differ",
                        inRoot, "project", ",\"SOURCES\":[\"" + kPublisher + "/Other.app\"]"));
  rows.push_back(rowFor("bytes after the request", "macOS updater account paths differ", inRoot, "project",
                        "} {\"x\":1"));
  for (const Row& row : rows) {
    expectRejected(*this, runBroker(row.request.frame(), alice.arguments()), row.request.digest, row.reason,
                   row.name);
  }
  // Paths the rule allows: the Systems program directory under a source key,
  // elsewhere in the publisher directory under another key.
  Placed allowed = placeRequest(alice, 90, "components",
                                ",\"sourceRoot\":\"" + kSystems + "/library-generations\",\"cache\":\"" + kPublisher +
                                    "/Other.app/cache\"");
  EXPECT_EQ(submit(allowed).output, receiptFor("Complete", allowed.digest));
}

TEST_F(BrokerTest, RequestFileOfExactly64MiBIsTheLargest) {
  constexpr size_t kLargest = 64u << 20;
  // A valid request padded to exactly 64 MiB, written inside the root by the
  // account itself rather than sent through the test's control channel.
  std::string start = requestText(kAlicePerson, token(7), "project", ",\"padding\":\"");
  // Leaves start ending with the opening quote of the padding value.
  start.resize(start.size() - 2);  // without the closing brace and line feed
  // Leaves room for the closing "\"}": with a 500-byte start, 67108362 padding bytes plus 2 give
  // 67108864.
  const size_t padding = kLargest - start.size() - 2;
  const std::string path = kAlicePerson.root() + "/" + token(7) + ".json";
  auto write = [&](const std::string& script) {
    // The script gets start, path and padding as $1, $2 and $3, and runs as alice, so the file is
    // written by the account inside its own root.
    auto ran = root().run({.argv = {"/bin/sh", "-c", script, "sh", start, path, std::to_string(padding)},
                           .as = kAlice,
                           .environment = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(ran && ran->exitedWith(0)) << (ran ? ran->errors : ran.error().text());
  };
  ASSERT_NO_FATAL_FAILURE(
      write("printf '%s' \"$1\" > \"$2\" && head -c \"$3\" /dev/zero | tr '\\0' p >> \"$2\" && printf '\"}' >> \"$2\""));
  std::string text = start + std::string(padding, 'p') + "\"}";
  ASSERT_EQ(text.size(), kLargest);
  // The stand-in only records the job file: no receipt to decode.
  setWorker("exit 0");
  Placed largest{path, text, foundation::crypto::sha256Hex(text)};
  Outcome outcome = submit(largest);
  EXPECT_EQ(outcome.output, receiptFor("Complete", largest.digest)) << outcome.errors;
  auto runs = workerRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The worker saw exactly the 64 MiB bytes, so the reader's limit did not cut the file short.
  EXPECT_EQ(recordLine(runs[0], "jobsha"), largest.digest);

  // Clears the accepted run so expectRejected sees only the run, if any, of the oversized request.
  clearRecords(kWorkerRecords);
  // One more byte, 64 MiB + 1, is refused as an unavailable request.
  ASSERT_NO_FATAL_FAILURE(write("printf ' ' >> \"$2\""));
  text += " ";
  Placed over{path, text, foundation::crypto::sha256Hex(text)};
  expectRejected(*this, submit(over), over.digest, "bounded macOS updater request unavailable", "64 MiB and a byte");
}

}  // namespace
}  // namespace qm::test::broker
