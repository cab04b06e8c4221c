// qm-socket-activator: starts a program the way the service manager does for
// socket activation, with a crafted descriptor set, so that every start-up
// refusal of the updater daemon can be shown.
//
//   qm-socket-activator MODE -- PROGRAM [ARGUMENT]...
//
// The descriptors are placed from 3 on, LISTEN_PID / LISTEN_FDS /
// LISTEN_FDNAMES are set, and PROGRAM is executed in this same process (so
// LISTEN_PID names it). Sockets bound to a path have mode 0666 so that enrolled
// accounts can connect. Modes:
//   good            one stream socket bound to the updater path, listening, "Updater"
//   good-and-other  the good socket and a second listening socket named "Other"
//   unset           no LISTEN_* variables at all
//   none            LISTEN_FDS=0
//   wrong-pid       the good socket, but LISTEN_PID names another process
//   other-name      the good socket named "Other"
//   names-mismatch  the good socket, but two names for one descriptor
//   two             two listening stream sockets, both named "Updater"
//   datagram        a datagram socket bound to the updater path
//   unbound         a stream socket bound to nothing
//   wrong-path      a listening stream socket bound to another path
//   abstract        a listening stream socket with the updater path as an abstract name
//   not-listening   a stream socket bound to the updater path, not listening
//   not-socket      a pipe
// Exit status 111 when the set cannot be made or the program cannot be run.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kUpdaterDirectory[] = "/private/var/run/quillmar-updater";
constexpr char kUpdaterPath[] = "/private/var/run/quillmar-updater/control.sock";
constexpr char kOtherPath[] = "/private/var/run/quillmar-updater/other.sock";
constexpr int kCannot = 111;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qm-socket-activator: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kCannot);
}

// A socket of `type`; bound to `path` unless it is empty; `abstract` binds the
// same bytes in the abstract name space instead.
int makeSocket(int type, const std::string& path, bool abstract, bool listening) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (!path.empty()) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + offset + path.size() +
                                              (abstract ? 0 : 1));
    if (!abstract) {
      mkdir(kUpdaterDirectory, 0755);
      unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) die("bind " + path);
    if (!abstract && chmod(path.c_str(), 0666) != 0) die("chmod " + path);
  }
  if (listening && listen(fd, 128) != 0) die("listen");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: qm-socket-activator MODE -- PROGRAM [ARGUMENT]...\n");
    return kCannot;
  }
  const std::string mode = argv[1];
  std::vector<int> descriptors;
  std::string names;
  std::string pid = std::to_string(getpid());
  bool setVariables = true;

  if (mode == "good" || mode == "wrong-pid" || mode == "other-name" || mode == "names-mismatch") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kUpdaterPath, false, true));
    names = mode == "other-name" ? "Other" : mode == "names-mismatch" ? "Updater:Other" : "Updater";
    if (mode == "wrong-pid") pid = std::to_string(getpid() + 1);
  } else if (mode == "good-and-other") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kUpdaterPath, false, true));
    descriptors.push_back(makeSocket(SOCK_STREAM, kOtherPath, false, true));
    names = "Updater:Other";
  } else if (mode == "unset") {
    setVariables = false;
  } else if (mode == "none") {
  } else if (mode == "two") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kUpdaterPath, false, true));
    descriptors.push_back(makeSocket(SOCK_STREAM, kOtherPath, false, true));
    names = "Updater:Updater";
  } else if (mode == "datagram") {
    descriptors.push_back(makeSocket(SOCK_DGRAM, kUpdaterPath, false, false));
    names = "Updater";
  } else if (mode == "unbound") {
    descriptors.push_back(makeSocket(SOCK_STREAM, "", false, false));
    names = "Updater";
  } else if (mode == "wrong-path") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kOtherPath, false, true));
    names = "Updater";
  } else if (mode == "abstract") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kUpdaterPath, true, true));
    names = "Updater";
  } else if (mode == "not-listening") {
    descriptors.push_back(makeSocket(SOCK_STREAM, kUpdaterPath, false, false));
    names = "Updater";
  } else if (mode == "not-socket") {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) die("pipe");
    descriptors.push_back(ends[0]);
    names = "Updater";
  } else {
    std::fprintf(stderr, "qm-socket-activator: unknown mode %s\n", mode.c_str());
    return kCannot;
  }

  // Move the set to 3, 4, ... without letting one placement overwrite another.
  std::vector<int> high;
  for (int fd : descriptors) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (moved < 0) die("dup");
    close(fd);
    high.push_back(moved);
  }
  for (size_t i = 0; i < high.size(); ++i) {
    int target = 3 + static_cast<int>(i);
    if (dup2(high[i], target) < 0) die("dup2");  // the copy is inherited across exec
    close(high[i]);
  }

  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (setVariables) {
    setenv("LISTEN_PID", pid.c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(descriptors.size()).c_str(), 1);
    if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
  }
  execv(argv[3], argv + 3);
  die(std::string("execute ") + argv[3]);
}
