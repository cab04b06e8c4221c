// Start-up of quillmar-updater: the enrollment file, the identity it runs as and
// the socket set it is handed. Every refusal is exit status 2 with no output.

#include <string>
#include <vector>

#include "updater_daemon_fixture.hpp"

namespace qm::test::updater {
namespace {

// Builds count consecutive ids starting at first, one per line. For example, lines(3, 1000) is
// "1000\n1001\n1002\n".
std::string lines(int count, int first) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(first + i) + "\n";
  return text;
}

void expectRefusedStart(const Outcome& outcome, const std::string& what) {
  // The end kind and code go into the message so a wrong outcome can be told apart from a timeout.
  EXPECT_TRUE(outcome.exitedWith(2)) << what << ": end " << static_cast<int>(outcome.end) << " code " << outcome.code;
  EXPECT_EQ(outcome.output, "") << what;
  EXPECT_EQ(outcome.errors, "") << what;
}

// The enrollment rules these rows enforce: plain decimal ids with no leading zero, sign or
// whitespace, and every line ending in a line feed. Ids must be from 1 to 4294967295, and a file
// holds one to 64 lines.
TEST_F(UpdaterDaemonTest, EnrollmentFileFormsThatStopTheStart) {
  const struct {
    const char* name;
    std::string content;
  } rows[] = {
      {"id zero", "501\n0\n"},
      {"leading zero", "0501\n"},
      {"leading space", " 501\n"},
      {"plus sign", "+501\n"},
      {"trailing space", "501 \n"},
      {"carriage return", "501\r\n"},
      {"empty line", "501\n\n"},
      {"last line without line feed", "502\n501"},
      {"id above 4294967295", "501\n4294967296\n"},
      {"65 lines", lines(64, 1000) + "501\n"},
      {"empty file", ""},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(root().writeFile(kEnrollment, row.content, kRoot, 0644));
    expectRefusedStart(runDaemonToEnd(), row.name);
  }
  // A refused start must never have reached the broker.
  EXPECT_TRUE(records().empty());
}

TEST_F(UpdaterDaemonTest, SixtyFourEnrollmentLinesAreAccepted) {
  // Alice's id on the 64th and last line.
  ASSERT_TRUE(root().writeFile(kEnrollment, lines(63, 1000) + "501\n", kRoot, 0644));
  startDaemon();
  Exchange exchange = request("{}\n");
  EXPECT_EQ(exchange.problem, "");
  EXPECT_EQ(exchange.reply, "receipt\n");
}

TEST_F(UpdaterDaemonTest, EnrollmentFileMustBeTrusted) {
  // A second path inside the enrollment directory, used as the link target or the second hard
  // link.
  const std::string moved = std::string(kEnrollmentDirectory) + "/real-uids";
  struct Row {
    const char* name;
    void (*arrange)(PrivateRoot&, const std::string&);
  };
  const Row rows[] = {
      {"symbolic link",
       [](PrivateRoot& root, const std::string& moved) {
         ASSERT_TRUE(root.writeFile(moved, "501\n", kRoot, 0644));
         ASSERT_TRUE(root.symlink(moved, kEnrollment));
       }},
      {"two hard links",
       [](PrivateRoot& root, const std::string& moved) {
         ASSERT_TRUE(root.writeFile(kEnrollment, "501\n", kRoot, 0644));
         ASSERT_TRUE(root.hardLink(kEnrollment, moved));
       }},
      {"foreign owner",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.writeFile(kEnrollment, "501\n", kAlice, 0644)); }},
      {"group-writable",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.writeFile(kEnrollment, "501\n", kRoot, 0664)); }},
      {"other-writable",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.writeFile(kEnrollment, "501\n", kRoot, 0646)); }},
      {"directory",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.makeDirectory(kEnrollment, kRoot, 0755)); }},
      {"missing", [](PrivateRoot&, const std::string&) {}},
  };
  for (const Row& row : rows) {
    // ASSERT_TRUE needs something at kEnrollment on every pass. SetUp and each earlier row leave
    // it there, so the "missing" row, which creates nothing, must stay last.
    ASSERT_TRUE(root().remove(kEnrollment));
    (void)root().remove(moved);
    row.arrange(root(), moved);
    expectRefusedStart(runDaemonToEnd(), row.name);
  }
  // The same content as a plain root file starts.
  (void)root().remove(kEnrollment);
  (void)root().remove(moved);
  ASSERT_TRUE(root().writeFile(kEnrollment, "501\n", kRoot, 0600));
  // A timed-out outcome means the daemon was still running after two seconds, which is how an
  // accepted start shows. Mode 0600 is enough.
  EXPECT_EQ(runDaemonToEnd().end, Outcome::End::timedOut) << "a trusted file lets the daemon run";
}

TEST_F(UpdaterDaemonTest, OnlyRootMayRunTheDaemon) {
  // The daemon is run directly as kAlice, without the activator, so the refusal comes from the
  // identity alone.
  auto ran = root().run({.argv = {QM_UPDATER_DAEMON}, .as = kAlice, .deadline = 10s});
  ASSERT_TRUE(ran) << ran.error().text();
  expectRefusedStart(*ran, "run as alice");
}

TEST_F(UpdaterDaemonTest, UnacceptableSocketSetsStopTheStart) {
  for (const char* mode : {"unset", "none", "wrong-pid", "other-name", "names-mismatch", "two", "datagram", "unbound",
                           "wrong-path", "abstract", "not-listening", "not-socket"}) {
    // Each mode hands the daemon a different socket set, and every one of them must be refused at
    // start.
    expectRefusedStart(runDaemonToEnd(mode), mode);
  }
}

TEST_F(UpdaterDaemonTest, SocketUnderAnotherNameIsClosedAndTheUpdaterSocketServed) {
  // The activator hands over the updater socket plus one under another name. The daemon must close
  // the extra one and still serve the updater socket.
  startDaemon("good-and-other");
  Exchange exchange = request("{}\n");
  EXPECT_EQ(exchange.reply, "receipt\n");
  // Standard descriptors and the listening socket; "Other" (3 + 1) is gone.
  EXPECT_EQ(daemonDescriptors(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

}  // namespace
}  // namespace qm::test::updater
