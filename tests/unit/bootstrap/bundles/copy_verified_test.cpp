/*
 * Exercises copyVerified, which places one bundle member at a destination by copying a source
 * through a sibling ".copy" partial file and renaming it into place once size and digest match.
 * Each test builds a File record with regular(), writes source and partial files into a temporary
 * directory, and checks the returned Status text together with what is left on disk. Races are
 * staged with OnCreate, whose watcher thread acts the moment the partial file is created while the
 * copy is still running. Permission cases fork a child that drops to an ordinary account. Injected
 * system-call failures check that a later rerun still finishes the copy.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "support/failed_call.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::bundles {
namespace {

using test_support::exists;
using test_support::modeOf;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Maps success to "ok" so that a single EXPECT_EQ on a string shows the actual error message
// whenever a check fails.
std::string errorText(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Declares the member exactly as the content is: its SHA-256 hex, its byte count and the requested
// mode, with an empty link text so it is treated as a regular file.
File regular(const std::string& content, uint32_t mode = 0644) {
  return File{"member", foundation::crypto::sha256Hex(content), static_cast<int64_t>(content.size()), mode, ""};
}

// Deterministic filler whose bytes do not simply repeat every 26. For example, i=0 gives 'a', i=1
// gives 'h', i=250 gives 'i' and i=251 gives 'q', because the i/251 term shifts the cycle.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Every copy test runs with the most restrictive file creation mask: the
// modes of what the copy places must not depend on it.
class CopyVerified : public ::testing::Test {
 protected:
  // A mask of 077 would strip group and other bits from anything created by open or mkdir, so a
  // placed 0755 member proves that its mode was set explicitly.
  void SetUp() override { saved_ = ::umask(077); }
  void TearDown() override { ::umask(saved_); }
  TempDir dir;

 private:
  mode_t saved_ = 0;
};

// Runs an action as soon as a file of the given name is created in a
// directory, on another thread, while the copy goes on.
class OnCreate {
 public:
  // The watcher thread returns only after it has run the action or after read fails. The
  // destructor therefore waits until a file of that name has been created in the directory.
  OnCreate(const std::string& directory, std::string name, std::function<void()> action) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, directory.c_str(), IN_CREATE), 0);
    thread_ = std::thread([this, name = std::move(name), action = std::move(action)] {
      // The buffer is aligned for inotify_event because each record is read in place through a
      // cast.
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) return;
        for (char* at = buffer; at < buffer + got;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          // Each record is followed by len bytes of NUL-padded name, and len is 0 for events about
          // the watched directory itself. The loop steps over both parts to reach the next record.
          if (event->len > 0 && name == event->name) {
            action();
            return;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
    });
  }
  ~OnCreate() {
    // The thread is joined before the descriptor is closed, so its read never runs on a closed or
    // reused descriptor.
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(CopyVerified, PlacesExactBytesAndModes) {
  for (uint32_t mode : {0644u, 0755u, 0444u, 0600u}) {
    SCOPED_TRACE(mode);
    // The size differs for each mode; for 0644, which is 420 in decimal, the content is 100,420
    // bytes. The source is written as 0600, so the placed mode can only come from the member
    // record.
    const std::string content = pattern(100'000 + mode);
    const std::string source = dir / ("source-" + std::to_string(mode));
    const std::string target = dir / ("placed-" + std::to_string(mode));
    writeFile(source, content, 0600);
    ASSERT_EQ(errorText(copyVerified(source, target, regular(content, mode))), "ok");
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(modeOf(target), mode);
    // A successful copy must leave no partial file behind.
    EXPECT_FALSE(exists(target + ".copy"));
  }
}

TEST_F(CopyVerified, EmptyMember) {
  writeFile(dir / "source", "");
  ASSERT_EQ(errorText(copyVerified(dir / "source", dir / "placed", regular(""))), "ok");
  EXPECT_EQ(readFile(dir / "placed"), "");
}

TEST_F(CopyVerified, ExistingDestination) {
  const std::string content = "declared bytes";
  // The member is already in place with matching content, so the missing source is never opened.
  writeFile(dir / "placed", content);
  // Already placed: the source is not needed at all.
  EXPECT_EQ(errorText(copyVerified(dir / "missing-source", dir / "placed", regular(content))), "ok");
  writeFile(dir / "longer", content + "x");
  EXPECT_EQ(errorText(copyVerified(dir / "missing-source", dir / "longer", regular(content))),
            "existing installation member differs");
  // A symbolic link to a matching file is still refused, so the existing-destination check does
  // not follow links.
  ASSERT_EQ(::symlink("placed", (dir / "linked").c_str()), 0);
  EXPECT_EQ(errorText(copyVerified(dir / "missing-source", dir / "linked", regular(content))),
            "existing installation member differs");
  // A destination that differs is reported and left unchanged.
  EXPECT_EQ(readFile(dir / "longer"), content + "x");
}

// A partial ".copy" file left by an interrupted run, and what the next run makes of it.
struct ResumeCase {
  const char* name;
  size_t sourceSize;
  // Receives the full source content, so each row can derive its partial from it.
  std::function<std::string(const std::string& source)> partial;  // content of the ".copy" file
  uint32_t partialMode;
  uint32_t memberMode;
  const char* expected;
};

TEST_F(CopyVerified, ResumesAnInterruptedCopy) {
  // The rows vary the partial's length, content and mode. Every shorter, matching prefix resumes
  // to "ok", while one extra byte or a changed byte is refused and the partial is kept.
  const ResumeCase cases[] = {
      {"0-byte partial", 300'000, [](auto&) { return std::string(); }, 0600, 0644, "ok"},
      {"partial prefix", 300'000, [](const std::string& s) { return s.substr(0, 123'457); }, 0644, 0755, "ok"},
      {"complete partial", 300'000, [](const std::string& s) { return s; }, 0644, 0644, "ok"},
      {"complete read-only partial of a read-only member", 300'000, [](const std::string& s) { return s; }, 0444,
       0444, "ok"},
      {"partial one byte longer", 1000, [](const std::string& s) { return s + "x"; }, 0644, 0644,
       "unknown interrupted copy preserved"},
      {"prefix that differs", 300'000,
       [](const std::string& s) {
         std::string p = s.substr(0, 5000);
         // Flips the lowest bit of byte 4000, inside the 5000-byte prefix, so only that one byte
         // differs from the source.
         p[4000] ^= 1;
         return p;
       },
       0644, 0644, "interrupted copy prefix differs; preserved"},
  };
  for (const ResumeCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh directory per row keeps one row's leftover partial or placed file from affecting the
    // next row.
    TempDir here;
    const std::string content = pattern(row.sourceSize);
    writeFile(here / "source", content, 0644);
    const std::string partial = row.partial(content);
    writeFile(here / "placed.copy", partial, row.partialMode);
    const Status status = copyVerified(here / "source", here / "placed", regular(content, row.memberMode));
    EXPECT_EQ(errorText(status), row.expected);
    if (status) {
      EXPECT_EQ(readFile(here / "placed"), content);
      EXPECT_EQ(modeOf(here / "placed"), row.memberMode);
      EXPECT_FALSE(exists(here / "placed.copy"));
    } else {
      // On refusal, the partial keeps its exact bytes and nothing is placed.
      EXPECT_EQ(readFile(here / "placed.copy"), partial);
      EXPECT_FALSE(exists(here / "placed"));
    }
  }
}

TEST_F(CopyVerified, PartialThatIsNotAFile) {
  writeFile(dir / "source", "abc");
  // A directory or a symbolic link at the ".copy" path is refused as an unknown partial rather
  // than replaced.
  test_support::makeDirs(dir / "placed.copy");
  EXPECT_EQ(errorText(copyVerified(dir / "source", dir / "placed", regular("abc"))),
            "unknown interrupted copy preserved");
  ASSERT_EQ(::symlink("source", (dir / "other.copy").c_str()), 0);
  EXPECT_EQ(errorText(copyVerified(dir / "source", dir / "other", regular("abc"))),
            "unknown interrupted copy preserved");
}

TEST_F(CopyVerified, SourceChecks) {
  writeFile(dir / "source", "abc");
  // A 3-byte source against a declared 4 bytes is refused before any partial is created, as the
  // final check confirms.
  EXPECT_EQ(errorText(copyVerified(dir / "source", dir / "a", regular("abcd"))), "native copy source differs");
  ASSERT_EQ(::symlink("source", (dir / "linked-source").c_str()), 0);
  // A symbolically linked source is refused even though its target's content matches.
  EXPECT_EQ(errorText(copyVerified(dir / "linked-source", dir / "b", regular("abc"))), "native copy source differs");
  auto missing = copyVerified(dir / "absent", dir / "c", regular("abc"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
  // A negative declared size is rejected outright.
  EXPECT_EQ(errorText(copyVerified(dir / "source", dir / "d", File{"m", "", -1, 0644, ""})),
            "invalid native copy size");
  EXPECT_FALSE(exists(dir / "a.copy"));
}

TEST_F(CopyVerified, WrongDigestKeepsTheCompletedPartial) {
  writeFile(dir / "source", "abc");
  File member = regular("abc");
  member.sha256 = foundation::crypto::sha256Hex("abd");
  // The digest is checked only after the copy has completed; the partial then holds all three
  // copied bytes and is not renamed.
  EXPECT_EQ(errorText(copyVerified(dir / "source", dir / "placed", member)), "copied file checksum differs");
  EXPECT_EQ(readFile(dir / "placed.copy"), "abc");
  EXPECT_FALSE(exists(dir / "placed"));
}

TEST_F(CopyVerified, APrivatePartialGetsItsModeOnlyOnceProved) {
  writeFile(dir / "source", "abc");
  // Resolves names to directory entries for the overload that takes entries and options.
  auto entry = [&](const char* name) { return foundation::files::entryAt(dir / name).value(); };
  File wrong = regular("abc", 0755);
  wrong.sha256 = foundation::crypto::sha256Hex("abd");
  EXPECT_EQ(errorText(copyVerified(entry("source"), entry("placed"), wrong, {.privatePartial = true})),
            "copied file checksum differs");
  // With privatePartial set, a partial that failed its digest stays at 0600 instead of taking the
  // declared 0755.
  EXPECT_EQ(modeOf(dir / "placed.copy"), 0600u);
  // The second run starts from no partial file at all.
  ASSERT_EQ(::unlink((dir / "placed.copy").c_str()), 0);
  EXPECT_EQ(errorText(copyVerified(entry("source"), entry("placed"), regular("abc", 0755), {.privatePartial = true})),
            "ok");
  EXPECT_EQ(modeOf(dir / "placed"), 0755u);
  EXPECT_FALSE(exists(dir / "placed.copy"));
}

TEST_F(CopyVerified, SourceLongerThanItsStatusSays) {
  // A kernel file reports size 0 and yields bytes: the copy must notice more
  // bytes than declared.
  File member = regular("");
  // The member declares 0 bytes, so any byte read from /proc/self/status exceeds the declaration.
  EXPECT_EQ(errorText(copyVerified("/proc/self/status", dir / "placed", member)), "native copy source grew");
  EXPECT_FALSE(exists(dir / "placed"));
  EXPECT_TRUE(exists(dir / "placed.copy"));
}

// The change below is made from another thread the moment the partial file
// appears. The copy may rarely win that race (it then places the declared
// bytes, which is correct too), so each case gets a few attempts; a copy that
// never checked would never report the change.
TEST_F(CopyVerified, SourceGrowingDuringTheCopy) {
  // 32 << 20 is 33,554,432 bytes, large enough that the copy is usually still running when the
  // watcher acts.
  const std::string content = pattern(32 << 20);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    TempDir here;
    writeFile(here / "source", content);
    std::string status;
    {
      // The inner block ends with OnCreate's destructor, so the append has happened and the thread
      // is joined before the status is examined.
      OnCreate grow(here.path(), "placed.copy", [&] {
        // Appends 4 bytes to the source while it is being copied.
        int fd = ::open((here / "source").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
      });
      status = errorText(copyVerified(here / "source", here / "placed", regular(content)));
    }
    if (status == "ok") {
      EXPECT_EQ(readFile(here / "placed"), content);
      continue;
    }
    caught = true;
    // Either message is accepted, because the copy may notice the extra bytes or the changed
    // source first.
    EXPECT_TRUE(status == "native copy source grew" || status == "native copy source changed") << status;
    EXPECT_FALSE(exists(here / "placed"));
    EXPECT_TRUE(exists(here / "placed.copy"));
  }
  EXPECT_TRUE(caught);
}

TEST_F(CopyVerified, DestinationThatAppears) {
  const std::string content = pattern(32 << 20);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    TempDir here;
    writeFile(here / "source", content);
    bool created = false;
    std::string status;
    {
      OnCreate appear(here.path(), "placed.copy", [&] {
        // O_EXCL makes this creation fail if the copy has already renamed its partial into place.
        int fd = ::open((here / "placed").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;  // the copy was quicker
        // The race counts as staged only when the whole 12-byte write succeeded.
        created = ::write(fd, "someone else", 12) == 12;
        ::close(fd);
      });
      status = errorText(copyVerified(here / "source", here / "placed", regular(content)));
    }
    if (!created) {
      EXPECT_EQ(status, "ok");
      continue;
    }
    caught = true;
    // The copy must not overwrite a destination that someone else created; the full content stays
    // in the partial.
    EXPECT_EQ(status, "native copy destination appeared; retained");
    EXPECT_EQ(readFile(here / "placed"), "someone else");
    EXPECT_EQ(readFile(here / "placed.copy"), content);
  }
  EXPECT_TRUE(caught);
}

TEST_F(CopyVerified, IncompletePartialKeepsOwnerWriteAccess) {
  // An interrupted copy of a read-only member: the partial file stays
  // writable by its owner so that the next run can continue it.
  File member = regular("", 0444);
  EXPECT_EQ(errorText(copyVerified("/proc/self/status", dir / "placed", member)), "native copy source grew");
  // The mode is 0644 and not the member's 0444. The group and other read bits show that this mode
  // was set explicitly, in spite of the 077 mask.
  EXPECT_EQ(modeOf(dir / "placed.copy"), 0644u);
}

// Runs the copy as an ordinary account (nobody when the tests run as root),
// for whom a file's permission bits are binding.
int copyAsOrdinaryAccount(const std::string& directory, const File& member) {
  // When running as root, the directory (the empty name), the source and the partial are given to
  // the ordinary account first, so that after the privilege drop that account owns them.
  if (::geteuid() == 0) {
    for (const char* name : {"", "/source", "/placed.copy"}) {
      if (::chown((directory + name).c_str(), 65534, 65534) != 0) return 100;
    }
  }
  // Returns 0 or 1 for the copy's success or failure. Setup problems get their own codes: 100 when
  // chown fails, 101 when dropping privileges fails and 102 for an abnormal child exit.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed before the user, because once the user is no longer root setgid is not
    // permitted.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(101);
    auto status = copyVerified(directory + "/source", directory + "/placed", member);
    ::_exit(status ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a normal exit carries the copy's outcome; a signal or similar end maps to 102.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST_F(CopyVerified, ReadOnlyMemberResumesWithoutWriteAccessToTheSource) {
  const std::string content = pattern(70'000);
  struct Row {
    const char* name;
    size_t prefix;
    uint32_t partialMode;
  };
  // A complete partial already carries the member's read-only mode and is
  // finished without being opened for writing; an incomplete one was created
  // owner-writable and is appended to.
  for (const Row& row : {Row{"complete, read-only", content.size(), 0444u}, Row{"incomplete", 30'000, 0644u}}) {
    SCOPED_TRACE(row.name);
    TempDir here;
    // Makes the directory readable and searchable by the account that runs the copy.
    ASSERT_EQ(::chmod(here.path().c_str(), 0755), 0);
    // The source is read-only (0444), so resuming must never open it for writing.
    writeFile(here / "source", content, 0444);
    writeFile(here / "placed.copy", content.substr(0, row.prefix), row.partialMode);
    EXPECT_EQ(copyAsOrdinaryAccount(here.path(), regular(content, 0444)), 0);
    EXPECT_EQ(readFile(here / "placed"), content);
    EXPECT_EQ(modeOf(here / "placed"), 0444u);
  }
}

TEST_F(CopyVerified, Links) {
  // A non-empty link text makes the member a symbolic link; its digest and size are empty and 0.
  File link{"l", "", 0, 0, "Versions/Current"};
  // No source path is needed to create a link.
  ASSERT_EQ(errorText(copyVerified("", dir / "link", link)), "ok");
  EXPECT_EQ(foundation::files::readLinkText(dir / "link").value_or(""), "Versions/Current");
  ASSERT_EQ(::symlink("elsewhere", (dir / "taken").c_str()), 0);
  auto status = copyVerified("", dir / "taken", link);
  ASSERT_FALSE(status);
  // An existing link at the target, even one pointing elsewhere, fails with EEXIST rather than
  // being replaced.
  EXPECT_EQ(status.error().systemNumber(), EEXIST);
}

// A call that fails during the copy is reported with the system's error, no
// member is placed, and the next run completes the copy.
TEST_F(CopyVerified, FailedCallsAreReportedAndARerunCompletes) {
  // The test skips when the build has no failure injection.
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  // Each row names an injected failure (call, optional occurrence, path and errno), the step it is
  // expected to fail and the errno it must report.
  const test_support::FailedCallRow rows[] = {
      {"open@placed=EACCES", "create", EACCES}, {"copy@placed=ENOSPC", "copy", ENOSPC},
      {"fchmod#2@placed=EPERM", "chmod", EPERM}, {"fsync@placed=EIO", "sync", EIO},
      {"close@placed=EIO", "close", EIO},       {"read@placed=EIO", "read", EIO},
      {"rename@placed=EIO", "rename", EIO},
  };
  const std::string content = pattern(300'000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    TempDir here;
    writeFile(here / "source", content, 0644);
    auto copy = [&] { return copyVerified(here / "source", here / "placed", regular(content, 0755)); };
    test_support::expectFailure(row, copy);
    EXPECT_FALSE(exists(here / "placed"));
    // The rerun completes from whatever the failed run left behind and ends with the member's 0755
    // mode.
    ASSERT_EQ(errorText(copy()), "ok");
    EXPECT_EQ(readFile(here / "placed"), content);
    EXPECT_EQ(modeOf(here / "placed"), 0755u);
    EXPECT_FALSE(exists(here / "placed.copy"));
  }
}

}  // namespace
}  // namespace bootstrap::bundles
