#pragma once
// A private root for integration tests that need root, the compiled-in
// locations or several accounts.
//
// PrivateRoot::start() runs the private-root runner (tests/tools), which
// enters new mount and process namespaces and builds a fresh tmpfs root:
//   - /usr, /etc, the program and library directories and the build tree are
//     bound read-only (plus any Options::readOnly path, at the same place);
//   - /Applications (root:admin 0775), /Library with "Application Support" and
//     "PrivilegedHelperTools", /private/var/run, /private/var/root (root's home,
//     /var -> private/var), /tmp and the homes /Users/<name> are made fresh
//     (a read-only path below one of them, such as a checkout under /tmp, is
//     reached through it all the same, so a test that lists one of them lists
//     a folder of its own below it instead);
//   - a private passwd and group file with the accounts below are bound over
//     /etc/passwd and /etc/group (writable in place: write() to them replaces
//     the account list for later lookups);
//   - every Options::fakes program is replaced by the given file, and every
//     Options::setUidFakes program by a copy of the file on the root's own
//     tmpfs, owned by root with the set-user-id bit (mode 04755).
// The runner stays process 1 of the new process namespace: orphans are reaped
// and everything started inside ends with the PrivateRoot. The host is never
// changed.
//
// Every call is one step, answered before the next; paths are paths inside the
// root. A step that fails returns an error with the runner's reason.
//
//   QM_START_PRIVATE_ROOT(root);                       // skips when no root can be made
//   ASSERT_TRUE(root.writeFile("/tmp/x", "hi\n", kAlice, 0600));
//   auto ran = root.run({.argv = {"/usr/bin/id", "-u"}, .as = kAlice});
//   EXPECT_EQ(ran->output, "501\n");

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/error.hpp"

namespace qm::test {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accounts of every private root. All three users are in "staff" (20);
// "admin" is group 80; root's home is /var/root.
inline constexpr Identity kRoot{0, 0};
inline constexpr Identity kAlice{501, 20};  // home /Users/alice
inline constexpr Identity kBob{502, 20};    // home /Users/bob
inline constexpr Identity kCarol{503, 20};  // home /Users/carol
inline constexpr gid_t kStaffGroup = 20;
inline constexpr gid_t kAdminGroup = 80;

// Recognised by identity: the machine cannot make a private root (not root,
// no namespaces); tests skip on it.
extern const foundation::ErrorIdentity kPrivateRootUnavailable;

struct PrivateRootOptions {
  // Host paths bound read-only at the same place; the build tree always is.
  std::vector<std::string> readOnly;
  // {system program path, host file}: the file replaces the program inside.
  std::vector<std::pair<std::string, std::string>> fakes;
  // The same, for programs that run with root's rights whoever starts them.
  std::vector<std::pair<std::string, std::string>> setUidFakes;
};

// One program run inside the root.
struct Command {
  std::vector<std::string> argv;  // argv[0] is the absolute program path
  Identity as = kRoot;            // real and effective ids; no supplementary groups
  std::vector<std::string> environment;  // exactly these "NAME=value" strings
  std::string input;                     // standard input, then end of file
  std::string directory = "/";
  std::chrono::milliseconds deadline{20000};  // killed (with its process group) after this
};

struct Outcome {
  enum class End { exited, signaled, timedOut };
  End end = End::exited;
  int code = 0;  // exit status, or the signal number
  std::string output;
  std::string errors;
  bool exitedWith(int status) const { return end == End::exited && code == status; }
};

struct FileStatus {
  std::string type;  // "file", "directory", "symlink" or "other"
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits with set-id and sticky bits
  nlink_t links = 0;
  off_t size = 0;
};

// A program started in the background; output and errors go to files inside
// the root (outputPath(), errorsPath()).
struct Job {
  long long id = 0;
  pid_t pid = 0;  // as seen inside the root's process namespace
  std::string outputPath() const;
  std::string errorsPath() const;
};

class PrivateRoot {
 public:
  static foundation::Result<std::unique_ptr<PrivateRoot>> start(PrivateRootOptions options = {});
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  // Creates or truncates a file (never through a final symbolic link), then
  // sets its owner and mode exactly.
  foundation::Status writeFile(const std::string& path, const std::string& content, Identity owner, mode_t mode);
  // Copies a host-visible file (for example from the build tree) to `path`.
  foundation::Status copyFile(const std::string& source, const std::string& path, Identity owner, mode_t mode);
  // Creates missing parents as root 0755 and the directory itself, then sets
  // its owner and mode exactly (also when it already existed).
  foundation::Status makeDirectory(const std::string& path, Identity owner, mode_t mode);
  foundation::Status symlink(const std::string& target, const std::string& path);
  foundation::Status hardLink(const std::string& existing, const std::string& path);
  foundation::Status changeMode(const std::string& path, mode_t mode);
  foundation::Status changeOwner(const std::string& path, Identity owner);  // the link itself
  foundation::Status remove(const std::string& path);                       // file or empty directory
  foundation::Result<std::string> readFile(const std::string& path);
  foundation::Result<FileStatus> status(const std::string& path);  // does not follow a final link
  foundation::Result<std::vector<std::string>> list(const std::string& directory);  // sorted names

  // Runs a program to its end (or its deadline) and captures what it wrote.
  foundation::Result<Outcome> run(const Command& command);
  // Starts a program in the background (its deadline is not used).
  foundation::Result<Job> start(const Command& command);
  // Waits up to `deadline`; nothing while the job still runs.
  foundation::Result<std::optional<Outcome>> wait(const Job& job, std::chrono::milliseconds deadline);
  // Sends `signal` to the job's process group, then SIGKILL after `grace`; the
  // job's end. The job's output stays readable.
  foundation::Result<Outcome> stop(const Job& job, int signal, std::chrono::milliseconds grace);

 private:
  PrivateRoot(pid_t runner, int control) : runner_(runner), control_(control) {}
  foundation::Result<std::vector<std::string>> step(const std::vector<std::string>& request,
                                                    std::chrono::milliseconds patience);
  pid_t runner_;
  int control_;
};

}  // namespace qm::test

// Starts a private root named `var` (a PrivateRoot&) in a test body; skips the
// test with the reason when the machine cannot make one, fails it when the
// runner breaks.
#define QM_START_PRIVATE_ROOT(var, ...)                                                              \
  auto var##_started_ = ::qm::test::PrivateRoot::start(__VA_ARGS__);                                  \
  if (!var##_started_ && var##_started_.error().is(::qm::test::kPrivateRootUnavailable)) {            \
    GTEST_SKIP() << "no private root here: " << var##_started_.error().text();                         \
  }                                                                                                  \
  ASSERT_TRUE(var##_started_) << var##_started_.error().text();                                       \
  ::qm::test::PrivateRoot& var = **var##_started_
