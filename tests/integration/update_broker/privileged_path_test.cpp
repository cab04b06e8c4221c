// The whole privileged path: a client of an enrolled account connects to
// quillmar-updater (started by socket activation), which runs the real
// broker, which runs the real installation worker (quillmar-bootstrap) at the
// fixed path on the account's signed runtime; the receipt line comes back to
// the client and the runtime is installed.

#include <string>

#include "broker_world.hpp"
#include "integration/updater_daemon/updater_daemon_fixture.hpp"

namespace qm::test::broker {
namespace {

class PrivilegedPathTest : public updater::UpdaterDaemonTest {
 public:
  void SetUp() override {
    UpdaterDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto tooLarge = overWorkerBound(QM_BOOTSTRAP)) GTEST_SKIP() << *tooLarge;
    // The real broker at its fixed path; alice and bob are enrolled, carol is not.
    ASSERT_TRUE(root().copyFile(QM_UPDATE_BROKER, updater::kBroker, kRoot, 0755));
    ASSERT_TRUE(root().writeFile(updater::kEnrollment, "501\n502\n", kRoot, 0644));
    baseline_ = layMachine(root(), QM_BOOTSTRAP, false);
    layAccount(root(), kAlicePerson);
    layAccount(root(), kBobPerson);
    allowCopies(root());
    ASSERT_FALSE(HasFailure());
  }

  test_support::MachineBaselineFixture baseline_;
};

TEST_F(PrivilegedPathTest, EnrolledAccountsInstallTheirSignedRuntimes) {
  startDaemon();
  const SignedRequest alices = placeSignedRequest(root(), baseline_, kAlicePerson, 1, 5);
  updater::Exchange exchange = request(alices.placed.frame(), kAlice);
  EXPECT_EQ(exchange.problem, "");
  EXPECT_EQ(exchange.reply, receiptFor("Complete", alices.placed.digest));
  expectInstalled(root(), alices, 5);

  // Bob through the same daemon, for his own request; his frame naming
  // alice's file is turned down with a receipt.
  const SignedRequest bobs = placeSignedRequest(root(), baseline_, kBobPerson, 2, 6);
  EXPECT_EQ(request(bobs.placed.frame(), kBob).reply, receiptFor("Complete", bobs.placed.digest));
  expectInstalled(root(), bobs, 6);
  EXPECT_EQ(request(alices.placed.frame(), kBob).reply, receiptFor("Rejected", alices.placed.digest));

  // A runtime signed by a key the machine does not trust: the worker's
  // refusal comes back as "Rejected" and nothing is installed.
  test_support::Ed25519Signer stranger;
  const SignedRequest foreign = placeSignedRequest(root(), baseline_, kAlicePerson, 3, 7, &stranger);
  EXPECT_EQ(request(foreign.placed.frame(), kAlice).reply, receiptFor("Rejected", foreign.placed.digest));
  expectNothingInstalled(root(), foreign, floorText(6));
}

TEST_F(PrivilegedPathTest, RefusalsBeforeTheSubmissionAreSilentCloses) {
  startDaemon();
  const Placed alices = placeSignedRequest(root(), baseline_, kAlicePerson, 1, 5).placed;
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
