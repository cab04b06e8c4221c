#include "foundation/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace foundation::process {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The children that spawn() started and a Child object may still wait for:
// reapAdopted() never collects these. Held across the start of a child, so a
// new child is never mistaken for an orphan.
std::mutex& ownChildrenMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_set<pid_t>& ownChildren() {
  static std::unordered_set<pid_t> children;
  return children;
}
void forgetChild(pid_t pid) {
  std::lock_guard lock(ownChildrenMutex());
  ownChildren().erase(pid);
}

ExitStatus fromWaitStatus(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Owns spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return std::string("signal: ") + strsignal(signal);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) forgetChild(pid_);
    closeFd(pidfd_);
    closeFd(input_);
    closeFd(output_);
    closeFd(error_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    group_ = other.group_;
    reaped_ = other.reaped_;
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    error_ = std::exchange(other.error_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) forgetChild(pid_);
  closeFd(pidfd_);
  closeFd(input_);
  closeFd(output_);
  closeFd(error_);
}

void Child::closeInput() { closeFd(input_); }

Result<ExitStatus> Child::wait() {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) break;
    if (got < 0 && errno == EINTR) continue;
    Error cause = Error::fromErrno("wait");
    // Collected already (by a reaper of the whole process): gone all the same.
    if (errno == ECHILD) {
      reaped_ = true;
      forgetChild(pid_);
    }
    return fail(std::move(cause));
  }
  reaped_ = true;
  forgetChild(pid_);
  return fromWaitStatus(status);
}

Result<std::optional<ExitStatus>> Child::waitUntil(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd entry{pidfd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failErrno("poll");
    }
    if (ready == 0) return std::optional<ExitStatus>();
    auto status = wait();
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>(*status);
  }
}

void Child::signal(int number) const {
  if (pid_ <= 0 || reaped_) return;
  ::kill(group_ ? -pid_ : pid_, number);
}

namespace {

// What one standard descriptor of the child becomes.
struct StreamPlan {
  enum class Kind { devNull, keep, duplicate };
  Kind kind = Kind::keep;
  int fd = -1;  // the descriptor to duplicate
};

// The child side of a forked spawn (as another account, or with a
// parent-death signal), between fork and exec. Only async-signal-safe calls:
// the parent may have other threads, whose locks the child inherits in
// whatever state they were. The identity is changed with the raw system
// calls, which apply to the calling thread, the child's only one. A failing
// step reports its errno on `report` and ends the child.
[[noreturn]] void becomeForkedChild(const char* program, char* const* argv, char* const* envp,
                                    const StreamPlan (&plan)[3], const char* directory, bool newGroup,
                                    const Account* account, int parentDeathSignal, pid_t parent, int report) {
  auto abandon = [report](int error) {
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  // Every handler goes back to its default before the signals the parent
  // blocked for the fork are let through.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  if (newGroup && ::setpgid(0, 0) != 0) abandon(errno);
  for (int target = 0; target < 3; ++target) {
    const StreamPlan& stream = plan[target];
    if (stream.kind == StreamPlan::Kind::devNull) {
      int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) abandon(errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) abandon(errno);
        ::close(fd);
      }
    } else if (stream.kind == StreamPlan::Kind::duplicate) {
      // dup2 onto itself would keep a close-on-exec flag.
      int done = stream.fd == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(stream.fd, target);
      if (done < 0) abandon(errno);
    }
  }
  if (account != nullptr) {
    // Groups first: once the user id is the account's, the rest is not allowed.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) abandon(errno);
    if (::syscall(SYS_setresgid, account->gid, account->gid, account->gid) != 0) abandon(errno);
    if (::syscall(SYS_setresuid, account->uid, account->uid, account->uid) != 0) abandon(errno);
  }
  if (parentDeathSignal != 0) {
    // After the identity change, which would clear it. A parent that ended
    // before the request took effect is noticed here.
    if (::prctl(PR_SET_PDEATHSIG, parentDeathSignal) != 0) abandon(errno);
    if (::getppid() != parent) abandon(ESRCH);
  }
  // As the account, so that it only enters a folder it may enter itself.
  if (directory[0] != '\0' && ::chdir(directory) != 0) abandon(errno);
  // Every descriptor above the standard three closes at exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  abandon(errno);
  ::_exit(127);
}

// Forks a child that becomes options.account (when given), asks for its
// parent-death signal (when given) and executes the program. Returns 0 with
// the child's process id once the program runs, or the errno of the step
// that failed (the child is then reaped).
int forkChild(const SpawnOptions& options, const StreamPlan (&plan)[3], char* const* argv, char* const* envp,
              pid_t& pid) {
  // The system calls read the all-ones id as "leave the id as it is": the
  // child would stay root.
  if (options.account &&
      (options.account->uid == static_cast<uid_t>(-1) || options.account->gid == static_cast<gid_t>(-1))) {
    return EINVAL;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const char* program = options.program.c_str();
  const char* directory = options.workingDirectory.c_str();
  const std::optional<Account> account = options.account;
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid = ::fork();
  if (pid == 0) {
    becomeForkedChild(program, argv, envp, plan, directory, options.newProcessGroup, account ? &*account : nullptr,
                      options.parentDeathSignal, parent, report[1]);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkError;
  }
  // The report pipe closes at a successful exec; a number on it is the
  // child's failure.
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof childError)) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childError == 0 ? EIO : childError;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.arguments.empty()) return fail("empty argument vector");
  Child child;
  int childEnds[3] = {-1, -1, -1};
  auto closeChildEnds = [&] {
    for (int& fd : childEnds) closeFd(fd);
  };
  StreamPlan plan[3];
  const Stream* streams[3] = {&options.input, &options.output, &options.error};
  int* parentEnds[3] = {&child.input_, &child.output_, &child.error_};
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = *streams[target];
    switch (stream.mode) {
      case Stream::Mode::null:
        plan[target] = {StreamPlan::Kind::devNull, -1};
        break;
      case Stream::Mode::inherit:
        plan[target] = {StreamPlan::Kind::keep, -1};
        break;
      case Stream::Mode::descriptor:
        plan[target] = {StreamPlan::Kind::duplicate, stream.fd};
        break;
      case Stream::Mode::output:
        if (target != 2) {
          closeChildEnds();
          return fail("only standard error can follow standard output");
        }
        plan[target] = plan[1];
        break;
      case Stream::Mode::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          closeChildEnds();
          return failErrno("pipe");
        }
        // Standard input: the child reads ends[0]; outputs: the child writes ends[1].
        childEnds[target] = target == 0 ? ends[0] : ends[1];
        *parentEnds[target] = target == 0 ? ends[1] : ends[0];
        plan[target] = {StreamPlan::Kind::duplicate, childEnds[target]};
        break;
      }
    }
  }

  std::vector<char*> argv = pointers(options.arguments);
  std::vector<char*> envp = pointers(options.environment);
  pid_t pid = -1;
  int error = 0;
  std::unique_lock registry(ownChildrenMutex());
  if (options.account || options.parentDeathSignal != 0) {
    error = forkChild(options, plan, argv.data(), envp.data(), pid);
  } else {
    SpawnSetup setup;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, number);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    posix_spawnattr_setflags(&setup.attributes, flags);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    for (int target = 0; target < 3; ++target) {
      if (plan[target].kind == StreamPlan::Kind::devNull) {
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else if (plan[target].kind == StreamPlan::Kind::duplicate) {
        posix_spawn_file_actions_adddup2(&setup.actions, plan[target].fd, target);
      }
    }
    if (!options.workingDirectory.empty()) {
      posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    error = posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  if (error == 0) ownChildren().insert(pid);
  registry.unlock();
  closeChildEnds();
  if (error != 0) return fail(Error::system(error, "start " + options.program));
  child.pid_ = pid;
  child.group_ = options.newProcessGroup;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) {
    // Without a process descriptor we cannot wait with a deadline; stop the
    // child rather than lose track of it.
    Error cause = Error::fromErrno("pidfd_open");
    child.signal(SIGKILL);
    (void)child.wait();
    return fail(std::move(cause));
  }
  ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  return child;
}

Status adoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return failErrno("prctl PR_SET_CHILD_SUBREAPER");
  return {};
}

void reapAdopted() {
  std::lock_guard lock(ownChildrenMutex());
  for (;;) {
    // Looks at one ended child without collecting it, and stops at one that
    // its Child object will collect (the others are looked at next time).
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (ownChildren().count(info.si_pid) != 0) return;
    if (::waitpid(info.si_pid, nullptr, WNOHANG) <= 0) return;
  }
}

namespace {

struct Capture {
  int fd;
  std::string* text;
  bool* truncated;
};

void readInto(Capture& capture, size_t limit) {
  char buffer[65536];
  ssize_t got = ::read(capture.fd, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    got = 0;  // treat a broken pipe like its end
  }
  if (got == 0) {
    ::close(capture.fd);
    capture.fd = -1;
    return;
  }
  size_t room = limit > capture.text->size() ? limit - capture.text->size() : 0;
  size_t keep = std::min(room, static_cast<size_t>(got));
  capture.text->append(buffer, keep);
  if (keep < static_cast<size_t>(got)) *capture.truncated = true;
}

}  // namespace

Result<RunResult> run(RunOptions options) {
  options.spawn.newProcessGroup = true;
  if (options.inputBytes) options.spawn.input = Stream::pipe();
  if (options.captureOutput) options.spawn.output = Stream::pipe();
  if (options.captureError) options.spawn.error = Stream::pipe();
  auto started = spawn(options.spawn);
  if (!started) return std::unexpected(started.error());
  Child child = std::move(*started);

  const bool limited = options.timeLimit.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeLimit;
  RunResult result;
  Capture out{child.releaseOutput(), &result.output, &result.outputTruncated};
  Capture err{child.releaseError(), &result.errorOutput, &result.errorTruncated};
  std::string_view pending = options.inputBytes ? std::string_view(*options.inputBytes) : std::string_view();
  if (child.input() >= 0) {
    ::fcntl(child.input(), F_SETFL, O_NONBLOCK);
    if (pending.empty()) child.closeInput();
  }
  bool exited = false;
  bool killed = false;
  while (!exited || out.fd >= 0 || err.fd >= 0) {
    pollfd entries[4];
    int count = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1, pidIndex = -1;
    if (out.fd >= 0) outIndex = count, entries[count++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) errIndex = count, entries[count++] = {err.fd, POLLIN, 0};
    if (child.input() >= 0) inIndex = count, entries[count++] = {child.input(), POLLOUT, 0};
    if (!exited) pidIndex = count, entries[count++] = {child.processDescriptor(), POLLIN, 0};
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    int ready = ::poll(entries, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Error cause = Error::fromErrno("poll");
      child.signal(SIGKILL);
      (void)child.waitUntil(Clock::now() + options.killWait);
      return fail(std::move(cause));
    }
    if (ready == 0) {
      result.timedOut = true;
      killed = true;
      break;
    }
    if (outIndex >= 0 && entries[outIndex].revents) readInto(out, options.captureLimit);
    if (errIndex >= 0 && entries[errIndex].revents) readInto(err, options.captureLimit);
    if (options.stopAtCaptureLimit && (result.outputTruncated || result.errorTruncated)) {
      killed = true;
      break;
    }
    if (inIndex >= 0 && entries[inIndex].revents) {
      ssize_t wrote = ::write(child.input(), pending.data(), pending.size());
      if (wrote > 0) pending.remove_prefix(static_cast<size_t>(wrote));
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) child.closeInput();
    }
    if (pidIndex >= 0 && entries[pidIndex].revents) exited = true;
  }
  // A run that is to be killed is killed before its pipes close, so that it
  // ends by this kill and not by a broken pipe on its next write.
  if (killed) child.signal(SIGKILL);
  if (out.fd >= 0) ::close(out.fd);
  if (err.fd >= 0) ::close(err.fd);
  child.closeInput();
  if (!killed) {
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
  }
  // A killed group ends at once, unless the system holds the child (in an
  // unfinished read of a failing disk, say): then the wait gives up, and the
  // child is left to whoever reaps orphans.
  auto status = child.waitUntil(Clock::now() + options.killWait);
  if (!status) return std::unexpected(status.error());
  if (!*status) return fail(options.spawn.program + " did not end after it was killed");
  result.status = **status;
  return result;
}

}  // namespace foundation::process
