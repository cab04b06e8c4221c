/*
 * Checks the record helpers on a real temporary directory: safePath checks a relative path against
 * a root and refuses links along it, readJSON and readOpenRecord read size-bounded records, digest
 * hashes regular files, and atomicJSON replaces a record through a temporary file and a rename.
 * The lock, event sink, space check and empty-directory cleanup get one test each. Sample is the
 * record type used throughout. The umask and event sink are process-wide, so tests that rely on
 * them set them first.
 */
#include "bootstrap/records/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/files/files.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::records {
namespace {

using test_support::TempDir;

// describe hands the visitor each member name with a reference to it; written JSON keeps this
// order, schema before name, rather than sorting keys.
struct Sample {
  int64_t schema = 0;
  std::string name;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("name", name);
  }
};

TEST(SafePath, RefusesBadRelativePaths) {
  TempDir dir;
  // The first six cases have an empty, "." or ".." element or end in a dot or space. The rest are
  // absolute, hold a backslash, colon or NUL, are empty, or exceed 240 bytes. The NUL case needs
  // the explicit length 3, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"a//b", "unsafe path"},       {"a/./b", "unsafe path"},        {"a/b.", "unsafe path"},
      {"a/b ", "unsafe path"},       {"a/../b", "unsafe path"},       {"a/", "unsafe path"},
      {"/a", "invalid relative path"}, {"a\\b", "invalid relative path"}, {"a:b", "invalid relative path"},
      {std::string("a\0b", 3), "invalid relative path"}, {"", "invalid relative path"},
      {std::string(241, 'a'), "invalid relative path"},
  };
  for (const auto& [relative, message] : cases) {
    auto got = safePath(dir.path(), relative, false);
    ASSERT_FALSE(got) << relative;
    EXPECT_EQ(got.error().text(), message) << relative;
  }
  // 119 copies of "a/" give 238 bytes, and "bb" brings the total to 240, so the limit is
  // inclusive; without creation, missing components are accepted.
  std::string longest;
  for (int i = 0; i < 119; ++i) longest += "a/";
  longest += "bb";
  ASSERT_EQ(longest.size(), 240u);
  auto accepted = safePath(dir.path(), longest, false);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(*accepted, dir.path() + "/" + longest);
}

// A root that is a link or a file is an invalid root, and a missing root is not-found. A file or
// link used as an intermediate element, or a link as the last element, gives the link message.
TEST(SafePath, RootAndLinks) {
  TempDir dir;
  test_support::makeDirs(dir / "root/sub");
  test_support::writeFile(dir / "root/file", "x");
  ASSERT_EQ(::symlink((dir / "root").c_str(), (dir / "linked-root").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "root/sub").c_str(), (dir / "root/link").c_str()), 0);

  EXPECT_EQ(safePath(dir / "linked-root", "x", false).error().text(), "invalid root");
  EXPECT_EQ(safePath(dir / "root/file", "x", false).error().text(), "invalid root");
  EXPECT_TRUE(safePath(dir / "missing", "x", false).error().notFound());
  EXPECT_EQ(safePath(dir / "root", "file/x", false).error().text(), "link in storage path");
  EXPECT_EQ(safePath(dir / "root", "link", false).error().text(), "link in storage path");
  EXPECT_EQ(safePath(dir / "root", "link/x", false).error().text(), "link in storage path");
  EXPECT_TRUE(safePath(dir / "root", "sub", false));
  EXPECT_TRUE(safePath(dir / "root", "missing/deeper/leaf", false));
}

// Under umask 022 the intermediates still come out 0700, and the leaf itself is not created.
TEST(SafePath, CreatesMissingIntermediatesPrivately) {
  TempDir dir;
  ::umask(022);
  auto got = safePath(dir.path(), "one/two/leaf", true);
  ASSERT_TRUE(got);
  EXPECT_EQ(test_support::modeOf(dir / "one"), 0700u);
  EXPECT_EQ(test_support::modeOf(dir / "one/two"), 0700u);
  EXPECT_FALSE(test_support::exists(dir / "one/two/leaf"));
}

TEST(ReadJSON, SizeBoundAndLinks) {
  TempDir dir;
  std::string record = R"({"schema":1,"name":"x"})";
  // Trailing spaces keep the JSON valid, so only size decides: exactly kMaxRecordBytes passes and
  // one byte more fails. Links and FIFOs give the same generic error, while a missing file stays
  // not-found.
  std::string exact = record + std::string(kMaxRecordBytes - record.size(), ' ');
  test_support::writeFile(dir / "exact.json", exact);
  Sample sample;
  ASSERT_TRUE(readJSON(dir / "exact.json", sample));
  EXPECT_EQ(sample.name, "x");

  test_support::writeFile(dir / "over.json", exact + " ");
  EXPECT_EQ(readJSON(dir / "over.json", sample).error().text(), "invalid record");

  ASSERT_EQ(::symlink((dir / "exact.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(readJSON(dir / "link.json", sample).error().text(), "invalid record");
  EXPECT_TRUE(readJSON(dir / "missing.json", sample).error().notFound());
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(readJSON(dir / "fifo.json", sample).error().text(), "invalid record");
}

TEST(ReadJSON, ReadIsCappedWhenTheFileGrewAfterItsStatus) {
  // The file's status said 8 MiB; by the time it is read it holds one byte more.
  TempDir dir;
  test_support::writeFile(dir / "grown.json", std::string(kMaxRecordBytes + 1, ' '));
  int fd = ::open((dir / "grown.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Passing the cap for a file that is already larger stands in for growth after the status was
  // taken; exactly the cap is returned.
  auto bytes = readOpenRecord(fd, kMaxRecordBytes, dir / "grown.json");
  ::close(fd);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxRecordBytes);
}

TEST(Digest, FilesOnly) {
  TempDir dir;
  test_support::writeFile(dir / "empty", "");
  // The expected values are the lowercase hex SHA-256 of empty input and of "abc"; directories and
  // links are refused alike.
  EXPECT_EQ(*digest(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  test_support::writeFile(dir / "abc", "abc");
  EXPECT_EQ(*digest(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(dir.path()).error().text(), "regular file required");
  ASSERT_EQ(::symlink((dir / "abc").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(digest(dir / "link").error().text(), "regular file required");
}

TEST(AtomicJSON, ModeWhateverTheMaskAndNoLeftovers) {
  TempDir dir;
  ::umask(077);
  Sample sample{1, "<a&b>"};
  ASSERT_TRUE(atomicJSONMode(dir / "record.json", sample, 0644));
  ::umask(022);
  EXPECT_EQ(test_support::modeOf(dir / "record.json"), 0644u);
  EXPECT_EQ(test_support::readFile(dir / "record.json"), "{\"schema\":1,\"name\":\"\\u003ca\\u0026b\\u003e\"}\n");
  // Without a mode the rewrite comes out 0600 even though the old file was 0644, and no temporary
  // file is left behind.
  ASSERT_TRUE(atomicJSON(dir / "record.json", Sample{2, "y"}));
  EXPECT_EQ(test_support::modeOf(dir / "record.json"), 0600u);
  EXPECT_EQ(foundation::files::listNames(dir.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"record.json"});
}

TEST(AtomicJSON, FailedRenameLeavesTargetAlone) {
  TempDir dir;
  // A non-empty directory at the target makes the rename fail, leaving that directory's contents
  // as they were.
  test_support::makeDirs(dir / "record.json");
  test_support::writeFile(dir / "record.json/kept", "x");
  auto status = atomicJSON(dir / "record.json", Sample{2, "new"});
  ASSERT_FALSE(status);
  EXPECT_EQ(test_support::readFile(dir / "record.json/kept"), "x");
}

TEST(InstallationLock, SecondHolderRefusedAtOnce) {
  TempDir dir;
  auto first = installationLock(dir.path());
  ASSERT_TRUE(first);
  // The second attempt is refused at once rather than waiting; after release the 0600 lock file
  // stays on disk and can be taken again.
  auto second = installationLock(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "this installation is already owned by a running bootstrap");
  first->release();
  EXPECT_TRUE(test_support::exists(dir / "install.lock"));
  EXPECT_EQ(test_support::modeOf(dir / "install.lock"), 0600u);
  EXPECT_TRUE(installationLock(dir.path()));
}

TEST(InstallationLock, RefusesALinkedLockFile) {
  TempDir dir;
  test_support::writeFile(dir / "elsewhere", "");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "install.lock").c_str()), 0);
  EXPECT_EQ(installationLock(dir.path()).error().text(), "link in storage path");
}

TEST(Emit, EventNameReplacesMemberAndSorts) {
  std::string captured;
  setEventSink([&](std::string_view line) { captured += line; });
  // The caller's "event" member is replaced by the event name, and keys come out sorted on one
  // newline-ended line.
  emit("error", {{"message", foundation::json::Value::string("data directory required")},
                 {"event", foundation::json::Value::string("other")},
                 {"a", foundation::json::Value::boolean(true)}});
  setEventSink(nullptr);
  EXPECT_EQ(captured, "{\"a\":true,\"event\":\"error\",\"message\":\"data directory required\"}\n");
}

TEST(CheckSpace, ComparesAvailableBytes) {
  TempDir dir;
  EXPECT_TRUE(checkSpace(dir.path(), 0));
  EXPECT_EQ(checkSpace(dir.path(), UINT64_MAX).error().text(), "not enough free space");
  EXPECT_TRUE(checkSpace(dir / "missing", 0).error().notFound());
}

TEST(RemoveEmptyDirs, KeepsDirectoriesWithFiles) {
  TempDir dir;
  test_support::makeDirs(dir / "top/empty/deeper");
  test_support::makeDirs(dir / "top/full");
  test_support::writeFile(dir / "top/full/file", "x");
  // Removing top/empty/deeper leaves top/empty empty, so it goes too; a missing start path is
  // tolerated.
  removeEmptyDirs(dir / "top");
  EXPECT_FALSE(test_support::exists(dir / "top/empty"));
  EXPECT_TRUE(test_support::exists(dir / "top/full/file"));
  removeEmptyDirs(dir / "missing");
}

}  // namespace
}  // namespace bootstrap::records
