/*
 * Tests the Mac wrapper code. createShortcut builds an application wrapper inside the installation
 * root from three members: the executable copied from quillmar-bootstrap, the icon and a generated
 * Info.plist. It also writes shortcut.json, which lists each member's path, sha256, size and mode,
 * and links the wrapper from the home's Applications folder. Refreshes are journaled in
 * wrapper-refresh.json and staged in ".wrapper-refresh-" directories; fault-point builds let a
 * forked child be killed mid-refresh so that recoverMacWrapper can be checked. Other tests cover
 * injected call failures, preserved foreign or edited content, record parsing, plist escaping and
 * how a wrapper executable finds its installation.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/machine/machine.hpp"
#include "../bundle_fixture.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "support/failed_call.hpp"
#include "support/temp_dir.hpp"

namespace bootstrap::app_wrapper {
namespace {

using bundle_fixture::makeBundle;
using test_support::exists;
using test_support::modeOf;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Folds a Status into one string, "ok" or the error text, so each assertion compares a single
// value and a failure prints the message.
std::string errorText(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Uses lstat so a symbolic link yields its own inode rather than its target's; a recreated link or
// file therefore shows up as a changed inode.
ino_t inodeOf(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

// An absent path or one that is not a link reads as the empty string.
std::string linkText(const std::string& path) { return foundation::files::readLinkText(path).value_or(""); }

// Directory entries whose names begin with ".wrapper-refresh-".
size_t workDirectories(const std::string& installation) {
  // A missing installation lists as an empty vector, giving 0; each matching name adds the bool as
  // 1.
  size_t count = 0;
  for (const std::string& name : foundation::files::listNames(installation).value_or(std::vector<std::string>{})) {
    count += name.starts_with(".wrapper-refresh-");
  }
  return count;
}

// Each test gets a fresh temporary directory; the wrapper is named after the product "Quillmar
// Systems" and the link lives under home/Applications.
class MacWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::makeDirs(installation);
    test_support::makeDirs(home);
    // These bytes become the wrapper's MacOS/Quillmar, which is expected with mode 0700.
    writeFile(installation + "/quillmar-bootstrap", "bootstrap version one", 0700);
    // The prerelease version "1.4.2-beta.3" is expected to appear as 1.4.2 in both plist version
    // keys.
    first = makeBundle(dir / "gen1", {.version = "1.4.2-beta.3", .identity = true, .product = "Quillmar Systems"});
  }

  // Every call uses the same installation and home, so successive calls refresh one wrapper.
  Status create(const std::string& generation, const bundle_fixture::Made& made) {
    return createShortcut(installation, generation, made.bundle, home);
  }

  // A generation that changes all three members against the first.
  bundle_fixture::Made second() {
    // Rewriting the bootstrap changes the executable member; the new version and icon change the
    // other two.
    writeFile(installation + "/quillmar-bootstrap", "bootstrap version two", 0700);
    return makeBundle(dir / "gen2", {.version = "2.0.0", .identity = true, .product = "Quillmar Systems",
                                     .revision = 2, .icon = "icns-second-icon"});
  }

  // Runs the refresh in a child process that is killed at the fault point.
  void refreshKilledAt(const char* point, const std::string& generation, const bundle_fixture::Made& made) {
    // The child sets QM_FAULT_POINT and refreshes; reaching _exit means the point was never hit,
    // so the parent demands death by SIGKILL instead.
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QM_FAULT_POINT", point, 1);
      auto status = createShortcut(installation, generation, made.bundle, home);
      ::_exit(status ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the fault point was not reached";
  }

  // Must stay declared first: members initialise in declaration order and the paths below are
  // built from dir.
  TempDir dir;
  const std::string installation = dir / "root";
  const std::string home = dir / "home";
  const std::string wrapper = dir / "root/Quillmar Systems.app";
  const std::string link = dir / "home/Applications/Quillmar Systems.app";
  // Filled in SetUp, after the installation and home directories exist.
  bundle_fixture::Made first;
};

TEST_F(MacWrapper, CreatesMembersRecordAndLink) {
  // A first creation, with no earlier record or link.
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version one");
  EXPECT_EQ(modeOf(wrapper + "/Contents/MacOS/Quillmar"), 0700u);
  EXPECT_EQ(readFile(wrapper + "/Contents/Resources/icon.icns"), "icns-fixture-icon");
  EXPECT_EQ(modeOf(wrapper + "/Contents/Resources/icon.icns"), 0600u);
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict>"
      "<key>CFBundleName</key><string>Quillmar Systems</string>"
      "<key>CFBundleDisplayName</key><string>Quillmar Systems</string>"
      "<key>CFBundleIdentifier</key><string>com.quillmar.vuro</string>"
      "<key>CFBundleExecutable</key><string>Quillmar</string>"
      "<key>CFBundleIconFile</key><string>icon.icns</string>"
      "<key>CFBundlePackageType</key><string>APPL</string>"
      "<key>CFBundleVersion</key><string>1.4.2</string>"
      "<key>CFBundleShortVersionString</key><string>1.4.2</string>"
      "<key>NSHighResolutionCapable</key><true/></dict></plist>\n";
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), plist);
  EXPECT_EQ(modeOf(wrapper + "/Contents/Info.plist"), 0600u);
  // Builds one record entry; modes are written in decimal, so 448 is 0700 and 384 is 0600.
  auto file = [](const std::string& path, const std::string& bytes, const char* mode) {
    return "{\"path\":\"Quillmar Systems.app/Contents/" + path + "\",\"sha256\":\"" +
           foundation::crypto::sha256Hex(bytes) + "\",\"size\":" + std::to_string(bytes.size()) + ",\"mode\":" + mode +
           "}";
  };
  // Members are expected in the order executable, icon, Info.plist, with the link as path and the
  // wrapper as target.
  EXPECT_EQ(readFile(installation + "/shortcut.json"),
            "{\"name\":\"Quillmar Systems\",\"path\":\"" + link + "\",\"target\":\"" + wrapper + "\",\"files\":[" +
                file("MacOS/Quillmar", "bootstrap version one", "448") + "," +
                file("Resources/icon.icns", "icns-fixture-icon", "384") + "," + file("Info.plist", plist, "384") +
                "]}\n");
  EXPECT_EQ(modeOf(installation + "/shortcut.json"), 0600u);
  EXPECT_EQ(linkText(link), wrapper);
  // After success neither the journal nor any staging directory is left.
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
  EXPECT_EQ(workDirectories(installation), 0u);
}

// Refreshing from the same generation must not rewrite anything, so every inode, including the
// record's and the link's, must stay the same.
TEST_F(MacWrapper, IdenticalRefreshWritesNothing) {
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  const std::vector<std::string> paths = {installation + "/shortcut.json", wrapper + "/Contents/MacOS/Quillmar",
                                          wrapper + "/Contents/Resources/icon.icns", wrapper + "/Contents/Info.plist",
                                          link};
  std::vector<ino_t> before;
  for (const auto& path : paths) before.push_back(inodeOf(path));
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(inodeOf(paths[i]), before[i]) << paths[i];
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
}

TEST_F(MacWrapper, RefreshReplacesEveryMember) {
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  auto next = second();
  ASSERT_EQ(errorText(create(dir / "gen2", next)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version two");
  EXPECT_EQ(readFile(wrapper + "/Contents/Resources/icon.icns"), "icns-second-icon");
  EXPECT_NE(readFile(wrapper + "/Contents/Info.plist").find("<string>2.0.0</string>"), std::string::npos);
  EXPECT_NE(readFile(installation + "/shortcut.json").find(foundation::crypto::sha256Hex("icns-second-icon")),
            std::string::npos);
  EXPECT_EQ(workDirectories(installation), 0u);
}

TEST_F(MacWrapper, RefreshInterruptedAfterTwoRenamesIsRolledBack) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  const std::string oldRecord = readFile(installation + "/shortcut.json");
  const std::string oldPlist = readFile(wrapper + "/Contents/Info.plist");
  auto next = second();
  // The fault point named renamed-1 fires after the second member rename, so two members are new
  // and the plist is still old.
  refreshKilledAt("wrapper-refresh-renamed-1", dir / "gen2", next);
  // Killed mid-way: two new members, one old, the old record, the journal.
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version two");
  EXPECT_EQ(readFile(wrapper + "/Contents/Resources/icon.icns"), "icns-second-icon");
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), oldPlist);
  EXPECT_TRUE(exists(installation + "/wrapper-refresh.json"));

  // Recovery uses the journal to put back the old bytes and modes and the old record, then deletes
  // the journal and staging.
  ASSERT_EQ(errorText(recoverMacWrapper(installation, home)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version one");
  EXPECT_EQ(modeOf(wrapper + "/Contents/MacOS/Quillmar"), 0700u);
  EXPECT_EQ(readFile(wrapper + "/Contents/Resources/icon.icns"), "icns-fixture-icon");
  EXPECT_EQ(modeOf(wrapper + "/Contents/Resources/icon.icns"), 0600u);
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), oldPlist);
  EXPECT_EQ(readFile(installation + "/shortcut.json"), oldRecord);
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
  EXPECT_EQ(workDirectories(installation), 0u);
  // And the refresh can then be made whole.
  ASSERT_EQ(errorText(create(dir / "gen2", next)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version two");
#endif
}

// On a first creation there is no earlier record to roll back to, so recovery removes what the
// interrupted creation made.
TEST_F(MacWrapper, FirstCreationInterruptedIsRemovedOnRecovery) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  // Killed right after the first rename, so the new executable is already in place.
  refreshKilledAt("wrapper-refresh-renamed-0", dir / "gen1", first);
  EXPECT_TRUE(exists(wrapper + "/Contents/MacOS/Quillmar"));
  ASSERT_EQ(errorText(recoverMacWrapper(installation, home)), "ok");
  EXPECT_FALSE(exists(wrapper + "/Contents/MacOS/Quillmar"));
  EXPECT_FALSE(exists(installation + "/shortcut.json"));
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
#endif
}

// Killed once the new record is written: recovery rolls forward and keeps the new record and
// members.
TEST_F(MacWrapper, RefreshInterruptedAfterTheRecordCompletesOnRecovery) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "needs a build with fault points";
#else
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  auto next = second();
  refreshKilledAt("wrapper-refresh-recorded", dir / "gen2", next);
  const std::string newRecord = readFile(installation + "/shortcut.json");
  ASSERT_EQ(errorText(recoverMacWrapper(installation, home)), "ok");
  EXPECT_EQ(readFile(installation + "/shortcut.json"), newRecord);
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version two");
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
  EXPECT_EQ(workDirectories(installation), 0u);
#endif
}

// A refresh that meets a failing call returns the system's error, keeps the
// old record, and the next refresh (which first rolls back what the failed
// one left) completes.
class MacWrapperFailedCall : public MacWrapper,
                             public ::testing::WithParamInterface<test_support::FailedCallRow> {};

// Each row injects one failing system call during the second refresh; expectFailure checks the
// returned error against the row.
TEST_P(MacWrapperFailedCall, RefreshReturnsTheErrorAndARerunCompletes) {
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  const std::string oldRecord = readFile(installation + "/shortcut.json");
  auto next = second();
  // Injection is armed only inside this call, so the rerun below runs without it.
  test_support::expectFailure(GetParam(), [&] { return create(dir / "gen2", next); });
  EXPECT_EQ(readFile(installation + "/shortcut.json"), oldRecord);
  // Staging is left only where the journal names it for the recovery.
  EXPECT_EQ(workDirectories(installation), exists(installation + "/wrapper-refresh.json") ? 1u : 0u);
  // The rerun must roll back whatever the failed refresh left and then complete.
  ASSERT_EQ(errorText(create(dir / "gen2", next)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/MacOS/Quillmar"), "bootstrap version two");
  EXPECT_EQ(readFile(wrapper + "/Contents/Resources/icon.icns"), "icns-second-icon");
  EXPECT_NE(readFile(installation + "/shortcut.json"), oldRecord);
  EXPECT_FALSE(exists(installation + "/wrapper-refresh.json"));
  EXPECT_EQ(workDirectories(installation), 0u);
}

// Rows cover a failing write, fsync and two renames; the lambda names the cases by index.
INSTANTIATE_TEST_SUITE_P(Calls, MacWrapperFailedCall,
                         ::testing::Values(test_support::FailedCallRow{"write@new-0=ENOSPC", "write", ENOSPC},
                                           test_support::FailedCallRow{"fsync@wrapper-refresh.json=EIO", "sync", EIO},
                                           test_support::FailedCallRow{"rename@new-1=EXDEV", "rename", EXDEV},
                                           test_support::FailedCallRow{"rename@shortcut.json=EIO", "rename", EIO}),
                         [](const auto& info) { return std::to_string(info.index); });

// Nothing that is not the wrapper's own link may be replaced at the link path or its parent.
TEST_F(MacWrapper, ForeignApplicationAtTheLinkIsPreserved) {
  test_support::makeDirs(link + "/Contents");
  writeFile(link + "/Contents/Info.plist", "someone else's");
  // A real directory at the link path: creation refuses, and the wrapper is not even built.
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "existing Mac application preserved");
  EXPECT_EQ(readFile(link + "/Contents/Info.plist"), "someone else's");
  EXPECT_FALSE(exists(wrapper));

  // Same path as link, which now becomes a symbolic link to another application after the
  // directory is moved away.
  const std::string otherLink = home + "/Applications/Quillmar Systems.app";
  ASSERT_EQ(::rename(link.c_str(), (dir / "moved.app").c_str()), 0);
  ASSERT_EQ(::symlink("/elsewhere/Quillmar Systems.app", otherLink.c_str()), 0);
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "existing Mac application preserved");
  EXPECT_EQ(linkText(otherLink), "/elsewhere/Quillmar Systems.app");

  // Finally Applications itself is a plain file rather than a folder.
  ASSERT_EQ(::unlink(otherLink.c_str()), 0);
  ASSERT_EQ(::rmdir((home + "/Applications").c_str()), 0);
  writeFile(home + "/Applications", "not a folder");
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "existing Applications location preserved");
}

TEST_F(MacWrapper, ChangedContentStopsTheRefresh) {
  // An icon changed in the generation after installation: a legacy bundle's
  // icon is checked against its member, an identity bundle's against its profile.
  auto legacy = makeBundle(dir / "legacy");
  // For a legacy bundle the icon source is compared with its member; one changed byte is enough to
  // stop.
  writeFile(dir / "legacy/Contents/Resources/bootstrap/icon.icns", "icns-fixture-icoX");
  EXPECT_EQ(errorText(createShortcut(installation, dir / "legacy", legacy.bundle, home)),
            "closed Mac icon source differs");
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  // For an identity bundle the icon is compared with its profile, giving a different error.
  writeFile(dir / "gen1/Contents/Resources/bootstrap/icon.icns", "icns-fixture-icoX");
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "native icon bytes differ");
  writeFile(dir / "gen1/Contents/Resources/bootstrap/icon.icns", "icns-fixture-icon");
  // A member whose mode someone changed.
  ASSERT_EQ(::chmod((wrapper + "/Contents/Info.plist").c_str(), 0644), 0);
  // A mode differing from the recorded 0600 stops the refresh without touching the file.
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "changed wrapper permissions preserved");
  ASSERT_EQ(::chmod((wrapper + "/Contents/Info.plist").c_str(), 0600), 0);
  // A member with other bytes.
  writeFile(wrapper + "/Contents/Info.plist", "edited", 0600);
  auto next = second();
  // The plist no longer matches its recorded hash, so the refresh refuses and keeps the edit.
  EXPECT_EQ(errorText(create(dir / "gen2", next)), "changed wrapper member preserved");
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), "edited");
}

// Without a record any existing member counts as foreign; creation refuses and writes no record.
TEST_F(MacWrapper, ForeignMemberBeforeFirstCreation) {
  test_support::makeDirs(wrapper + "/Contents");
  writeFile(wrapper + "/Contents/Info.plist", "not ours", 0600);
  EXPECT_EQ(errorText(create(dir / "gen1", first)), "changed wrapper member preserved");
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), "not ours");
  EXPECT_FALSE(exists(installation + "/shortcut.json"));
}

TEST_F(MacWrapper, RecordWithoutNameStandsForQuillmar) {
  // A legacy bundle names its wrapper "Quillmar", so the record starts with that name.
  auto legacy = makeBundle(dir / "legacy");
  ASSERT_EQ(errorText(createShortcut(installation, dir / "legacy", legacy.bundle, home)), "ok");
  std::string record = readFile(installation + "/shortcut.json");
  const std::string named = "{\"name\":\"Quillmar\",";
  ASSERT_TRUE(record.starts_with(named));
  // Drops the name field and keeps the opening brace, leaving a record with no name.
  record.replace(0, named.size(), "{");
  writeFile(installation + "/shortcut.json", record, 0600);
  // A nameless record is accepted when the caller's native name is "Quillmar" and still lists its
  // three members.
  auto parsed = wrapperRecord(record, installation, "Quillmar", home);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->files.size(), 3u);
  EXPECT_EQ(errorText(createShortcut(installation, dir / "legacy", legacy.bundle, home)), "ok");
  EXPECT_EQ(errorText(removeShortcut(installation, home)), "ok");
  EXPECT_FALSE(exists(installation + "/Quillmar.app"));
}

// Removal deletes only members matching the record; the edited plist keeps Contents alive while
// MacOS and Resources go.
TEST_F(MacWrapper, RemovalKeepsAnEditedMember) {
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  writeFile(wrapper + "/Contents/Info.plist", "edited by hand", 0600);
  ASSERT_EQ(errorText(removeShortcut(installation, home)), "ok");
  EXPECT_EQ(readFile(wrapper + "/Contents/Info.plist"), "edited by hand");
  EXPECT_FALSE(exists(wrapper + "/Contents/MacOS"));
  EXPECT_FALSE(exists(wrapper + "/Contents/Resources"));
  EXPECT_FALSE(exists(link));
  EXPECT_FALSE(exists(installation + "/shortcut.json"));
  EXPECT_EQ(errorText(removeShortcut(installation, home)), "ok");  // nothing left to do
}

// Each row parses record bytes against a native name; the expected text is the error or "ok".
TEST_F(MacWrapper, RecordRules) {
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  const std::string good = readFile(installation + "/shortcut.json");
  // Replaces the first occurrence only, so each row changes exactly one field of the good record.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::string nativeName;
    const char* expected;
  };
  // Empty bytes parse as ok; padding to 65,537 bytes exceeds the bound; "COM1" is refused as a
  // name; 420 is mode 0644.
  const Row rows[] = {
      {"good", good, "Quillmar Systems", "ok"},
      {"empty", "", "Quillmar Systems", "ok"},
      {"too large", good + std::string(65'537 - good.size(), ' '), "Quillmar Systems", "invalid bounded wrapper record"},
      {"bad name", good, "COM1", "invalid bounded wrapper record"},
      {"not JSON", "nope", "Quillmar Systems", "invalid wrapper record"},
      {"other name", good, "Other", "wrapper record ownership differs"},
      {"other target", replaced("/root/Quillmar", "/elsewhere/Quillmar"), "Quillmar Systems",
       "wrapper record ownership differs"},
      {"other mode", replaced("\"mode\":384", "\"mode\":420"), "Quillmar Systems", "invalid closed wrapper member"},
      {"repeated member", replaced("Resources/icon.icns", "MacOS/Quillmar"), "Quillmar Systems",
       "duplicate wrapper member"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = wrapperRecord(row.bytes, installation, row.nativeName, home);
    EXPECT_EQ(parsed ? std::string("ok") : parsed.error().text(), row.expected);
  }
}

// Expected: & < > ' and " become entities, a tab becomes &#x9;, and the version is cut at the
// hyphen, so "-rc\x01" never reaches the output.
TEST(InfoPlist, EscapesCharacterData) {
  auto plist = detail::infoPlist("Tom & Jerry's <Game>", "com.example.x", "1.0\t\"x\"-rc\x01");
  ASSERT_TRUE(plist) << plist.error().text();
  EXPECT_NE(plist->find("<string>Tom &amp; Jerry&#39;s &lt;Game&gt;</string>"), std::string::npos);
  EXPECT_NE(plist->find("<string>1.0&#x9;&#34;x&#34;</string>"), std::string::npos);
  // A closing tag that does not match the open one is rejected; a self-closing root is enough.
  EXPECT_FALSE(detail::wellFormedXml("<plist><dict></plist>"));
  EXPECT_TRUE(detail::wellFormedXml("<plist/>"));
}

// The installation is returned only when its record names this wrapper for this home; otherwise
// the executable's own directory is returned.
TEST_F(MacWrapper, WrapperExecutableFindsItsInstallation) {
  ASSERT_EQ(errorText(create(dir / "gen1", first)), "ok");
  const std::string executable = wrapper + "/Contents/MacOS/Quillmar";
  const std::string publisher = dir / "Applications/Quillmar Studios";
  EXPECT_EQ(machine::defaultInstallationRoot(executable, publisher, home), installation);
  // Another home does not own this wrapper; a record naming another target neither.
  EXPECT_EQ(machine::defaultInstallationRoot(executable, publisher, dir / "other-home"), wrapper + "/Contents/MacOS");
  // A record that parses to no matching target behaves like no record at all.
  writeFile(installation + "/shortcut.json", "{}", 0600);
  EXPECT_EQ(machine::defaultInstallationRoot(executable, publisher, home), wrapper + "/Contents/MacOS");
  ASSERT_EQ(::unlink((installation + "/shortcut.json").c_str()), 0);
  EXPECT_EQ(machine::defaultInstallationRoot(executable, publisher, home), wrapper + "/Contents/MacOS");
}

}  // namespace
}  // namespace bootstrap::app_wrapper
