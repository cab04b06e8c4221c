/*
 * Covers how the daemon reads its enrollment list, looks ids up in it, and decides whether a file
 * on disk is trustworthy. parse_enrollments reads a stream of lines, one decimal id per line, and
 * fills an Enrollments value; when it refuses, the count is left at zero. enrolled searches only
 * the first count ids. open_trusted and root_file judge a file through an opened descriptor, and
 * load_enrollment_file puts that rule and the format together. The file-rule cases need root so
 * they can create root-owned files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_daemon/updater_internal.hpp"

namespace updater_daemon {
namespace {

// accepted is the parser's verdict; ids are the entries the list held afterwards.
struct Parsed {
  bool accepted;
  std::vector<std::uint32_t> ids;
};

// Runs parse_enrollments on an in-memory stream so the test controls every byte, including zero
// bytes and a missing final line feed.
Parsed parse(const std::string& text) {
  // fmemopen with an explicit size keeps embedded zero bytes.
  std::string copy = text;
  // An empty text passes a null buffer of size zero. If fmemopen returns no stream, tmpfile
  // supplies the empty input instead.
  std::FILE* stream = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
  if (stream == nullptr) stream = std::tmpfile();  // an empty file
  Enrollments list;
  // 99 is a sentinel: after a refusal, the ids must read as empty, which shows that the parser
  // resets the count rather than leaving stale entries.
  list.count = 99;
  Parsed result{parse_enrollments(stream, &list), {}};
  std::fclose(stream);
  result.ids.assign(list.ids, list.ids + list.count);
  return result;
}

// For example, lines(3, 1000) gives "1000\n1001\n1002\n", every line ending in a line feed.
std::string lines(int count, int first) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(first + i) + "\n";
  return text;
}

struct Case {
  const char* name;
  std::string text;
};

// Every line must be plain decimal digits for a value from 1 to 4294967295, with no sign, space,
// carriage return, zero byte or leading zero, and must end in a line feed. The file must hold
// between 1 and 64 lines. Any bad line refuses the whole file and leaves no ids.
TEST(EnrollmentParse, RefusesEveryBadLineForm) {
  const Case cases[] = {
      {"id zero", "501\n0\n"},
      {"leading zero", "0501\n"},
      {"leading space", " 501\n"},
      {"plus sign", "+501\n"},
      {"minus sign", "-501\n"},
      {"trailing space", "501 \n"},
      {"carriage return", "501\r\n"},
      {"empty line", "501\n\n502\n"},
      {"last line without line feed", "501\n502"},
      {"above 32 bits", "4294967296\n"},
      {"far above 32 bits", "99999999999999\n"},
      {"sixteen characters", "123456789012345\n"},
      {"zero byte inside", std::string("50\0" "1\n", 5)},
      {"zero byte after digits", std::string("501\0\n", 5)},
      {"hexadecimal", "0x1f5\n"},
      {"letters after digits", "501a\n"},
      {"empty file", ""},
      {"sixty-five lines", lines(65, 1000)},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.text);
    EXPECT_FALSE(parsed.accepted) << c.name;
    EXPECT_TRUE(parsed.ids.empty()) << c.name;
  }
}

TEST(EnrollmentParse, KeepsIdsInFileOrderWithDuplicates) {
  // Duplicates stay in file order. 4294967295 and 1 are accepted here, although an account id of
  // all ones is refused elsewhere.
  Parsed parsed = parse("502\n501\n502\n4294967295\n1\n");
  ASSERT_TRUE(parsed.accepted);
  EXPECT_EQ(parsed.ids, (std::vector<std::uint32_t>{502, 501, 502, 4294967295u, 1}));
}

TEST(EnrollmentParse, AcceptsExactlySixtyFourLines) {
  Parsed parsed = parse(lines(64, 2000));
  ASSERT_TRUE(parsed.accepted);
  ASSERT_EQ(parsed.ids.size(), 64u);
  EXPECT_EQ(parsed.ids.front(), 2000u);
  EXPECT_EQ(parsed.ids.back(), 2063u);
}

TEST(Enrolled, LinearLookup) {
  // The braces fill ids with three entries, 501 repeated, and count 3.
  Enrollments list{{501, 777, 501}, 3};
  EXPECT_TRUE(enrolled(501, &list));
  EXPECT_TRUE(enrolled(777, &list));
  EXPECT_FALSE(enrolled(0, &list));
  EXPECT_FALSE(enrolled(502, &list));
  // With count 1, only the first id, 501, is searched, so 777 beyond it is not found.
  list.count = 1;
  EXPECT_FALSE(enrolled(777, &list));
}

// Files for the trusted-file rule live in a private temporary directory; the
// rule asks for root ownership, so these cases need root to make their files.
class TrustedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless root, because make() hands files to owner 0 with fchown. mkdtemp replaces the
    // Xs in place, so pattern then holds the directory's name.
    if (geteuid() != 0) GTEST_SKIP() << "the trusted-file rule needs root-owned files; run as root";
    char pattern[] = "/tmp/qm-trusted-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped, so nothing is removed then.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string make(const std::string& name, const std::string& text, mode_t mode, uid_t owner = 0) {
    std::string path = dir_ + "/" + name;
    // O_EXCL makes every name a new file. fchmod then sets the exact mode regardless of umask, and
    // fchown sets the owner with group 0.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(fchown(fd, owner, 0), 0);
    close(fd);
    return path;
  }
  // Result of the rule for a path opened the daemon's way; false when the open fails.
  static bool trusted(const std::string& path, bool executable) {
    // The rule is applied to the descriptor that was opened, so the checked file is the one read.
    // A missing path fails at open and counts as untrusted.
    int fd = open_trusted(path.c_str());
    if (fd < 0) return false;
    bool result = root_file(fd, executable);
    close(fd);
    return result;
  }
  std::string dir_;
};

TEST_F(TrustedFile, OwnerModeLinksAndType) {
  std::string good = make("good", "501\n", 0644);
  std::string group_writable = make("group-writable", "501\n", 0664);
  std::string group_write_only = make("group-write-only", "501\n", 0620);
  std::string other_writable = make("other-writable", "501\n", 0646);
  std::string foreign = make("foreign", "501\n", 0644, 501);
  std::string linked = make("linked", "501\n", 0644);
  // A second hard link gives "linked" a link count of 2, which the table expects to be refused
  // even though its owner and mode match "good".
  ASSERT_EQ(link(linked.c_str(), (dir_ + "/second-name").c_str()), 0);
  ASSERT_EQ(symlink(good.c_str(), (dir_ + "/symlink").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/directory").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);

  // Only the root-owned, single-link regular file with neither group nor other write is trusted. A
  // symlink is refused even when it points to "good", and so are a directory and a FIFO.
  const struct {
    std::string path;
    bool expected;
  } rows[] = {
      {good, true},          {group_writable, false},         {group_write_only, false},
      {other_writable, false}, {foreign, false},              {linked, false},
      {dir_ + "/symlink", false}, {dir_ + "/directory", false}, {dir_ + "/fifo", false},
      {dir_ + "/missing", false},
  };
  for (const auto& row : rows) EXPECT_EQ(trusted(row.path, false), row.expected) << row.path;
}

TEST_F(TrustedFile, ExecutableRequirement) {
  // With executable set, an owner execute bit is needed: 0755 and 0700 pass, 0655 (group and other
  // only) fails, and 0775 fails the group-write rule.
  EXPECT_TRUE(trusted(make("broker", "x", 0755), true));
  EXPECT_TRUE(trusted(make("owner-only", "x", 0700), true));
  EXPECT_FALSE(trusted(make("not-executable", "x", 0644), true));
  EXPECT_FALSE(trusted(make("group-executable-only", "x", 0655), true));
  EXPECT_FALSE(trusted(make("group-writable-broker", "x", 0775), true));
}

TEST_F(TrustedFile, LoadEnrollmentFileAppliesRuleAndFormat) {
  Enrollments list;
  EXPECT_TRUE(load_enrollment_file(make("ok", "501\n502\n", 0644).c_str(), &list));
  EXPECT_EQ(list.count, 2u);
  EXPECT_FALSE(load_enrollment_file(make("bad-form", "501\n0\n", 0644).c_str(), &list));
  // A refused format leaves the count at 0 even though the earlier call had set it to 2.
  EXPECT_EQ(list.count, 0u);
  std::string target = make("target", "501\n", 0644);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  // A symlink to a good file, a world-writable file and a missing path are all refused, whatever
  // their content.
  EXPECT_FALSE(load_enrollment_file((dir_ + "/link").c_str(), &list));
  EXPECT_FALSE(load_enrollment_file(make("writable", "501\n", 0666).c_str(), &list));
  EXPECT_FALSE(load_enrollment_file((dir_ + "/absent").c_str(), &list));
}

}  // namespace
}  // namespace updater_daemon
