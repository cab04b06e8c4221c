/*
 * Gives the frame tests a Connection that owns both socket ends and closes them when destroyed,
 * filled in by connectAs. Without root, connectAs returns a plain socket pair and ignores `uid`.
 * As root it binds a listener to a per-call abstract name and forks a child that drops to `uid`
 * and connects. The child hands its client socket back over a carrier socket pair through
 * sendDescriptor and receiveDescriptor, and the parent then accepts the queued connection. The
 * kernel records the peer's credentials at connect time, so the daemon end keeps reporting `uid`
 * after the child has exited.
 */
#pragma once
// A connected local stream socket pair for the frame tests whose client end
// was connected by a chosen account, so that the daemon end reports that peer.
// As root the client end is connected by a child running as `uid` and passed
// back; otherwise the test's own (non-root) id is the peer.

#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace updater_daemon::testing {

// Copying is deleted because each copy would close the same descriptors; -1 marks an end that is
// not open.
struct Connection {
  int daemon_end = -1;
  int client_end = -1;
  uid_t peer = 0;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    closeClient();
    if (daemon_end >= 0) close(daemon_end);
  }
  // Closing the client end early lets a test show the daemon a hang-up; setting -1 keeps the
  // destructor from closing it a second time.
  void closeClient() {
    if (client_end >= 0) close(client_end);
    client_end = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
  // would end the test; true only when every byte went out in one call.
  bool send(const std::string& bytes) const {
    return ::send(client_end, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
};

// Sends one data byte carrying `descriptor` as SCM_RIGHTS ancillary data; a stream socket passes
// ancillary data only along with at least one data byte.
inline bool sendDescriptor(int carrier, int descriptor) {
  char byte = 0;
  struct iovec vector = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  return sendmsg(carrier, &message, 0) == 1;
}

inline int receiveDescriptor(int carrier) {
  char byte = 0;
  struct iovec vector = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(carrier, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
  return descriptor;
}

// Fills `connection`; false when it could not be made.
inline bool connectAs(uid_t uid, Connection& connection) {
  if (geteuid() != 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    connection.daemon_end = pair[0];
    connection.client_end = pair[1];
    connection.peer = geteuid();
    return true;
  }
  static std::atomic<int> serial{0};
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string name = "qm-updater-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  // The zeroed sun_path supplies the leading zero byte of the abstract name, and the length is the
  // path offset plus 1 plus the name's bytes, with no terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: nothing on disk
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int carrier[2];
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier) != 0) {
    if (listener >= 0) close(listener);
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    int client = -1;
    // The order is supplementary groups, then group ids, then user id: once the user id is no
    // longer root, the group calls would be refused.
    bool ok = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
    if (ok) client = socket(AF_UNIX, SOCK_STREAM, 0);
    ok = ok && client >= 0 && connect(client, reinterpret_cast<struct sockaddr*>(&address), length) == 0 &&
         sendDescriptor(carrier[1], client);
    _exit(ok ? 0 : 1);
  }
  close(carrier[1]);
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  bool made = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (made) {
    connection.client_end = receiveDescriptor(carrier[0]);
    connection.daemon_end = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    connection.peer = uid;
  }
  close(carrier[0]);
  close(listener);
  return made && connection.client_end >= 0 && connection.daemon_end >= 0;
}

}  // namespace updater_daemon::testing
