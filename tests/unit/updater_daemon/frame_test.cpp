/*
 * Tests the daemon's socket layer: reading one request frame, finding the peer's id, writing one
 * reply, and waiting on a descriptor against an absolute deadline. quillmar_updater_read_frame
 * first checks its arguments and that the descriptor is a stream socket. It refuses a root peer
 * and calls the admission callback once with the peer id before reading. It then gathers one frame
 * of at most 4096 bytes ending in its only line feed, and each failure maps to its own errno.
 * quillmar_updater_write_reply accepts only a single line of up to 4096 bytes, and a gone client
 * gives EPIPE. Connections come from connectAs with a non-root id.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peer_connection.hpp"
#include "support/shortened_wait.hpp"
#include "updater_daemon/updater.hpp"
#include "updater_daemon/updater_internal.hpp"

namespace updater_daemon {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::connectAs;

// Non-root id that connectAs is given; connection.peer is the value the daemon must report.
constexpr uid_t kEnrolled = 4242;

// admit chooses the callback's answer; calls and seen record how often it ran and with which id.
struct Admission {
  bool admit = true;
  int calls = 0;
  uid_t seen = 0;
};

bool admitRecorded(uid_t uid, const void* context) {
  // The context arrives as const void*, so const is cast away to record the call in the test's own
  // Admission.
  auto* admission = const_cast<Admission*>(static_cast<const Admission*>(context));
  ++admission->calls;
  admission->seen = uid;
  return admission->admit;
}

struct Read {
  int error;
  std::string frame;
  uid_t peer;
};

// The frame text is kept only on success, so failing rows compare nothing stale.
Read readFrame(int fd, Admission& admission) {
  char buffer[QUILLMAR_UPDATER_FRAME_CAPACITY];
  size_t length = 0;
  uid_t peer = 0;
  int error = quillmar_updater_read_frame(fd, admitRecorded, &admission, buffer, sizeof buffer, &length, &peer);
  return {error, error == 0 ? std::string(buffer, length) : std::string(), peer};
}

// A full 4096-byte buffer without a line feed, or a line feed at byte 4097, gives EMSGSIZE. Bytes
// after the line feed give EINVAL, and a close before the line feed gives EPIPE.
TEST(ReadFrame, SentAtOnce) {
  const struct {
    const char* name;
    std::string sent;
    bool closeAfter;
    int error;
  } rows[] = {
      {"one line", "{\"schema\":1}\n", false, 0},
      {"line feed only", "\n", false, 0},
      {"4096 bytes with the line feed last", std::string(4095, 'a') + "\n", false, 0},
      {"4096 bytes without a line feed", std::string(4096, 'a'), false, EMSGSIZE},
      {"line feed as byte 4097", std::string(4096, 'a') + "\n", false, EMSGSIZE},
      {"bytes after the line feed", "ab\ncd", false, EINVAL},
      {"two lines", "ab\ncd\n", false, EINVAL},
      {"closed before the line feed", "abc", true, EPIPE},
      {"closed without a byte", "", true, EPIPE},
  };
  for (const auto& row : rows) {
    Connection connection;
    ASSERT_TRUE(connectAs(kEnrolled, connection));
    // The empty row sends nothing; the short circuit skips send.
    ASSERT_TRUE(row.sent.empty() || connection.send(row.sent)) << row.name;
    if (row.closeAfter) connection.closeClient();
    Admission admission;
    Read read = readFrame(connection.daemon_end, admission);
    EXPECT_EQ(read.error, row.error) << row.name;
    // The callback runs once even for rows that fail, which shows that admission comes before
    // reading.
    EXPECT_EQ(admission.calls, 1) << row.name;
    EXPECT_EQ(admission.seen, connection.peer) << row.name;
    if (row.error == 0) {
      EXPECT_EQ(read.frame, row.sent) << row.name;
      EXPECT_EQ(read.peer, connection.peer) << row.name;
    }
  }
}

TEST(ReadFrame, SmallPiecesWithinTheDeadline) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  // 110 bytes sent 7 at a time, so 16 pieces about 15 ms apart, roughly 240 ms in all. The read
  // has to join partial receives, and the total time is far inside the five-second deadline.
  const std::string frame = "{\"schema\":1,\"operation\":\"submit\",\"sha256\":\"" + std::string(64, 'e') + "\"}\n";
  std::thread sender([&] {
    for (size_t i = 0; i < frame.size(); i += 7) {
      connection.send(frame.substr(i, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  Admission admission;
  Read read = readFrame(connection.daemon_end, admission);
  sender.join();
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.frame, frame);
}

TEST(ReadFrame, SilentClientTimesOutAtTheDeadline) {
  // Five seconds in the daemon; the test shortens the deadline rather than wait.
  EXPECT_EQ(socket_deadline_milliseconds(), kSocketDeadlineMilliseconds);
  const test_support::ShortenedWait shortened("QM_TEST_SOCKET_DEADLINE_MS", 300ms, 5000ms);
  // The test expects the shortened value from the QM_TEST_SOCKET_DEADLINE_MS variable to replace
  // the built-in deadline while `shortened` lives.
  EXPECT_EQ(socket_deadline_milliseconds(), shortened.limit().count());
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  Admission admission;
  auto start = std::chrono::steady_clock::now();
  Read read = readFrame(connection.daemon_end, admission);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(read.error, ETIMEDOUT);
  // 10 ms of slack allows for clock rounding; the read must not give up before about the whole
  // deadline.
  EXPECT_GE(waited, shortened.limit() - 10ms);
}

TEST(ReadFrame, RefusedPeerIsNotRead) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  ASSERT_TRUE(connection.send("abc\n"));
  Admission admission{.admit = false};
  // A refused peer gets EACCES, and the peek below finds its bytes still queued.
  EXPECT_EQ(readFrame(connection.daemon_end, admission).error, EACCES);
  EXPECT_EQ(admission.seen, connection.peer);
  char byte;
  EXPECT_EQ(recv(connection.daemon_end, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 1) << "the frame stays unread";
}

TEST(ReadFrame, RootPeerIsRefusedBeforeAdmission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a root peer; run as root";
  int pair[2];
  // Both ends of a socketpair made by a root process have root as peer, so the refusal must come
  // before the callback; calls stays 0.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(send(pair[1], "a\n", 2, 0), 2);
  Admission admission;
  EXPECT_EQ(readFrame(pair[0], admission).error, EACCES);
  EXPECT_EQ(admission.calls, 0);
  close(pair[0]);
  close(pair[1]);
}

TEST(ReadFrame, ArgumentsAndDescriptorKind) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  Admission admission;
  char buffer[QUILLMAR_UPDATER_FRAME_CAPACITY + 1];
  size_t length = 0;
  uid_t peer = 0;
  int fd = connection.daemon_end;
  // Each call alters one argument: a null callback, buffer, length or peer pointer, or a size of
  // 4095 or 4097, all give EINVAL before admission.
  EXPECT_EQ(quillmar_updater_read_frame(fd, nullptr, &admission, buffer, 4096, &length, &peer), EINVAL);
  EXPECT_EQ(quillmar_updater_read_frame(fd, admitRecorded, &admission, nullptr, 4096, &length, &peer), EINVAL);
  EXPECT_EQ(quillmar_updater_read_frame(fd, admitRecorded, &admission, buffer, 4096, nullptr, &peer), EINVAL);
  EXPECT_EQ(quillmar_updater_read_frame(fd, admitRecorded, &admission, buffer, 4096, &length, nullptr), EINVAL);
  EXPECT_EQ(quillmar_updater_read_frame(fd, admitRecorded, &admission, buffer, 4095, &length, &peer), EINVAL);
  EXPECT_EQ(quillmar_updater_read_frame(fd, admitRecorded, &admission, buffer, 4097, &length, &peer), EINVAL);
  EXPECT_EQ(admission.calls, 0);

  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  // A pipe and a datagram socket are refused as descriptor kinds, also before admission.
  EXPECT_EQ(quillmar_updater_read_frame(pipe_ends[0], admitRecorded, &admission, buffer, 4096, &length, &peer),
            EINVAL);
  int datagrams[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  EXPECT_EQ(quillmar_updater_read_frame(datagrams[0], admitRecorded, &admission, buffer, 4096, &length, &peer),
            EINVAL);
  EXPECT_EQ(admission.calls, 0);
  for (int end : {pipe_ends[0], pipe_ends[1], datagrams[0], datagrams[1]}) close(end);
}

TEST(PeerUid, ReportsTheConnectingAccount) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  uid_t uid = 0;
  EXPECT_EQ(quillmar_updater_peer_uid(connection.daemon_end, &uid), 0);
  EXPECT_EQ(uid, connection.peer);
  EXPECT_EQ(quillmar_updater_peer_uid(connection.daemon_end, nullptr), EINVAL);
  // An unconnected socket has no peer: its id reads as (uid_t)-1.
  int lone = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The unconnected socket gives EACCES.
  EXPECT_EQ(quillmar_updater_peer_uid(lone, &uid), EACCES);
  close(lone);
}

// Reads without blocking until recv reports no more data (-1) or end of stream (0), and returns
// what arrived.
std::string drain(int fd) {
  std::string text;
  char chunk[1024];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

TEST(WriteReply, RefusesMalformedReplies) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  const std::string big(4097, '\n');
  int fd = connection.daemon_end;
  // Refused in turn: a null pointer, zero length, 4097 bytes, no line feed, a line feed that is
  // not last, and a pipe. The drain afterwards shows that none of them sent a byte.
  EXPECT_EQ(quillmar_updater_write_reply(fd, nullptr, 3), EINVAL);
  EXPECT_EQ(quillmar_updater_write_reply(fd, "ok\n", 0), EINVAL);
  EXPECT_EQ(quillmar_updater_write_reply(fd, big.data(), big.size()), EINVAL);
  EXPECT_EQ(quillmar_updater_write_reply(fd, "ok", 2), EINVAL);
  EXPECT_EQ(quillmar_updater_write_reply(fd, "o\nk", 3), EINVAL);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  EXPECT_EQ(quillmar_updater_write_reply(pipe_ends[1], "ok\n", 3), EINVAL);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(drain(connection.client_end), "");
}

TEST(WriteReply, SendsTheWholeReply) {
  // Sizes 1, a typical reply, and 4096 bytes, each with its line feed last.
  for (const std::string& reply : {std::string("\n"), std::string("{\"state\":\"Complete\"}\n"),
                                   std::string(4095, 'r') + "\n"}) {
    Connection connection;
    ASSERT_TRUE(connectAs(kEnrolled, connection));
    EXPECT_EQ(quillmar_updater_write_reply(connection.daemon_end, reply.data(), reply.size()), 0);
    EXPECT_EQ(drain(connection.client_end), reply);
  }
}

TEST(WriteReply, GoneClientIsAnErrorNotASignal) {
  // SIGPIPE keeps its default here: were it raised, the test process would end.
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  connection.closeClient();
  // The closed client end makes the write report EPIPE as its return value.
  EXPECT_EQ(quillmar_updater_write_reply(connection.daemon_end, "ok\n", 3), EPIPE);
}

TEST(UpdateWait, ReadinessDeadlinesAndHangUp) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  int fd = connection.daemon_end;
  // Deadlines are absolute values from milliseconds(), not durations.
  std::int64_t now = milliseconds();
  ASSERT_GT(now, 0);
  // Nothing is readable, so the wait runs out at now + 60. A deadline already past gives ETIMEDOUT
  // too.
  EXPECT_EQ(update_wait(fd, POLLIN, now + 60), ETIMEDOUT);
  EXPECT_EQ(update_wait(fd, POLLIN, now - 1), ETIMEDOUT);
  // A fresh socket is writable at once. After send, it is readable.
  EXPECT_EQ(update_wait(fd, POLLOUT, milliseconds() + 1000), 0);
  ASSERT_TRUE(connection.send("x"));
  EXPECT_EQ(update_wait(fd, POLLIN, milliseconds() + 1000), 0);

  // A pipe whose writer has gone reports only a hang-up to a reader.
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  close(pipe_ends[1]);
  // A hang-up with no data is reported as EPIPE, not as readiness.
  EXPECT_EQ(update_wait(pipe_ends[0], POLLIN, milliseconds() + 1000), EPIPE);
  close(pipe_ends[0]);
}

TEST(UpdateWait, DeadlineIsMeasuredNotCounted) {
  Connection connection;
  ASSERT_TRUE(connectAs(kEnrolled, connection));
  std::int64_t start = milliseconds();
  // The elapsed time is read from the clock afterwards, so the 200 ms must really pass.
  EXPECT_EQ(update_wait(connection.daemon_end, POLLIN, start + 200), ETIMEDOUT);
  EXPECT_GE(milliseconds() - start, 200);
}

}  // namespace
}  // namespace updater_daemon
