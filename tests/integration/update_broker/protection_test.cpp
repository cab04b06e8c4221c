// The root-only chains of the machine record, the fixed worker and the jobs
// folder, and the machine baseline's word on the worker's bytes: any doubt is
// "Rejected" before anything runs.

#include <string>
#include <vector>

#include "broker_fixture.hpp"

namespace qm::test::broker {
namespace {

// One row of a parameterized table: the name shown in traces and test names, the reason the broker
// must print (empty when the request must be accepted), and the change made to the freshly
// laid-out private root before the request is placed.
struct Arrangement {
  const char* name;
  std::string reason;  // empty: accepted
  // A plain function pointer, which the captureless lambdas in the tables below convert to; an
  // ASSERT inside one returns only from that lambda, so the caller must check for fatal failures
  // itself.
  void (*arrange)(PrivateRoot&);
};

// Shared body of all three suites: change the root, place alice's request with the given number,
// submit it, then check the receipt, the reason, the worker runs and the jobs folder.
void check(BrokerTest& test, const Arrangement& row, int number) {
  SCOPED_TRACE(row.name);
  // Stops here when the arrangement's own ASSERT failed, so a half-changed root is never judged as
  // a broker refusal.
  ASSERT_NO_FATAL_FAILURE(row.arrange(test.root()));
  Placed request = test.placeRequest(kAlicePerson, number);
  Outcome outcome = test.submit(request);
  // An accepted row must both end "Complete" and run the worker exactly once; errors are shown
  // only to explain a failure.
  if (row.reason.empty()) {
    EXPECT_EQ(outcome.output, receiptFor("Complete", request.digest)) << outcome.errors;
    EXPECT_EQ(test.workerRuns().size(), 1u);
  } else {
    EXPECT_EQ(outcome.output, receiptFor("Rejected", request.digest));
    EXPECT_EQ(outcome.errors, "reason: " + row.reason + "\n");
    // Every refusal here must come before the worker starts, not from the worker's own result.
    EXPECT_TRUE(test.workerRuns().empty()) << "the worker ran";
  }
  // Whatever the jobs folder is now, no job file is left in it.
  auto left = test.root().list(kJobs);
  // Listing fails when a row has removed the jobs folder, and then there is nothing to check; when
  // it succeeds, the folder must hold no job file.
  if (left) {
    EXPECT_TRUE(left->empty());
  }
}

// Each row runs in a fresh private root, laid out as usual, then changed: the
// jobs folder's chain, the machine record's, and the worker's.
class JobsFolderTest : public BrokerTest, public ::testing::WithParamInterface<Arrangement> {};
// Each INSTANTIATE_TEST_SUITE_P binds one value list to one fixture type, so the three tables need
// three distinct classes.
class MachineRecordTest : public BrokerTest, public ::testing::WithParamInterface<Arrangement> {};
class FixedWorkerTest : public BrokerTest, public ::testing::WithParamInterface<Arrangement> {};

// Every row may use request number 1, since each parameterized test gets its own fixture and its
// own fresh private root.
TEST_P(JobsFolderTest, Chain) { check(*this, GetParam(), 1); }
TEST_P(MachineRecordTest, ChainAndFields) { check(*this, GetParam(), 1); }
TEST_P(FixedWorkerTest, ChainAndBytes) { check(*this, GetParam(), 1); }

// googletest names may hold only letters, digits and underscores, so every other character becomes
// '_': "machine record over 1 MiB" becomes "machine_record_over_1_MiB". The cast to unsigned char
// keeps std::isalnum defined for bytes above 127.
std::string rowName(const ::testing::TestParamInfo<Arrangement>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Shaped like a lowercase SHA-256 hex digest, so a record naming it still reads as a valid
// identity while naming bytes the fixed worker does not have.
const std::string kOtherDigest(64, 'b');

INSTANTIATE_TEST_SUITE_P(
    Broker, JobsFolderTest,
    ::testing::Values(
        Arrangement{"as laid out", "", [](PrivateRoot&) {}},
        Arrangement{"jobs folder writable by the administrators' group", "",
                    [](PrivateRoot& root) {
                      // Group write is accepted from the administrators' group here and from
                      // root's group in the next row; the staff group below is refused.
                      ASSERT_TRUE(root.makeDirectory(kJobs, {0, kAdminGroup}, 0770));
                    }},
        Arrangement{"jobs folder writable by root's group", "",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.makeDirectory(kJobs, kRoot, 0770)); }},
        Arrangement{"jobs folder writable by another group", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) {
                      // Same owner and mode as the accepted rows above, so only the group decides
                      // the refusal.
                      ASSERT_TRUE(root.makeDirectory(kJobs, {0, kStaffGroup}, 0770));
                    }},
        Arrangement{"a parent of the jobs folder writable by another group",
                    "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) {
                      // Only the parent changes: the chain is checked above the jobs folder as
                      // well as at it.
                      ASSERT_TRUE(root.makeDirectory(kUpdater, {0, kStaffGroup}, 0775));
                    }},
        Arrangement{"jobs folder writable by others", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.changeMode(kJobs, 0703)); }},
        Arrangement{"jobs folder of an account", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.changeOwner(kJobs, kAlice)); }},
        Arrangement{"no jobs folder", "protected macOS updater path differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.remove(kJobs)); }},
        Arrangement{"jobs folder that is a link", "protected macOS updater path differs",
                    [](PrivateRoot& root) {
                      ASSERT_TRUE(root.remove(kJobs));
                      ASSERT_TRUE(root.makeDirectory(kUpdater + "/real-jobs", kRoot, 0700));
                      // The target is a root-owned 0700 folder, so the link itself, not any
                      // ownership, is what is refused.
                      ASSERT_TRUE(root.symlink("real-jobs", kJobs));
                    }}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Broker, MachineRecordTest,
    ::testing::Values(
        Arrangement{"machine record that is a link", "protected macOS updater path differs",
                    [](PrivateRoot& root) {
                      auto bytes = root.readFile(kMachineRecord);
                      ASSERT_TRUE(bytes);
                      ASSERT_TRUE(root.writeFile("/Library/record.json", *bytes, kRoot, 0644));
                      ASSERT_TRUE(root.remove(kMachineRecord));
                      // The linked file has the record's exact bytes and root-only ownership, so
                      // only the link can cause the refusal.
                      ASSERT_TRUE(root.symlink("/Library/record.json", kMachineRecord));
                    }},
        Arrangement{"machine record of an account", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.changeOwner(kMachineRecord, kAlice)); }},
        Arrangement{"machine record writable by its group", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) {
                      ASSERT_TRUE(root.changeOwner(kMachineRecord, {0, kStaffGroup}));
                      // Owned by root but writable by the staff group: a non-root group with write
                      // access is enough to refuse.
                      ASSERT_TRUE(root.changeMode(kMachineRecord, 0664));
                    }},
        Arrangement{"machine root writable by others", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.changeMode(kMachineRoot, 0757)); }},
        Arrangement{"publisher directory that is a link", "protected macOS updater path differs",
                    [](PrivateRoot& root) {
                      // The whole baseline moved elsewhere, reached through a link.
                      ASSERT_TRUE(root.makeDirectory("/Library/Elsewhere", kRoot, 0755));
                      // The whole publisher directory moves and a link takes its old place, so
                      // every path string stays the same and only a link inside the chain differs.
                      auto run = root.run({.argv = {"/bin/mv", kPublisher, "/Library/Elsewhere/Quillmar Studios"}});
                      ASSERT_TRUE(run && run->exitedWith(0));
                      ASSERT_TRUE(root.symlink("/Library/Elsewhere/Quillmar Studios", kPublisher));
                    }},
        Arrangement{"no machine record", "protected macOS updater path differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.remove(kMachineRecord)); }},
        Arrangement{"machine record that is a folder", "macOS updater machine baseline unavailable",
                    [](PrivateRoot& root) {
                      ASSERT_TRUE(root.remove(kMachineRecord));
                      // A folder passes the path checks but cannot be read as a record, hence
                      // "baseline unavailable" rather than "path differs".
                      ASSERT_TRUE(root.makeDirectory(kMachineRecord, kRoot, 0755));
                    }},
        Arrangement{"machine record over 1 MiB", "macOS updater machine baseline unavailable",
                    [](PrivateRoot& root) {
                      auto bytes = root.readFile(kMachineRecord);
                      ASSERT_TRUE(bytes);
                      // Pads with spaces to (1 << 20) + 1 bytes, one over 1 MiB: a 300-byte record
                      // gets 1048277 spaces. Trailing whitespace keeps the JSON valid, so only the
                      // size refuses it.
                      ASSERT_TRUE(root.writeFile(kMachineRecord, *bytes + std::string((1 << 20) - bytes->size() + 1, ' '),
                                                 kRoot, 0644));
                    }},
        Arrangement{"machine record of another target", "macOS updater machine identity differs",
                    [](PrivateRoot& root) {
                      // The worker's real digest with a different target, so the identity fields
                      // alone differ.
                      ASSERT_TRUE(root.writeFile(kMachineRecord,
                                                 machineRecordText(hostFileDigest(QM_FAKE_WORKER), "darwin-arm64"),
                                                 kRoot, 0644));
                    }},
        Arrangement{"machine record of another project", "macOS updater machine identity differs",
                    [](PrivateRoot& root) {
                      // The real digest again, now with another project: the project is part of
                      // the identity check.
                      ASSERT_TRUE(root.writeFile(
                          kMachineRecord, machineRecordText(hostFileDigest(QM_FAKE_WORKER), "darwin-amd64", "other"),
                          kRoot, 0644));
                    }},
        Arrangement{"machine record with an upper-case digest", "macOS updater machine identity differs",
                    [](PrivateRoot& root) {
                      std::string digest = hostFileDigest(QM_FAKE_WORKER);
                      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                      // The same digest in upper case is refused as an identity mismatch, not as
                      // differing bytes: the digest's letter case is checked.
                      ASSERT_TRUE(root.writeFile(kMachineRecord, machineRecordText(digest), kRoot, 0644));
                    }},
        Arrangement{"machine record that is not JSON", "macOS updater machine identity differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.writeFile(kMachineRecord, "{", kRoot, 0644)); }}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Broker, FixedWorkerTest,
    ::testing::Values(
        Arrangement{"worker bytes that differ", "fixed macOS worker bytes differ",
                    [](PrivateRoot& root) {
                      // The worker file is untouched; only the digest the record expects changes,
                      // so the byte comparison fails.
                      ASSERT_TRUE(root.writeFile(kMachineRecord, machineRecordText(kOtherDigest), kRoot, 0644));
                    }},
        Arrangement{"an empty worker", "fixed macOS worker is not a bounded file",
                    [](PrivateRoot& root) {
                      ASSERT_TRUE(root.writeFile(kFixedWorker, "", kRoot, 0755));
                      // The record names the digest of the empty content, so the bytes would match
                      // and the refusal must come from the empty size.
                      ASSERT_TRUE(root.writeFile(kMachineRecord,
                                                 machineRecordText(foundation::crypto::sha256Hex("")), kRoot, 0644));
                    }},
        Arrangement{"a worker that is a link", "protected macOS updater path differs",
                    [](PrivateRoot& root) {
                      ASSERT_TRUE(root.copyFile(QM_FAKE_WORKER, kMachineRoot + "/real-bootstrap", kRoot, 0755));
                      ASSERT_TRUE(root.remove(kFixedWorker));
                      // The target holds the real fake worker's bytes with root ownership and mode
                      // 0755, so the link alone is refused.
                      ASSERT_TRUE(root.symlink("real-bootstrap", kFixedWorker));
                    }},
        Arrangement{"a worker writable by others", "protected macOS updater path ownership differs",
                    [](PrivateRoot& root) { ASSERT_TRUE(root.changeMode(kFixedWorker, 0757)); }}),
    rowName);

}  // namespace
}  // namespace qm::test::broker
