// The supervisor's own overhead, measured with the fake application:
//   - from starting "quillmar-bootstrap --supervise" to the program's first
//     statement (the digest, the loopback endpoint, the sentinel and its
//     second digest lie in between), beside starting the program directly;
//   - from the program's readiness report (just before its POST "/ready") to
//     the "ready" event on the supervisor's standard output.
// Times come from the monotonic clock, which the processes share.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/json/json.hpp"
#include "foundation/process/process.hpp"

namespace {

namespace json = foundation::json;
namespace process = foundation::process;

// The build directory is compiled in as QM_BUILD_DIR, so both paths name the freshly built
// bootstrap and fake application rather than anything on PATH.
const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";

// Nanoseconds on CLOCK_MONOTONIC; for example tv_sec 2 and tv_nsec 5 give 2,000,000,005. The fake
// application's logged stamps are compared against this value directly.
int64_t now() {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  // The cast makes the multiplication happen in 64 bits whatever the width of tv_sec.
  return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// The group's orphans come to us and are reaped, as a session's reaper would.
struct Reaper {
  std::atomic<bool> running{true};
  std::thread thread;
  Reaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Polls every 2 ms. The inner loop reaps every exited child or adopted orphan without
    // blocking, until waitpid reports none left.
    thread = std::thread([this] {
      while (running) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Clearing the flag before joining lets the thread finish its current sleep and leave the loop;
  // without it the join would never return.
  ~Reaper() {
    running = false;
    thread.join();
  }
};

// Temporary directory holding the fake application's behaviour file, which points its log into
// this directory and asks it to report readiness after 0 ms.
struct Workspace {
  std::string dir;
  Workspace() {
    char pattern[] = "/tmp/qm-bench-supervise-XXXXXX";
    // mkdtemp fills in the XXXXXX of the pattern in place and returns that same buffer.
    dir = ::mkdtemp(pattern);
    std::ofstream(dir + "/behaviour.json") << "{\"log\":\"" << dir << "/app.log\",\"readyAfterMs\":0}";
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  // Parses the log line by line, skipping lines that are not JSON. It then deletes the log, so the
  // next iteration's read sees only that run's entries.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir + "/app.log");
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) out.push_back(*value);
    }
    std::filesystem::remove(dir + "/app.log");
    return out;
  }
  // Returns the named integer member of the first entry whose "event" equals `event`, or 0 when no
  // entry has that event.
  int64_t logged(const std::vector<json::Value>& log, std::string_view event, std::string_view member) const {
    for (const json::Value& entry : log) {
      if (entry.find("event") && entry.find("event")->text() == event) return *entry.find(member)->asInt64();
    }
    return 0;
  }
};

// Both durations are in nanoseconds.
struct Cycle {
  int64_t startToProgram = 0;
  int64_t readyToEvent = 0;
};

// One supervised run: start, wait for "ready", stop by closing the input.
Cycle superviseOnce(const Workspace& workspace, const std::string& specLine) {
  process::SpawnOptions options;
  options.program = kBootstrap;
  options.arguments = {kBootstrap, "--supervise"};
  // The supervisor gets only PATH in its environment.
  options.environment = {"PATH=/usr/bin:/bin"};
  options.input = process::Stream::pipe();
  options.output = process::Stream::pipe();
  options.error = process::Stream::inherit();
  // Stamped before spawn, so fork and exec of the bootstrap count toward startToProgram.
  const int64_t started = now();
  auto child = process::spawn(options);
  if (!child) return {};
  (void)!::write(child->input(), specLine.data(), specLine.size());
  std::string out;
  char chunk[4096];
  int64_t readyEvent = 0;
  // Output is accumulated so a "ready" event split across reads is still found. readyEvent is
  // restamped after every read, so it ends as the time of the read that completed the match. On
  // end of file or error it keeps the last read's time, or 0.
  while (out.find("\"event\":\"ready\"") == std::string::npos) {
    ssize_t got = ::read(child->output(), chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
    readyEvent = now();
  }
  // Closing the input is what ends the supervised run. The output is then drained to end of file
  // before the wait, so the supervisor is never blocked on a full pipe.
  child->closeInput();
  while (::read(child->output(), chunk, sizeof chunk) > 0) {
  }
  (void)child->wait();
  // The log is read only after the wait, when the application can no longer append to it.
  auto log = workspace.log();
  // Start-to-program is the application's logged enteredAt minus the spawn stamp. Ready-to-event
  // is the stdout read time minus the application's logged ready-sending time.
  return {workspace.logged(log, "start", "enteredAt") - started,
          readyEvent - workspace.logged(log, "ready-sending", "at")};
}

// The spec pins the fake application by its SHA-256 digest and runs it in the workspace with
// health checking on; the digest is computed once per benchmark, not per iteration.
std::string specLine(const Workspace& workspace) {
  bootstrap::supervision::Spec spec;
  spec.entry = kFakeApp;
  spec.sha256 = *bootstrap::records::digest(kFakeApp);
  spec.args = {"--behaviour=" + workspace.dir + "/behaviour.json"};
  spec.cwd = workspace.dir;
  spec.data = workspace.dir + "/data";
  spec.health = true;
  spec.timeoutSeconds = 60;
  return json::encode(spec) + "\n";
}

// Manual time records start-to-program per iteration. Ready-to-event is summed and reported as a
// mean: 30 iterations totalling 600,000 ns give 600,000 / 1e3 / 30 = 20 µs.
void BM_SuperviseStartToProgram(benchmark::State& state) {
  Reaper reaper;
  Workspace workspace;
  const std::string line = specLine(workspace);
  int64_t readyTotal = 0;
  for (auto _ : state) {
    Cycle cycle = superviseOnce(workspace, line);
    state.SetIterationTime(static_cast<double>(cycle.startToProgram) / 1e9);
    readyTotal += cycle.readyToEvent;
  }
  state.counters["readyToEvent_us"] =
      benchmark::Counter(static_cast<double>(readyTotal) / 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SuperviseStartToProgram)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

// The same program started directly, for the ratio.
void BM_DirectStartToProgram(benchmark::State& state) {
  Reaper reaper;
  Workspace workspace;
  // Overwrites the behaviour the Workspace wrote, setting readyAfterMs to -1 and adding
  // exitAfterMs 0. The loop below waits for the program to end before it reads the log.
  std::ofstream(workspace.dir + "/behaviour.json") << "{\"log\":\"" << workspace.dir
                                                    << "/app.log\",\"readyAfterMs\":-1,\"exitAfterMs\":0}";
  for (auto _ : state) {
    process::SpawnOptions options;
    options.program = kFakeApp;
    options.arguments = {kFakeApp, "--behaviour=" + workspace.dir + "/behaviour.json"};
    const int64_t started = now();
    auto child = process::spawn(options);
    // A failed spawn ends the loop early; the iterations already timed stand.
    if (!child) break;
    (void)child->wait();
    auto log = workspace.log();
    // Same measure as the supervised case (enteredAt minus the spawn stamp), so the two benchmarks
    // can be divided.
    state.SetIterationTime(static_cast<double>(workspace.logged(log, "start", "enteredAt") - started) / 1e9);
  }
}
BENCHMARK(BM_DirectStartToProgram)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
