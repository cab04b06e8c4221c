/*
 * Runs one supervised program from start to finish. start() checks the launch specification and
 * the program's checksum, creates the data directory, draws a nonce, and opens the loopback
 * control endpoint. It then builds the program's environment, starts the owned group and, when an
 * installation root is known, writes the group's binding to "active-owner.json". watch() waits
 * under the notifier's mutex on the queues in SupervisorState (readiness, update, removal, program
 * end, stop line, signal) and on the readiness deadline, then turns the first decisive entry into
 * a group stop and a result. Two background threads feed the stop and signal queues from standard
 * input and from SIGINT or SIGTERM.
 */
#include "bootstrap/supervision/supervision.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervisor_state_internal.hpp"
#include "foundation/crypto/random.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "platform/executable_path.hpp"

// The process environment, read by processEnvironment when the options supply none.
extern char** environ;

namespace bootstrap::supervision {

using foundation::Error;
using foundation::fail;
namespace http = foundation::http;
namespace json = foundation::json;
using Clock = std::chrono::steady_clock;

// Each builds an Error from both the identity's name and the identity, so callers can match the
// result by identity rather than by message text.
Error generationRequested() { return Error(kGenerationRequested.name, kGenerationRequested); }
Error removalRequested() { return Error(kRemovalRequested.name, kRemovalRequested); }
Error readinessNotEstablished() { return Error(kReadinessNotEstablished.name, kReadinessNotEstablished); }

// takeUntil consumes the done entry if the program ends within the drain, so a later watch never
// sees that end as Source::done. stop() runs either way, because only stop() confirms that the
// whole group is gone.
Status stopForTransition(Owned& owned, std::chrono::milliseconds drain) {
  const bool exited = owned.done().takeUntil(Clock::now() + drain).has_value();
  records::emit("transition-drain", {{"programExited", json::Value::boolean(exited)}});
  return owned.stop();
}

namespace {

// ---- SIGINT and SIGTERM as queue entries while the supervisor watches.

// One pipe for the life of the process: a handler that runs late must never
// write into a descriptor that has since been reused.
int signalPipeWriteEnd = -1;
int signalPipeReadEnd = -1;

// Does only async-signal-safe work: one byte with the signal number goes into the nonblocking
// pipe. errno is saved and restored so the interrupted code sees its own value.
void onSignal(int number) {
  const int saved = errno;
  // SIGINT and SIGTERM both fit in one char, so the reader gets the number back unchanged.
  const char byte = static_cast<char>(number);
  (void)!::write(signalPipeWriteEnd, &byte, 1);
  errno = saved;
}

class SignalWatch {
 public:
  // The pipe is made once per process, but each watch gets its own eventfd to stop its thread. If
  // either is missing, no handler is installed and installed_ stays false, so the previous
  // dispositions remain in force.
  explicit SignalWatch(foundation::sync::OneSlot<int>& queue) : queue_(queue) {
    static std::once_flag pipeOnce;
    std::call_once(pipeOnce, [] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalPipeReadEnd = fds[0];
        signalPipeWriteEnd = fds[1];
      }
    });
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalPipeReadEnd < 0 || stop_ < 0) return;
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted elsewhere in the process resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    installed_ = true;
    watcher_ = std::thread([this] { watch(); });
  }
  // The old handlers come back first, so no new bytes arrive for this watch. Then the eventfd
  // wakes the thread, and the join happens before the queue it writes to can go away.
  ~SignalWatch() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      watcher_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  // The stop eventfd is checked before the pipe, so a pending stop ends the thread even when
  // signal bytes are waiting. The pipe is nonblocking, so the inner read loop drains every waiting
  // byte and then ends.
  void watch() {
    for (;;) {
      pollfd entries[2] = {{signalPipeReadEnd, POLLIN, 0}, {stop_, POLLIN, 0}};
      // An interrupted poll simply retries; any other poll error ends the watcher for good.
      if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
      if (entries[1].revents != 0) return;
      char byte;
      while (::read(signalPipeReadEnd, &byte, 1) == 1) queue_.tryPut(byte);
    }
  }

  foundation::sync::OneSlot<int>& queue_;
  int stop_ = -1;
  bool installed_ = false;
  struct sigaction oldInt_{}, oldTerm_{};
  std::thread watcher_;
};

// ---- the "stop" line on standard input.

class InputWatch {
 public:
  // The eventfd lets the destructor interrupt a blocking reader.next call.
  InputWatch(foundation::lines::LineReader& reader, SupervisorState& state) : state_(state) {
    cancel_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, &reader] { run(reader); });
  }
  // ending_ is set under the notifier's mutex and followed by a notify, so a run() waiting for
  // room in the stop queue wakes and returns instead of queuing a stop. The eventfd write then
  // breaks a pending read, and the join follows both.
  ~InputWatch() {
    {
      std::lock_guard lock(state_.notifier->mutex);
      ending_ = true;
    }
    state_.notifier->changed.notify_all();
    uint64_t one = 1;
    (void)!::write(cancel_, &one, sizeof one);
    thread_.join();
    ::close(cancel_);
  }

 private:
  // An error, the end of input, or a "stop" line all leave the read loop. A closed standard input
  // therefore also asks for a stop, unless the destructor has already set ending_.
  void run(foundation::lines::LineReader& reader) {
    for (;;) {
      auto line = reader.next(cancel_);
      if (!line || !*line || **line == "stop") break;
    }
    // Waits for room, unless the supervisor is already on its way out.
    for (;;) {
      // After waking, ending_ is checked again under the lock. If tryPut still loses the slot to
      // another producer, the loop waits again.
      state_.notifier->wait([&] { return ending_ || !state_.stop.filledLocked(); });
      {
        std::lock_guard lock(state_.notifier->mutex);
        if (ending_) return;
      }
      if (state_.stop.tryPut(Empty{})) return;
    }
  }

  SupervisorState& state_;
  int cancel_ = -1;
  bool ending_ = false;  // guarded by the notifier's mutex
  std::thread thread_;
};

// ---- the program's environment.

bool dropsOwnEntry(std::string_view name, bool withCallback) {
  if (name == "QUILLMAR_INSTALL_ROOT" || name == "QUILLMAR_HEALTH_URL" || name == "QUILLMAR_HEALTH_NONCE" ||
      name == "QUILLMAR_DATA_ROOT" || name == "QUILLMAR_MANAGED_BACKGROUND" ||
      name.starts_with("QUILLMAR_NATIVE_OWNER_")) {
    return true;
  }
  return !withCallback && (name == "QUILLMAR_QA_ROOT" || name == "QUILLMAR_QA_UPDATE_CONFIG");
}

// Order: the filtered inherited entries, then spec.env, then the supervisor's own values. Spec
// names with the native-owner prefix are skipped so the spec cannot supply the owner URL or nonce.
// A name containing '=' or NUL, or a value containing NUL, fails the whole environment, since it
// could not form one NAME=value entry; the two-character view makes NUL one of the searched
// characters.
Result<std::vector<std::string>> programEnvironment(const std::vector<std::string>& own, const Spec& spec,
                                                    bool withCallback, const std::string& address,
                                                    const std::string& nonce, bool managed) {
  std::vector<std::string> out;
  for (const std::string& entry : own) {
    if (!dropsOwnEntry(std::string_view(entry).substr(0, entry.find('=')), withCallback)) out.push_back(entry);
  }
  for (const auto& [name, value] : spec.env) {
    if (name.starts_with("QUILLMAR_NATIVE_OWNER_")) continue;
    if (name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail("invalid environment");
    }
    out.push_back(name + "=" + value);
  }
  out.push_back("QUILLMAR_DATA_ROOT=" + spec.data);
  out.push_back("QUILLMAR_HEALTH_URL=http://" + address + "/ready");
  out.push_back("QUILLMAR_HEALTH_NONCE=" + nonce);
  // The native-owner variables appear only with window control. Their uninstall flag is "1" only
  // for a managed run, meaning a readiness callback plus an install root.
  if (spec.windowControl) {
    out.push_back("QUILLMAR_NATIVE_OWNER_URL=http://" + address + "/owner");
    out.push_back("QUILLMAR_NATIVE_OWNER_NONCE=" + nonce);
    out.push_back(std::string("QUILLMAR_NATIVE_OWNER_UNINSTALL=") + (managed ? "1" : "0"));
    if (spec.windowBackground) out.push_back("QUILLMAR_MANAGED_BACKGROUND=1");
  }
  return out;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // The null check on environ itself covers a process that has no environment at all.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

// The path is split on '/' and each prefix is rebuilt from "/", so "/a//b/" creates "/a" and then
// "/a/b". Missing levels are made 0700; existing ones keep their mode. The final stat is needed
// because EEXIST also covers a plain file, which is then reported as ENOTDIR.
Status makeDataDirectory(const std::string& path) {
  // Parents first, each created private when missing.
  std::string current;
  for (const std::string& element : [&] {
         std::vector<std::string> parts;
         std::string_view rest(path);
         while (!rest.empty()) {
           size_t slash = rest.find('/');
           // A slash at position 0 marks an empty piece, from a leading or doubled slash, which is
           // skipped.
           if (slash != 0) parts.emplace_back(rest.substr(0, slash));
           if (slash == std::string_view::npos) break;
           rest.remove_prefix(slash + 1);
         }
         return parts;
       }()) {
    current += "/" + element;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return foundation::failErrno("mkdir " + current);
  }
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return foundation::failErrno("stat " + path);
  if (!S_ISDIR(status.st_mode)) return fail(Error::system(ENOTDIR, "mkdir " + path));
  return {};
}

records::EventFields closedFields(std::string_view reason, const Status& stopped) {
  return {{"reason", json::Value::string(std::string(reason))},
          {"stopConfirmed", json::Value::boolean(stopped.has_value())}};
}

// The order matches the priority in which next() checks the queues.
enum class Source { ready, update, removal, done, stop, signal, timer };

// Runs everything from the start of the program to the end of its watch.
class Supervisor {
 public:
  // callback_ and options_ are kept as references, so both must outlive the Supervisor;
  // supervise() keeps them alive for its whole call.
  Supervisor(const ReadinessCallback& callback, foundation::lines::LineReader* input, UpdateRequest* update,
             const Spec& spec, const SupervisorOptions& options)
      : callback_(callback), input_(input), handover_(update), options_(options), state_(spec) {}

  // Both watcher threads are joined before anything else, since they use state_. The server then
  // closes, so serveControl no longer runs against the state.
  ~Supervisor() {
    // The order matters: nothing that uses the shared state may outlive it.
    inputWatch_.reset();
    signalWatch_.reset();
    if (releaseWindowRecord_) releaseWindowRecord_();
    if (server_) server_->close();
    if (state_.window) state_.window->close();
  }

  Status run() {
    if (auto started = start(); !started) return started;
    return watch();
  }

 private:
  Status start() {
    Spec& spec = state_.spec;
    // A launch specification needs absolute places, a bounded argument list, and a
    // readiness limit of 1 to 180 seconds (60 otherwise).
    if (!spec.entry.starts_with("/") || !spec.cwd.starts_with("/") || !spec.data.starts_with("/") ||
        spec.args.size() > 64) {
      return fail("invalid launch specification");
    }
    // For example, 0 or 200 becomes 60, while 30 stays 30.
    if (spec.timeoutSeconds < 1 || spec.timeoutSeconds > 180) spec.timeoutSeconds = 60;
    // The program is exactly the one named.
    auto sum = records::digest(spec.entry);
    if (!sum) return std::unexpected(sum.error());
    if (spec.sha256.size() != 64 || spec.sha256 != *sum) return fail("program checksum differs");
    // The data folder, and the nonce the application proves itself with.
    if (auto made = makeDataDirectory(spec.data); !made) return made;
    auto nonce = foundation::crypto::randomHex(32);
    if (!nonce) return std::unexpected(nonce.error());
    state_.nonce = *nonce;
    // The listener comes with the control endpoint below, which starts
    // answering only once the state below is complete.
    const std::string root = [&] {
      auto entry = spec.env.find("QUILLMAR_INSTALL_ROOT");
      return entry == spec.env.end() ? std::string() : entry->second;
    }();
    // A managed run needs both a readiness callback and QUILLMAR_INSTALL_ROOT in the spec's
    // environment.
    state_.managed = callback_ && !root.empty();
    state_.takesUpdates = handover_ != nullptr;
    // Window control.
    if (spec.windowControl) {
      WindowControlHooks hooks;
      hooks.quit = [this] { return state_.stop.tryPut(Empty{}); };
      // Uninstall is accepted only for a managed run whose readiness is established and whose
      // claimRequest succeeds. Only then is a removal queued.
      hooks.uninstall = [this] {
        if (!state_.managed || !state_.established || !state_.claimRequest()) return false;
        state_.removal.put(Empty{});
        return true;
      };
      hooks.registered = [] { records::emit("window-registered"); };
      if (callback_) {
        // With a callback, the initial intents are validated and queued until the application
        // registers its window endpoint.
        hooks.queueBeforeRegistration = true;
        hooks.deliveryFailed = [] {
          records::emit("window-action-failed",
                        {{"message", json::Value::string("individual window delivery not confirmed")}});
        };
      }
      hooks.client = options_.timings.windowClient;
      state_.window = std::make_unique<ManagedWindowControl>(state_.nonce, std::move(hooks));
      if (callback_) {
        if (!validWindowTransitionIntents(spec.windowIntents, spec.windowBackground)) {
          return fail("invalid initial window intents");
        }
        for (const ManagedWindowRequest& intent : spec.windowIntents) state_.window->queueIfWaiting(intent);
      }
    }
    // The control endpoint.
    auto server = http::Server::listenLoopback(
        [this](http::Request& request) { return serveControl(state_, request); }, options_.timings.endpoint);
    if (!server) return std::unexpected(server.error());
    server_ = std::move(*server);
    const std::string address = server_->address();
    // The program's environment.
    auto environment =
        programEnvironment(options_.environment ? *options_.environment : processEnvironment(), spec,
                           static_cast<bool>(callback_), address, state_.nonce, state_.managed);
    if (!environment) return std::unexpected(environment.error());
    const std::string ownerURL = "http://" + address + "/owner";
    if (spec.windowControl) {
      if (callback_) {
        // The returned clean-up is kept and runs in the destructor.
        auto release = publishInstalledWindow(root, spec.data, spec.windowGeneration, ownerURL, state_.nonce);
        if (!release) return std::unexpected(release.error());
        releaseWindowRecord_ = std::move(*release);
      } else {
        // The caller of --supervise reaches "/owner" only through this event.
        records::emit("window-control",
                      {{"nonce", json::Value::string(state_.nonce)}, {"url", json::Value::string(ownerURL)}});
      }
    }
    // The program, inside its sentinel's group.
    std::string bootstrap = options_.bootstrapPath;
    if (bootstrap.empty()) {
      auto own = platform::ownExecutablePath();
      if (!own) return std::unexpected(own.error());
      bootstrap = *own;
    }
    auto owned = startOwned(bootstrap, std::move(*environment), state_.nonce, spec, state_.notifier,
                            options_.timings.group);
    if (!owned) return std::unexpected(owned.error());
    owned_ = std::move(*owned);
    // The binding, for a later bootstrap after a crash.
    binding_ = owned_->binding();
    if (!root.empty()) {
      activeOwnerPath_ = foundation::paths::join(root, kActiveOwnerFile);
      // On a failed write the path is cleared, so the stop functions do not unlink a record this
      // run never wrote. The group is stopped because no crash record protects it.
      if (auto written = records::atomicJSONMode(activeOwnerPath_, binding_, 0600); !written) {
        activeOwnerPath_.clear();
        (void)owned_->stop();
        return written;
      }
    }
    // Started: report it, watch standard input and signals, and wait for
    // readiness (or report running at once when no health check is asked).
    records::emit("started", binding_.eventFields());
    if (input_) inputWatch_ = std::make_unique<InputWatch>(*input_, state_);
    if (options_.watchSignals) signalWatch_ = std::make_unique<SignalWatch>(state_.signal);
    // For example, timeoutSeconds 60 with the default 1000 ms unit sets a deadline 60 seconds from
    // now.
    readinessDeadline_ = Clock::now() + spec.timeoutSeconds * options_.timings.readinessSecond;
    // Without a health check the program counts as ready at once, so the timer source can never
    // fire.
    ready_ = !spec.health;
    if (!spec.health) records::emit("running", {{"healthEstablished", json::Value::boolean(false)}});
    return {};
  }

  // Entries are taken in a fixed priority. A pending update or removal therefore wins over the
  // program's own end, and the deadline counts only while not ready. Once ready, the wait has no
  // time limit. The notify runs after the lock is released, so a producer waiting for room can
  // fill the slot it just freed.
  Source next(std::optional<UpdateRequest>& update) {
    Source source;
    {
      std::unique_lock lock(state_.notifier->mutex);
      for (;;) {
        if (state_.ready.filledLocked()) {
          state_.ready.takeLocked();
          source = Source::ready;
        } else if (state_.update.filledLocked()) {
          update = state_.update.takeLocked();
          source = Source::update;
        } else if (state_.removal.filledLocked()) {
          state_.removal.takeLocked();
          source = Source::removal;
        } else if (owned_->done().filledLocked()) {
          owned_->done().takeLocked();
          source = Source::done;
        } else if (state_.stop.filledLocked()) {
          state_.stop.takeLocked();
          source = Source::stop;
        } else if (state_.signal.filledLocked()) {
          state_.signal.takeLocked();
          source = Source::signal;
        } else if (!ready_ && Clock::now() >= readinessDeadline_) {
          source = Source::timer;
        } else {
          if (ready_) {
            state_.notifier->changed.wait(lock);
          } else {
            state_.notifier->changed.wait_until(lock, readinessDeadline_);
          }
          continue;
        }
        break;
      }
    }
    // Whoever waits for room in a queue may go on.
    state_.notifier->changed.notify_all();
    return source;
  }

  // Every stop goes through here, so "active-owner.json" goes only after a
  // confirmed one.
  Status stopNow() {
    Status stopped = owned_->stop();
    if (stopped && !activeOwnerPath_.empty()) ::unlink(activeOwnerPath_.c_str());
    return stopped;
  }
  Status stopDraining() {
    Status stopped = stopForTransition(*owned_, options_.timings.drain);
    if (stopped && !activeOwnerPath_.empty()) ::unlink(activeOwnerPath_.c_str());
    return stopped;
  }

  // The request reaches the caller through its slot, and the generationRequested error is what
  // tells the caller to look there.
  Status handOver(UpdateRequest request) {
    if (handover_) *handover_ = std::move(request);
    return fail(generationRequested());
  }

  Status watch() {
    for (;;) {
      std::optional<UpdateRequest> update;
      switch (next(update)) {
        // The program ended on its own, but the group is still stopped to confirm that no
        // descendant remains. An exit before readiness, with a confirmed stop, becomes
        // readinessNotEstablished.
        case Source::done: {
          Status stopped = stopNow();
          auto fields = closedFields("program-exit", stopped);
          fields["healthEstablished"] = json::Value::boolean(state_.established);
          records::emit("closed", std::move(fields));
          if (!ready_ && stopped) return fail(readinessNotEstablished());
          // A request that was recorded just as the program exited is still honoured: a queued
          // update is handed over, or a queued removal is reported.
          if (ready_ && stopped && state_.requested) {
            if (auto request = state_.update.tryTake()) return handOver(std::move(*request));
            if (state_.removal.tryTake()) return fail(removalRequested());
          }
          return stopped;
        }
        case Source::update: {
          Status stopped = stopDraining();
          records::emit("closed", closedFields("update", stopped));
          if (!stopped) return stopped;
          return handOver(std::move(*update));
        }
        case Source::removal: {
          Status stopped = stopDraining();
          records::emit("closed", closedFields("uninstall", stopped));
          if (!stopped) return stopped;
          return fail(removalRequested());
        }
        case Source::stop: {
          Status stopped = stopNow();
          records::emit("closed", closedFields("stop", stopped));
          return stopped;
        }
        case Source::signal: {
          Status stopped = stopNow();
          records::emit("closed", closedFields("signal", stopped));
          return stopped;
        }
        case Source::timer: {
          Status stopped = stopNow();
          records::emit("closed", closedFields("health-timeout", stopped));
          if (stopped) return fail(readinessNotEstablished());
          // With an unconfirmed stop, the result carries both the readiness failure and the stop's
          // error.
          return fail(Error::join(Error("readiness was not established; native stop is unconfirmed"),
                                  stopped.error()));
        }
        case Source::ready: {
          // Repeated readiness reports after the first are ignored.
          if (ready_) break;
          if (callback_) {
            // A rejected readiness stops the group without waiting for the stop's result and
            // returns the callback's error.
            if (auto accepted = callback_(); !accepted) {
              (void)owned_->stop();
              return accepted;
            }
          }
          state_.established = true;
          records::emit("ready", {{"healthEstablished", json::Value::boolean(true)},
                                  {"binding", binding_.value()}});
          ready_ = true;
          break;
        }
      }
    }
  }

  const ReadinessCallback& callback_;
  foundation::lines::LineReader* input_;
  UpdateRequest* handover_;
  const SupervisorOptions& options_;
  SupervisorState state_;
  std::unique_ptr<http::Server> server_;
  std::function<void()> releaseWindowRecord_;
  std::unique_ptr<Owned> owned_;
  BindingRecord binding_;
  std::string activeOwnerPath_;
  std::unique_ptr<InputWatch> inputWatch_;
  std::unique_ptr<SignalWatch> signalWatch_;
  Clock::time_point readinessDeadline_;
  bool ready_ = false;
};

}  // namespace

// The Supervisor lives only for this call, so its destructor tears down the watchers, the server
// and the window control on every return path.
Status supervise(const ReadinessCallback& ready, foundation::lines::LineReader* input, UpdateRequest* update,
                 const Spec& spec, const SupervisorOptions& options) {
  Supervisor supervisor(ready, input, update, spec, options);
  return supervisor.run();
}

}  // namespace bootstrap::supervision
