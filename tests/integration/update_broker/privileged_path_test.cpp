// The whole privileged path as far as the broker: a client of an enrolled
// account connects to quillmar-updater (started by socket activation), which
// runs the real broker, which runs the worker at the fixed path; the receipt
// line comes back to the client.
//
// The worker here is the stand-in at the fixed worker path; the rows with the
// real installation worker and a signed runtime source build on this fixture.

#include <string>

#include "broker_fixture.hpp"
#include "integration/updater_daemon/updater_daemon_fixture.hpp"

namespace qm::test::broker {
namespace {

class PrivilegedPathTest : public updater::UpdaterDaemonTest {
 public:
  void SetUp() override {
    UpdaterDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The real broker at its fixed path; alice and bob are enrolled, carol is not.
    ASSERT_TRUE(root().copyFile(QM_UPDATE_BROKER, updater::kBroker, kRoot, 0755));
    ASSERT_TRUE(root().writeFile(updater::kEnrollment, "501\n502\n", kRoot, 0644));
    layMachine(root(), QM_FAKE_WORKER);
    layAccount(root(), kAlicePerson);
    layAccount(root(), kBobPerson);
    ASSERT_TRUE(root().makeDirectory(kWorkerRecords, kRoot, 0755));
    ASSERT_TRUE(root().writeFile(kWorkerRecords + "/behaviour", "receipt\n", kRoot, 0644));
  }

  Placed placeRequest(const Person& person, int number) {
    const std::string text = requestText(person, token(number));
    const std::string path = person.root() + "/" + token(number) + ".json";
    EXPECT_TRUE(root().writeFile(path, text, person.id, 0600));
    return {path, text, foundation::crypto::sha256Hex(text)};
  }

  std::vector<std::string> jobFiles() {
    auto names = root().list(kJobs);
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{"?"};
  }
};

TEST_F(PrivilegedPathTest, EnrolledAccountsGetTheirReceipts) {
  startDaemon();
  Placed alices = placeRequest(kAlicePerson, 1);
  updater::Exchange exchange = request(alices.frame(), kAlice);
  EXPECT_EQ(exchange.problem, "");
  EXPECT_EQ(exchange.reply, receiptFor("Complete", alices.digest));
  auto receipt = root().readFile(kReceipts + "/" + token(1) + ".json");
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_NE(receipt->find(alices.digest), std::string::npos);
  EXPECT_TRUE(jobFiles().empty());

  // Bob through the same daemon, for his own request; his frame naming
  // alice's file is turned down with a receipt.
  Placed bobs = placeRequest(kBobPerson, 2);
  EXPECT_EQ(request(bobs.frame(), kBob).reply, receiptFor("Complete", bobs.digest));
  EXPECT_EQ(request(alices.frame(), kBob).reply, receiptFor("Rejected", alices.digest));
  EXPECT_TRUE(jobFiles().empty());
}

TEST_F(PrivilegedPathTest, RefusalsBeforeTheSubmissionAreSilentCloses) {
  startDaemon();
  Placed alices = placeRequest(kAlicePerson, 1);
  // Carol is not enrolled: the daemon closes without starting the broker.
  updater::Exchange notEnrolled = request(alices.frame(), kCarol);
  EXPECT_EQ(notEnrolled.problem, "");
  EXPECT_TRUE(notEnrolled.closedByDaemon);
  EXPECT_EQ(notEnrolled.reply, "");
  // A frame the broker refuses (an extra key): it ends with status 2 and the
  // daemon relays nothing.
  const std::string frame = alices.frame();
  updater::Exchange refused = request(frame.substr(0, frame.size() - 2) + ",\"extra\":1}\n", kAlice);
  EXPECT_EQ(refused.problem, "");
  EXPECT_TRUE(refused.closedByDaemon);
  EXPECT_EQ(refused.reply, "");
  // The broker's home check: a home that is not the account's own.
  ASSERT_TRUE(root().changeOwner("/Users/alice", kBob));
  updater::Exchange foreignHome = request(frame, kAlice);
  EXPECT_TRUE(foreignHome.closedByDaemon);
  EXPECT_EQ(foreignHome.reply, "");
  ASSERT_TRUE(root().changeOwner("/Users/alice", kAlice));
  EXPECT_EQ(request(frame, kAlice).reply, receiptFor("Complete", alices.digest));
}

}  // namespace
}  // namespace qm::test::broker
