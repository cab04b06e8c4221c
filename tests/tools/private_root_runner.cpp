// qm-private-root: runs test steps as root inside a private file-system root.
//
//   qm-private-root --control-fd N [--read-only PATH]... [--fake PROGRAM=FILE]...
//                   [--setuid-fake PROGRAM=FILE]...
//
// It enters new mount and process namespaces, builds a tmpfs root (/usr, /etc,
// the library and program directories and every --read-only path bound
// read-only; /Applications, /Library, /private/var/run, homes and /tmp made
// fresh; a private passwd and group file with the test accounts bound over the
// real ones; each --fake FILE bound over PROGRAM, each --setuid-fake FILE
// copied onto the root's own tmpfs as a set-user-id root program and bound
// over PROGRAM), pivots into it and stays as
// process 1 of the new process namespace, so orphans are reaped here and every
// process started inside ends when the runner ends. The host is never changed:
// every mount lives in the private mount namespace.
//
// Steps arrive on the control descriptor in the message format of
// tests/support/private_root_protocol.hpp; the first message sent back is
// "ready", or "unavailable" (not root, no namespaces) or "error" with a reason.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/private_root_protocol.hpp"

namespace {

using qm::test::wire::Message;

struct Options {
  int control = -1;
  std::vector<std::string> readOnly;
  std::vector<std::pair<std::string, std::string>> fakes;
  std::vector<std::pair<std::string, std::string>> setUidFakes;
};

// A step or set-up failure, with the system's reason when there is one.
struct Failure {
  std::string text;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }
[[noreturn]] void failErrno(const std::string& what) { throw Failure{what + ": " + std::strerror(errno)}; }

constexpr char kPasswd[] =
    "root:x:0:0:root:/var/root:/bin/sh\n"
    "alice:x:501:20:Alice:/Users/alice:/bin/sh\n"
    "bob:x:502:20:Bob:/Users/bob:/bin/sh\n"
    "carol:x:503:20:Carol:/Users/carol:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
constexpr char kGroup[] =
    "wheel:x:0:root\n"
    "staff:x:20:alice,bob,carol\n"
    "admin:x:80:\n"
    "nogroup:x:65534:\n";
struct Home {
  const char* path;
  uid_t uid;
};
constexpr Home kHomes[] = {{"/Users/alice", 501}, {"/Users/bob", 502}, {"/Users/carol", 503}};
constexpr gid_t kStaff = 20;

// Where the runner keeps its own files inside the root (job output, passwd).
constexpr char kRunnerDirectory[] = "/.private-root";

std::int64_t nowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long number(const std::string& text, const char* what) {
  if (text.empty()) fail(std::string("missing ") + what);
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') fail(std::string("bad ") + what + ": " + text);
  return value;
}

// ---------------------------------------------------------------------------
// Building the root

bool startsWithDirectory(const std::string& path, const std::string& directory) {
  return path == directory || path.rfind(directory + "/", 0) == 0;
}

void makeDirectory(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) failErrno("mkdir " + path);
  if (chown(path.c_str(), uid, gid) != 0) failErrno("chown " + path);
  if (chmod(path.c_str(), mode) != 0) failErrno("chmod " + path);
}

// Creates every missing element of `path` (below an existing `base`) as root 0755.
void makeParents(const std::string& path) {
  size_t at = 1;
  while ((at = path.find('/', at)) != std::string::npos) {
    std::string prefix = path.substr(0, at);
    struct stat status;
    if (lstat(prefix.c_str(), &status) != 0) makeDirectory(prefix, 0755);
    ++at;
  }
}

void writeWhole(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) failErrno("open " + path);
  bool ok = qm::test::wire::writeAll(fd, content) && fchmod(fd, mode) == 0;
  close(fd);
  if (!ok) failErrno("write " + path);
}

unsigned long preservedFlags(const std::string& path) {
  struct statvfs status;
  if (statvfs(path.c_str(), &status) != 0) return 0;
  unsigned long flags = 0;
  if (status.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (status.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (status.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (status.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (status.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (status.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

void bindReadOnly(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    failErrno("bind " + source);
  }
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | preservedFlags(target);
  if (mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) failErrno("read-only " + source);
}

// A mount point for the new root that hides nothing the root must show.
std::string chooseMountPoint(const std::vector<std::string>& sources) {
  for (const char* candidate : {"/mnt", "/media", "/srv", "/opt", "/home", "/tmp", "/var/tmp", "/root"}) {
    struct stat status;
    if (lstat(candidate, &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    bool hides = std::any_of(sources.begin(), sources.end(),
                             [&](const std::string& source) { return startsWithDirectory(source, candidate); });
    if (!hides) return candidate;
  }
  fail("no directory to mount the private root on");
}

// Places the host path `source` at the same path inside `base`, read-only.
void bindHostPath(const std::string& base, const std::string& source) {
  struct stat status;
  if (stat(source.c_str(), &status) != 0) failErrno("read-only source " + source);
  std::string target = base + source;
  makeParents(target);
  struct stat existing;
  if (lstat(target.c_str(), &existing) != 0) {
    if (S_ISDIR(status.st_mode)) {
      makeDirectory(target, 0755);
    } else {
      writeWhole(target, "", 0644);
    }
  }
  bindReadOnly(source, target);
}

// Binds each fake file over its program. A program that does not exist gets an
// empty placeholder first, in a writable layer laid over its directory (one
// layer per directory, made read-only again), so the bind has a target.
void placeFakes(const std::string& base, const std::vector<std::pair<std::string, std::string>>& fakes) {
  std::map<std::string, std::vector<std::string>> missing;  // directory -> placeholder paths
  for (const auto& [program, file] : fakes) {
    if (program.empty() || program[0] != '/' || program.back() == '/') fail("fake program must be an absolute path");
    std::string target = base + program;
    struct stat status;
    if (stat(target.c_str(), &status) != 0) missing[target.substr(0, target.rfind('/'))].push_back(target);
  }
  int serial = 0;
  for (const auto& [directory, placeholders] : missing) {
    std::string layer = base + kRunnerDirectory + "/layers/" + std::to_string(serial++);
    makeParents(layer + "/upper");
    makeDirectory(layer + "/upper", 0755);
    makeDirectory(layer + "/work", 0755);
    std::string data = "lowerdir=" + directory + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (mount("overlay", directory.c_str(), "overlay", 0, data.c_str()) != 0) failErrno("layer over " + directory);
    for (const std::string& placeholder : placeholders) writeWhole(placeholder, "", 0755);
    if (mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      failErrno("read-only " + directory);
    }
  }
  for (const auto& [program, file] : fakes) bindReadOnly(file, base + program);
}

// Copies each set-user-id fake onto the root's tmpfs (which honours the bit,
// unlike a build tree the runner may not change), owned by root with mode
// 04755, and names the copy as the fake to bind.
std::vector<std::pair<std::string, std::string>> placeSetUidCopies(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& fakes) {
  std::vector<std::pair<std::string, std::string>> copies;
  const std::string folder = kRunnerDirectory + std::string("/set-uid-fakes");
  makeDirectory(base + folder, 0755);
  for (const auto& [program, file] : fakes) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failErrno("open " + file);
    std::string content;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
    close(fd);
    if (n < 0) failErrno("read " + file);
    const std::string copy = base + folder + "/" + std::to_string(copies.size());
    writeWhole(copy, content, 04755);
    if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0) failErrno("set-user-id " + copy);
    copies.emplace_back(program, copy);
  }
  return copies;
}

void makeDevices(const std::string& base) {
  std::string dev = base + "/dev";
  makeDirectory(dev, 0755);
  if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) failErrno("mount /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string host = std::string("/dev/") + name;
    if (access(host.c_str(), F_OK) != 0) continue;
    writeWhole(dev + "/" + name, "", 0666);
    if (mount(host.c_str(), (dev + "/" + name).c_str(), nullptr, MS_BIND, nullptr) != 0) failErrno("bind " + host);
  }
  const std::pair<const char*, const char*> links[] = {
      {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
      {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) {
    if (symlink(target, (dev + "/" + name).c_str()) != 0) failErrno(std::string("symlink /dev/") + name);
  }
  makeDirectory(dev + "/shm", 01777);
}

// Builds the root on `base` and enters it. `unavailable` tells the caller that
// the very first mount was refused (a confined machine), not that the runner
// is broken.
void buildRoot(const Options& options, bool& unavailable) {
  std::vector<std::string> sources = options.readOnly;
  for (const auto& fake : options.fakes) sources.push_back(fake.second);
  for (const auto& fake : options.setUidFakes) sources.push_back(fake.second);
  std::string base = chooseMountPoint(sources);
  if (mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    unavailable = errno == EPERM || errno == EACCES;
    failErrno("mount the private root");
  }
  umask(022);

  for (const char* directory : {"/usr", "/etc"}) {
    makeDirectory(base + directory, 0755);
    bindReadOnly(directory, base + directory);
  }
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat status;
    if (lstat(top, &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      char target[4096];
      ssize_t length = readlink(top, target, sizeof target - 1);
      if (length < 0) failErrno(std::string("readlink ") + top);
      target[length] = '\0';
      if (symlink(target, (base + top).c_str()) != 0) failErrno(std::string("symlink ") + top);
    } else if (S_ISDIR(status.st_mode)) {
      makeDirectory(base + top, 0755);
      bindReadOnly(top, base + top);
    }
  }

  makeDirectory(base + kRunnerDirectory, 0755);
  makeDirectory(base + kRunnerDirectory + "/jobs", 0755);
  writeWhole(base + kRunnerDirectory + "/passwd", kPasswd, 0644);
  writeWhole(base + kRunnerDirectory + "/group", kGroup, 0644);
  for (const char* name : {"passwd", "group"}) {
    std::string source = base + kRunnerDirectory + "/" + name;
    std::string target = base + "/etc/" + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) failErrno("bind " + target);
  }

  makeDevices(base);
  makeDirectory(base + "/proc", 0555);
  if (mount("proc", (base + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    failErrno("mount /proc");
  }

  makeDirectory(base + "/Applications", 0775, 0, 80);
  makeDirectory(base + "/Library", 0755);
  makeDirectory(base + "/Library/Application Support", 0755);
  makeDirectory(base + "/Library/PrivilegedHelperTools", 01755);
  makeDirectory(base + "/private", 0755);
  makeDirectory(base + "/private/var", 0755);
  makeDirectory(base + "/private/var/run", 0755);
  makeDirectory(base + "/private/var/root", 0700);
  makeDirectory(base + "/private/var/tmp", 01777);
  if (symlink("private/var", (base + "/var").c_str()) != 0) failErrno("symlink /var");
  makeDirectory(base + "/tmp", 01777);
  makeDirectory(base + "/Users", 0755);
  for (const Home& home : kHomes) makeDirectory(base + home.path, 0700, home.uid, kStaff);

  for (const std::string& path : options.readOnly) bindHostPath(base, path);
  std::vector<std::pair<std::string, std::string>> fakes = options.fakes;
  for (auto& copy : placeSetUidCopies(base, options.setUidFakes)) fakes.push_back(std::move(copy));
  placeFakes(base, fakes);

  std::string old = base + "/.old-root";
  makeDirectory(old, 0700);
  if (syscall(SYS_pivot_root, base.c_str(), old.c_str()) == 0) {
    if (chdir("/") != 0) failErrno("chdir /");
    if (umount2("/.old-root", MNT_DETACH) != 0) failErrno("detach the old root");
    rmdir("/.old-root");
  } else {
    // A root that is not a mount point of its own (a chroot) cannot be
    // pivoted away from; changing root is the next best thing.
    if (chdir(base.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) failErrno("enter the private root");
    rmdir("/.old-root");
  }
}

// ---------------------------------------------------------------------------
// Processes

struct Job {
  pid_t pid = -1;
  bool done = false;
  int status = 0;
};

std::map<long long, Job> jobs;
std::map<pid_t, long long> jobOfPid;
long long nextJob = 1;
int childSignals = -1;  // signalfd for SIGCHLD

// Collects every ended child; ones started by a step keep their status, the
// rest are orphans that ended up with process 1.
void reap() {
  struct signalfd_siginfo info;
  while (read(childSignals, &info, sizeof info) > 0) {
  }
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto found = jobOfPid.find(pid);
    if (found == jobOfPid.end()) continue;
    Job& job = jobs[found->second];
    job.done = true;
    job.status = status;
    jobOfPid.erase(found);
  }
}

// Waits for SIGCHLD at most until `deadline`.
void waitForChildren(std::int64_t deadline) {
  std::int64_t remaining = deadline - nowMs();
  struct pollfd watched = {childSignals, POLLIN, 0};
  poll(&watched, 1, remaining <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(remaining, 1000)));
  reap();
}

struct Program {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string directory = "/";
  std::vector<std::string> environment;
  std::vector<std::string> arguments;
};

// Reads "uid gid directory ... envCount env... argv..." from `fields` starting
// at `at`; the caller has already taken its own fields in between.
Program programFrom(const Message& fields, size_t uidAt, size_t environmentAt) {
  Program program;
  program.uid = static_cast<uid_t>(number(fields.at(uidAt), "uid"));
  program.gid = static_cast<gid_t>(number(fields.at(uidAt + 1), "gid"));
  program.directory = fields.at(uidAt + 2);
  size_t count = static_cast<size_t>(number(fields.at(environmentAt), "environment count"));
  if (environmentAt + 1 + count > fields.size()) fail("environment runs past the message");
  program.environment.assign(fields.begin() + static_cast<long>(environmentAt) + 1,
                             fields.begin() + static_cast<long>(environmentAt + 1 + count));
  program.arguments.assign(fields.begin() + static_cast<long>(environmentAt + 1 + count), fields.end());
  if (program.arguments.empty()) fail("no program to run");
  return program;
}

// Forks and executes `program` in its own process group with exactly the given
// standard descriptors, identity and environment; the child's signal state is
// reset. Returns the job id; a failed execution is reported as a step error.
long long launch(const Program& program, int input, int output, int errors) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) failErrno("pipe");
  std::vector<char*> argv;
  for (const std::string& argument : program.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& variable : program.environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) failErrno("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    setpgid(0, 0);
    int error = 0;
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(errors, 2) < 0) error = errno;
    if (error == 0 && (setgroups(0, nullptr) != 0 || setresgid(program.gid, program.gid, program.gid) != 0 ||
                       setresuid(program.uid, program.uid, program.uid) != 0)) {
      error = errno;
    }
    if (error == 0 && chdir(program.directory.c_str()) != 0) error = errno;
    if (error == 0) {
      syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  long long id = nextJob++;
  jobs[id] = Job{pid, false, 0};
  jobOfPid[pid] = id;
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof error) {
    while (!jobs[id].done) waitForChildren(nowMs() + 1000);
    jobs.erase(id);
    fail("cannot run " + program.arguments[0] + ": " + std::strerror(error));
  }
  return id;
}

Message outcome(const Job& job, bool timedOut) {
  if (timedOut) return {"ok", "timeout", "0"};
  if (WIFEXITED(job.status)) return {"ok", "exited", std::to_string(WEXITSTATUS(job.status))};
  return {"ok", "signaled", std::to_string(WTERMSIG(job.status))};
}

void stopGroup(pid_t pid, int signal) {
  kill(-pid, signal);
  kill(pid, signal);
}

void drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (into.size() < qm::test::wire::kMaximumField / 2) into.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
    return;
  }
}

// ["run", uid, gid, directory, deadlineMs, input, envCount, env..., argv...]
// -> ["ok", "exited"|"signaled"|"timeout", code, output, errors]
Message runStep(const Message& request) {
  Program program = programFrom(request, 1, 6);
  std::int64_t deadline = nowMs() + number(request.at(4), "deadline");
  const std::string& input = request.at(5);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) failErrno("pipe");
  // Only the runner's ends are non-blocking; the program gets ordinary pipes.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  long long id;
  try {
    id = launch(program, in[0], out[1], err[1]);
  } catch (const Failure&) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int writer = in[1];
  size_t written = 0;
  if (input.empty()) {
    close(writer);
    writer = -1;
  }
  int readers[2] = {out[0], err[0]};
  std::string captured[2];
  bool timedOut = false;
  for (;;) {
    reap();
    const Job& job = jobs[id];
    if (job.done) break;
    if (nowMs() >= deadline) {
      timedOut = true;
      stopGroup(job.pid, SIGKILL);
      while (!jobs[id].done) waitForChildren(nowMs() + 1000);
      break;
    }
    struct pollfd watched[4] = {{childSignals, POLLIN, 0},
                                {readers[0], POLLIN, 0},
                                {readers[1], POLLIN, 0},
                                {writer, POLLOUT, 0}};
    std::int64_t remaining = deadline - nowMs();
    poll(watched, 4, static_cast<int>(std::clamp<std::int64_t>(remaining, 0, 1000)));
    for (int i = 0; i < 2; ++i) {
      if (watched[i + 1].revents != 0) drain(readers[i], captured[i]);
    }
    if (writer >= 0 && watched[3].revents != 0) {
      ssize_t n = write(writer, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(writer);
        writer = -1;
      }
    }
  }
  // Whatever the program wrote before it ended is still in the pipes; what a
  // descendant may write later is not waited for.
  for (int i = 0; i < 2; ++i) {
    drain(readers[i], captured[i]);
    if (readers[i] >= 0) close(readers[i]);
  }
  if (writer >= 0) close(writer);
  Message reply = outcome(jobs[id], timedOut);
  jobs.erase(id);
  reply.push_back(std::move(captured[0]));
  reply.push_back(std::move(captured[1]));
  return reply;
}

std::string jobFile(long long id, const char* suffix) {
  return std::string(kRunnerDirectory) + "/jobs/" + std::to_string(id) + suffix;
}

// ["start", uid, gid, directory, input, envCount, env..., argv...] -> ["ok", id, pid]
// Output and errors go to /.private-root/jobs/<id>.out and .err.
Message startStep(const Message& request) {
  Program program = programFrom(request, 1, 5);
  long long id = nextJob;
  std::string inputPath = jobFile(id, ".in");
  writeWhole(inputPath, request.at(4), 0600);
  int in = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(jobFile(id, ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(jobFile(id, ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) failErrno("job files");
  long long started;
  try {
    started = launch(program, in, out, err);
  } catch (const Failure&) {
    for (int fd : {in, out, err}) close(fd);
    throw;
  }
  for (int fd : {in, out, err}) close(fd);
  return {"ok", std::to_string(started), std::to_string(jobs[started].pid)};
}

Job& jobFor(const std::string& text) {
  auto found = jobs.find(number(text, "job"));
  if (found == jobs.end()) fail("no such job: " + text);
  return found->second;
}

// ["wait", id, deadlineMs] -> ["ok", "running"] or ["ok", kind, code]
Message waitStep(const Message& request) {
  Job& job = jobFor(request.at(1));
  std::int64_t deadline = nowMs() + number(request.at(2), "deadline");
  reap();
  while (!job.done && nowMs() < deadline) waitForChildren(deadline);
  if (!job.done) return {"ok", "running"};
  return outcome(job, false);
}

// ["stop", id, signal, graceMs] -> ["ok", kind, code]; the job's whole process
// group gets the signal, and SIGKILL after the grace time.
Message stopStep(const Message& request) {
  Job& job = jobFor(request.at(1));
  int signal = static_cast<int>(number(request.at(2), "signal"));
  std::int64_t deadline = nowMs() + number(request.at(3), "grace");
  reap();
  if (!job.done) stopGroup(job.pid, signal);
  while (!job.done && nowMs() < deadline) waitForChildren(deadline);
  if (!job.done) stopGroup(job.pid, SIGKILL);
  while (!job.done) waitForChildren(nowMs() + 1000);
  return outcome(job, false);
}

// ---------------------------------------------------------------------------
// Files

Message writeStep(const Message& request) {  // ["write", path, uid, gid, mode, content]
  const std::string& path = request.at(1);
  mode_t mode = static_cast<mode_t>(number(request.at(4), "mode"));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failErrno("open " + path);
  bool ok = qm::test::wire::writeAll(fd, request.at(5)) &&
            fchown(fd, static_cast<uid_t>(number(request.at(2), "uid")),
                   static_cast<gid_t>(number(request.at(3), "gid"))) == 0 &&
            fchmod(fd, mode) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) failErrno("write " + path);
  return {"ok"};
}

Message copyStep(const Message& request) {  // ["copy", source, path, uid, gid, mode]
  int fd = open(request.at(1).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failErrno("open " + request.at(1));
  std::string content;
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (n < 0) failErrno("read " + request.at(1));
  return writeStep({"write", request.at(2), request.at(3), request.at(4), request.at(5), content});
}

Message mkdirStep(const Message& request) {  // ["mkdir", path, uid, gid, mode]; parents as root 0755
  const std::string& path = request.at(1);
  if (path.empty() || path[0] != '/') fail("directory must be absolute");
  makeParents(path);
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) fail("not a directory: " + path);
  makeDirectory(path, static_cast<mode_t>(number(request.at(4), "mode")),
                static_cast<uid_t>(number(request.at(2), "uid")), static_cast<gid_t>(number(request.at(3), "gid")));
  return {"ok"};
}

Message readStep(const Message& request) {  // ["read", path] -> ["ok", content]
  int fd = open(request.at(1).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failErrno("open " + request.at(1));
  std::string content;
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
  int saved = errno;
  close(fd);
  errno = saved;
  if (n < 0) failErrno("read " + request.at(1));
  return {"ok", content};
}

// ["status", path] -> ["ok", type, uid, gid, mode, links, size], not following a final link
Message statusStep(const Message& request) {
  struct stat status;
  if (lstat(request.at(1).c_str(), &status) != 0) failErrno("status " + request.at(1));
  const char* type = S_ISREG(status.st_mode)   ? "file"
                     : S_ISDIR(status.st_mode) ? "directory"
                     : S_ISLNK(status.st_mode) ? "symlink"
                                               : "other";
  return {"ok",
          type,
          std::to_string(status.st_uid),
          std::to_string(status.st_gid),
          std::to_string(status.st_mode & 07777),
          std::to_string(status.st_nlink),
          std::to_string(status.st_size)};
}

Message listStep(const Message& request) {  // ["list", directory] -> ["ok", names... sorted]
  DIR* directory = opendir(request.at(1).c_str());
  if (directory == nullptr) failErrno("list " + request.at(1));
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  Message reply{"ok"};
  reply.insert(reply.end(), names.begin(), names.end());
  return reply;
}

Message handle(const Message& request) {
  if (request.empty()) fail("empty step");
  const std::string& verb = request[0];
  auto require = [&](size_t count) {
    if (request.size() != count) fail("wrong field count for " + verb);
  };
  if (verb == "write") return require(6), writeStep(request);
  if (verb == "copy") return require(6), copyStep(request);
  if (verb == "mkdir") return require(5), mkdirStep(request);
  if (verb == "read") return require(2), readStep(request);
  if (verb == "status") return require(2), statusStep(request);
  if (verb == "list") return require(2), listStep(request);
  if (verb == "symlink") {
    require(3);
    if (symlink(request[1].c_str(), request[2].c_str()) != 0) failErrno("symlink " + request[2]);
    return {"ok"};
  }
  if (verb == "link") {
    require(3);
    if (link(request[1].c_str(), request[2].c_str()) != 0) failErrno("link " + request[2]);
    return {"ok"};
  }
  if (verb == "chmod") {
    require(3);
    if (chmod(request[1].c_str(), static_cast<mode_t>(number(request[2], "mode"))) != 0) {
      failErrno("chmod " + request[1]);
    }
    return {"ok"};
  }
  if (verb == "chown") {
    require(4);
    if (lchown(request[1].c_str(), static_cast<uid_t>(number(request[2], "uid")),
               static_cast<gid_t>(number(request[3], "gid"))) != 0) {
      failErrno("chown " + request[1]);
    }
    return {"ok"};
  }
  if (verb == "remove") {
    require(2);
    if (remove(request[1].c_str()) != 0) failErrno("remove " + request[1]);
    return {"ok"};
  }
  if (verb == "run") {
    if (request.size() < 8) fail("wrong field count for run");
    return runStep(request);
  }
  if (verb == "start") {
    if (request.size() < 7) fail("wrong field count for start");
    return startStep(request);
  }
  if (verb == "wait") return require(3), waitStep(request);
  if (verb == "stop") return require(4), stopStep(request);
  fail("unknown step: " + verb);
}

int processOne(const Options& options) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bool unavailable = false;
  try {
    buildRoot(options, unavailable);
  } catch (const Failure& failure) {
    qm::test::wire::send(options.control, {unavailable ? "unavailable" : "error", failure.text});
    return 1;
  }
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  childSignals = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (childSignals < 0) {
    qm::test::wire::send(options.control, {"error", std::string("signalfd: ") + std::strerror(errno)});
    return 1;
  }
  if (!qm::test::wire::send(options.control, {"ready"})) return 1;
  for (;;) {
    struct pollfd watched[2] = {{options.control, POLLIN, 0}, {childSignals, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return 1;
    if (watched[1].revents != 0) reap();
    if (watched[0].revents == 0) continue;
    auto request = qm::test::wire::receive(options.control);
    if (!request) return 0;  // the client is gone: ending process 1 ends everything inside
    Message reply;
    try {
      reply = handle(*request);
    } catch (const Failure& failure) {
      reply = {"error", failure.text};
    } catch (const std::exception& exception) {
      reply = {"error", exception.what()};
    }
    if (!qm::test::wire::send(options.control, reply)) return 0;
  }
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (argument == "--control-fd") {
      options.control = std::atoi(value.c_str());
    } else if (argument == "--read-only") {
      if (value.empty() || value[0] != '/') return false;
      options.readOnly.push_back(value);
    } else if (argument == "--fake" || argument == "--setuid-fake") {
      size_t equals = value.find('=');
      if (equals == std::string::npos) return false;
      (argument == "--fake" ? options.fakes : options.setUidFakes)
          .emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else {
      return false;
    }
  }
  return options.control >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    const char usage[] =
        "usage: qm-private-root --control-fd N [--read-only PATH]... [--fake PROGRAM=FILE]... "
        "[--setuid-fake PROGRAM=FILE]...\n";
    ssize_t ignored = write(2, usage, sizeof usage - 1);
    (void)ignored;
    return 64;
  }
  fcntl(options.control, F_SETFD, FD_CLOEXEC);
  if (geteuid() != 0) {
    qm::test::wire::send(options.control, {"unavailable", "the private root needs root"});
    return 0;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    qm::test::wire::send(options.control,
                         {"unavailable", std::string("no mount and process namespaces: ") + std::strerror(errno)});
    return 0;
  }
  // Nothing mounted from here on may reach the host's mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    qm::test::wire::send(options.control,
                         {"unavailable", std::string("cannot make mounts private: ") + std::strerror(errno)});
    return 0;
  }
  pid_t first = fork();
  if (first < 0) {
    qm::test::wire::send(options.control, {"error", std::string("fork: ") + std::strerror(errno)});
    return 1;
  }
  if (first == 0) _exit(processOne(options));
  close(options.control);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
