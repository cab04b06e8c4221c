// Staging a write: the records are published once, "journal.json" last, in
// an operation folder only root may change and the account may read.

#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/game_ledger/strict_records/draft_records.hpp"
#include "platform/private_folder_access.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

namespace sj = bootstrap::game_ledger::strictjson;
namespace files = foundation::files;

// The fixture builds one first write for the ledger's principal, namespace, operation and
// reservation, and stages it through a freshly opened journal.
class StageTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A skipped base fixture has laid no ledger, so no write is built.
    if (IsSkipped()) return;
    write_ = test_support::firstWrite(paths().principal, paths().namespaceId, test_support::kLedgerOperation,
                                      test_support::kLedgerReservation);
    // There is a single placement, keyed "content:" plus the write's hash, as legacy-v1 with its
    // namespace and receipt digest left empty.
    placements_ = {{"content:" + write_.hash, sj::Placement{"legacy-v1", "", ""}}};
  }
  // Each call opens the journal anew, and an open failure is returned as the stage error. Only
  // intent, before and after come from the argument; placements always come from the fixture.
  foundation::Result<gl::KesraGameJournalRecord> stage(const test_support::FirstWrite& write) const {
    auto journal = open();
    if (!journal) return std::unexpected(journal.error());
    return journal->stage(write.intent, write.before, placements_, write.after);
  }
  std::string operationFolder() const {
    return paths().journal + "/operations/" + std::string(test_support::kLedgerOperation);
  }
  // The tests compare these listings with alphabetical lists such as after, before, intent,
  // journal, which differs from the publication order.
  std::vector<std::string> names(const std::string& folder) const { return *files::listNames(folder); }

  test_support::FirstWrite write_;
  sj::PlacementTable placements_;
};

// The test checks that all four records hold exactly the write's bytes, that journal.json matches
// a hand-built line, and that ownership, modes and folder access are as expected.
TEST_F(StageTest, PublishesTheRecordsInAPrivateOperationFolder) {
  auto record = stage(write_);
  ASSERT_TRUE(record) << record.error().text();
  const std::string folder = operationFolder();
  // Exactly four names are present, so no temporary from the publication survives in the folder.
  EXPECT_EQ(names(folder), (std::vector<std::string>{"after.json", "before.json", "intent.json", "journal.json"}));
  EXPECT_EQ(test_support::readFile(folder + "/intent.json"), write_.intent);
  EXPECT_EQ(test_support::readFile(folder + "/before.json"), write_.before);
  EXPECT_EQ(test_support::readFile(folder + "/after.json"), write_.after);
  // "journal.json", written out by hand from the record's rules.
  const std::string anchor = gl::kesraGameSHA(ledger_.anchorText);
  // The three record digests are taken from the same bytes that stage() was given, so any change
  // to how a record is written shows up here.
  const std::string expected =
      "{\"schema\":1,\"type\":\"kesra-operation-staged\",\"operationId\":\"1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d\","
      "\"namespaceId\":\"3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819\","
      "\"principalInstallationId\":\"7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f\","
      "\"reservationId\":\"6f5e4d3c-2b1a-4098-b7a6-5f4e3d2c1b0a\",\"target\":\"darwin-x64\",\"anchorSHA256\":\"" +
      anchor + "\",\"intentSHA256\":\"" + gl::kesraGameSHA(write_.intent) + "\",\"beforeSHA256\":\"" +
      gl::kesraGameSHA(write_.before) + "\",\"afterSHA256\":\"" + gl::kesraGameSHA(write_.after) +
      "\",\"afterRevision\":1}\n";
  // The comparison is byte for byte, so member order, the absence of spaces and the trailing
  // newline all count.
  EXPECT_EQ(test_support::readFile(folder + "/journal.json"), expected);
  for (const std::string& name : names(folder)) {
    const struct stat status = statusOf(folder + "/" + name);
    EXPECT_EQ(status.st_uid, 0u) << name;
    // The 07777 mask keeps the setuid, setgid and sticky bits, so each file must be plain 0644
    // owned by uid 0.
    EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
  }
  EXPECT_EQ(statusOf(paths().journal + "/operations").st_mode & 07777, 0755u);
  // Root alone may change the folder; the account may list and read it.
  auto opened = files::Folder::openExact(folder);
  ASSERT_TRUE(opened);
  // The folder is opened exactly, and the account's uid must get exact private access to it.
  EXPECT_EQ(*platform::privateFolderAccess(*opened, kAccount.uid), platform::PrivateFolderAccess::exact);
  // The check accepts the account's principal and refuses "uid:1" with the retained-differs text.
  EXPECT_TRUE(gl::verifyKesraGamePrivateAccess(folder, "uid:65534"));
  EXPECT_EQ(gl::verifyKesraGamePrivateAccess(folder, "uid:1").error().text(),
            "Kesra private Mac access differs; retained");
  // Nothing was left in the journal folder.
  EXPECT_EQ(names(paths().journal), (std::vector<std::string>{"ledger-anchor.json", "namespace.json", "operations"}));
}

// A second identical stage must succeed without rewriting or replacing any record: each file keeps
// its inode and its mtime down to the nanosecond.
TEST_F(StageTest, AnIdenticalRestageChangesNothing) {
  ASSERT_TRUE(stage(write_));
  const std::string folder = operationFolder();
  // A name missing from this map would read as a zeroed stat, so a file that appeared only on the
  // rerun would fail the comparison.
  std::map<std::string, struct stat> before;
  for (const std::string& name : names(folder)) before[name] = statusOf(folder + "/" + name);
  auto again = stage(write_);
  ASSERT_TRUE(again) << again.error().text();
  for (const std::string& name : names(folder)) {
    const struct stat now = statusOf(folder + "/" + name);
    EXPECT_EQ(now.st_ino, before[name].st_ino) << name;
    EXPECT_EQ(now.st_mtim.tv_sec, before[name].st_mtim.tv_sec) << name;
    EXPECT_EQ(now.st_mtim.tv_nsec, before[name].st_mtim.tv_nsec) << name;
  }
  EXPECT_EQ(names(folder).size(), 4u);
}

TEST_F(StageTest, AnotherWriteUnderTheSameOperationIsRefused) {
#if !defined(QM_FAULT_POINTS)
  // GTEST_SKIP returns from the test, so none of the steps below run in a build without crash
  // points.
  GTEST_SKIP() << "needs the crash points of a test build";
#endif
  // Another reservation asks for the same operation: another intent.
  const auto other = test_support::firstWrite(paths().principal, paths().namespaceId, test_support::kLedgerOperation,
                                              "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  ASSERT_TRUE(stage(write_));
  // Once the first write's index exists, a write with another reservation for the same operation
  // is refused by the index.
  EXPECT_EQ(stage(other).error().text(), "Kesra operation index differs; retained");
  // Before its index exists, the first record that differs refuses it.
  lay({});
  // Crashing right after the staged intent leaves intent.json in place before the index is
  // written.
  ASSERT_TRUE(crashesAt("kesra-staged-intent.json", [&] { (void)stage(write_); }));
  EXPECT_EQ(stage(other).error().text(), "Kesra journal replay differs; retained");
  // The refused write left the first write's intent bytes untouched.
  EXPECT_EQ(test_support::readFile(operationFolder() + "/intent.json"), write_.intent);
  // The intent's scope must be the ledger's.
  const auto foreign = test_support::firstWrite(paths().principal, "4d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819",
                                                test_support::kLedgerOperation, test_support::kLedgerReservation);
  // This write differs only in its namespace id, and it is refused on scope.
  EXPECT_EQ(stage(foreign).error().text(), "Kesra journal operation scope differs");
}

TEST_F(StageTest, AFolderWithForeignContentAndNoPrivateAccessIsRetained) {
  const std::string folder = operationFolder();
  // A pre-made 0700 folder holding a foreign file is refused, and the file is left as it was.
  test_support::makeDirs(folder, 0700);
  test_support::writeFile(folder + "/notes.txt", "kept");
  EXPECT_EQ(stage(write_).error().text(), "Kesra operation privacy differs; images retained");
  EXPECT_EQ(names(folder), std::vector<std::string>{"notes.txt"});
  // An empty one is made private.
  ASSERT_EQ(::unlink((folder + "/notes.txt").c_str()), 0);
  // Once the folder is empty, staging takes it and makes its access private.
  ASSERT_TRUE(stage(write_));
  EXPECT_TRUE(gl::verifyKesraGamePrivateAccess(folder, "uid:65534"));
}

TEST_F(StageTest, EveryCrashPointIsCompletedByARerunWithNothingLeftOver) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the crash points of a test build";
#endif
  // One folder point plus three points for each of the four records gives 13 crash points, covered
  // in publication order.
  std::vector<std::string> points = {"kesra-operation-folder-made"};
  for (const char* name : {"intent.json", "before.json", "after.json", "journal.json"}) {
    points.push_back(std::string("kesra-publication-staged:") + name);
    points.push_back(std::string("kesra-publication-linked:") + name);
    points.push_back(std::string("kesra-staged-") + name);
  }
  for (const std::string& point : points) {
    // Each point starts from a freshly laid ledger, so leftovers from one crash cannot mask
    // another.
    lay({});
    ASSERT_TRUE(crashesAt(point, [&] { (void)stage(write_); })) << point;
    auto rerun = stage(write_);
    ASSERT_TRUE(rerun) << point << ": " << rerun.error().text();
    EXPECT_EQ(names(operationFolder()),
              (std::vector<std::string>{"after.json", "before.json", "intent.json", "journal.json"}))
        << point;
    EXPECT_EQ(names(paths().journal),
              (std::vector<std::string>{"ledger-anchor.json", "namespace.json", "operations"}))
        << point;
    EXPECT_EQ(test_support::readFile(operationFolder() + "/after.json"), write_.after) << point;
    EXPECT_TRUE(gl::verifyKesraGamePrivateAccess(operationFolder(), "uid:65534")) << point;
  }
}

TEST_F(LedgerTest, ImmutablePublicationAcceptsOnlyIdenticalBytes) {
  const std::string path = paths().journal + "/record.json";
  // With a limit of 10, the empty text is refused with the same over-limit text as the 11-byte
  // one. The 8-byte record passes and is given mode 0644.
  EXPECT_EQ(gl::immutableKesraGameBytes(path, "", 10, paths().journal).error().text(),
            "Kesra journal bytes exceed limit");
  EXPECT_EQ(gl::immutableKesraGameBytes(path, "12345678901", 10, paths().journal).error().text(),
            "Kesra journal bytes exceed limit");
  ASSERT_TRUE(gl::immutableKesraGameBytes(path, "{\"a\":1}\n", 10, paths().journal));
  EXPECT_EQ(statusOf(path).st_mode & 07777, 0644u);
  // Republishing the same bytes succeeds; different bytes are refused and the first bytes are
  // kept.
  EXPECT_TRUE(gl::immutableKesraGameBytes(path, "{\"a\":1}\n", 10, paths().journal));
  EXPECT_EQ(gl::immutableKesraGameBytes(path, "{\"a\":2}\n", 10, paths().journal).error().text(),
            "Kesra journal replay differs; retained");
  EXPECT_EQ(test_support::readFile(path), "{\"a\":1}\n");
  // A link at the record's name, or on its way, is never followed.
  ASSERT_EQ(::symlink("record.json", (paths().journal + "/linked.json").c_str()), 0);
  // The name is a symbolic link to an existing record, and it is refused rather than followed.
  EXPECT_EQ(gl::immutableKesraGameBytes(paths().journal + "/linked.json", "{\"a\":1}\n", 10, paths().journal)
                .error()
                .text(),
            "linked installer directory refused");
}

}  // namespace
}  // namespace ledger_test
