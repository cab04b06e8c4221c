// Writers: process identity, the lease table, reservations, the liveness
// check and the account's cancellation.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/crypto/sha256.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

using json::Value;
using test_support::WriterRow;
using test_support::withMember;

// The same pid appears in the writer's lease row and in the observer's answers, so the two agree
// unless a test changes one of them.
constexpr int64_t kWriterPid = 4242;
// The writer's start time as ps prints it; it is part of the identity matched against the row.
constexpr std::string_view kStart = "Mon Dec 15 12:04:00 2025";
// Copies of the shared fixture values: the lease token and the writer operation and reservation
// ids that the rows and files use.
const std::string kToken(test_support::kLedgerToken);
const std::string kOperation(test_support::kLedgerOperation);
const std::string kReservation(test_support::kLedgerReservation);

// Runs against real processes. The identity map must hold exactly the os and start entries, and
// the start must match what the test support reads for the same pid.
TEST(ProcessIdentity, RealProcessesAsPsSeesThem) {
  // This very process.
  auto own = gl::observeKesraGameProcess(::getpid());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->principal, "uid:" + std::to_string(::getuid()));
  EXPECT_EQ(own->identity.at("os"), "darwin");
  EXPECT_EQ(own->identity.at("start"), *test_support::processStart(::getpid()));
  EXPECT_EQ(own->identity.size(), 2u);
  // A live child, then the same child reaped: gone.
  const pid_t child = ::fork();
  // The child waits in pause until it is killed; _exit keeps it from running the parent's exit
  // handlers and test teardown.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto live = gl::observeKesraGameProcess(child);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->principal, own->principal);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After the kill and waitpid the child no longer exists, and the error is the gone kind that
  // callers test with is().
  auto reaped = gl::observeKesraGameProcess(child);
  ASSERT_FALSE(reaped);
  EXPECT_TRUE(reaped.error().is(gl::kKesraProcessGone));
  for (int64_t pid : {0L, -1L, 1L << 40}) {
    EXPECT_EQ(gl::observeKesraGameProcess(pid).error().text(), "Kesra process unavailable") << pid;
  }
}

// Each test starts with one running writer row under kToken, the writer pid live for uid:65534
// with kStart, the observer's own identity set, and a freshly opened journal. Tests that loop call
// SetUp again to restore exactly this state.
class WritersTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // There is nothing to prepare once the base fixture has skipped the test.
    if (IsSkipped()) return;
    observer_.live(kWriterPid, "uid:65534", std::string(kStart));
    observer_.self("uid:65534", "Tue Dec 16 08:00:00 2025");
    writeLeases({{kToken, row_.value()}});
    journal_ = opened();
  }
  // Replaces the whole lease file with one object that maps tokens to rows, owned by kAccount with
  // mode 0600.
  void writeLeases(const std::vector<std::pair<std::string, Value>>& rows) {
    std::vector<Value::Member> members(rows.begin(), rows.end());
    write(paths().leaseFile, test_support::encodeLine(Value::object(std::move(members))), kAccount, 0600);
  }
  // Reads the writer's row for the fixture's operation, reservation and token, judging processes
  // through the observer.
  foundation::Result<gl::KesraGameLeaseRow> lease() const {
    return gl::readKesraGameLease(journal_, kOperation, kReservation, kToken, observer_.function());
  }
  // Admits a reservation through the journal opened in SetUp, using the same observer.
  foundation::Result<gl::KesraGameReservation> admit() const {
    return journal_.admitReservationWithObserver(kOperation, kReservation, kToken, observer_.function());
  }

  Observer observer_;
  gl::KesraGameJournal journal_;
  // The fixture's running writer row; tests copy and change it to build their variants.
  WriterRow row_{.pid = kWriterPid, .start = std::string(kStart)};
};

// Each row breaks one thing in an otherwise valid state and expects the lease read to fail with
// exactly its message.
TEST_F(WritersTest, LeaseRowsThatDoNotAdmitAWriter) {
  const std::string other(64, 'c');
  struct Row {
    std::string name;
    std::function<void()> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"exited", [&] { writeLeases({{kToken, withMember(row_.value(), "state", Value::string("Exited"))}}); },
       "Kesra writer lease not running"},
      {"writer protocol 1", [&] { writeLeases({{kToken, withMember(row_.value(), "writerProtocol", Value::integer(1))}}); },
       "Kesra writer lease not running"},
      {"another operation",
       [&] {
         writeLeases({{kToken, withMember(row_.value(), "writerOperationId",
                                          Value::string("2a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d"))}});
       },
       "Kesra writer lease not running"},
      {"no row for the token", [&] { writeLeases({{other, row_.value()}}); }, "Kesra writer lease not running"},
      {"a second running game row",
       [&] {
         // A second running game row under another token is refused even though the writer's own
         // row is valid.
         WriterRow second = row_;
         second.pid = 77;
         writeLeases({{kToken, row_.value()}, {other, second.value()}});
       },
       "Another Kesra owner is still reserved"},
      {"another row that is not a row", [&] { writeLeases({{kToken, row_.value()}, {other, Value::integer(3)}}); },
       "Kesra lease entry differs"},
      {"a 64-digit runtime generation",
       [&] {
         // The row's generations are 32 hex characters, as the published record below shows, so 64
         // is refused.
         WriterRow changed = row_;
         changed.runtimeGeneration = std::string(64, 'e');
         writeLeases({{kToken, changed.value()}});
       },
       "Kesra writer component lease differs"},
      {"a version of 129 bytes",
       [&] {
         WriterRow changed = row_;
         changed.runtimeVersion = std::string(129, '1');
         writeLeases({{kToken, changed.value()}});
       },
       "Kesra writer component lease differs"},
      {"the process id now another program's",
       [&] { observer_.live(kWriterPid, "uid:65534", "Tue Dec 16 09:00:00 2025"); },
       "Kesra writer owner identity unavailable"},
      {"the process id now another account's", [&] { observer_.live(kWriterPid, "uid:1", std::string(kStart)); },
       "Kesra writer owner identity unavailable"},
      {"the process gone", [&] { observer_.gone(kWriterPid); }, "Kesra writer owner identity unavailable"},
      {"a table with a repeated token",
       [&] {
         // Built as text so that the file itself names the token twice; the read refuses it with
         // the duplicate member message.
         const std::string text = "{\"" + kToken + "\":" + json::encode(row_.value()) + ",\"" + kToken +
                                  "\":" + json::encode(row_.value()) + "}";
         write(paths().leaseFile, text, kAccount, 0600);
       },
       "invalid or duplicate JSON member"},
      {"the state root now another account's",
       [&] { ASSERT_EQ(::chown(paths().stateRoot.c_str(), kOther.uid, kOther.gid), 0); },
       "Kesra writer OS account differs"},
  };
  for (const Row& row : rows) {
    // A fresh SetUp per row, so each change is judged alone and none carries over to the next row.
    SetUp();
    row.change();
    auto read = lease();
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().text(), row.message) << row.name;
  }
  // Other applications' rows and exited game rows are no obstacle.
  SetUp();
  // Exited game rows and rows of another app, here one with no pid at all, do not block the
  // writer's row.
  WriterRow exited = row_;
  exited.state = "Exited";
  writeLeases({{kToken, row_.value()},
               {other, exited.value()},
               {std::string(64, 'd'), Value::object({{"app", Value::string("vuro")}, {"state", Value::string("Running")}})}});
  EXPECT_TRUE(lease()) << lease().error().text();
}

TEST_F(WritersTest, AdmittedReservationIsPublishedOnceWithTheTokensDigest) {
  auto handle = admit();
  ASSERT_TRUE(handle) << handle.error().text();
  // One file per reservation id, under the journal's reservations directory.
  const std::string path = paths().journal + "/reservations/" + kReservation + ".json";
  // Written out by hand: members in name order, the lease row in its own order.
  const std::string expected =
      "{\"anchorSHA256\":\"" + gl::kesraGameSHA(ledger_.anchorText) +
      "\",\"lease\":{\"app\":\"kesra\",\"state\":\"Running\",\"pid\":4242,"
      "\"identity\":{\"os\":\"darwin\",\"start\":\"Mon Dec 15 12:04:00 2025\"},"
      "\"components\":{\"content\":{\"app\":\"kesra\",\"kind\":\"content\","
      "\"generation\":\"00112233445566778899aabbccddeeff\",\"sha256\":\"" +
      std::string(64, 'b') +
      "\",\"version\":\"2.0.0\"},\"runtime\":{\"app\":\"kesra\",\"kind\":\"runtime\","
      "\"generation\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\",\"sha256\":\"" +
      std::string(64, 'a') +
      "\",\"version\":\"1.0.0\"}},\"writerProtocol\":2,"
      "\"writerReservationId\":\"6f5e4d3c-2b1a-4098-b7a6-5f4e3d2c1b0a\","
      "\"writerOperationId\":\"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d\"},"
      "\"leaseTokenSHA256\":\"" +
      foundation::crypto::sha256Hex(kToken) +
      "\",\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\","
      "\"operationId\":\"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d\","
      "\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\","
      "\"reservationId\":\"6f5e4d3c-2b1a-4098-b7a6-5f4e3d2c1b0a\",\"schema\":1,"
      "\"type\":\"kesra-native-writer-reservation\"}\n";
  // The record is compared byte for byte, including member order and the final newline.
  EXPECT_EQ(test_support::readFile(path), expected);
  // Only the token's SHA-256 is stored; the token itself must not appear in the file.
  EXPECT_EQ(test_support::readFile(path).find(kToken), std::string::npos);
  // The mask 07777 keeps only the permission bits, and the directory must be 0755.
  EXPECT_EQ(statusOf(paths().journal + "/reservations").st_mode & 07777, 0755u);
  // Admitted again with the same row: the same record.
  ASSERT_TRUE(admit());
  // A second admission with an unchanged row succeeds, and the stored lease still equals the
  // handle's row.
  auto stored = opened().nativeReservation(kReservation);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->lease, handle->row);
  // A reservation id that is not in the identifier form is refused with the identifier message.
  EXPECT_EQ(opened().nativeReservation("x").error().text(), "Kesra native reservation identifier differs");
  // The row changed (another content): the record of the first admission stays.
  WriterRow changed = row_;
  changed.contentSHA256 = std::string(64, 'f');
  writeLeases({{kToken, changed.value()}});
  // With the row changed, replaying the admission is refused, and the first record is left exactly
  // as it was.
  EXPECT_EQ(admit().error().text(), "Kesra journal replay differs; retained");
  EXPECT_EQ(test_support::readFile(path), expected);
}

TEST_F(WritersTest, RequireLiveFollowsTheRowTheProcessAndTheCancellation) {
  auto handle = admit();
  ASSERT_TRUE(handle) << handle.error().text();
  // requireLive re-reads the row and re-observes the process on every call, so it fails while
  // either one differs and passes again once both are restored.
  EXPECT_TRUE(handle->requireLive());
  // The row changes under the writer.
  WriterRow changed = row_;
  changed.contentSHA256 = std::string(64, 'f');
  writeLeases({{kToken, changed.value()}});
  EXPECT_EQ(handle->requireLive().error().text(), "Kesra writer reservation changed");
  writeLeases({{kToken, row_.value()}});
  observer_.gone(kWriterPid);
  EXPECT_EQ(handle->requireLive().error().text(), "Kesra writer owner identity unavailable");
  observer_.live(kWriterPid, "uid:65534", std::string(kStart));
  EXPECT_TRUE(handle->requireLive());

  // The account cancels: the next check stops the writer for good.
  ASSERT_TRUE(handle->cancelForAccount());
  // The cancellation is a file in the state root's cache, named by operation and reservation ids.
  // It holds those ids, the namespace and the token's digest, but not the token.
  const std::string path = handle->cancellationPath();
  EXPECT_EQ(path, paths().stateRoot + "/cache/kesra-writer-cancellations/" + kOperation + "." + kReservation + ".json");
  EXPECT_EQ(test_support::readFile(path),
            "{\"schema\":1,\"operationId\":\"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d\","
            "\"reservationId\":\"6f5e4d3c-2b1a-4098-b7a6-5f4e3d2c1b0a\","
            "\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\",\"leaseTokenSHA256\":\"" +
                foundation::crypto::sha256Hex(kToken) + "\"}\n");
  // The cancellations directory is 0700 and is the only entry created in cache.
  EXPECT_EQ(statusOf(paths().stateRoot + "/cache/kesra-writer-cancellations").st_mode & 07777, 0700u);
  EXPECT_EQ(*foundation::files::listNames(paths().stateRoot + "/cache"),
            std::vector<std::string>{"kesra-writer-cancellations"});
  // From here every check fails: first with the cancelled message and, once the file's content is
  // replaced, with the differs message.
  EXPECT_EQ(handle->requireLive().error().text(), "Kesra writer cancelled; prepared files retained");
  // Cancelling twice is the same cancellation.
  EXPECT_TRUE(handle->cancelForAccount());
  // Anything else in the cancellation's place stops the writer too.
  write(path, "{}", kAccount, 0600);
  // Any content at the path other than this reservation's cancellation record also stops the
  // writer, with its own message.
  EXPECT_EQ(handle->requireLive().error().text(), "Kesra writer cancellation differs; operation retained");
}

TEST_F(WritersTest, OnlyTheRegisteredAccountCancels) {
  auto handle = admit();
  ASSERT_TRUE(handle);
  // The observer now reports its own account as uid:1 rather than the registered uid:65534, so
  // cancelling is refused.
  observer_.self("uid:1", "Tue Dec 16 08:00:00 2025");
  EXPECT_EQ(handle->cancelForAccount().error().text(), "Kesra cancellation requires its registered account");
  observer_.self("uid:65534", "Tue Dec 16 08:00:00 2025");
  gl::KesraGameReservation other = *handle;
  // A copy whose row names another pid no longer matches the admitted reservation and is refused.
  other.row.pid = 99;
  EXPECT_EQ(other.cancelForAccount().error().text(), "Kesra cancellation reservation differs");
  // Neither refusal wrote a cancellation file, so the writer stays live.
  EXPECT_FALSE(test_support::exists(handle->cancellationPath()));
  EXPECT_TRUE(handle->requireLive());
}

// The earlier writer counts as exited only when its pid is gone or held by another start time or
// account. While it is live with the same identity, or cannot be observed, it blocks.
TEST_F(WritersTest, AnEarlierWriterHasExitedOnlyWhenItsProcessIsGoneOrAnother) {
  ASSERT_TRUE(admit());
  const gl::KesraGameJournal journal = opened();
  EXPECT_EQ(journal.requireReservationExited(kReservation, observer_.function()).error().text(),
            "Kesra previous writer is active or unconfirmed");
  observer_.unobservable(kWriterPid);
  EXPECT_EQ(journal.requireReservationExited(kReservation, observer_.function()).error().text(),
            "Kesra previous writer is active or unconfirmed");
  // A separate observer with different answers; the journal's stored identity is compared against
  // them.
  Observer later;
  later.live(kWriterPid, "uid:65534", "Tue Dec 16 09:00:00 2025");
  EXPECT_TRUE(journal.requireReservationExited(kReservation, later.function()));
  later.live(kWriterPid, "uid:1", std::string(kStart));
  EXPECT_TRUE(journal.requireReservationExited(kReservation, later.function()));
  later.gone(kWriterPid);
  EXPECT_TRUE(journal.requireReservationExited(kReservation, later.function()));
}

TEST_F(WritersTest, OlderReadersStillRunningBlockRetirement) {
  auto handle = admit();
  ASSERT_TRUE(handle);
  const gl::KesraGameJournal journal = opened();
  // Builds an older-kind reader row (app, state, pid and identity), with no writer fields and no
  // libraryLayout.
  auto reader = [](int64_t pid, std::string_view start) {
    return Value::object({{"app", Value::string("kesra")},
                          {"state", Value::string("Running")},
                          {"pid", Value::integer(pid)},
                          {"identity", Value::object({{"os", Value::string("darwin")},
                                                      {"start", Value::string(std::string(start))}})}});
  };
  const std::string readerToken(64, 'e');
  // pid 501 is live with the start that the first reader row records.
  observer_.live(501, "uid:65534", "Wed Dec 17 10:00:00 2025");
  // A reader of the older kind, still running.
  writeLeases({{kToken, row_.value()}, {readerToken, reader(501, "Wed Dec 17 10:00:00 2025")}});
  EXPECT_EQ(journal.requireNoOtherGameReaders(*handle).error().text(),
            "Kesra previous reader remains active or unconfirmed");
  // Its process id now belongs to another program: gone.
  writeLeases({{kToken, row_.value()}, {readerToken, reader(501, "Wed Dec 17 11:00:00 2025")}});
  // The pid is the same but the row's start differs, so the process is another program and no
  // longer blocks.
  EXPECT_TRUE(journal.requireNoOtherGameReaders(*handle));
  // Readers that declare their layout read through the ledger, not the files.
  writeLeases({{kToken, row_.value()},
               {readerToken, withMember(reader(501, "Wed Dec 17 10:00:00 2025"), "libraryLayout",
                                        Value::string("kesra-v2"))}});
  // A row that declares libraryLayout does not block, even though its process is live.
  EXPECT_TRUE(journal.requireNoOtherGameReaders(*handle));
  writeLeases({{kToken, row_.value()}, {readerToken, Value::string("row")}});
  // A row that is not an object is refused rather than skipped.
  EXPECT_EQ(journal.requireNoOtherGameReaders(*handle).error().text(), "Kesra retention lease differs");
}

}  // namespace
}  // namespace ledger_test

namespace ledger_test {
namespace {

namespace process = foundation::process;

// "ps" as the test scripts it: the answer for the observed process, and
// whether "ps" sees this very process.
gl::detail::ProcessTools scriptedPs(process::RunResult observed, bool seesItself, int signalError) {
  // The first function answers ps runs. A query whose last argument is pid= is the self check,
  // answered with this process's pid, or with empty output when seesItself is false. Any other
  // query gets observed. The second function answers the signal probe with signalError for any
  // pid.
  return {[=](std::vector<std::string> arguments) -> foundation::Result<process::RunResult> {
            if (arguments.back() == "pid=") {
              process::RunResult own;
              own.status = {true, seesItself ? 0 : 1, 0};
              own.output = seesItself ? "  " + std::to_string(::getpid()) + "\n" : "";
              return own;
            }
            return observed;
          },
          [=](int64_t) { return signalError; }};
}

// A finished ps run whose status carries code, with the given output and error output.
process::RunResult printed(int code, std::string output, std::string errors = {}) {
  process::RunResult ran;
  ran.status = {true, code, 0};
  ran.output = std::move(output);
  ran.errorOutput = std::move(errors);
  return ran;
}

// Gone is reported only when ps printed nothing, ended with code 1, wrote no errors, can see its
// own process, and the signal probe gives ESRCH. Any other mix is an unavailable or identity
// error, not gone.
TEST(ProcessIdentity, GoneOnlyWhenTheKernelAgrees) {
  struct Row {
    std::string name;
    gl::detail::ProcessTools tools;
    std::string message;  // empty: gone
  };
  const std::vector<Row> rows = {
      {"nothing printed, no such process", scriptedPs(printed(1, ""), true, ESRCH), ""},
      // "ps" cannot see other accounts' processes here, but the process lives.
      {"nothing printed, the process hidden", scriptedPs(printed(1, ""), true, EPERM),
       "Kesra process observation unavailable"},
      {"nothing printed, the process signalled", scriptedPs(printed(1, ""), true, 0),
       "Kesra process observation unavailable"},
      {"ps does not see itself", scriptedPs(printed(1, ""), false, ESRCH), "Kesra process observation unavailable"},
      {"ps complained", scriptedPs(printed(1, "", "ps: bad option\n"), true, ESRCH),
       "Kesra process observation unavailable"},
      {"ps failed otherwise", scriptedPs(printed(2, ""), true, ESRCH), "Kesra process observation unavailable"},
      {"five fields", scriptedPs(printed(0, "501 Mon Dec 15 12:04:00\n"), true, ESRCH), "Kesra process identity differs"},
      {"a user id that is no number", scriptedPs(printed(0, "x501 Mon Dec 15 12:04:00 2025\n"), true, ESRCH),
       "Kesra process user id differs: x501"},
      {"output over 1024 bytes", scriptedPs(printed(0, std::string(1025, ' ')), true, ESRCH),
       "Kesra process observation unavailable"},
  };
  // EPERM or 0 from the signal probe means some process still holds the pid, so an empty ps answer
  // is then no proof that it is gone.
  for (const Row& row : rows) {
    // observeProcessWith takes the process tools as a parameter, which lets each row choose both
    // the ps and the signal answers.
    auto observed = gl::detail::observeProcessWith(4242, row.tools);
    ASSERT_FALSE(observed) << row.name;
    if (row.message.empty()) {
      EXPECT_TRUE(observed.error().is(gl::kKesraProcessGone)) << row.name << ": " << observed.error().text();
    } else {
      EXPECT_FALSE(observed.error().is(gl::kKesraProcessGone)) << row.name;
      // For example, a start with four date fields is an identity error, and output over 1024
      // bytes counts as unobservable.
      EXPECT_EQ(observed.error().text(), row.message) << row.name;
    }
  }
  // The start is kept as printed, inner spaces included.
  auto seen = gl::detail::observeProcessWith(4242, scriptedPs(printed(0, "  501 Mon Dec  5 09:04:00 2025\n"), true, 0));
  ASSERT_TRUE(seen) << seen.error().text();
  // Leading spaces before the user id are skipped, and the numeric id becomes the principal
  // uid:501.
  EXPECT_EQ(seen->principal, "uid:501");
  EXPECT_EQ(seen->identity, (std::map<std::string, std::string>{{"os", "darwin"}, {"start", "Mon Dec  5 09:04:00 2025"}}));
}

}  // namespace
}  // namespace ledger_test
