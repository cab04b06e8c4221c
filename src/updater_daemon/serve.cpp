// One connection from admission to the relayed (or dropped) reply.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "updater_daemon/linux/spawn.hpp"
#include "updater_daemon/updater.hpp"
#include "updater_daemon/updater_internal.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace updater_daemon {
namespace {

bool admit_enrolled(uid_t uid, const void* context) { return enrolled(uid, static_cast<const Enrollments*>(context)); }

void close_if_open(int* descriptor) {
  if (*descriptor >= 0) {
    close(*descriptor);
    *descriptor = -1;
  }
}

// The account record must name this very user, a real primary group and an
// absolute home: the broker trusts these three arguments.
bool account_usable(const struct passwd* account, uid_t uid) {
  return account->pw_uid == uid && account->pw_gid != 0 && account->pw_dir != nullptr && account->pw_dir[0] == '/';
}

bool broker_trusted() {
  int descriptor = open_trusted(locations::kBrokerPath);
  if (descriptor < 0) return false;
  bool trusted = root_file(descriptor, true);
  close(descriptor);
  return trusted;
}

// Starts the broker with exactly the request pipe on 0, the reply pipe on 1 and
// /dev/null on 2. 0 with the process id, or an error number.
int spawn_broker(uid_t uid, gid_t gid, const char* home, int request_read, int reply_write, pid_t* pid) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawnattr_init(&attributes)) return error;
  if (int error = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attributes);
    return error;
  }
  int error = spawn_reset_signals(&attributes);
  char uid_text[16];
  char gid_text[16];
  if (error == 0) {
    int written = std::snprintf(uid_text, sizeof uid_text, "%u", static_cast<unsigned>(uid));
    if (written <= 0 || written >= static_cast<int>(sizeof uid_text)) error = EINVAL;
  }
  if (error == 0) {
    int written = std::snprintf(gid_text, sizeof gid_text, "%u", static_cast<unsigned>(gid));
    if (written <= 0 || written >= static_cast<int>(sizeof gid_text)) error = EINVAL;
  }
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, request_read, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, reply_write, 1);
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&actions, 2, locations::kBrokerStandardError, O_WRONLY, 0);
  }
  if (error == 0) error = spawn_close_other_descriptors(&actions);
  if (error == 0) {
    char* const arguments[] = {const_cast<char*>(locations::kBrokerPath), uid_text, gid_text,
                               const_cast<char*>(home), nullptr};
    char* const environment[] = {const_cast<char*>(locations::kBrokerPathVariable),
                                 const_cast<char*>(locations::kBrokerHomeVariable),
                                 const_cast<char*>(locations::kBrokerLangVariable), nullptr};
    error = posix_spawn(pid, locations::kBrokerPath, &actions, &attributes, arguments, environment);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// The whole frame, line feed included; any failure simply ends the writing,
// and the broker then sees a short request.
void send_frame(int descriptor, const char* frame, std::size_t length) {
  std::size_t written = 0;
  while (written < length) {
    ssize_t put = write(descriptor, frame + written, length - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    written += static_cast<std::size_t>(put);
  }
}

// Keeps the first 4096 bytes of the broker's output. What comes after is read
// and discarded until end of file: a broker that writes more than a pipe holds
// would otherwise block forever on its output while the daemon, which sets no
// time limit here, waits for it to end.
std::size_t collect_reply(int descriptor, char* reply, std::size_t capacity) {
  std::size_t got = 0;
  for (;;) {
    char discard[512];
    bool full = got == capacity;
    ssize_t n = full ? read(descriptor, discard, sizeof discard) : read(descriptor, reply + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    if (!full) got += static_cast<std::size_t>(n);
  }
}

}  // namespace

void serve(int connection, const Enrollments* list) {
  char frame[QUILLMAR_UPDATER_FRAME_CAPACITY];
  std::size_t frame_length = 0;
  uid_t uid = 0;
  if (quillmar_updater_read_frame(connection, admit_enrolled, list, frame, sizeof frame, &frame_length, &uid) != 0) {
    return;
  }

  struct passwd account;
  struct passwd* found = nullptr;
  char account_text[8192];
  if (getpwuid_r(uid, &account, account_text, sizeof account_text, &found) != 0 || found == nullptr ||
      !account_usable(found, uid)) {
    return;
  }
  if (!broker_trusted()) return;

  int request[2] = {-1, -1};
  int reply[2] = {-1, -1};
  if (pipe2(request, O_CLOEXEC) != 0) return;
  if (pipe2(reply, O_CLOEXEC) != 0) {
    close_if_open(&request[0]);
    close_if_open(&request[1]);
    return;
  }
  pid_t broker = -1;
  int spawned = spawn_broker(uid, found->pw_gid, found->pw_dir, request[0], reply[1], &broker);
  close_if_open(&request[0]);
  close_if_open(&reply[1]);
  if (spawned != 0) {
    close_if_open(&request[1]);
    close_if_open(&reply[0]);
    return;
  }

  send_frame(request[1], frame, frame_length);
  close_if_open(&request[1]);

  char answer[QUILLMAR_UPDATER_FRAME_CAPACITY];
  std::size_t answer_length = collect_reply(reply[0], answer, sizeof answer);
  close_if_open(&reply[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(broker, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == broker && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer_length > 0) {
    quillmar_updater_write_reply(connection, answer, answer_length);
  }
}

}  // namespace updater_daemon
