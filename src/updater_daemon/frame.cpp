// The line framing of the updater path: one request frame in, one reply out,
// every client-side socket operation non-blocking and bounded by one deadline.

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater_daemon/linux/no_sigpipe.hpp"
#include "updater_daemon/linux/peer_credentials.hpp"
#include "updater_daemon/updater.hpp"
#include "updater_daemon/updater_internal.hpp"

namespace updater_daemon {

// CLOCK_MONOTONIC is used so that changes to the wall clock cannot move a deadline. Seconds times
// 1000 plus nanoseconds divided by 1000000 gives the result: 12 s and 345678901 ns becomes 12345.
std::int64_t milliseconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The time left is worked out again on every pass. A poll cut short by a signal then waits only
// for what remains of the same deadline, not for a fresh full wait.
int update_wait(int descriptor, short events, std::int64_t deadline) {
  for (;;) {
    std::int64_t now = milliseconds();
    if (now < 0) return EIO;
    if (now >= deadline) return ETIMEDOUT;
    std::int64_t remaining = deadline - now;
    struct pollfd watched = {descriptor, events, 0};
    // poll takes an int timeout, so a larger remainder is clamped to INT_MAX.
    int ready = poll(&watched, 1, remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining));
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A hang-up or error reported without any of the requested events yields EPIPE rather than
    // another wait.
    return (watched.revents & events) != 0 ? 0 : EPIPE;
  }
}

std::int64_t socket_deadline_milliseconds() {
#if defined(QM_FAULT_POINTS)
  if (const char* text = std::getenv("QM_TEST_SOCKET_DEADLINE_MS")) {
    char* end = nullptr;
    errno = 0;
    long long chosen = std::strtoll(text, &end, 10);
    // Trailing text, an empty value, zero or anything above the standard deadline aborts the
    // program. A mistyped test setting therefore never runs quietly with some other deadline.
    if (errno != 0 || end == text || *end != '\0' || chosen < 1 || chosen > kSocketDeadlineMilliseconds) {
      std::fprintf(stderr, "invalid QM_TEST_SOCKET_DEADLINE_MS: %s\n", text);
      std::abort();
    }
    return chosen;
  }
#endif
  return kSocketDeadlineMilliseconds;
}

}  // namespace updater_daemon

extern "C" int quillmar_updater_peer_uid(int descriptor, uid_t* uid) {
  // The socket type and family are checked first, so the credential query only ever runs on a
  // local stream socket.
  if (uid == nullptr || !updater_daemon::local_stream(descriptor)) return EINVAL;
  uid_t peer = 0;
  gid_t group = 0;
  if (int error = updater_daemon::peer_ids(descriptor, &peer, &group)) return error;
  // Root never asks the daemon for anything; an unknown peer is refused too.
  if (peer == static_cast<uid_t>(-1) || peer == 0) return EACCES;
  *uid = peer;
  return 0;
}

extern "C" int quillmar_updater_read_frame(int descriptor, quillmar_updater_admission admit, const void* context,
                                           char* buffer, size_t capacity, size_t* length, uid_t* peer_uid) {
  if (admit == nullptr || buffer == nullptr || length == nullptr || peer_uid == nullptr ||
      capacity != QUILLMAR_UPDATER_FRAME_CAPACITY) {
    return EINVAL;
  }
  uid_t uid = 0;
  if (int error = quillmar_updater_peer_uid(descriptor, &uid)) return error;
  // Admission is decided before any byte is received, so nothing a refused peer sent is ever read.
  if (!admit(uid, context)) return EACCES;
  std::int64_t now = updater_daemon::milliseconds();
  if (now < 0) return EIO;
  // One deadline for the whole frame: sending slowly cannot hold the daemon.
  std::int64_t deadline = now + updater_daemon::socket_deadline_milliseconds();
  size_t received = 0;
  for (;;) {
    // This is checked before waiting. Once 4096 bytes are held with no line feed among them, there
    // is no room left, and the frame is refused.
    if (received >= QUILLMAR_UPDATER_FRAME_CAPACITY) return EMSGSIZE;
    if (int error = updater_daemon::update_wait(descriptor, POLLIN, deadline)) return error;
    // The receive never blocks, even if poll reported readiness that is gone by now. Its length is
    // capped by the room left in the buffer.
    ssize_t got = recv(descriptor, buffer + received, QUILLMAR_UPDATER_FRAME_CAPACITY - received, MSG_DONTWAIT);
    if (got < 0) {
      // A retry goes back through update_wait, so a peer that keeps the socket readable without
      // sending data still meets the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EPIPE;
    // Only the bytes just received are searched, since earlier chunks were already found free of a
    // line feed.
    const char* line_feed = static_cast<const char*>(std::memchr(buffer + received, '\n', static_cast<size_t>(got)));
    received += static_cast<size_t>(got);
    if (line_feed == nullptr) continue;
    // The line feed must be the final byte. If "ab\ncd" arrives into an empty buffer, the line
    // feed sits at offset 2 while the last byte is at offset 4, so EINVAL.
    if (line_feed != buffer + received - 1) return EINVAL;
    *length = received;
    *peer_uid = uid;
    return 0;
  }
}

extern "C" int quillmar_updater_write_reply(int descriptor, const char* bytes, size_t length) {
  if (bytes == nullptr || length < 1 || length > QUILLMAR_UPDATER_FRAME_CAPACITY || bytes[length - 1] != '\n' ||
      !updater_daemon::local_stream(descriptor)) {
    return EINVAL;
  }
  std::int64_t now = updater_daemon::milliseconds();
  if (now < 0) return EIO;
  // The reply gets its own full deadline, counted from now, not the one left over from reading the
  // frame.
  std::int64_t deadline = now + updater_daemon::socket_deadline_milliseconds();
  size_t sent = 0;
  while (sent < length) {
    if (int error = updater_daemon::update_wait(descriptor, POLLOUT, deadline)) return error;
    // The no-signal flag turns a vanished client into an EPIPE error from send rather than a
    // signal.
    ssize_t put = send(descriptor, bytes + sent, length - sent, MSG_DONTWAIT | updater_daemon::kNoSignalSendFlag);
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errno;
    }
    // A send of zero bytes is treated as a broken connection, so the loop cannot spin without
    // making progress.
    if (put == 0) return EPIPE;
    sent += static_cast<size_t>(put);
  }
  return 0;
}
