#include "bootstrap/supervision/supervision.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/process/process.hpp"

extern char** environ;

namespace bootstrap::supervision {

using foundation::Error;
using foundation::fail;
namespace json = foundation::json;
namespace process = foundation::process;
using Clock = std::chrono::steady_clock;

// How long the sentinel's group has to end after SIGTERM before it is killed.
// Test builds can shorten it through QM_TEST_GUARD_GRACE_MS.
constexpr std::chrono::milliseconds kTerminationGrace{5000};

records::EventFields BindingRecord::eventFields() const {
  return {
      {"detachedDescendantsCovered", json::Value::boolean(detachedDescendantsCovered)},
      {"group", json::Value::integer(group)},
      {"groupLeaderRetained", json::Value::boolean(groupLeaderRetained)},
      {"kind", json::Value::string(kind)},
      {"nonce", json::Value::string(nonce)},
  };
}

json::Value BindingRecord::value() const {
  std::vector<json::Value::Member> members;
  for (auto& [name, member] : eventFields()) members.emplace_back(name, member);
  return json::Value::object(std::move(members));
}

namespace {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

// Keeps the last entry of every name, in the order of those last entries.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& environment) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < environment.size(); ++i) {
    last[environment[i].substr(0, environment[i].find('='))] = i;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < environment.size(); ++i) {
    if (last[environment[i].substr(0, environment[i].find('='))] == i) out.push_back(environment[i]);
  }
  return out;
}

class MacOwned final : public Owned {
 public:
  // giveUp: an event descriptor, owned from here on, that ends the wait for
  // the sentinel.
  MacOwned(process::Child sentinel, int giveUp, std::shared_ptr<foundation::sync::Notifier> notifier,
           std::string nonce, GroupTimings timings)
      : group_(sentinel.pid()),
        input_(sentinel.releaseInput()),
        giveUp_(giveUp),
        done_(notifier ? std::move(notifier) : std::make_shared<foundation::sync::Notifier>()),
        nonce_(std::move(nonce)),
        timings_(timings) {
    waiter_ = std::thread([this, child = std::move(sentinel)]() mutable { awaitSentinel(child); });
  }

  // Never waits for the sentinel: one that has not ended by now (stopped,
  // wedged or very slow, its stop reported unconfirmed) is no longer waited
  // for, and is left to the reaper of adopted children if it ever ends.
  ~MacOwned() override {
    closeInput();
    uint64_t one = 1;
    (void)!::write(giveUp_, &one, sizeof one);
    if (waiter_.joinable()) waiter_.join();
    ::close(giveUp_);
  }

  BindingRecord binding() const override {
    BindingRecord record;
    record.detachedDescendantsCovered = false;
    record.group = group_;
    record.groupLeaderRetained = true;
    record.kind = std::string(kOwnershipKind);
    record.nonce = foundation::crypto::sha256Hex(nonce_);
    return record;
  }

  foundation::sync::OneSlot<Empty>& done() override { return done_; }

  Status stop() override {
    std::call_once(stopOnce_, [this] { stopResult_ = runStop(); });
    return stopResult_;
  }

 private:
  // Closing the sentinel's input is the one stop signal.
  void closeInput() {
    std::lock_guard lock(inputMutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  Status runStop() {
    closeInput();
    if (!ended_.waitUntil(Clock::now() + timings_.sentinelEnd)) return fail("Mac native stop unconfirmed");
    return observeGroupClosure(signalZeroProbe(group_), timings_.closureLimit, timings_.pollInterval);
  }

  // Runs in the waiter task until the sentinel ends (then collects it and
  // reports "done") or this object gives up on it.
  void awaitSentinel(process::Child& sentinel) {
    pollfd entries[2] = {{sentinel.processDescriptor(), POLLIN, 0}, {giveUp_, POLLIN, 0}};
    while (::poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    if (entries[0].revents == 0) return;
    (void)sentinel.wait();
    ended_.set();
    done_.tryPut(Empty{});
  }

  pid_t group_;
  std::mutex inputMutex_;
  int input_;
  int giveUp_;
  foundation::sync::OneSlot<Empty> done_;
  foundation::sync::Latch ended_;
  std::once_flag stopOnce_;
  Status stopResult_;
  std::string nonce_;
  GroupTimings timings_;
  std::thread waiter_;
};

}  // namespace

GroupProbe signalZeroProbe(pid_t group) {
  return [group] {
    // Members that ended and were handed to this process are collected
    // first: a zombie still counts as a member of its group.
    process::reapAdopted();
    return ::kill(-group, 0) == 0 ? 0 : errno;
  };
}

Status observeGroupClosure(const GroupProbe& probe, std::chrono::milliseconds limit,
                           std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int error = probe();
    if (error == ESRCH) return {};
    if (error != 0 && error != EPERM) {
      return fail(Error::wrap("native process group observation failed; files preserved: ", Error::system(error)));
    }
    if (Clock::now() >= deadline) {
      if (error == EPERM) {
        return fail(Error::wrap("native process group closure unconfirmed; files preserved: ", Error::system(error)));
      }
      return fail("native process group still present; files preserved");
    }
    std::this_thread::sleep_for(interval);
  }
}

Result<std::unique_ptr<Owned>> startOwned(const std::string& bootstrapPath, std::vector<std::string> environment,
                                          const std::string& nonce, const Spec& spec,
                                          std::shared_ptr<foundation::sync::Notifier> notifier,
                                          GroupTimings timings) {
  if (bootstrapPath.empty()) return fail("cannot find executable path");
  process::SpawnOptions options;
  options.program = bootstrapPath;
  options.arguments = {bootstrapPath, "--group-guard"};
  options.environment = currentEnvironment();
  options.input = process::Stream::pipe();
  options.output = process::Stream::descriptor(STDERR_FILENO);
  options.error = process::Stream::descriptor(STDERR_FILENO);
  options.newProcessGroup = true;
  auto started = process::spawn(options);
  if (!started) return std::unexpected(started.error());

  // The sentinel sees its input end and stops its group; it is collected
  // when it ends in time, otherwise left to the reaper of adopted children.
  auto abandon = [&](foundation::Error error) -> Result<std::unique_ptr<Owned>> {
    started->closeInput();
    (void)started->waitUntil(Clock::now() + timings.sentinelEnd);
    return std::unexpected(std::move(error));
  };
  GuardSpec guard{spec, std::move(environment)};
  std::string line = json::encode(guard);
  line += '\n';
  if (auto written = foundation::files::writeAll(started->input(), line, "guard specification"); !written) {
    return abandon(written.error());
  }
  int giveUp = ::eventfd(0, EFD_CLOEXEC);
  if (giveUp < 0) return abandon(Error::fromErrno("eventfd"));
  return std::unique_ptr<Owned>(new MacOwned(std::move(*started), giveUp, std::move(notifier), nonce, timings));
}

namespace {

// Blocks SIGINT and SIGTERM in every thread and hands them over as readable
// events, so the sentinel survives its own group's SIGTERM.
int signalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits until one of the descriptors is readable or the deadline passes.
void waitReadable(std::initializer_list<int> fds, std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> entries;
  for (int fd : fds) {
    if (fd >= 0) entries.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    int ready = ::poll(entries.data(), entries.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

Status runGroupGuard(foundation::lines::LineReader& reader, const GuardSpec& guard) {
  if (::getpgrp() != ::getpid()) return fail("native sentinel must own its own process group");
  const Spec& spec = guard.spec;
  auto sum = records::digest(spec.entry);
  if (!sum || *sum != spec.sha256) return fail("guard program checksum differs");

  int signals = signalDescriptor();
  if (signals < 0) return foundation::failErrno("signalfd");

  process::SpawnOptions options;
  options.program = spec.entry;
  options.arguments.push_back(spec.entry);
  options.arguments.insert(options.arguments.end(), spec.args.begin(), spec.args.end());
  options.environment = lastEntryWins(guard.env);
  options.workingDirectory = spec.cwd;
  options.input = process::Stream::null();
  options.output = process::Stream::descriptor(STDERR_FILENO);
  options.error = process::Stream::descriptor(STDERR_FILENO);
  auto started = process::spawn(options);
  if (!started) return std::unexpected(started.error());
  process::Child application = std::move(*started);

  // The reader task ends at a "stop" line, the end of input or a read error,
  // and says so through an event descriptor the main flow can poll.
  int readerDone = ::eventfd(0, EFD_CLOEXEC);
  std::thread([&reader, readerDone] {
    for (;;) {
      auto line = reader.next();
      if (!line || !*line || **line == "stop") break;
    }
    uint64_t one = 1;
    (void)!::write(readerDone, &one, sizeof one);
  }).detach();

  waitReadable({signals, readerDone, application.processDescriptor()}, std::nullopt);
  ::kill(-::getpgrp(), SIGTERM);
  waitReadable({application.processDescriptor()},
               Clock::now() + foundation::faults::shortenedWait("QM_TEST_GUARD_GRACE_MS", kTerminationGrace));
  ::kill(-::getpgrp(), SIGKILL);
  // The group kill includes this process; nothing runs past it.
  ::_exit(1);
}

Status recoverInstalledOwner(const std::string& root, GroupTimings timings) {
  if (auto cleared = records::removeRecordTemporaries(root, installation::kLockedRootRecords); !cleared) {
    return cleared;
  }
  const std::string path = foundation::paths::join(root, kActiveOwnerFile);
  BindingRecord record;
  auto read = records::readJSON(path, record);
  if (!read) {
    if (!read.error().notFound()) return read;
  } else {
    const bool recognised = record.kind == kOwnershipKind && record.groupLeaderRetained &&
                            !record.detachedDescendantsCovered && record.group >= 2 &&
                            record.group <= 1'073'741'824 && foundation::patterns::isDigest(record.nonce);
    if (!recognised) return fail("unknown Mac ownership record preserved");
    if (auto closed = observeGroupClosure(signalZeroProbe(static_cast<pid_t>(record.group)), timings.closureLimit,
                                          timings.pollInterval);
        !closed) {
      return closed;
    }
    if (::unlink(path.c_str()) != 0) return foundation::failErrno("remove " + path);
  }
  return app_wrapper::recoverMacWrapper(root);
}

}  // namespace bootstrap::supervision
