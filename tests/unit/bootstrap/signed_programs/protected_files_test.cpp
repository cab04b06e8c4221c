// The privileged writer's primitives against folders that change under them:
// a hook of the test build runs between a walk and the work on the folder it
// reached, where an account would swap a checked folder or file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/files/files.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::signed_programs {
namespace {

namespace files = foundation::files;
using test_support::TempDir;

// Runs the body with the kernel's one-call walk and one element at a time.
class BothWalks : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam() selects the walk mode for every test in the suite: true is the one-call walk, false
  // walks one element at a time.
  void SetUp() override { files::testing::setOneCallWalks(GetParam()); }
  // Clearing the hook here also covers a test that failed before clearing its own. One-call mode
  // is restored so code run after this suite sees it whatever the parameter was.
  void TearDown() override {
    files::testing::setAfterWalk(nullptr);
    files::testing::setOneCallWalks(true);
  }
};
// Bool() runs each TEST_P twice, and the name printer labels the runs OneCall and PerElement.
INSTANTIATE_TEST_SUITE_P(ProtectedFiles, BothWalks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneCall" : "PerElement"; });

// The hook acts once, on the first walk after it is set; the flag tells
// whether it did.
std::shared_ptr<bool> onFirstWalk(std::function<void()> swap) {
  // The flag is shared: the hook lambda holds one copy and the caller keeps the other, so the
  // caller can read it after the walk.
  auto once = std::make_shared<bool>(false);
  files::testing::setAfterWalk([once, swap](const files::Folder&) {
    // std::exchange sets the flag and returns its old value. Only the first call sees false and
    // performs the swap; every later walk returns at once.
    if (std::exchange(*once, true)) return;
    swap();
  });
  return once;
}

// A decode target with a single field, used to check that readProtectedOwnerJSON fills a
// describe-visited type from a protected record.
struct SchemaOnly {
  int64_t schema = 0;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
  }
};

// Moves the real folder aside and puts a symlink at its old name. Anything still holding the
// folder reached before the swap keeps the moved one, while the name now leads to target.
void moveAndLink(const std::string& path, const std::string& movedTo, const std::string& target) {
  ASSERT_EQ(::rename(path.c_str(), movedTo.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

// The swap runs after the read has walked to the record's folder. Swapping the parent folder still
// yields "inside", so the bytes come from the folder that was walked, not from "outside". Each
// change to the file itself (type, link, same-size replacement, growth) is reported as "installer
// record changed".
TEST_P(BothWalks, ProgramReadNeverReadsWhatWasSwappedIn) {
#if !defined(QM_FAULT_POINTS)
  // The swap can only land between the walk and the read in builds defining QM_FAULT_POINTS, so
  // other builds skip this test.
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> swap;
    const char* expected;  // the bytes read, or the message
  };
  const Row rows[] = {
      {"parent swapped for a link to another folder",
       [](const TempDir& d) { moveAndLink(d / "account/records", d / "account/moved", d / "outside"); }, "inside"},
      {"file swapped for a FIFO",
       [](const TempDir& d) {
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         ASSERT_EQ(::rename((d / "fifo").c_str(), (d / "account/records/record.json").c_str()), 0);
       },
       "installer record changed"},
      {"file swapped for a link to another file",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink((d / "account/records/record.json").c_str()), 0);
         ASSERT_EQ(::symlink((d / "outside/record.json").c_str(), (d / "account/records/record.json").c_str()), 0);
       },
       "installer record changed"},
      {"file replaced by another of the same size",
       [](const TempDir& d) {
         // "secret" and "inside" are both six bytes, so this replacement cannot be told apart by
         // size alone.
         test_support::writeFile(d / "other", "secret");
         ASSERT_EQ(::rename((d / "other").c_str(), (d / "account/records/record.json").c_str()), 0);
       },
       "installer record changed"},
      {"file grown",
       [](const TempDir& d) { test_support::writeFile(d / "account/records/record.json", "inside+more"); },
       "installer record changed"},
  };
  // Each row builds its own tree, so a swap made by one row cannot affect another.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test_support::makeDirs(dir / "account/records");
    test_support::makeDirs(dir / "outside");
    test_support::writeFile(dir / "account/records/record.json", "inside");
    test_support::writeFile(dir / "outside/record.json", "secret");
    // The hook is set just before the read, so the read's own walk is the first one after it.
    auto swapped = onFirstWalk([&] { row.swap(dir); });
    auto read = programRead(dir / "account/records/record.json", 100);
    // The hook is cleared right away so the next row starts with no hook.
    files::testing::setAfterWalk(nullptr);
    // This confirms the swap actually happened; without it, a passing read would show nothing
    // about a changed folder.
    EXPECT_TRUE(*swapped);
    // A successful read is compared by its bytes and a failure by its text, both in the one
    // expected column.
    EXPECT_EQ(read ? *read : read.error().text(), row.expected);
  }
}

// No hook is needed here. A link already in place on the parent path is refused with kNotFolder in
// both walk modes, while the real path reads normally.
TEST_P(BothWalks, ProgramReadRefusesALinkedParent) {
  TempDir dir;
  test_support::makeDirs(dir / "real");
  test_support::writeFile(dir / "real/record.json", "inside");
  ASSERT_EQ(::symlink("real", (dir / "linked").c_str()), 0);
  EXPECT_EQ(programRead(dir / "real/record.json", 100).value(), "inside");
  auto read = programRead(dir / "linked/record.json", 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(files::kNotFolder)) << read.error().text();
}

// Each row replaces the freshly made "one" after the walk has reached it. The call must then fail,
// create nothing under "outside", and leave what it did make in the moved folder.
TEST_P(BothWalks, ProgramMkdirCreatesNothingThroughASwappedFolder) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs the walk hook of a test build";
#endif
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> swap;
  };
  const Row rows[] = {
      {"a new folder swapped for a link",
       [](const TempDir& d) { moveAndLink(d / "base/one", d / "base/moved", d / "outside"); }},
      {"a new folder swapped for a FIFO",
       [](const TempDir& d) {
         ASSERT_EQ(::rename((d / "base/one").c_str(), (d / "base/moved").c_str()), 0);
         ASSERT_EQ(::mkfifo((d / "base/one").c_str(), 0600), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test_support::makeDirs(dir / "base");
    test_support::makeDirs(dir / "outside");
    // The base is walked first; the swap comes after the walk to "one".
    auto walks = std::make_shared<int>(0);
    // The second walk reaches the newly made "one", so the swap lands before "two" is made under
    // it. Later walks count 3 and above and do nothing. row and dir are captured by reference and
    // stay valid because the hook is cleared right after the call.
    files::testing::setAfterWalk([&, walks](const files::Folder&) {
      if (++*walks == 2) row.swap(dir);
    });
    auto made = programMkdir(dir / "base", "one/two/three");
    files::testing::setAfterWalk(nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "linked or unknown program directory");
    // An empty "outside" shows that no folder was created by following the link.
    EXPECT_EQ(files::listNames(dir / "outside").value(), std::vector<std::string>{}) << "nothing made outside";
    // What was made went into the folder that was walked.
    EXPECT_TRUE(test_support::exists(dir / "base/moved/two/three"));
  }
}

// Under umask 077, a folder made with mode 0755 would come out 0700, so seeing 0755 on the new
// folders shows their mode is set regardless of the mask. The existing "kept" folder keeps its
// 0700.
TEST(ProgramMkdir, MakesEachFolderWithItsOwnMode) {
  TempDir dir;
  test_support::makeDirs(dir / "base/kept", 0700);
  const mode_t mask = ::umask(077);
  auto made = programMkdir(dir / "base", "kept/new/deeper");
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->path(), dir / "base/kept/new/deeper");
  EXPECT_EQ(test_support::modeOf(dir / "base/kept"), 0700u) << "an existing folder is left as it is";
  EXPECT_EQ(test_support::modeOf(dir / "base/kept/new"), 0755u);
  EXPECT_EQ(test_support::modeOf(dir / "base/kept/new/deeper"), 0755u);
  // Repeating the same path succeeds, because folders that already exist count as made.
  EXPECT_TRUE(programMkdir(dir / "base", "kept/new/deeper")) << "existing folders are not a failure";

  ASSERT_EQ(::symlink((dir / "base").c_str(), (dir / "base/kept/link").c_str()), 0);
  test_support::writeFile(dir / "base/file", "x");
  // The relative path must be non-empty, with no empty, "." or ".." parts and no trailing slash;
  // these rows fail with one text. A link or a regular file along the way fails with the other
  // text.
  const struct {
    const char* relative;
    const char* expected;
  } rows[] = {
      {"", "unknown installer directory"},
      {"a//b", "unknown installer directory"},
      {"a/./b", "unknown installer directory"},
      {"../escape", "unknown installer directory"},
      {"a/", "unknown installer directory"},
      {"kept/link/x", "linked or unknown program directory"},
      {"file/x", "linked or unknown program directory"},
  };
  for (const auto& row : rows) {
    auto refused = programMkdir(dir / "base", row.relative);
    ASSERT_FALSE(refused) << row.relative;
    EXPECT_EQ(refused.error().text(), row.expected) << row.relative;
  }
  // Refused rows create nothing. The absence of base/x in particular shows that kept/link, which
  // points back at base, was not followed.
  EXPECT_FALSE(test_support::exists(dir / "base/a"));
  EXPECT_FALSE(test_support::exists(dir / "base/x"));
}

// Writing the marker needs an empty folder, or true as the second argument. The marker is exact
// bytes, trailing newline included, with mode 0644. A folder that already holds an identical
// marker is accepted.
TEST(EnsureProgramMarker, WritesIntoAnEmptyFolderAndChecksAnExistingOne) {
  TempDir dir;
  const std::string marker = R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})"
                             "\n";
  test_support::makeDirs(dir / "empty");
  ASSERT_TRUE(ensureProgramMarker(dir / "empty", false));
  EXPECT_EQ(test_support::readFile(dir / "empty/quillmar-project-location.json"), marker);
  EXPECT_EQ(test_support::modeOf(dir / "empty/quillmar-project-location.json"), 0644u);
  EXPECT_TRUE(ensureProgramMarker(dir / "empty", false)) << "a folder with the marker";

  test_support::makeDirs(dir / "used");
  // The lock file makes the folder non-empty, so the false argument is refused and no marker is
  // written.
  test_support::writeFile(dir / "used/program-install.lock", "");
  auto preserved = ensureProgramMarker(dir / "used", false);
  ASSERT_FALSE(preserved);
  EXPECT_EQ(preserved.error().text(), "unknown Systems program directory preserved");
  EXPECT_FALSE(test_support::exists(dir / "used/quillmar-project-location.json"));
  ASSERT_TRUE(ensureProgramMarker(dir / "used", true));
  EXPECT_EQ(test_support::readFile(dir / "used/quillmar-project-location.json"), marker);

  // Each text must be refused and left untouched: an extra member, a string schema, another
  // project, a key that differs only in case, a repeated key whose last value differs, an array,
  // and empty text.
  const char* differing[] = {
      R"({"schema":1,"project":"vuro","layout":"publisher-project-v1","extra":true})",
      R"({"schema":"1","project":"vuro","layout":"publisher-project-v1"})",
      R"({"schema":1,"project":"kesra","layout":"publisher-project-v1"})",
      R"({"schema":1,"project":"vuro","Layout":"publisher-project-v1"})",
      R"({"schema":1,"project":"vuro","layout":"publisher-project-v1","layout":"other"})",
      R"(["schema",1])",
      "",
  };
  for (const char* text : differing) {
    test_support::writeFile(dir / "empty/quillmar-project-location.json", text);
    auto differs = ensureProgramMarker(dir / "empty", true);
    ASSERT_FALSE(differs) << text;
    EXPECT_EQ(differs.error().text(), "Systems program marker differs") << text;
    EXPECT_EQ(test_support::readFile(dir / "empty/quillmar-project-location.json"), text) << "kept as found";
  }
  // The last of repeated names counts.
  test_support::writeFile(dir / "empty/quillmar-project-location.json",
                          R"({"schema":1,"project":"kesra","project":"vuro","layout":"publisher-project-v1"})");
  EXPECT_TRUE(ensureProgramMarker(dir / "empty", false));
  // A missing folder is reported as notFound rather than being created.
  EXPECT_TRUE(ensureProgramMarker(dir / "missing", false).error().notFound());
}

// Only the listed members and the source record may exist, though listed members may be missing.
// With partial set, a ".copy" file beside a member or beside the record passes. A link at a
// member's path counts as an unknown file, a FIFO as a nonregular file, and a folder there as an
// unknown directory.
TEST(ProgramExactMembers, NothingButTheMembersAndTheSourceRecord) {
  const std::vector<ProgramMember> members = {{"bin/run", std::string(64, 'a'), 1, true},
                                              {"lib/deep/data", std::string(64, 'b'), 1, false}};
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> change;
    bool partial;
    const char* expected;
  };
  const Row rows[] = {
      {"exact", [](const TempDir&) {}, false, ""},
      {"members missing are not extra", [](const TempDir& d) { ::unlink((d / "g/bin/run").c_str()); }, false, ""},
      {"an extra file", [](const TempDir& d) { test_support::writeFile(d / "g/notes.txt", "x"); }, false,
       "unknown runtime file preserved"},
      {"a partial copy while copying", [](const TempDir& d) { test_support::writeFile(d / "g/bin/run.copy", "x"); },
       true, ""},
      {"a partial copy of the record while copying",
       [](const TempDir& d) { test_support::writeFile(d / "g/quillmar-manifest.json.copy", "x"); }, true, ""},
      {"a partial copy after copying", [](const TempDir& d) { test_support::writeFile(d / "g/bin/run.copy", "x"); },
       false, "unknown runtime file preserved"},
      {"an extra folder", [](const TempDir& d) { test_support::makeDirs(d / "g/lib/other"); }, false,
       "unknown runtime directory preserved"},
      {"a folder where a member goes",
       [](const TempDir& d) {
         ::unlink((d / "g/bin/run").c_str());
         test_support::makeDirs(d / "g/bin/run");
       },
       false, "unknown runtime directory preserved"},
      {"a link as a member",
       [](const TempDir& d) {
         ::unlink((d / "g/bin/run").c_str());
         ASSERT_EQ(::symlink("/bin/sh", (d / "g/bin/run").c_str()), 0);
       },
       false, "unknown runtime file preserved"},
      {"a FIFO as a member",
       [](const TempDir& d) {
         ::unlink((d / "g/lib/deep/data").c_str());
         ASSERT_EQ(::mkfifo((d / "g/lib/deep/data").c_str(), 0600), 0);
       },
       false, "nonregular runtime file preserved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test_support::makeDirs(dir / "g/bin");
    test_support::makeDirs(dir / "g/lib/deep");
    test_support::writeFile(dir / "g/bin/run", "x", 0755);
    test_support::writeFile(dir / "g/lib/deep/data", "x");
    test_support::writeFile(dir / "g/quillmar-manifest.json", "{}");
    // The row's change is applied only after the exact tree has been built.
    row.change(dir);
    auto exact = programExactMembers(dir / "g", members, row.partial);
    EXPECT_EQ(exact ? std::string() : exact.error().text(), row.expected);
    // After every row, the record's presence shows the check only reports and never deletes.
    EXPECT_TRUE(test_support::exists(dir / "g/quillmar-manifest.json")) << "nothing is removed";
  }
}

// Setting owner 0 with chown needs root. A non-root owner, group write or other write each give
// the same refusal, while a size of 16,385 bytes fails as an invalid record instead. A linked
// parent is refused, and a missing file is notFound.
TEST(ReadProtectedOwnerBytes, OnlyRootsUnwritableRecordsWithoutLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "protected records are root's; run as root";
  TempDir dir;
  test_support::makeDirs(dir / "records");
  const std::string path = dir / "records/admission.json";
  test_support::writeFile(path, R"({"schema":1})");
  EXPECT_EQ(readProtectedOwnerAdmission(path).value(), R"({"schema":1})");
  SchemaOnly decoded;
  ASSERT_TRUE(readProtectedOwnerJSON(path, decoded));
  EXPECT_EQ(decoded.schema, 1);

  const struct {
    const char* name;
    std::function<void()> change;
    const char* expected;
  } rows[] = {
      {"owned by an account", [&] { ASSERT_EQ(::chown(path.c_str(), 501, 20), 0); },
       "owner admission requires its protected OS installer record"},
      {"group-writable", [&] { ASSERT_EQ(::chmod(path.c_str(), 0664), 0); },
       "owner admission requires its protected OS installer record"},
      {"other-writable", [&] { ASSERT_EQ(::chmod(path.c_str(), 0646), 0); },
       "owner admission requires its protected OS installer record"},
      {"above the limit", [&] { test_support::writeFile(path, std::string(16'385, ' ')); }, "invalid installer record"},
  };
  // Each row starts from a good record (root:root, mode 0644), so only that row's change differs.
  for (const auto& row : rows) {
    test_support::writeFile(path, R"({"schema":1})");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    row.change();
    auto read = readProtectedOwnerAdmission(path);
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().text(), row.expected) << row.name;
  }
  ASSERT_EQ(::symlink("records", (dir / "linked").c_str()), 0);
  auto linked = readProtectedOwnerAdmission(dir / "linked/admission.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "linked installer directory refused");
  EXPECT_TRUE(readProtectedOwnerAdmission(dir / "records/missing.json").error().notFound());
}

}  // namespace
}  // namespace bootstrap::signed_programs
