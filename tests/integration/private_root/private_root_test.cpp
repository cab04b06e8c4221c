// The private root itself: what later privileged tests rely on.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/private_root.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Reads the test process's mount table whole, so that HostIsNeverChanged can compare it as text
// before, during and after a private root.
std::string hostMounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PrivateRoot, LayoutAccountsAndReadOnlyBinds) {
  QM_START_PRIVATE_ROOT(root);
  const struct {
    const char* path;
    const char* type;
    uid_t uid;
    mode_t mode;
  } rows[] = {
      {"/Applications", "directory", 0, 0775},
      {"/Library/Application Support", "directory", 0, 0755},
      {"/Library/PrivilegedHelperTools", "directory", 0, 01755},
      {"/private/var/run", "directory", 0, 0755},
      {"/var", "symlink", 0, 0777},
      {"/var/root/", "directory", 0, 0700},
      {"/tmp", "directory", 0, 01777},
      {"/Users/alice", "directory", 501, 0700},
      {"/Users/carol", "directory", 503, 0700},
  };
  // "/var" is checked as the link itself (mode 0777), while "/var/root/" ends in a slash, so it
  // resolves through that link to the 0700 directory.
  for (const auto& row : rows) {
    auto status = root.status(row.path);
    ASSERT_TRUE(status) << row.path << ": " << status.error().text();
    EXPECT_EQ(status->type, row.type) << row.path;
    EXPECT_EQ(status->uid, row.uid) << row.path;
    EXPECT_EQ(status->mode, row.mode) << row.path;
  }
  auto id = root.run({.argv = {"/usr/bin/id"}, .as = kBob});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->output, "uid=502(bob) gid=20(staff) groups=20(staff)\n");
  // The build tree and /usr are there, read-only.
  auto written = root.writeFile(std::string(QM_BUILD_DIR) + "/should-not-exist", "x", kRoot, 0644);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("Read-only"), std::string::npos) << written.error().text();
  EXPECT_FALSE(root.writeFile("/usr/should-not-exist", "x", kRoot, 0644));
  EXPECT_TRUE(root.status(QM_FAKE_PROGRAM));
}

TEST(PrivateRoot, FilesKeepOwnerModeAndLinks) {
  QM_START_PRIVATE_ROOT(root);
  ASSERT_TRUE(root.makeDirectory("/Library/Application Support/Quillmar Studios/Updater", kRoot, 0755));
  const std::string file = "/Library/Application Support/Quillmar Studios/Updater/allowed-uids";
  // Written as alice, the file takes her uid 501 and group 20, and the given mode 0620 exactly;
  // "501\n" gives the size of 4.
  ASSERT_TRUE(root.writeFile(file, "501\n", kAlice, 0620));
  auto status = root.status(file);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, "file");
  EXPECT_EQ(status->uid, 501u);
  EXPECT_EQ(status->gid, 20u);
  EXPECT_EQ(status->mode, 0620u);
  EXPECT_EQ(status->size, 4);
  // A folder of the test's own: /tmp also holds the way to the build tree
  // when the checkout lies below /tmp.
  ASSERT_TRUE(root.makeDirectory("/tmp/files", kRoot, 01777));
  // The hard link raises the count to 2; removing it further down brings it back to 1.
  ASSERT_TRUE(root.hardLink(file, "/tmp/files/second"));
  EXPECT_EQ(root.status(file)->links, 2u);
  ASSERT_TRUE(root.symlink(file, "/tmp/files/link"));
  EXPECT_EQ(root.status("/tmp/files/link")->type, "symlink");
  // Writing never goes through a final symbolic link.
  EXPECT_FALSE(root.writeFile("/tmp/files/link", "666\n", kRoot, 0644));
  EXPECT_EQ(*root.readFile(file), "501\n");
  ASSERT_TRUE(root.changeOwner(file, kRoot));
  ASSERT_TRUE(root.changeMode(file, 0644));
  EXPECT_EQ(root.status(file)->mode, 0644u);
  ASSERT_TRUE(root.remove("/tmp/files/second"));
  EXPECT_EQ(root.status(file)->links, 1u);
  EXPECT_EQ(*root.list("/tmp/files"), (std::vector<std::string>{"link"}));
}

TEST(PrivateRoot, RunGivesExactlyTheEnvironmentInputAndIdentity) {
  QM_START_PRIVATE_ROOT(root);
  // No variables are added or sorted: the program sees B before A, as given, and nothing else.
  auto env = root.run({.argv = {"/usr/bin/env"}, .as = kAlice, .environment = {"B=2", "A=1"}});
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_TRUE(env->exitedWith(0));
  EXPECT_EQ(env->output, "B=2\nA=1\n");

  // 200000 bytes is more than a Linux pipe holds at once, so this passes only if the input is fed
  // while the output is being read.
  auto cat = root.run({.argv = {"/bin/cat"}, .as = kAlice, .input = std::string(200000, 'q')});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->output.size(), 200000u);

  // $PPID of 1 shows the command is a child of the root's process 1, not of the test; standard
  // error stays apart, and the exit code 3 is kept.
  auto shell = root.run({.argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo $PPID; pwd; exit 3"},
                         .as = kCarol,
                         .directory = "/Users/carol"});
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->exitedWith(3));
  EXPECT_EQ(shell->output, "out\n1\n/Users/carol\n");  // a child of process 1
  EXPECT_EQ(shell->errors, "err\n");

  // Bob is refused alice's 0700 home, so the identity really changed and the command did not keep
  // root's rights.
  auto denied = root.run({.argv = {"/bin/ls", "/Users/alice"}, .as = kBob});
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->exitedWith(0));

  // A program that cannot be started is an error result, not an Outcome with an exit code.
  EXPECT_FALSE(root.run({.argv = {"/no/such/program"}}));
}

TEST(PrivateRoot, DeadlinesSignalsAndBackgroundJobs) {
  QM_START_PRIVATE_ROOT(root);
  auto slow = root.run({.argv = {"/bin/sleep", "30"}, .deadline = 300ms});
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->end, Outcome::End::timedOut);

  // When a process ends by a signal, code holds that signal's number.
  auto killed = root.run({.argv = {"/bin/sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->end, Outcome::End::signaled);
  EXPECT_EQ(killed->code, SIGKILL);

  auto job = root.start({.argv = {"/bin/sh", "-c", "echo started; exec sleep 1000"}, .as = kAlice});
  ASSERT_TRUE(job) << job.error().text();
  // The outer result is the wait's own success; the empty inner value means the job is still
  // running after 100ms.
  auto still = root.wait(*job, 100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  // exec makes sleep the job's process, so SIGTERM reaches it directly and is reported as the way
  // it ended; the "started" line was already written.
  auto stopped = root.stop(*job, SIGTERM, 2000ms);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->end, Outcome::End::signaled);
  EXPECT_EQ(stopped->code, SIGTERM);
  EXPECT_EQ(*root.readFile(job->outputPath()), "started\n");

  auto quick = root.start({.argv = {"/bin/true"}});
  ASSERT_TRUE(quick);
  auto ended = root.wait(*quick, 5000ms);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_TRUE((*ended)->exitedWith(0));
}

TEST(PrivateRoot, OrphansAreReapedByProcessOne) {
  QM_START_PRIVATE_ROOT(root);
  // The shell exits at once and prints the background sleep's pid, leaving that sleep to be
  // adopted by process 1.
  auto parent = root.run({.argv = {"/bin/sh", "-c", "sleep 0.2 & echo $!"}});
  ASSERT_TRUE(parent);
  std::string orphan = parent->output.substr(0, parent->output.find('\n'));
  ASSERT_FALSE(orphan.empty());
  // A zombie keeps its /proc entry; a reaped orphan leaves none.
  bool gone = false;
  // Polls for up to 100 × 50ms = 5s; a zombie would keep its /proc entry, so only reaping makes it
  // vanish.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !root.status("/proc/" + orphan);
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone) << "orphan " << orphan << " was not reaped";
}

TEST(PrivateRoot, FakesReplaceSystemProgramsPresentOrAbsent) {
  // One fake covers an existing program and one a name that is not there; the fake prints "fake",
  // its path and each argument on a line.
  QM_START_PRIVATE_ROOT(root, {.fakes = {{"/usr/bin/head", QM_FAKE_PROGRAM}, {"/usr/bin/qm-absent", QM_FAKE_PROGRAM}}});
  for (const char* program : {"/usr/bin/head", "/usr/bin/qm-absent"}) {
    auto ran = root.run({.argv = {program, "-c", "1"}});
    ASSERT_TRUE(ran) << program << ": " << ran.error().text();
    EXPECT_EQ(ran->output, std::string("fake\n") + program + "\n-c\n1\n");
  }
  // The rest of the directory is untouched and still read-only.
  auto cat = root.run({.argv = {"/usr/bin/cat"}, .input = "x"});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->output, "x");
  EXPECT_FALSE(root.writeFile("/usr/bin/qm-other", "x", kRoot, 0755));
}

TEST(PrivateRoot, HostIsNeverChanged) {
  std::string before = hostMounts();
  struct stat ignored;
  bool libraryBefore = stat("/Library", &ignored) == 0;
  {
    QM_START_PRIVATE_ROOT(root);
    // Both writes, one of them over /etc/passwd, must stay inside the root; afterwards the host's
    // files are checked.
    ASSERT_TRUE(root.writeFile("/Library/qm-private-root-probe", "x", kRoot, 0644));
    ASSERT_TRUE(root.writeFile("/etc/passwd", "root:x:0:0::/:/bin/sh\n", kRoot, 0644));
    // The mount table stays unchanged even while the root is live, so its binds exist only apart
    // from the test process.
    EXPECT_EQ(hostMounts(), before);
  }
  EXPECT_EQ(hostMounts(), before);
  EXPECT_NE(stat("/Library/qm-private-root-probe", &ignored), 0);
  EXPECT_EQ(stat("/Library", &ignored) == 0, libraryBefore);
  std::ifstream passwd("/etc/passwd");
  std::string first;
  std::getline(passwd, first);
  EXPECT_NE(first, "root:x:0:0::/:/bin/sh");
}

}  // namespace
}  // namespace qm::test
