// The personal state lock: absent or complete, removed only by its owner or
// by a later run of the same write once its process is gone, and never by
// path inside the account's folder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/files/files.hpp"
#include "ledger_test_support.hpp"

namespace ledger_test {
namespace {

using json::Value;

const std::string kOperation(test_support::kLedgerOperation);
const std::string kReservation(test_support::kLedgerReservation);
constexpr std::string_view kOwnStart = "Tue Dec 16 08:00:00 2025";

class StateLockTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped()) return;
    observer_.self("uid:65534", std::string(kOwnStart));
    ::setenv("TZ", "<+01>-1", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  gl::KesraGameJournal journal() const {
    gl::KesraGameJournal opened = LedgerTest::opened();
    opened.observe = observer_.function();
    opened.now = [] { return foundation::time::Instant{1'777'636'800, 120'000'000}; };
    return opened;
  }
  std::string lockPath() const { return paths().metadataRoot + "/update.lock"; }
  std::string lockOf(int64_t pid, std::string_view start, std::string_view operation) const {
    return "{\"schema\":1,\"started\":\"2026-05-01T13:00:00.12+01:00\",\"pid\":" + std::to_string(pid) +
           ",\"identity\":{\"os\":\"darwin\",\"start\":\"" + std::string(start) +
           "\"},\"osPrincipal\":\"uid:65534\",\"writerProtocol\":2,\"operationId\":\"" + std::string(operation) +
           "\",\"reservationId\":\"" + kReservation + "\"}\n";
  }
  std::vector<std::string> metadataNames() const { return *foundation::files::listNames(paths().metadataRoot); }

  Observer observer_;
};

TEST_F(StateLockTest, TakenWholeAndReleasedByItsOwner) {
  auto release = journal().lockPersonalState(kOperation, kReservation);
  ASSERT_TRUE(release) << release.error().text();
  // Written out by hand: the local time of the lock, this process, its account.
  EXPECT_EQ(test_support::readFile(lockPath()), lockOf(::getpid(), kOwnStart, kOperation));
  EXPECT_EQ(statusOf(lockPath()).st_mode & 07777, 0600u);
  EXPECT_EQ(metadataNames(), std::vector<std::string>{"update.lock"});
  // A second taker of the same write sees this live process.
  EXPECT_EQ(journal().lockPersonalState(kOperation, kReservation).error().text(),
            "Kesra state writer is active or unconfirmed");
  ASSERT_TRUE((*release)());
  EXPECT_TRUE(metadataNames().empty());
  EXPECT_EQ(journal().lockPersonalState("x", kReservation).error().text(), "Kesra state lock scope differs");
}

TEST_F(StateLockTest, ExistingLocks) {
  const std::string otherOperation = "2a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
  struct Row {
    std::string name;
    std::string lock;
    std::function<void()> observe;
    std::string message;  // empty: the stale lock is removed and the lock taken
  };
  const std::vector<Row> rows = {
      {"another operation's", lockOf(4242, "Mon Dec 15 12:04:00 2025", otherOperation), [] {},
       "Existing Kesra writer lock retained"},
      {"empty", "", [] {}, "Existing Kesra writer lock retained"},
      {"not a record", "{\"schema\":1", [] {}, "Existing Kesra writer lock retained"},
      {"with an unknown member",
       lockOf(4242, "Mon Dec 15 12:04:00 2025", kOperation).insert(1, "\"extra\":1,"), [] {},
       "Existing Kesra writer lock retained"},
      {"of this write, its process alive", lockOf(4242, "Mon Dec 15 12:04:00 2025", kOperation),
       [&] { observer_.live(4242, "uid:65534", "Mon Dec 15 12:04:00 2025"); },
       "Kesra state writer is active or unconfirmed"},
      {"of this write, its process unobservable", lockOf(4243, "Mon Dec 15 12:04:00 2025", kOperation),
       [&] { observer_.unobservable(4243); }, "Kesra state writer is active or unconfirmed"},
      {"of this write, its process gone", lockOf(4244, "Mon Dec 15 12:04:00 2025", kOperation), [] {}, ""},
      {"of this write, its process id reused", lockOf(4245, "Mon Dec 15 12:04:00 2025", kOperation),
       [&] { observer_.live(4245, "uid:65534", "Wed Dec 17 12:04:00 2025"); }, ""},
  };
  for (const Row& row : rows) {
    SetUp();
    row.observe();
    write(lockPath(), row.lock, kAccount, 0600);
    auto release = journal().lockPersonalState(kOperation, kReservation);
    if (row.message.empty()) {
      ASSERT_TRUE(release) << row.name << ": " << release.error().text();
      EXPECT_EQ(test_support::readFile(lockPath()), lockOf(::getpid(), kOwnStart, kOperation)) << row.name;
      EXPECT_TRUE((*release)()) << row.name;
    } else {
      ASSERT_FALSE(release) << row.name;
      EXPECT_EQ(release.error().text(), row.message) << row.name;
      EXPECT_EQ(test_support::readFile(lockPath()), row.lock) << row.name;
    }
  }
}

TEST_F(StateLockTest, ReleaseRemovesOnlyTheLockItMade) {
  auto release = journal().lockPersonalState(kOperation, kReservation);
  ASSERT_TRUE(release);
  // The same name, another file (the first kept aside, so its inode number
  // cannot be handed to the new one).
  const std::string bytes = test_support::readFile(lockPath());
  ASSERT_EQ(::rename(lockPath().c_str(), (dir() / "aside").c_str()), 0);
  write(lockPath(), bytes, kAccount, 0600);
  EXPECT_EQ((*release)().error().text(), "Kesra state lock replaced; retained");
  EXPECT_TRUE(test_support::exists(lockPath()));
  // The same file, other bytes.
  ASSERT_EQ(::unlink(lockPath().c_str()), 0);
  auto again = journal().lockPersonalState(kOperation, kReservation);
  ASSERT_TRUE(again);
  const int fd = ::open(lockPath().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, " ", 1), 1);
  ::close(fd);
  EXPECT_EQ((*again)().error().text(), "Kesra state lock changed; retained");
  EXPECT_TRUE(test_support::exists(lockPath()));
}

TEST_F(StateLockTest, CrashPointsLeaveNoLockThatBlocksTheWrite) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the crash points of a test build";
#endif
  for (const char* point : {"kesra-lock-written", "kesra-lock-linked"}) {
    SetUp();
    ASSERT_TRUE(crashesAt(point, [&] { (void)journal().lockPersonalState(kOperation, kReservation); })) << point;
    // What the crash left is whole: a temporary and, past the link, the lock.
    for (const std::string& name : metadataNames()) {
      const std::string bytes = test_support::readFile(paths().metadataRoot + "/" + name);
      EXPECT_TRUE(bytes.ends_with("}\n")) << point << " " << name;
    }
    // Past the link, another write cannot take the lock; a later run of this
    // write removes whatever its crashed run left.
    if (std::string_view(point) == "kesra-lock-linked") {
      EXPECT_EQ(journal().lockPersonalState("2a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d", kReservation).error().text(),
                "Existing Kesra writer lock retained");
    }
    auto release = journal().lockPersonalState(kOperation, kReservation);
    ASSERT_TRUE(release) << point << ": " << release.error().text();
    EXPECT_EQ(metadataNames(), std::vector<std::string>{"update.lock"}) << point;
    ASSERT_TRUE((*release)());
    EXPECT_TRUE(metadataNames().empty()) << point;
  }
}

// Root takes and releases the lock in the account's folder; the account swaps
// the folder above it for a link to another account's folder between the walk
// and the creation, and between the walk and the removal.
TEST_F(StateLockTest, ASwappedParentCannotRedirectRoot) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  const std::string library = paths().profileDir + "/userData/library";
  const std::string moved = paths().profileDir + "/userData/moved";
  const std::string bob = dir() / "Users/bob/library";
  test_support::makeDirs(bob + "/game-orchard");
  test_support::writeFile(bob + "/game-orchard/update.lock", "bob's\n", 0600);
  bool armed = true;
  auto swap = [&](const foundation::files::Folder&) {
    if (!armed) return;
    armed = false;
    ASSERT_EQ(::rename(library.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(bob.c_str(), library.c_str()), 0);
  };
  const gl::KesraGameJournal opened = journal();
  foundation::files::testing::setAfterWalk(swap);
  auto release = opened.lockPersonalState(kOperation, kReservation);
  foundation::files::testing::setAfterWalk(nullptr);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(test_support::readFile(moved + "/game-orchard/update.lock"), lockOf(::getpid(), kOwnStart, kOperation));
  EXPECT_EQ(*foundation::files::listNames(bob + "/game-orchard"), std::vector<std::string>{"update.lock"});
  EXPECT_EQ(test_support::readFile(bob + "/game-orchard/update.lock"), "bob's\n");

  // Put the folder back, then swap it again just before the removal.
  ASSERT_EQ(::unlink(library.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), library.c_str()), 0);
  armed = true;
  foundation::files::testing::setAfterWalk(swap);
  auto released = (*release)();
  foundation::files::testing::setAfterWalk(nullptr);
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_TRUE(foundation::files::listNames(moved + "/game-orchard")->empty());
  EXPECT_EQ(test_support::readFile(bob + "/game-orchard/update.lock"), "bob's\n");
}

}  // namespace
}  // namespace ledger_test
