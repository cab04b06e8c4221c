// The broker with the real installation worker (quillmar-bootstrap
// --program-install-request) at the fixed worker path: signed runtimes that
// alice and bob prepared in their own roots are installed by root, and a
// request the worker turns down leaves nothing installed.

#include <string>

#include "broker_fixture.hpp"

namespace qm::test::broker {
namespace {

class RealWorkerTest : public BrokerTest {
 public:
  std::string workerProgram() const override { return QM_BOOTSTRAP; }

  void SetUp() override {
    BrokerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    allowCopies(root());
  }

  // The broker program itself, with its real limits.
  Outcome submitSigned(const SignedRequest& request, const Person& person) {
    return runBroker(request.placed.frame(), person.arguments(), kRoot, false);
  }
};

TEST_F(RealWorkerTest, AliceAndBobInstallTheirSignedRuntimes) {
  const SignedRequest alices = placeSignedRequest(root(), baseline_, kAlicePerson, 1, 5);
  Outcome outcome = submitSigned(alices, kAlicePerson);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(outcome.output, receiptFor("Complete", alices.placed.digest));
  expectInstalled(root(), alices, 5);

  // The finished request again: answered from its receipt.
  outcome = submitSigned(alices, kAlicePerson);
  EXPECT_EQ(outcome.output, receiptFor("Complete", alices.placed.digest));
  expectInstalled(root(), alices, 5);

  // Bob's own runtime, newer: installed beside alice's, the floor raised.
  const SignedRequest bobs = placeSignedRequest(root(), baseline_, kBobPerson, 2, 6);
  outcome = submitSigned(bobs, kBobPerson);
  EXPECT_EQ(outcome.output, receiptFor("Complete", bobs.placed.digest));
  expectInstalled(root(), bobs, 6);
  EXPECT_TRUE(root().status(kGenerations + "/" + alices.runtime.generation));

  // A runtime below the floor is the worker's refusal: "Rejected".
  const SignedRequest older = placeSignedRequest(root(), baseline_, kBobPerson, 3, 4);
  outcome = submitSigned(older, kBobPerson);
  EXPECT_EQ(outcome.output, receiptFor("Rejected", older.placed.digest));
  expectNothingInstalled(root(), older, floorText(6));
}

TEST_F(RealWorkerTest, ARejectedRequestLeavesNothingInstalled) {
  // Signed by a key the machine's program authority does not hold.
  test_support::Ed25519Signer stranger;
  const SignedRequest foreign = placeSignedRequest(root(), baseline_, kAlicePerson, 1, 5, &stranger);
  Outcome outcome = submitSigned(foreign, kAlicePerson);
  ASSERT_TRUE(outcome.exitedWith(0)) << outcome.errors;
  EXPECT_EQ(outcome.output, receiptFor("Rejected", foreign.placed.digest));
  expectNothingInstalled(root(), foreign, std::nullopt);
  EXPECT_FALSE(root().status(kGenerations + "/" + foreign.runtime.generation));
  EXPECT_FALSE(root().status(kReceipts + "/" + foreign.token + ".json"));

  // A member changed after signing: the copy proves it wrong, after the
  // worker's "Working" receipt, which ends as an error.
  const SignedRequest changed = placeSignedRequest(root(), baseline_, kAlicePerson, 2, 5);
  ASSERT_TRUE(root().writeFile(changed.runtime.directory + "/" + std::string(test_support::kInstallerIndexPath),
                               "{\"index\":2}\n", kAlice, 0644));
  outcome = submitSigned(changed, kAlicePerson);
  EXPECT_EQ(outcome.output, receiptFor("Rejected", changed.placed.digest));
  expectNothingInstalled(root(), changed, std::nullopt);
  const std::string receipt = root().readFile(kReceipts + "/" + changed.token + ".json").value_or("");
  EXPECT_NE(receipt.find(R"("code":"PROGRAM_INSTALL_COPY_FAILED")"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(R"("state":"Error")"), std::string::npos) << receipt;
}

}  // namespace
}  // namespace qm::test::broker
