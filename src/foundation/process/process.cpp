#include "foundation/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace foundation::process {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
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
    return failErrno("wait");
  }
  reaped_ = true;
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

Result<Child> spawn(const SpawnOptions& options) {
  if (options.arguments.empty()) return fail("empty argument vector");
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

  Child child;
  int childEnds[3] = {-1, -1, -1};
  auto closeChildEnds = [&] {
    for (int& fd : childEnds) closeFd(fd);
  };
  const Stream* streams[3] = {&options.input, &options.output, &options.error};
  int* parentEnds[3] = {&child.input_, &child.output_, &child.error_};
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = *streams[target];
    switch (stream.mode) {
      case Stream::Mode::null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Mode::inherit:
        break;
      case Stream::Mode::descriptor:
        posix_spawn_file_actions_adddup2(&setup.actions, stream.fd, target);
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
        posix_spawn_file_actions_adddup2(&setup.actions, childEnds[target], target);
        break;
      }
    }
  }
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> argv = pointers(options.arguments);
  std::vector<char*> envp = pointers(options.environment);
  pid_t pid = -1;
  int error = posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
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
      (void)child.wait();
      return fail(std::move(cause));
    }
    if (ready == 0) {
      result.timedOut = true;
      break;
    }
    if (outIndex >= 0 && entries[outIndex].revents) readInto(out, options.captureLimit);
    if (errIndex >= 0 && entries[errIndex].revents) readInto(err, options.captureLimit);
    if (inIndex >= 0 && entries[inIndex].revents) {
      ssize_t wrote = ::write(child.input(), pending.data(), pending.size());
      if (wrote > 0) pending.remove_prefix(static_cast<size_t>(wrote));
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) child.closeInput();
    }
    if (pidIndex >= 0 && entries[pidIndex].revents) exited = true;
  }
  if (out.fd >= 0) ::close(out.fd);
  if (err.fd >= 0) ::close(err.fd);
  child.closeInput();
  if (result.timedOut) child.signal(SIGKILL);
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace foundation::process
