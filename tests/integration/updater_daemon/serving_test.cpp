// quillmar-updater serving connections: who is admitted, the request frame, the
// broker it runs and the reply it relays. Every refusal is a silent close.

#include <string>
#include <vector>

#include "support/shortened_wait.hpp"
#include "updater_daemon_fixture.hpp"

namespace qm::test::updater {
namespace {

// The frame used by most requests: one JSON line with the line feed as its last byte, far under
// 4096 bytes. Tests compare the broker's input against its hex form, so it must reach the broker
// byte for byte.
const std::string kRequest =
    "{\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"/Users/alice/x/0123456789abcdef0123456789abcdef.json\","
    "\"sha256\":\"" +
    std::string(64, 'a') + "\"}\n";

// A refused connection: closed by the daemon, nothing said, no broker started.
void expectSilentClose(const Exchange& exchange, const std::vector<ProbeRecord>& records, const std::string& what) {
  // An empty problem together with closedByDaemon means the client itself exited 0. A refusal
  // therefore counts as a clean close, not a client failure.
  EXPECT_EQ(exchange.problem, "") << what;
  EXPECT_TRUE(exchange.closedByDaemon) << what;
  EXPECT_EQ(exchange.reply, "") << what;
  // records() returns every record the probe wrote since the fixture started. Callers must clear
  // records, or make no successful request first, or this check fails for an earlier broker run.
  EXPECT_TRUE(records.empty()) << what << ": the broker ran";
}

// SetUp enrolls only 501 and sets the probe to answer "receipt\n". request() defaults to kAlice,
// so this is the plain accepted path.
TEST_F(UpdaterDaemonTest, EnrolledAccountGetsTheBrokersReply) {
  startDaemon();
  Exchange exchange = request(kRequest);
  EXPECT_EQ(exchange.problem, "");
  EXPECT_EQ(exchange.reply, "receipt\n");
  auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inputHex, hex(kRequest));
}

TEST_F(UpdaterDaemonTest, BrokerGetsExactlyItsArgumentsEnvironmentAndDescriptors) {
  startDaemon();
  ASSERT_EQ(request(kRequest).reply, "receipt\n");
  auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  const ProbeRecord& record = seen[0];
  // The broker's arguments are its own path, then the peer's uid, primary group and home, all
  // taken from the account record.
  EXPECT_EQ(record.arguments, (std::vector<std::string>{kBroker, "501", "20", "/Users/alice"}));
  EXPECT_EQ(record.environment,
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root", "LANG=C"}));
  // Standard input is the pipe carrying the frame and standard output the pipe the daemon reads
  // the reply from. No descriptor beyond 2 reaches the broker.
  EXPECT_EQ(record.descriptors, (std::vector<std::string>{"fd 0 r pipe", "fd 1 w pipe", "fd 2 w /dev/null"}));
  // Every id the probe reports must be 0.
  EXPECT_EQ(record.ids, "0 0 0 0 0");
  // The daemon ignores SIGPIPE; the broker starts with a clean signal state.
  EXPECT_EQ(record.blocked, "0");
  EXPECT_EQ(record.ignored, "");
  EXPECT_EQ(record.inputHex, hex(kRequest));
}

TEST_F(UpdaterDaemonTest, BrokerArgumentsFollowTheAccountRecord) {
  // Two ids are enrolled. The arguments must follow the connecting kCarol account (503), not the
  // first enrolled line.
  ASSERT_TRUE(root().writeFile(kEnrollment, "501\n503\n", kRoot, 0644));
  startDaemon();
  ASSERT_EQ(request(kRequest, kCarol).reply, "receipt\n");
  auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].arguments, (std::vector<std::string>{kBroker, "503", "20", "/Users/carol"}));
}

// Each refusal must leave the record list empty. Neither the root peer nor the unenrolled kBob may
// start the broker.
TEST_F(UpdaterDaemonTest, RootAndUnenrolledPeersAreRefusedSilently) {
  startDaemon();
  expectSilentClose(request(kRequest, kRoot), records(), "root peer");
  expectSilentClose(request(kRequest, kBob), records(), "unenrolled bob");
}

TEST_F(UpdaterDaemonTest, AccountRecordMustBeUsable) {
  // Enrolled ids whose account record is missing, has group 0, or a home that
  // is empty or not absolute.
  ASSERT_TRUE(root().writeFile("/etc/passwd",
                               "root:x:0:0:root:/var/root:/bin/sh\n"
                               "alice:x:501:20:Alice:/Users/alice:/bin/sh\n"
                               "zero:x:504:0:Zero:/Users/zero:/bin/sh\n"
                               "relative:x:505:20:Relative:Users/relative:/bin/sh\n"
                               "homeless:x:506:20:Homeless::/bin/sh\n",
                               kRoot, 0644));
  // 501 is enrolled last. The final request then shows that the four refusals did not stop a
  // usable account from being served.
  ASSERT_TRUE(root().writeFile(kEnrollment, "777\n504\n505\n506\n501\n", kRoot, 0644));
  startDaemon();
  const struct {
    const char* name;
    Identity as;
  } rows[] = {{"no account record", {777, 20}},
              {"primary group 0", {504, 20}},
              {"relative home", {505, 20}},
              {"empty home", {506, 20}}};
  // Every row's id is enrolled, so each refusal comes from its passwd line alone: missing, group
  // 0, a relative home, or an empty home.
  for (const auto& row : rows) expectSilentClose(request(kRequest, row.as), records(), row.name);
  EXPECT_EQ(request(kRequest).reply, "receipt\n");
}

// A frame is at most 4096 bytes, and its only line feed must be its last byte. 4095 'f' plus the
// line feed is exactly 4096 and accepted. The same bytes without a line feed, or with it as byte
// 4097, are refused.
TEST_F(UpdaterDaemonTest, FrameBoundaries) {
  startDaemon();
  const std::string full = std::string(4095, 'f') + "\n";
  Exchange exact = request(full);
  EXPECT_EQ(exact.reply, "receipt\n") << "4096 bytes with the line feed last";
  auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inputHex, hex(full));
  // The accepted frame left a record behind. Clearing it lets the following expectSilentClose
  // calls demand an empty list.
  clearRecords();

  expectSilentClose(request(std::string(4096, 'f')), records(), "4096 bytes without a line feed");
  expectSilentClose(request(std::string(4096, 'f') + "\n"), records(), "line feed as byte 4097");
  // These two frames are refused for what follows the line feed, not for their size.
  expectSilentClose(request("{}\n{}"), records(), "bytes after the line feed");
  expectSilentClose(request("{}\n\n"), records(), "a second line feed");

  // The daemon accepts "{}" and runs of 'f' alike, so it does not judge the frame's content. A
  // lone line feed is still relayed to the broker.
  Exchange single = request("\n");
  EXPECT_EQ(single.reply, "receipt\n") << "a lone line feed is a frame";
}

TEST_F(UpdaterDaemonTest, FrameInSmallPiecesIsAccepted) {
  startDaemon();
  // Forty pieces 20 ms apart take about 800 ms, well inside the deadline. The daemon must assemble
  // the frame across many partial reads.
  Exchange exchange = request(kRequest, kAlice, {"--pieces", "40", "--delay-ms", "20"});
  EXPECT_EQ(exchange.reply, "receipt\n");
  auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inputHex, hex(kRequest));
}

TEST_F(UpdaterDaemonTest, SilentAndSlowClientsAreDroppedAtTheDeadline) {
  // Five seconds in the daemon; shortened so the test need not wait them.
  const std::chrono::milliseconds shortened = 1000ms;
  // deadline is whichever of the shortened and full waits is actually in force, so the bounds
  // below hold in either case.
  const long long deadline = test_support::waitInForce(shortened, 5000ms).count();
  startDaemon("good", {test_support::shortenedWaitSetting("QM_TEST_SOCKET_DEADLINE_MS", shortened)});
  Exchange silent = request("", kAlice, {"--silent"});
  expectSilentClose(silent, records(), "silent client");
  // 100 ms of slack allows for timer and scheduling jitter before the close.
  EXPECT_GE(silent.closedAfterMs, deadline - 100);
  // Sending slowly does not extend the deadline: one deadline covers the frame,
  // and the connection is closed before the last of eight pieces would go.
  const long long delay = deadline * 2 / 5;
  Exchange slow = request(kRequest, kAlice, {"--pieces", "8", "--delay-ms", std::to_string(delay)});
  expectSilentClose(slow, records(), "slow client");
  EXPECT_GE(slow.closedAfterMs, deadline - 100);
  EXPECT_LT(slow.closedAfterMs, 7 * delay);
  // The daemon is free again afterwards.
  EXPECT_EQ(request(kRequest).reply, "receipt\n");
}

// A reply is relayed only when the broker exits 0 and its output is non-empty with a line feed as
// the last byte. Line feeds inside are allowed. A signal or non-zero exit drops output that was
// already complete.
TEST_F(UpdaterDaemonTest, OnlyASuccessfulBrokerWithALineIsRelayed) {
  startDaemon();
  const struct {
    const char* name;
    std::string behaviour;
    std::string reply;
  } rows[] = {
      {"exit 2 after a reply", "exit 2 hex:" + hex("receipt\n"), ""},
      {"killed after a reply", "signal 9 hex:" + hex("receipt\n"), ""},
      {"terminated after a reply", "signal 15 hex:" + hex("receipt\n"), ""},
      {"no output", "exit 0 empty", ""},
      {"no final line feed", "exit 0 hex:" + hex("receipt"), ""},
      {"line feed inside, not last", "exit 0 hex:" + hex("a\nb"), ""},
      {"one line feed only", "exit 0 hex:" + hex("\n"), "\n"},
      {"two lines", "exit 0 hex:" + hex("a\nb\n"), "a\nb\n"},
      {"exactly 4096 bytes", "exit 0 flood:4096:4096", std::string(4095, 'x') + "\n"},
  };
  for (const auto& row : rows) {
    // The behaviour file is rewritten before each request, so every row's request runs under that
    // row's broker behaviour.
    setBehaviour(row.behaviour);
    Exchange exchange = request(kRequest);
    EXPECT_EQ(exchange.problem, "") << row.name;
    EXPECT_TRUE(exchange.closedByDaemon) << row.name;
    EXPECT_EQ(exchange.reply, row.reply) << row.name;
  }
  EXPECT_EQ(records().size(), std::size(rows)) << "each request ran the broker once";
}

TEST_F(UpdaterDaemonTest, BrokerWritingMoreThanTheReplyBufferDoesNotHoldTheDaemon) {
  startDaemon();
  // Far more than a pipe holds: the broker can only end if the daemon keeps
  // reading. The first 4096 bytes are relayed when their last byte is a line
  // feed, and nothing otherwise.
  setBehaviour("exit 0 flood:1048576:4096");
  // The daemon must keep draining the pipe past 4096 bytes, or this broker could never exit. Only
  // the first 4096 bytes are judged and relayed.
  Exchange relayed = request(kRequest);
  EXPECT_EQ(relayed.problem, "");
  EXPECT_EQ(relayed.reply, std::string(4095, 'x') + "\n");

  setBehaviour("exit 0 flood:1048576:1048576");
  Exchange dropped = request(kRequest);
  EXPECT_EQ(dropped.problem, "");
  EXPECT_TRUE(dropped.closedByDaemon);
  EXPECT_EQ(dropped.reply, "");

  // With 4097 bytes the 4096th byte is an 'x', so nothing is relayed even though the output does
  // end in a line feed.
  setBehaviour("exit 0 flood:4097:4097");
  EXPECT_EQ(request(kRequest).reply, "") << "4097 bytes: the 4096th is not a line feed";

  setBehaviour("exit 0 hex:" + hex("receipt\n"));
  EXPECT_EQ(request(kRequest).reply, "receipt\n");
  // Four requests, four records: the broker ran every time, including the floods whose output was
  // dropped.
  EXPECT_EQ(records().size(), 4u);
}

TEST_F(UpdaterDaemonTest, BrokerMustBeATrustedRootExecutable) {
  startDaemon();
  // A second path used by the symbolic-link and hard-link rows. It is outside the broker path
  // itself.
  const std::string elsewhere = "/Library/PrivilegedHelperTools/probe-copy";
  struct Row {
    const char* name;
    void (*arrange)(PrivateRoot&, const std::string&);
  };
  const Row rows[] = {
      {"missing", [](PrivateRoot&, const std::string&) {}},
      {"group-writable",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0775)); }},
      {"other-writable",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0757)); }},
      {"not executable by its owner",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0655)); }},
      {"owned by an account",
       [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, kBroker, kAlice, 0755)); }},
      {"symbolic link",
       [](PrivateRoot& root, const std::string& elsewhere) {
         // The link target is a root-owned 0755 copy that would be accepted by itself. The refusal
         // rests on the broker path being a link.
         ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, elsewhere, kRoot, 0755));
         ASSERT_TRUE(root.symlink(elsewhere, kBroker));
       }},
      {"two hard links",
       [](PrivateRoot& root, const std::string& elsewhere) {
         // The file itself is acceptable. Only its second hard link gets it refused.
         ASSERT_TRUE(root.copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0755));
         ASSERT_TRUE(root.hardLink(kBroker, elsewhere));
       }},
      {"directory", [](PrivateRoot& root, const std::string&) { ASSERT_TRUE(root.makeDirectory(kBroker, kRoot, 0755)); }},
  };
  // Both paths are removed before each row. Failures are ignored because a path may not exist
  // after the previous row, or on the first pass.
  for (const Row& row : rows) {
    (void)root().remove(kBroker);
    (void)root().remove(elsewhere);
    row.arrange(root(), elsewhere);
    expectSilentClose(request(kRequest), records(), row.name);
  }
  (void)root().remove(kBroker);
  (void)root().remove(elsewhere);
  // Mode 0700 is accepted: only the owner's execute bit is needed, and no group or other bits.
  ASSERT_TRUE(root().copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0700));
  EXPECT_EQ(request(kRequest).reply, "receipt\n");
}

TEST_F(UpdaterDaemonTest, ClientLeavingBeforeTheReplyDoesNotEndTheDaemon) {
  startDaemon();
  // The client sends the frame and closes at once, so the broker's reply is written into a closed
  // connection.
  Exchange gone = request(kRequest, kAlice, {"--close-after-send"});
  EXPECT_EQ(gone.problem, "");
  // The broker ran and answered into a closed connection; the daemon lives on.
  EXPECT_EQ(request(kRequest).reply, "receipt\n");
  EXPECT_TRUE(daemonRunning());
  // Two records: the broker also ran for the abandoned request.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(UpdaterDaemonTest, DescriptorsDoNotLeakAcrossRequests) {
  startDaemon();
  // After a first answer the daemon holds its listening socket.
  ASSERT_EQ(request(kRequest).reply, "receipt\n");
  std::vector<std::string> before = daemonDescriptors();
  // After a served request the daemon holds only 0, 1, 2 and the listening socket 3.
  EXPECT_EQ(before, (std::vector<std::string>{"0", "1", "2", "3"}));
  // The four behaviours are a one-line reply, a failed exit, a kill, and a large flood. They cover
  // the ways the daemon reads and then drops a broker's output.
  for (const char* behaviour : {"exit 0 hex:0a", "exit 2 empty", "signal 9 empty", "exit 0 flood:100000:0"}) {
    setBehaviour(behaviour);
    request(kRequest);
  }
  // These requests cover an oversized frame, a client that leaves, and an unenrolled peer. Any
  // descriptor left behind by one of them would show up in the comparison below.
  request(std::string(4096, 'f'));
  request("", kAlice, {"--close-after-send"});
  request(kRequest, kBob);
  // A final served request shows the daemon is still answering when its descriptors are compared.
  EXPECT_EQ(request("\n").closedByDaemon, true);
  EXPECT_EQ(daemonDescriptors(), before);
}

}  // namespace
}  // namespace qm::test::updater
