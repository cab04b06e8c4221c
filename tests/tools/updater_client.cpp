// qm-updater-client: talks to the updater daemon the way a client does, with
// knobs to misbehave, for the daemon's integration tests and load test.
//
//   qm-updater-client [--pieces N] [--delay-ms M] [--silent] [--close-after-send]
//                     [--repeat N]
//
// The request bytes are read from standard input (sent as they are, line feed
// or not). The client connects to the updater socket (retrying for up to 5 s
// while it does not exist yet), sends the bytes (in N pieces M ms apart, or
// nothing with --silent), keeps its sending side open and reads until the
// daemon closes the connection. The reply goes to standard output; standard
// error gets "closed after <ms> ms". Exit status 0 when the daemon closed the
// connection, 3 when no connection could be made, 4 after 30 s without a close.
//
// --repeat N sends the same request over N connections one after another and
// prints "requests N replies R milliseconds T"; exit status 0 only if every
// connection got a non-empty reply equal to the first.
//
// --spawn-baseline PROGRAM with --repeat N skips the daemon: it starts PROGRAM
// N times itself, request on standard input and reply read to end of file, and
// prints the same line, so a load run can be set against the bare cost of
// starting the broker.

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUpdaterPath[] = "/private/var/run/quillmar-updater/control.sock";
constexpr long long kCloseWaitMs = 30000;

long long nowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int connectUpdater() {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kUpdaterPath, sizeof kUpdaterPath);
  long long giveUp = nowMs() + 5000;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) return fd;
    int error = errno;
    close(fd);
    if ((error != ENOENT && error != ECONNREFUSED) || nowMs() > giveUp) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      return -1;
    }
    usleep(20000);
  }
}

bool sendAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until the daemon closes; false on the 30-second limit.
bool readUntilClosed(int fd, std::string& reply) {
  long long deadline = nowMs() + kCloseWaitMs;
  for (;;) {
    long long remaining = deadline - nowMs();
    if (remaining <= 0) return false;
    struct pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(remaining)) <= 0) continue;
    char chunk[8192];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // a reset counts as a close too
    reply.append(chunk, static_cast<size_t>(n));
  }
}

struct Options {
  std::string baseline;
  long pieces = 1;
  long delayMs = 0;
  bool silent = false;
  bool closeAfterSend = false;
  long repeat = 0;
};

// Runs `program` once the way the daemon runs the broker: request on a pipe to
// its standard input, its standard output read to the end. 0 when it exited 0.
int spawnOnce(const std::string& program, const std::string& request, std::string& reply) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned == 0) {
    sendAll(in[1], request.data(), request.size());
  }
  close(in[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) reply.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return 3;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int exchange(const Options& options, const std::string& request, std::string& reply, long long& closedAfter) {
  long long started = nowMs();
  int fd = connectUpdater();
  if (fd < 0) return 3;
  if (!options.silent) {
    size_t pieces = static_cast<size_t>(options.pieces);
    size_t size = (request.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < request.size(); at += size) {
      if (at != 0 && options.delayMs > 0) usleep(static_cast<useconds_t>(options.delayMs) * 1000);
      // The daemon may already have closed; the rest is then simply not sent.
      if (!sendAll(fd, request.data() + at, std::min(size, request.size() - at))) break;
    }
  }
  if (options.closeAfterSend) {
    close(fd);
    closedAfter = nowMs() - started;
    return 0;
  }
  bool closed = readUntilClosed(fd, reply);
  closedAfter = nowMs() - started;
  close(fd);
  return closed ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) std::exit(2);
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (argument == "--pieces") {
      options.pieces = value();
    } else if (argument == "--delay-ms") {
      options.delayMs = value();
    } else if (argument == "--silent") {
      options.silent = true;
    } else if (argument == "--close-after-send") {
      options.closeAfterSend = true;
    } else if (argument == "--spawn-baseline") {
      if (i + 1 >= argc) return 2;
      options.baseline = argv[++i];
    } else if (argument == "--repeat") {
      options.repeat = value();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
      return 2;
    }
  }
  if (options.pieces < 1) return 2;
  std::string request;
  char chunk[8192];
  ssize_t n;
  while ((n = read(0, chunk, sizeof chunk)) > 0) request.append(chunk, static_cast<size_t>(n));

  if (options.repeat > 0) {
    std::string first;
    long replies = 0;
    long long started = nowMs();
    for (long i = 0; i < options.repeat; ++i) {
      std::string reply;
      long long closedAfter = 0;
      int status = options.baseline.empty() ? exchange(options, request, reply, closedAfter)
                                            : spawnOnce(options.baseline, request, reply);
      if (status != 0) return status;
      if (i == 0) first = reply;
      if (!reply.empty() && reply == first) ++replies;
    }
    long long elapsed = nowMs() - started;
    std::printf("requests %ld replies %ld milliseconds %lld\n", options.repeat, replies, elapsed);
    return replies == options.repeat ? 0 : 1;
  }

  std::string reply;
  long long closedAfter = 0;
  int status = exchange(options, request, reply, closedAfter);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fprintf(stderr, "closed after %lld ms\n", closedAfter);
  return status;
}
