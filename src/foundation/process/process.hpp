#pragma once
// Starting programs with an exact argument vector and environment. Only the
// three standard descriptors reach the child; its signal mask is empty and
// SIGPIPE, SIGINT and SIGTERM are back at their defaults, so it can be stopped.
// A root caller may run the child as another account.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::process {

using Clock = std::chrono::steady_clock;

struct Stream {
  enum class Mode { null, inherit, pipe, descriptor, output };
  Mode mode = Mode::null;
  int fd = -1;

  static Stream null() { return {Mode::null, -1}; }
  static Stream inherit() { return {Mode::inherit, -1}; }
  static Stream pipe() { return {Mode::pipe, -1}; }
  // The child gets a duplicate of fd; the caller keeps its own.
  static Stream descriptor(int fd) { return {Mode::descriptor, fd}; }
  // Standard error only: whatever the child's standard output is, so that a
  // captured output holds both streams as the child wrote them.
  static Stream sameAsOutput() { return {Mode::output, -1}; }
};

// The identity a child runs with instead of the caller's: real, effective and
// saved ids all set, and no supplementary groups.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct SpawnOptions {
  std::string program;                  // path of the executable; no search
  std::vector<std::string> arguments;   // the whole vector, argv[0] included
  std::vector<std::string> environment; // exactly the child's environment
  std::string workingDirectory;         // empty: this process's
  Stream input = Stream::null();
  Stream output = Stream::null();
  Stream error = Stream::null();
  bool newProcessGroup = false;         // the child leads a group of its own
  // Runs the child as this account (the caller must be root). The identity
  // cannot be changed by posix_spawn, so such a child is forked and set up
  // with async-signal-safe calls only; every other signal disposition is back
  // at its default too.
  std::optional<Account> account;
  // Sent to the child when the thread that started it ends, above all when
  // this process dies: for a child that must never outlive its parent (a
  // group kill cannot reach it then). Start such a child from a thread that
  // lives until the child is waited for. The child is forked as for `account`.
  int parentDeathSignal = 0;
};

struct ExitStatus {
  bool exited = false;  // ended by exit (else by a signal)
  int code = 0;         // exit status when exited
  int signal = 0;       // terminating signal otherwise
  bool success() const { return exited && code == 0; }
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes our pipe ends; never waits or kills. A child not waited for is
  // left to reapAdopted().
  ~Child();

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  int output() const { return output_; }
  int error() const { return error_; }
  void closeInput();
  // Hands our end of the piped input to the caller, who closes it.
  int releaseInput() { return std::exchange(input_, -1); }
  // Hands our end of a piped output stream to the caller, who closes it.
  int releaseOutput() { return std::exchange(output_, -1); }
  int releaseError() { return std::exchange(error_, -1); }
  // Readable (POLLIN) once the child has ended; owned by the Child.
  int processDescriptor() const { return pidfd_; }

  // Blocks until the child ends and reaps it.
  Result<ExitStatus> wait();
  // Waits until the deadline; nullopt when the child is still running then.
  Result<std::optional<ExitStatus>> waitUntil(Clock::time_point deadline);
  // Signals the child, or its whole group when it leads one.
  void signal(int number) const;

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
};

Result<Child> spawn(const SpawnOptions& options);

// Makes this process the reaper of its orphaned descendants: a process whose
// parent ends is handed to this one instead of to PID 1, so that its end no
// longer depends on how soon PID 1 collects it.
Status adoptOrphans();
// Collects, without waiting, every ended child that no Child object stands
// for: orphans handed over by adoptOrphans(), and children whose Child was
// dropped without waiting. A child that a Child object may still wait for is
// left to it.
void reapAdopted();

struct RunOptions {
  SpawnOptions spawn;                   // pipe modes are chosen by run() for captured streams
  std::optional<std::string> inputBytes;  // written to standard input, then closed
  bool captureOutput = false;
  bool captureError = false;
  size_t captureLimit = 1 << 20;        // per stream; the rest is read and dropped
  std::chrono::milliseconds timeLimit{0};  // 0: none
  // Output beyond captureLimit on either stream ends the run at once, as the
  // time limit does: the group is killed and the stream marked truncated.
  bool stopAtCaptureLimit = false;
  // After the group was killed, how long to wait for the child to end before
  // the run fails and leaves it behind.
  std::chrono::milliseconds killWait{5000};
};

struct RunResult {
  ExitStatus status;
  bool timedOut = false;  // the group was killed at the deadline
  std::string output;
  std::string errorOutput;
  bool outputTruncated = false;
  bool errorTruncated = false;
};

// Runs the program to its end in a process group of its own; at the deadline
// the whole group is killed and the result says so.
Result<RunResult> run(RunOptions options);

}  // namespace foundation::process
