/*
 * Tests the file layer: bounded reads and complete writes on descriptors, and Folder handles that
 * act only on direct entries and refuse links. It also covers walks down relative paths with
 * optional creation, atomic record writes, and helpers such as makeFolders and absolute. BothWalks
 * runs each walk test twice, with setOneCallWalks true and false. Test builds expose hooks:
 * setAfterWalk runs a callback after each walk, which is used to count walks and to swap a parent
 * for a link in the middle of an operation. FailedCall makes one chosen system call fail.
 */
#include "foundation/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/failed_call.hpp"
#include "support/temp_dir.hpp"

namespace foundation::files {
namespace {

using test_support::TempDir;

// Runs the body once with the one-call walk and once one element at a time.
class BothWalks : public ::testing::TestWithParam<bool> {
 protected:
  // TearDown always restores true, so later tests see the one-call walk whichever parameter ran.
  void SetUp() override { testing::setOneCallWalks(GetParam()); }
  void TearDown() override { testing::setOneCallWalks(true); }
};
// Names the two instances OneCall and PerElement in test output instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Files, BothWalks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneCall" : "PerElement"; });

TEST(ReadBounded, LimitPlusOneWhateverTheHint) {
  TempDir dir;
  const struct {
    size_t size;
    size_t hint;
  } rows[] = {{0, 0}, {9, 0}, {10, 0}, {11, 0}, {200'000, 0}, {10, 10}, {11, 3}, {10, 1'000'000}};
  for (const auto& row : rows) {
    const std::string bytes(row.size, 'x');
    test_support::writeFile(dir / "f", bytes);
    Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto got = readBounded(fd.get(), 10, row.hint);
    ASSERT_TRUE(got) << row.size;
    EXPECT_EQ(*got, bytes.substr(0, 11)) << row.size << " hint " << row.hint;
  }
  // A large limit with short reads from a pipe: every byte, nothing more.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Fd reader(pipe[0]);
  std::string sent;
  // The numbers 0 to 4999 written one after another make 18,890 bytes, which are sent in 25 writes
  // of at most 777 bytes.
  for (int i = 0; i < 5000; ++i) sent += std::to_string(i);
  std::thread writer([&] {
    Fd out(pipe[1]);
    for (size_t at = 0; at < sent.size(); at += 777) ASSERT_TRUE(writeAll(out.get(), sent.substr(at, 777)));
  });
  // A limit of 1 MiB is far above 18,890 bytes, so the result must gather many short pipe reads
  // until the writer's end closes.
  auto got = readBounded(reader.get(), 1 << 20);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
}

TEST(WriteAll, EveryByteThroughAFullPipe) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  Fd reader(pipe[0]);
  const std::string sent(1 << 20, 'q');  // far more than a pipe holds at once
  std::string received;
  // The drain reads at the same time as the write; without it, writeAll would block once the pipe
  // buffer filled.
  std::thread drain([&] { received = *readBounded(reader.get(), sent.size()); });
  {
    Fd writer(pipe[1]);
    ASSERT_TRUE(writeAll(writer.get(), sent, "pipe"));
  }
  drain.join();
  EXPECT_EQ(received, sent);
  // A descriptor opened read-only makes write fail with EBADF, and the error text names the path
  // passed in after "write ".
  Fd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto refused = writeAll(closed.get(), "x", "/dev/null");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().systemNumber(), EBADF);
  EXPECT_TRUE(refused.error().text().starts_with("write /dev/null: ")) << refused.error().text();
}

TEST(Folder, OpensRegularFilesOnly) {
  TempDir dir;
  test_support::writeFile(dir / "file", "bytes");
  test_support::makeDirs(dir / "folder");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);

  // status is the stat of the opened file, so its size is 5 for "bytes".
  auto file = folder->openForReading("file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status.st_size, 5);
  EXPECT_EQ(*readBounded(file->fd.get(), 100), "bytes");
  // A folder, a symlink to a regular file and a fifo must all give kNotRegular; opening the fifo
  // must also return rather than wait for a writer.
  for (const char* name : {"folder", "link", "fifo"}) {
    auto refused = folder->openForReading(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is(kNotRegular)) << name << ": " << refused.error().text();
  }
  EXPECT_TRUE(folder->openForReading("missing").error().notFound());
  // Empty names, dot names, and names containing a slash are refused with kBadName by each of
  // these four entry operations.
  for (const char* name : {"", ".", "..", "folder/../file", "a/b"}) {
    EXPECT_TRUE(folder->openForReading(name).error().is(kBadName)) << name;
    EXPECT_TRUE(folder->status(name).error().is(kBadName)) << name;
    EXPECT_TRUE(folder->createExclusive(name, 0600).error().is(kBadName)) << name;
    EXPECT_TRUE(folder->removeFile(name).error().is(kBadName)) << name;
  }
  // A write never goes through a link either.
  EXPECT_FALSE(folder->openForWriting("link"));
  // The file behind the link keeps its content.
  EXPECT_EQ(test_support::readFile(dir / "file"), "bytes");
  // createExclusive refuses an existing name with EEXIST instead of opening or truncating it.
  EXPECT_TRUE(folder->createExclusive("file", 0600).error().systemNumber() == EEXIST);
}

TEST_P(BothWalks, WalkRefusesLinksAndNonFolders) {
  TempDir dir;
  test_support::makeDirs(dir / "root/a/b");
  test_support::makeDirs(dir / "elsewhere/b");
  test_support::writeFile(dir / "root/a/file", "x");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "root/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "root-link").c_str()), 0);
  // openExact refuses a root that is itself a link, while Folder::open accepts one, as the last
  // check of this test shows.
  auto root = Folder::openExact(dir / "root");
  ASSERT_TRUE(root);

  auto reached = root->walk("a/b");
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->path(), dir / "root/a/b");
  // A matching FileId from an independent stat shows the walk reached the real a/b.
  struct stat seen{}, expected{};
  ASSERT_EQ(::fstat(reached->fd(), &seen), 0);
  ASSERT_EQ(::stat((dir / "root/a/b").c_str(), &expected), 0);
  EXPECT_EQ(FileId::of(seen), FileId::of(expected));

  // A link, a path through a link, a file, and a path through a file all give kNotFolder, even
  // though elsewhere/b exists beyond the link.
  for (const char* relative : {"a/link", "a/link/b", "a/file", "a/file/x"}) {
    auto refused = root->walk(relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_TRUE(refused.error().is(kNotFolder)) << relative << ": " << refused.error().text();
  }
  EXPECT_TRUE(root->walk("a/missing/b").error().notFound());
  // Empty elements, dot elements, dot-dot elements, a leading slash and a trailing slash are
  // refused as kBadName rather than normalised.
  for (const char* relative : {"a//b", "a/./b", "a/../a/b", "/a", "a/"}) {
    EXPECT_TRUE(root->walk(relative).error().is(kBadName)) << relative;
  }
  EXPECT_TRUE(Folder::openExact(dir / "root-link").error().is(kNotFolder));
  EXPECT_TRUE(Folder::openExact(dir / "root/a/file").error().is(kNotFolder));
  auto below = Folder::openExact(dir / "root/a/file/x");  // a file higher up is the system's error
  ASSERT_FALSE(below);
  EXPECT_FALSE(below.error().is(kNotFolder));
  // The system's ENOTDIR passes through unchanged and is not mapped to kNotFolder.
  EXPECT_EQ(below.error().systemNumber(), ENOTDIR);
  EXPECT_TRUE(Folder::open(dir / "root-link"));  // a trusted path may hold links
}

TEST_P(BothWalks, WalkCreatesMissingFolders) {
  TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  // umask 077 would strip group and other bits from new folders; it is restored straight after
  // both walks.
  const mode_t mask = ::umask(077);
  auto made = root->walk("one/two", {.create = true, .mode = 0755, .durable = true});
  auto plain = root->walk("three/four", {.create = true});
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(plain) << plain.error().text();
  // Durable folders get their mode whatever the mask; plain ones as the mask allows.
  EXPECT_EQ(test_support::modeOf(dir / "one"), 0755u);
  EXPECT_EQ(test_support::modeOf(dir / "one/two"), 0755u);
  EXPECT_EQ(test_support::modeOf(dir / "three/four"), 0700u);
  // The walk's result is a usable Folder for the last element, so entries can be created in it
  // directly.
  ASSERT_TRUE(made->createExclusive("leaf", 0600));
  EXPECT_TRUE(test_support::exists(dir / "one/two/leaf"));
  // Creation never makes a folder through a link.
  ASSERT_EQ(::symlink((dir / "one").c_str(), (dir / "linked").c_str()), 0);
  EXPECT_TRUE(root->walk("linked/new", {.create = true}).error().is(kNotFolder));
  EXPECT_FALSE(test_support::exists(dir / "one/new"));
}

TEST(Folder, EntryOperations) {
  TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  // walkToEntry splits off the last element as name and walks to the rest, creating folders as
  // needed, so entry->folder is sub.
  auto entry = walkToEntry(*root, "sub/name", {.create = true});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "name");
  EXPECT_EQ(entry->path(), dir / "sub/name");
  const Folder& sub = entry->folder;

  // Link texts come back exact, also when longer than the first buffer.
  const std::string longText = std::string(300, 'l') + "/target \n";
  // 309 characters, including a space and a trailing newline, must come back with nothing trimmed.
  ASSERT_TRUE(sub.makeLink(longText, "long"));
  EXPECT_EQ(*sub.readLink("long"), longText);
  EXPECT_EQ(*readLinkText(dir / "sub/long"), longText);
  // makeLink never replaces an existing name.
  EXPECT_EQ(sub.makeLink("x", "long").error().systemNumber(), EEXIST);

  ASSERT_TRUE(sub.makeFolder("inner", 0700));
  test_support::writeFile(dir / "sub/b", "b");
  test_support::writeFile(dir / "sub/a", "a");
  // Names come back sorted, without the dot entries, even though b was written before a.
  EXPECT_EQ(*sub.list(), (std::vector<std::string>{"a", "b", "inner", "long"}));
  EXPECT_EQ(*listNames(dir / "sub"), *sub.list());

  // Removal and renaming act only on the file that was checked.
  const FileId a = FileId::of(*sub.status("a"));
  const FileId b = FileId::of(*sub.status("b"));
  EXPECT_TRUE(sub.removeFileIfSame("a", b).error().is(kChanged));
  EXPECT_TRUE(sub.renameIfSame("a", b, *root, "moved").error().is(kChanged));
  EXPECT_TRUE(test_support::exists(dir / "sub/a"));
  ASSERT_TRUE(sub.renameIfSame("a", a, *root, "moved"));
  EXPECT_EQ(test_support::readFile(dir / "moved"), "a");
  ASSERT_TRUE(sub.removeFileIfSame("b", b));
  EXPECT_FALSE(test_support::exists(dir / "sub/b"));
  const FileId inner = FileId::of(*sub.status("inner"));
  // Removing the link named long with the id of inner is refused, because the id does not match
  // that entry.
  EXPECT_TRUE(sub.removeFolderIfSame("long", inner).error().is(kChanged));
  ASSERT_TRUE(sub.removeFolderIfSame("inner", inner));
  EXPECT_TRUE(sub.sync());
}

TEST(Folder, AtomicWriteModeAndLeftovers) {
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  // Under umask 077 the record still gets 0644, so the mode is applied explicitly rather than left
  // to the mask.
  const mode_t mask = ::umask(077);
  auto first = folder->writeAtomically("record", "one\n", 0644);
  ::umask(mask);
  ASSERT_TRUE(first);
  EXPECT_EQ(test_support::modeOf(dir / "record"), 0644u);
  // The free function atomicWrite replaces both the content and the mode, changing 0644 to 0600.
  ASSERT_TRUE(atomicWrite(dir / "record", "two\n", 0600));
  EXPECT_EQ(test_support::readFile(dir / "record"), "two\n");
  EXPECT_EQ(test_support::modeOf(dir / "record"), 0600u);
  // Only record remains, so no temporary file is left after either write.
  EXPECT_EQ(*folder->list(), std::vector<std::string>{"record"});
  // A record path that is a link is replaced, never written through.
  test_support::writeFile(dir / "target", "kept");
  ASSERT_EQ(::symlink("target", (dir / "linked").c_str()), 0);
  ASSERT_TRUE(folder->writeAtomically("linked", "new", 0600));
  EXPECT_EQ(test_support::readFile(dir / "target"), "kept");
  EXPECT_TRUE(syncFolder(dir.path()));
}

TEST(Folder, ReadWholeRefusesLargerFiles) {
  TempDir dir;
  test_support::writeFile(dir / "ten", std::string(10, 't'));
  ASSERT_EQ(::symlink("ten", (dir / "link").c_str()), 0);
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  // The limit is inclusive: 10 bytes fit a limit of 10, while a limit of 9 gives kTooLarge.
  EXPECT_EQ(*folder->readWhole("ten", 10), std::string(10, 't'));
  EXPECT_TRUE(folder->readWhole("ten", 9).error().is(kTooLarge));
  // readWhole does not follow the link to ten, even though the target would fit.
  EXPECT_TRUE(folder->readWhole("link", 10).error().is(kNotRegular));
  EXPECT_EQ(*folder->readWhole("ten", 1 << 20), std::string(10, 't'));
}

TEST(MakeFolders, MakesMissingParentsAndAcceptsExisting) {
  TempDir dir;
  // The missing parents a and a/b are created with the given mode, and a second call on the
  // existing path still succeeds.
  ASSERT_TRUE(makeFolders(dir / "a/b/c", 0700));
  EXPECT_EQ(test_support::modeOf(dir / "a/b"), 0700u);
  ASSERT_TRUE(makeFolders(dir / "a/b/c", 0700));
  test_support::writeFile(dir / "file", "");
  // A file in the middle of the path gives the system's ENOTDIR.
  EXPECT_EQ(makeFolders(dir / "file/x", 0700).error().systemNumber(), ENOTDIR);
}

TEST(Folder, LinkNeverReplacesAndNeverFollows) {
  TempDir dir;
  auto root = Folder::open(dir.path());
  auto sub = root->walk("sub", {.create = true});
  ASSERT_TRUE(root && sub);
  test_support::writeFile(dir / "record", "whole\n");
  // link makes a hard link, so both names share one FileId.
  ASSERT_TRUE(root->link("record", *sub, "published"));
  EXPECT_EQ(test_support::readFile(dir / "sub/published"), "whole\n");
  EXPECT_EQ(FileId::of(*root->status("record")), FileId::of(*sub->status("published")));
  // An existing name stays as it is.
  test_support::writeFile(dir / "other", "other\n");
  EXPECT_EQ(root->link("other", *sub, "published").error().systemNumber(), EEXIST);
  EXPECT_EQ(test_support::readFile(dir / "sub/published"), "whole\n");
  // A link at the source is linked itself, not the file it names.
  ASSERT_EQ(::symlink("record", (dir / "pointer").c_str()), 0);
  // Hard-linking a symlink produces a second symlink, not a link to record.
  ASSERT_TRUE(root->link("pointer", *sub, "copy"));
  EXPECT_TRUE(S_ISLNK(sub->status("copy")->st_mode));
  // A source name containing a slash is refused as kBadName.
  EXPECT_TRUE(root->link("x/y", *sub, "z").error().is(kBadName));
}

TEST(Absolute, CleansAndAnchorsAtTheWorkingFolder) {
  // Dot and empty elements are dropped and dot-dot removes the element before it, so /a/./b//c/..
  // becomes /a/b.
  EXPECT_EQ(*absolute("/a/./b//c/.."), "/a/b");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is joined to getcwd before cleaning, so x/../y becomes cwd/y.
  EXPECT_EQ(*absolute("x/../y"), std::string(cwd) + "/y");
}

TEST(FolderTree, EachFolderWalkedOnce) {
  TempDir dir;
  auto root = Folder::open(dir.path());
  ASSERT_TRUE(root);
  // The tree walks a and a/b for a/b/x; a/b/y and its repeat reuse those; a/c/z walks only a/c;
  // top needs no walk. That makes three walks in all.
  FolderTree tree(*root);
  int walks = 0;
  testing::setAfterWalk([&](const Folder&) { ++walks; });
  for (const char* relative : {"a/b/x", "a/b/y", "a/c/z", "a/b/y", "top"}) {
    auto entry = tree.entry(relative, {.create = true});
    ASSERT_TRUE(entry) << relative;
    // The repeat of a/b/y finds the file already created, so only that create may fail.
    ASSERT_TRUE(entry->folder.createExclusive(entry->name, 0600) || std::string(relative) == "a/b/y");
  }
  testing::setAfterWalk(nullptr);
#if defined(QM_FAULT_POINTS)
  EXPECT_EQ(walks, 3);  // a, a/b, a/c
#endif
  EXPECT_TRUE(test_support::exists(dir / "a/c/z"));
  EXPECT_TRUE(test_support::exists(dir / "top"));
}

// Root acting in a folder an account controls: between the walk and the
// final operation the account swaps a checked parent for a link to a folder
// outside. The operation acts inside the original folder; nothing outside is
// read, created, renamed or removed.
TEST_P(BothWalks, SwappedParentCannotRedirect) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  enum class Operation { read, create, rename, unlink };
  for (Operation operation : {Operation::read, Operation::create, Operation::rename, Operation::unlink}) {
    SCOPED_TRACE(static_cast<int>(operation));
    TempDir dir;
    test_support::makeDirs(dir / "root/account/parent");
    test_support::makeDirs(dir / "outside");
    test_support::writeFile(dir / "root/account/parent/file", "inside");
    test_support::writeFile(dir / "outside/file", "secret");
    // chown needs root; otherwise the folders stay owned by the user running the test.
    if (::geteuid() == 0) {
      // The folders below the root belong to an ordinary account.
      for (const char* path : {"root/account", "root/account/parent", "root/account/parent/file"}) {
        ASSERT_EQ(::chown((dir / path).c_str(), 501, 20), 0);
      }
    }
    auto root = Folder::openExact(dir / "root");
    ASSERT_TRUE(root);
    // After the walk, parent is moved to moved and a link to outside is put in its place;
    // everything done through entry->folder must still land in moved.
    testing::setAfterWalk([&](const Folder&) {
      ASSERT_EQ(::rename((dir / "root/account/parent").c_str(), (dir / "root/account/moved").c_str()), 0);
      ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "root/account/parent").c_str()), 0);
    });
    // The swap runs only after the walk has opened parent, so the entry holds the original folder.
    auto entry = walkToEntry(*root, "account/parent/file");
    testing::setAfterWalk(nullptr);
    ASSERT_TRUE(entry);
    const Folder& folder = entry->folder;
    switch (operation) {
      case Operation::read: {
        auto file = folder.openForReading(entry->name);
        ASSERT_TRUE(file);
        EXPECT_EQ(*readBounded(file->fd.get(), 100), "inside");
        break;
      }
      case Operation::create:
        ASSERT_TRUE(folder.createExclusive("new", 0600));
        ASSERT_TRUE(folder.makeFolder("new-folder", 0700));
        EXPECT_TRUE(test_support::exists(dir / "root/account/moved/new"));
        EXPECT_TRUE(test_support::exists(dir / "root/account/moved/new-folder"));
        break;
      case Operation::rename:
        ASSERT_TRUE(folder.rename(entry->name, folder, "renamed"));
        EXPECT_TRUE(test_support::exists(dir / "root/account/moved/renamed"));
        break;
      case Operation::unlink: {
        auto status = folder.status(entry->name);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->st_size, 6);  // "inside", not the outside file
        ASSERT_TRUE(folder.removeFileIfSame(entry->name, FileId::of(*status)));
        EXPECT_FALSE(test_support::exists(dir / "root/account/moved/file"));
        break;
      }
    }
    // For every operation, outside keeps its one file with its original content.
    EXPECT_EQ(test_support::readFile(dir / "outside/file"), "secret");
    EXPECT_EQ(*listNames(dir / "outside"), std::vector<std::string>{"file"});
  }
}

// The chosen call fails once, with the chosen error, and only when its kind,
// its count and its entry's name all match.
TEST(FailedCall, FailsExactlyTheChosenCall) {
  // kFailedCalls is false in builds without the failure hooks.
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  const struct {
    const char* choice;
    const char* failed;
  } rows[] = {{"unlink=EACCES", "a"}, {"unlink#2=EACCES", "b"}, {"unlink@c=EACCES", "c"},
              {"unlink#2@b=EACCES", ""}, {"rename=EACCES", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    // The files are recreated for each row because the successful removals delete them.
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(folder->writeAtomically(name, "x", 0600));
    test_support::FailedCall chosen(row.choice);
    std::string failed;
    for (const char* name : {"a", "b", "c"}) {
      if (auto removed = folder->removeFile(name); !removed) {
        EXPECT_TRUE(test_support::isSystemMessage(removed.error().text(), "remove", EACCES));
        failed += name;
      }
    }
    EXPECT_EQ(failed, row.failed);
    // happened must report an injected failure exactly when the row expects one.
    EXPECT_EQ(chosen.happened(), *row.failed != '\0');
  }
}

// An interrupted call is tried again, and a copy the kernel cannot make goes
// through a buffer: the caller sees neither.
TEST(FailedCall, InterruptedReadsWritesAndCopiesAreRetried) {
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  const std::string bytes(100'000, 'q');
  ASSERT_TRUE(folder->writeAtomically("source", bytes, 0600));
  // Each choice fails one call once; EINTR must be retried, and EXDEV on the copy must fall back
  // to copying through a buffer.
  for (const char* choice : {"write=EINTR", "read=EINTR", "copy=EINTR", "copy=EXDEV"}) {
    SCOPED_TRACE(choice);
    test_support::FailedCall chosen(choice);
    auto source = folder->openForReading("source");
    ASSERT_TRUE(source);
    auto target = folder->createExclusive("target", 0600, true);
    ASSERT_TRUE(target);
    ASSERT_TRUE(copyBytes(source->fd.get(), target->get(), static_cast<int64_t>(bytes.size())));
    ASSERT_TRUE(writeAll(target->get(), "end"));
    // Rewinds the target so that the read-back sees every byte written.
    ASSERT_EQ(::lseek(target->get(), 0, SEEK_SET), 0);
    auto back = readBounded(target->get(), bytes.size() + 3);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes + "end");
    // Confirms that the failure was injected, so a pass does not just mean the call was never
    // made.
    EXPECT_TRUE(chosen.happened());
    ASSERT_TRUE(folder->removeFile("target"));
  }
}

// Whichever step of an atomic write fails, the old content stays whole and no
// temporary file is left, except after a failed rename, which keeps it (the
// next writer under the record's lock clears it); once the rename is done, a
// failed folder flush is reported over the complete new content.
TEST(FailedCall, AtomicWriteKeepsTheOldContent) {
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  // Only a failed rename leaves a temporary file, and only the folder flush fails after the
  // rename, which leaves the new content.
  const struct {
    test_support::FailedCallRow failure;
    const char* contentAfter;
    size_t temporariesLeft;
  } rows[] = {
      {{"open@record=EACCES", "create", EACCES}, "old", 0}, {{"write@record=ENOSPC", "write", ENOSPC}, "old", 0},
      {{"fchmod@record=EPERM", "chmod", EPERM}, "old", 0},  {{"fsync@record=EIO", "sync", EIO}, "old", 0},
      {{"close@record=EIO", "close", EIO}, "old", 0},       {{"rename@record=EXDEV", "rename", EXDEV}, "old", 1},
      {{"fsync@folder=EIO", "sync", EIO}, "new", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure.choice);
    TempDir dir;
    test_support::makeDirs(dir / "folder");
    auto folder = Folder::open(dir / "folder");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->writeAtomically("record", "old", 0644));
    // The second write, with the new mode 0600, is the one made to fail.
    test_support::expectFailure(row.failure, [&] { return folder->writeAtomically("record", "new", 0600); });
    EXPECT_EQ(test_support::readFile(dir / "folder/record"), row.contentAfter);
    // The folder holds the record plus any temporary file left behind.
    EXPECT_EQ(listNames(dir / "folder")->size(), 1 + row.temporariesLeft);
    // The write is simply made again.
    ASSERT_TRUE(folder->writeAtomically("record", "new", 0600));
    EXPECT_EQ(test_support::readFile(dir / "folder/record"), "new");
    EXPECT_EQ(test_support::modeOf(dir / "folder/record"), 0600u);
  }
}

}  // namespace
}  // namespace foundation::files
