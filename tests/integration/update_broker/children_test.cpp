// The broker's two children: the file reader, run as the account, and the
// worker, run as root; each with its limit (shortened here through the
// harness), and the job file gone whatever the worker did.

#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"

namespace qm::test::broker {
namespace {

// A process of the private root is gone (or a zombie about to be reaped)
// within two seconds: a killed process ends as soon as it is scheduled.
bool gone(PrivateRoot& root, const std::string& pid) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto status = root.readFile("/proc/" + pid + "/stat");
    if (!status || status->find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class ReaderTest : public BrokerTest {
 public:
  PrivateRootOptions rootOptions() const override { return {.fakes = {{"/usr/bin/head", QM_FAKE_READER}}}; }
  void SetUp() override {
    BrokerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(root().makeDirectory(kReaderRecords, kRoot, 0777));
  }
};

TEST_F(ReaderTest, ReaderRunsAsTheAccountWithNothingElse) {
  Placed request = placeRequest();
  EXPECT_EQ(submit(request).output, receiptFor("Complete", request.digest));
  auto reads = records(kReaderRecords);
  ASSERT_EQ(reads.size(), 1u);
  const ProbeRecord& read = reads[0];
  EXPECT_EQ(read.ids, "501 501 20 20 0") << "the account's ids and no supplementary groups";
  EXPECT_EQ(read.arguments, (std::vector<std::string>{"/usr/bin/head", "-c", "67108865", "--", request.path}));
  EXPECT_EQ(read.environment, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}));
  EXPECT_EQ(read.descriptors, (std::vector<std::string>{"fd 0 r /dev/null", "fd 1 w pipe", "fd 2 w /dev/null"}));
  EXPECT_EQ(read.blocked, "0");
  EXPECT_EQ(read.ignored, "");
  EXPECT_EQ(read.directory, "/");
}

TEST_F(ReaderTest, ReaderOverItsLimitIsKilledAndTheRequestRejected) {
  ASSERT_TRUE(root().writeFile(kReaderRecords + "/hang", "", kRoot, 0644));
  Placed request = placeRequest();
  Outcome outcome = runBroker(request.frame(), kAlicePerson.arguments(), kRoot, true, {"--file-read-limit-ms", "300"});
  EXPECT_EQ(outcome.output, receiptFor("Rejected", request.digest));
  EXPECT_EQ(outcome.errors, "reason: bounded macOS updater request unavailable\n");
  auto names = root().list(kReaderRecords);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);  // "hang" and one record
  const std::string record = (*names)[0] == "hang" ? (*names)[1] : (*names)[0];
  EXPECT_TRUE(gone(root(), record.substr(std::string("record-").size())));
  EXPECT_TRUE(workerRuns().empty());
}

TEST_F(BrokerTest, WorkerOutcomes) {
  const struct {
    const char* behaviour;
    const char* state;
    const char* reason;
  } rows[] = {
      {"exit 0", "Complete", ""},
      {"exit 1", "Rejected", "reason: fixed macOS worker ended with exit status 1\n"},
      {"signal 9", "Rejected", "reason: fixed macOS worker ended with signal: Killed\n"},
      {"hang", "Unconfirmed", "reason: fixed macOS worker outlived its limit\n"},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.behaviour);
    setWorker(row.behaviour);
    clearRecords(kWorkerRecords);
    Placed request = placeRequest(kAlicePerson, ++number);
    Outcome outcome = runBroker(request.frame(), kAlicePerson.arguments(), kRoot, true, {"--worker-limit-ms", "500"});
    EXPECT_TRUE(outcome.exitedWith(0));
    EXPECT_EQ(outcome.output, receiptFor(row.state, request.digest));
    EXPECT_EQ(outcome.errors, row.reason);
    EXPECT_TRUE(jobFiles().empty()) << "the job file is gone after every outcome";
    auto runs = workerRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The worker over its limit is killed with its whole process group.
    if (std::string(row.behaviour) == "hang") {
      const std::string grandchild = recordLine(runs[0], "grandchild");
      ASSERT_NE(grandchild, "");
      EXPECT_TRUE(gone(root(), grandchild));
    }
  }
}

}  // namespace
}  // namespace qm::test::broker
