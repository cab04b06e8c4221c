/*
 * Drives a private-root runner, a child process started as root that answers requests over a Unix
 * socket pair. PrivateRoot::start spawns it with its end of the pair as descriptor 3 and waits for
 * a hello. After that, every file or process operation builds a list of string fields and goes
 * through step, which sends it, waits for one reply and requires the reply to begin with "ok". The
 * one shared state is control_: once a reply is missing, step closes it and every later call
 * fails. The destructor closes the channel and reaps the runner.
 */
#include "support/private_root.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "support/private_root_protocol.hpp"

#ifndef QM_PRIVATE_ROOT_RUNNER
#error "QM_PRIVATE_ROOT_RUNNER names the runner executable (set by tests/tools)"
#endif
#ifndef QM_PRIVATE_ROOT_BUILD_DIR
#error "QM_PRIVATE_ROOT_BUILD_DIR names the build tree (set by tests/tools)"
#endif

namespace qm::test {

using foundation::Error;
using foundation::fail;
using foundation::Result;
using foundation::Status;

// Marks failures that come from the host rather than the test: no root privileges, or a runner
// that reports "unavailable". Callers can tell these errors apart from others by this identity.
const foundation::ErrorIdentity kPrivateRootUnavailable{"private root unavailable"};

namespace {

// How long a step may take beyond its own deadline before the runner is
// considered stuck.
constexpr std::chrono::milliseconds kPatience{30000};

std::string decimal(long long value) { return std::to_string(value); }
// Writes the mode in base 8 with a leading zero, so 0755 gives "0755" and 0 gives "00".
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

// Accepts only a whole base-10 field: "42" gives 42, while "42x", an empty field or an overflowing
// one gives -1.
long long parseNumber(const std::string& text) {
  try {
    size_t used = 0;
    long long value = std::stoll(text, &used, 10);
    return used == text.size() ? value : -1;
  } catch (...) {
    return -1;
  }
}

// Reads the end kind at at and the code at at+1. Output and errors are taken only when two more
// fields follow; otherwise they stay empty. Example: {"ok","signaled","9"} with at 1 gives a
// signaled outcome with code 9 and no output.
Result<Outcome> outcomeFrom(const std::vector<std::string>& reply, size_t at) {
  if (reply.size() < at + 2) return fail("private root: short outcome");
  Outcome outcome;
  const std::string& end = reply[at];
  if (end == "exited") {
    outcome.end = Outcome::End::exited;
  } else if (end == "signaled") {
    outcome.end = Outcome::End::signaled;
  } else if (end == "timeout") {
    outcome.end = Outcome::End::timedOut;
  } else {
    return fail("private root: unknown outcome " + end);
  }
  outcome.code = static_cast<int>(parseNumber(reply[at + 1]));
  if (reply.size() >= at + 4) {
    outcome.output = reply[at + 2];
    outcome.errors = reply[at + 3];
  }
  return outcome;
}

// The fields shared by "run" and "start" after their own: environment, argv.
void appendProgram(std::vector<std::string>& request, const Command& command) {
  // The environment count comes first so the runner can tell where argv begins. Environment
  // {"A=1"} with argv {"/bin/true"} appends "1", "A=1", "/bin/true".
  request.push_back(decimal(static_cast<long long>(command.environment.size())));
  request.insert(request.end(), command.environment.begin(), command.environment.end());
  request.insert(request.end(), command.argv.begin(), command.argv.end());
}

// Keeps only whether the step succeeded and drops the reply's fields.
Status done(const Result<std::vector<std::string>>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

// A started job's output and errors lie in files inside the root, named by the job's id.
std::string Job::outputPath() const { return "/.private-root/jobs/" + std::to_string(id) + ".out"; }
std::string Job::errorsPath() const { return "/.private-root/jobs/" + std::to_string(id) + ".err"; }

// Refuses before spawning anything unless the effective user is root. The runner's arguments
// always make the build tree read-only first, then add each further read-only path and each fake
// as program=file.
Result<std::unique_ptr<PrivateRoot>> PrivateRoot::start(PrivateRootOptions options) {
  if (geteuid() != 0) return fail(Error("the private root needs root", kPrivateRootUnavailable));
  int pair[2];
  // Close-on-exec keeps both ends out of other programs this process runs; the runner receives its
  // end as descriptor 3 through the file actions below.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return foundation::failErrno("socketpair");
  std::vector<std::string> arguments = {QM_PRIVATE_ROOT_RUNNER, "--control-fd", "3", "--read-only",
                                        QM_PRIVATE_ROOT_BUILD_DIR};
  for (const std::string& path : options.readOnly) {
    arguments.push_back("--read-only");
    arguments.push_back(path);
  }
  for (const auto& [program, file] : options.fakes) {
    arguments.push_back("--fake");
    arguments.push_back(program + "=" + file);
  }
  for (const auto& [program, file] : options.setUidFakes) {
    arguments.push_back("--setuid-fake");
    arguments.push_back(program + "=" + file);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  // Closes every descriptor from 4 up in the child, so the runner holds only the standard
  // descriptors and the control channel.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t runner = -1;
  char* environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  int spawned = posix_spawn(&runner, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the runner's end at once, so the runner's exit shows up as end of file on
  // control_.
  close(pair[1]);
  if (spawned != 0) {
    close(pair[0]);
    return fail(Error::system(spawned, "start the private-root runner"));
  }
  // From here the unique_ptr owns the runner, so each failure below returns through the
  // destructor, which closes the channel and reaps the child.
  std::unique_ptr<PrivateRoot> root(new PrivateRoot(runner, pair[0]));
  struct pollfd watched = {root->control_, POLLIN, 0};
  // The runner must send its hello within kPatience. "ready" hands over the root, "unavailable"
  // becomes kPrivateRootUnavailable with the runner's reason, and any other word becomes a plain
  // failure.
  if (poll(&watched, 1, static_cast<int>(kPatience.count())) != 1) return fail("private root: runner did not start");
  auto hello = wire::receive(root->control_);
  if (!hello || hello->empty()) return fail("private root: runner ended during set-up");
  if ((*hello)[0] == "ready") return root;
  std::string reason = hello->size() > 1 ? (*hello)[1] : std::string("no reason given");
  if ((*hello)[0] == "unavailable") return fail(Error(reason, kPrivateRootUnavailable));
  return fail("private root: " + reason);
}

// Checks for the runner's exit up to 1000 times at 10 ms intervals, about ten seconds. After that
// it sends SIGKILL and waits for the runner without a limit.
PrivateRoot::~PrivateRoot() {
  // Closing the control channel ends process 1, and with it every process
  // inside the root.
  if (control_ >= 0) close(control_);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(runner_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(runner_, SIGKILL);
  waitpid(runner_, nullptr, 0);
}

// Sends the request, then waits up to patience for an answer, retrying a poll that a signal cut
// short, and reads one reply. A timeout, end of file or empty reply closes the channel for good. A
// reply other than "ok" fails with the request's verb and the runner's second field. An accepted
// reply is returned whole, "ok" included, so callers read their fields from index 1.
Result<std::vector<std::string>> PrivateRoot::step(const std::vector<std::string>& request,
                                                   std::chrono::milliseconds patience) {
  if (control_ < 0) return fail("private root: the runner is gone");
  if (!wire::send(control_, request)) return fail("private root: cannot send " + request[0]);
  struct pollfd watched = {control_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, static_cast<int>(patience.count()));
  } while (ready < 0 && errno == EINTR);
  std::optional<wire::Message> reply;
  if (ready == 1) reply = wire::receive(control_);
  if (!reply || reply->empty()) {
    // A runner that stops answering cannot be trusted with the next step.
    close(control_);
    control_ = -1;
    return fail("private root: no answer to " + request[0]);
  }
  if ((*reply)[0] != "ok") return fail(request[0] + ": " + (reply->size() > 1 ? (*reply)[1] : std::string()));
  return std::move(*reply);
}

// Sends the owner as decimal uid and gid, the mode as octal text, and the content as the last
// field.
Status PrivateRoot::writeFile(const std::string& path, const std::string& content, Identity owner, mode_t mode) {
  return done(step({"write", path, decimal(owner.uid), decimal(owner.gid), octal(mode), content}, kPatience));
}

Status PrivateRoot::copyFile(const std::string& source, const std::string& path, Identity owner, mode_t mode) {
  return done(step({"copy", source, path, decimal(owner.uid), decimal(owner.gid), octal(mode)}, kPatience));
}

Status PrivateRoot::makeDirectory(const std::string& path, Identity owner, mode_t mode) {
  return done(step({"mkdir", path, decimal(owner.uid), decimal(owner.gid), octal(mode)}, kPatience));
}

Status PrivateRoot::symlink(const std::string& target, const std::string& path) {
  return done(step({"symlink", target, path}, kPatience));
}

Status PrivateRoot::hardLink(const std::string& existing, const std::string& path) {
  return done(step({"link", existing, path}, kPatience));
}

Status PrivateRoot::changeMode(const std::string& path, mode_t mode) {
  return done(step({"chmod", path, octal(mode)}, kPatience));
}

Status PrivateRoot::changeOwner(const std::string& path, Identity owner) {
  return done(step({"chown", path, decimal(owner.uid), decimal(owner.gid)}, kPatience));
}

Status PrivateRoot::remove(const std::string& path) { return done(step({"remove", path}, kPatience)); }

Result<std::string> PrivateRoot::readFile(const std::string& path) {
  auto reply = step({"read", path}, kPatience);
  if (!reply) return std::unexpected(reply.error());
  // A valid answer is exactly "ok" followed by the file's contents.
  if (reply->size() != 2) return fail("private root: malformed read answer");
  return std::move((*reply)[1]);
}

Result<FileStatus> PrivateRoot::status(const std::string& path) {
  auto reply = step({"status", path}, kPatience);
  if (!reply) return std::unexpected(reply.error());
  // Expects six fields after "ok": type, uid, gid, mode, link count and size. Each number is
  // parsed in base 10, and a field that does not parse becomes -1 cast to its type.
  if (reply->size() != 7) return fail("private root: malformed status answer");
  const auto& r = *reply;
  return FileStatus{r[1],
                    static_cast<uid_t>(parseNumber(r[2])),
                    static_cast<gid_t>(parseNumber(r[3])),
                    static_cast<mode_t>(parseNumber(r[4])),
                    static_cast<nlink_t>(parseNumber(r[5])),
                    static_cast<off_t>(parseNumber(r[6]))};
}

Result<std::vector<std::string>> PrivateRoot::list(const std::string& directory) {
  auto reply = step({"list", directory}, kPatience);
  if (!reply) return std::unexpected(reply.error());
  // Each field after "ok" is one entry, so an empty folder gives an empty list.
  return std::vector<std::string>(reply->begin() + 1, reply->end());
}

// The runner enforces the deadline itself, so the step waits deadline plus kPatience for the
// answer; a 5000 ms deadline allows 35000 ms before the channel is given up.
Result<Outcome> PrivateRoot::run(const Command& command) {
  if (command.argv.empty()) return fail("private root: nothing to run");
  std::vector<std::string> request = {"run",
                                      decimal(command.as.uid),
                                      decimal(command.as.gid),
                                      command.directory,
                                      decimal(command.deadline.count()),
                                      command.input};
  appendProgram(request, command);
  auto reply = step(request, command.deadline + kPatience);
  if (!reply) return std::unexpected(reply.error());
  return outcomeFrom(*reply, 1);
}

// Unlike run, no deadline is sent. The answer carries the job's id and process id and is waited
// for only kPatience.
Result<Job> PrivateRoot::start(const Command& command) {
  if (command.argv.empty()) return fail("private root: nothing to start");
  std::vector<std::string> request = {"start", decimal(command.as.uid), decimal(command.as.gid), command.directory,
                                      command.input};
  appendProgram(request, command);
  auto reply = step(request, kPatience);
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != 3) return fail("private root: malformed start answer");
  return Job{parseNumber((*reply)[1]), static_cast<pid_t>(parseNumber((*reply)[2]))};
}

Result<std::optional<Outcome>> PrivateRoot::wait(const Job& job, std::chrono::milliseconds deadline) {
  auto reply = step({"wait", decimal(job.id), decimal(deadline.count())}, deadline + kPatience);
  if (!reply) return std::unexpected(reply.error());
  // A reply of just "running" means the job had not ended within deadline, which gives an empty
  // optional; any other reply must parse as an outcome.
  if (reply->size() == 2 && (*reply)[1] == "running") return std::optional<Outcome>();
  auto outcome = outcomeFrom(*reply, 1);
  if (!outcome) return std::unexpected(outcome.error());
  return std::optional<Outcome>(std::move(*outcome));
}

// Sends the signal number and the grace period in milliseconds. The step allows grace plus
// kPatience for the answer, which carries the job's outcome.
Result<Outcome> PrivateRoot::stop(const Job& job, int signal, std::chrono::milliseconds grace) {
  auto reply = step({"stop", decimal(job.id), decimal(signal), decimal(grace.count())}, grace + kPatience);
  if (!reply) return std::unexpected(reply.error());
  return outcomeFrom(*reply, 1);
}

}  // namespace qm::test
