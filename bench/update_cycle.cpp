// A whole update cycle of a per-user installation with a 20,000-file bundle,
// from the running application's update request to the readiness of the new
// generation, and where the time goes:
//   drain      request sent -> the application has ended by itself
//   stop       -> the group's end confirmed ("closed")
//   check      -> the source bundle verified ("installing"; every byte read)
//   copy       -> the last member copied ("progress"; each copy verified and flushed)
//   verify     -> the new generation verified and recorded ("installed")
//   restart    -> the new generation started ("started"; the launch proves the
//                 candidate byte for byte again, then starts the sentinel)
//   readiness  -> the "ready" event (the application's start and report, the commit)
// One launch runs a chain of updates; each cycle's phases come from the event
// lines and the application's log, on the monotonic clock both share. Each
// generation waits before asking for the next update so that the background
// cleanup its start began (which removes the generation two steps back) can
// end first, as it would while a real application runs; "cleanup_s" is how
// long that took (from "ready" to "retention-last.json" written) and
// "cleanup_overlaps" counts cycles where it was still running at the request
// (the launch then waits for it, and "check" grows by that wait). The wait is
// QM_BENCH_SETTLE_MS (default 6000).
//
// Beside it: proving and removing one such generation (the background cleanup)
// and verifying one (what the launch does before every start).
//
// The bundles are made under $TMPDIR (default /tmp); point it at the disk to measure.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/launch/launch.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/retention/retention.hpp"
#include "foundation/json/json.hpp"
#include "foundation/process/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = foundation::json;
using namespace std::chrono_literals;

const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";
constexpr int kFiles = 20'000;
constexpr int kCycles = 3;
constexpr const char* kEntry = "Contents/MacOS/Quillmar";

int64_t now() {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Workspace {
  std::string path;
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qm-update-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Workspace() { fs::remove_all(path); }
};

// 19,998 payload files of 256 to 3,839 bytes (about 40 MB) in 200 folders, the
// application and its behaviour: 20,000 members.
void makeBase(const std::string& base) {
  writeFile(base + "/" + kEntry, readFile(kFakeApp), 0755);
  std::string filler(4096, 'q');
  for (int i = 0; i < kFiles - 2; ++i) {
    const size_t size = 256 + (static_cast<size_t>(i) * 7919) % 3584;
    filler[0] = static_cast<char>('a' + i % 26);
    writeFile(base + "/Contents/Resources/app/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js",
              std::to_string(i) + filler.substr(0, size), 0644);
  }
}

// A generation sharing the base's files (hard links) with its own behaviour;
// returns its name.
std::string makeGeneration(const std::string& base, const std::string& directory, const std::string& behaviour) {
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    const std::string relative = fs::relative(entry.path(), base).string();
    if (entry.is_directory()) {
      fs::create_directories(directory + "/" + relative);
    } else {
      fs::create_hard_link(entry.path(), directory + "/" + relative);
    }
  }
  writeFile(directory + "/behaviour.json", behaviour, 0644);
  bootstrap::bundles::DescribeOptions options;
  options.version = "1.0.0";
  options.entry = kEntry;
  auto bundle = bootstrap::bundles::describeDirectory(directory, options);
  if (!bundle) std::abort();
  auto generation = bootstrap::bundles::writeDescriptor(directory, *bundle);
  if (!generation) std::abort();
  return *generation;
}

std::string cacheEntry(const std::string& data, const std::string& generation) {
  return data + "/quillmar-launcher/generations/launcher-" + generation;
}

bootstrap::launch::LaunchOptions launchOptions(const std::string& home) {
  bootstrap::launch::LaunchOptions options;
  options.host.executablePath = kBootstrap;
  options.host.home = home;
  options.supervisor.bootstrapPath = kBootstrap;
  options.supervisor.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.supervisor.watchSignals = false;
  return options;
}

struct Stamped {
  json::Value event;
  int64_t at;
};

std::string text(const json::Value& value, std::string_view member) {
  const json::Value* found = value.find(member);
  return found ? (found->isString() ? found->text() : json::encode(*found)) : "";
}

std::vector<json::Value> readLog(const std::string& path) {
  std::vector<json::Value> out;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (auto value = json::parse(line)) out.push_back(*value);
  }
  return out;
}

struct Phases {
  double drain = 0, stop = 0, check = 0, copy = 0, verify = 0, restart = 0, readiness = 0, total = 0, cleanup = 0;
  int overlaps = 0;
};

// Records the moments at which a file is replaced (its change time moves).
class ReplacementWatch {
 public:
  explicit ReplacementWatch(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      int64_t last = 0;
      while (running_) {
        struct stat status{};
        if (::stat(path_.c_str(), &status) == 0) {
          const int64_t changed = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec;
          if (changed != last) {
            last = changed;
            std::lock_guard lock(mutex_);
            seen_.push_back(now());
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~ReplacementWatch() {
    running_ = false;
    thread_.join();
  }
  std::vector<int64_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string path_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<int64_t> seen_;
  std::thread thread_;
};

void BM_UpdateCycle20k(benchmark::State& state) {
  // As --launch does: the application and its descendants come to this
  // process when their parents end, and the stop collects them.
  (void)foundation::process::adoptOrphans();
  Workspace work;
  const std::string base = work.path + "/base";
  const std::string root = work.path + "/root";
  const std::string data = work.path + "/data";
  const std::string log = work.path + "/app.log";
  makeBase(base);
  const char* settle = std::getenv("QM_BENCH_SETTLE_MS");
  const std::string settleMs = settle && *settle ? settle : "6000";
  // The chain, made from its end: each generation asks for the next once the
  // cleanup its start began has had time to finish, then ends by itself.
  std::vector<std::string> generations(kCycles + 1);
  std::string next;
  for (int i = kCycles; i >= 0; --i) {
    std::string behaviour = R"({"log": ")" + log + R"(", "readyAfterMs": 0, )";
    behaviour += next.empty() ? R"("exitAfterMs": 100})"
                              : R"("exitAfterRequests": true, "requests": [{"path": "/update", "delayMs": )" + settleMs +
                                R"(, "body": {"source": ")" + cacheEntry(data, next) + R"(", "manifestSHA256": ")" +
                                    next + R"("}}]})";
    const std::string staging = work.path + "/staging-" + std::to_string(i);
    generations[i] = makeGeneration(base, staging, behaviour);
    if (i > 0) {
      fs::create_directories(data + "/quillmar-launcher/generations");
      fs::rename(staging, cacheEntry(data, generations[i]));
    }
    next = generations[i];
  }
  fs::create_directories(work.path + "/home");
  auto options = launchOptions(work.path + "/home");
  bootstrap::records::setEventSink([](std::string_view) {});
  auto installed = bootstrap::installation::installOwned({.bundle = work.path + "/staging-0",
                                                          .root = root,
                                                          .data = data,
                                                          .expectedManifest = generations[0],
                                                          .shortcut = false},
                                                         options.host);
  if (!installed) {
    state.SkipWithError(installed.error().text().c_str());
    return;
  }

  std::mutex mutex;
  std::vector<Stamped> events;
  bootstrap::records::setEventSink([&](std::string_view line) {
    const int64_t at = now();
    std::lock_guard lock(mutex);
    events.push_back({json::parse(line).value_or(json::Value()), at});
  });
  Phases mean;
  for (auto _ : state) {
    bootstrap::launch::LaunchState launch;
    launch.launcherArguments = {"--behaviour=behaviour.json"};
    ReplacementWatch cleanups(root + "/retention-last.json");
    auto launched = bootstrap::launch::launchInstalled(root, launch, options);
    const std::vector<int64_t> cleaned = cleanups.seen();
    if (!launched) {
      state.SkipWithError(launched.error().text().c_str());
      break;
    }
    std::vector<int64_t> requests, readySending;
    for (const json::Value& entry : readLog(log)) {
      if (text(entry, "event") == "posted" && text(entry, "path") == "/update") {
        requests.push_back(*entry.find("at")->asInt64());
      }
    }
    // The cleanup begun at each "ready" ended at the next write of its record.
    {
      std::lock_guard lock(mutex);
      size_t readyIndex = 0;
      for (const Stamped& stamped : events) {
        if (text(stamped.event, "event") != "ready") continue;
        auto end = std::upper_bound(cleaned.begin(), cleaned.end(), stamped.at);
        if (readyIndex > 0 && end != cleaned.end()) mean.cleanup += (*end - stamped.at) * 1e-9;
        if (readyIndex < requests.size() && (end == cleaned.end() || *end > requests[readyIndex])) ++mean.overlaps;
        ++readyIndex;
      }
    }
    // Each cycle: from its "closed" (update) to the next "ready".
    std::lock_guard lock(mutex);
    size_t cycle = 0;
    int64_t drained = 0, closed = 0, installing = 0, progress = 0, installedAt = 0, started = 0;
    bool open = false;
    for (const Stamped& stamped : events) {
      const std::string name = text(stamped.event, "event");
      if (name == "transition-drain") drained = stamped.at;
      if (name == "closed" && text(stamped.event, "reason") == "update") {
        closed = stamped.at;
        open = true;
      }
      if (!open) continue;
      if (name == "installing") installing = stamped.at;
      if (name == "progress") progress = stamped.at;
      if (name == "installed") installedAt = stamped.at;
      if (name == "started") started = stamped.at;
      if (name == "ready" && cycle < requests.size()) {
        const double ns = 1e-9;
        mean.drain += (drained - requests[cycle]) * ns;
        mean.stop += (closed - drained) * ns;
        mean.check += (installing - closed) * ns;
        mean.copy += (progress - installing) * ns;
        mean.verify += (installedAt - progress) * ns;
        mean.restart += (started - installedAt) * ns;
        mean.readiness += (stamped.at - started) * ns;
        mean.total += (stamped.at - requests[cycle]) * ns;
        ++cycle;
        open = false;
      }
    }
    if (cycle != static_cast<size_t>(kCycles)) {
      state.SkipWithError("the chain of updates did not complete");
      break;
    }
    state.SetIterationTime(mean.total / kCycles);
  }
  bootstrap::records::setEventSink(nullptr);
  const double cycles = kCycles;
  state.counters["drain_s"] = mean.drain / cycles;
  state.counters["stop_s"] = mean.stop / cycles;
  state.counters["check_source_s"] = mean.check / cycles;
  state.counters["copy_s"] = mean.copy / cycles;
  state.counters["verify_record_s"] = mean.verify / cycles;
  state.counters["restart_s"] = mean.restart / cycles;
  state.counters["readiness_s"] = mean.readiness / cycles;
  state.counters["cycle_s"] = mean.total / cycles;
  state.counters["cleanup_s"] = mean.cleanup / cycles;
  state.counters["cleanup_overlaps"] = mean.overlaps;
}
BENCHMARK(BM_UpdateCycle20k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One installed 20,000-file generation, for the two checks below.
struct InstalledGeneration {
  Workspace work;
  std::string root;
  std::string generation;
  bootstrap::installation::Installation record;
  bool ok = false;

  explicit InstalledGeneration(const std::string& name) : root(work.path + "/root") {
    makeBase(work.path + "/base");
    generation = makeGeneration(work.path + "/base", work.path + "/" + name, R"({"readyAfterMs": 0})");
    install(work.path + "/" + name, generation);
  }
  void install(const std::string& bundle, const std::string& name) {
    bootstrap::installation::InstallHost host{kBootstrap, work.path};
    bootstrap::records::setEventSink([](std::string_view) {});
    ok = bootstrap::installation::installOwned(
             {.bundle = bundle, .root = root, .data = work.path + "/data", .expectedManifest = name, .shortcut = false},
             host)
             .has_value();
    bootstrap::records::setEventSink(nullptr);
    ok = ok && bootstrap::records::readJSON(root + "/installation.json", record).has_value();
  }
};

void BM_VerifyGeneration20k(benchmark::State& state) {
  InstalledGeneration installed("verify");
  bootstrap::bundles::Bundle descriptor;
  const std::string folder = installed.root + "/generations/" + installed.generation;
  if (!installed.ok || !bootstrap::records::readJSON(folder + "/quillmar-bundle.json", descriptor)) {
    state.SkipWithError("installation failed");
    return;
  }
  for (auto _ : state) {
    if (!bootstrap::bundles::verifyBundle(folder, descriptor)) state.SkipWithError("verification failed");
  }
}
BENCHMARK(BM_VerifyGeneration20k)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RetireGeneration20k(benchmark::State& state) {
  InstalledGeneration installed("retire-0");
  int made = 0;
  for (auto _ : state) {
    const std::string folder = installed.root + "/generations/" + installed.generation;
    auto retired = bootstrap::retention::retireInstalledGeneration(folder, installed.generation, installed.record);
    if (!retired) {
      state.SkipWithError(retired.error().text().c_str());
      break;
    }
    // The next one to retire (installed as pending beside the first).
    state.PauseTiming();
    const std::string bundle = installed.work.path + "/retire-" + std::to_string(++made);
    installed.generation = makeGeneration(installed.work.path + "/base", bundle,
                                          R"({"readyAfterMs": )" + std::to_string(made) + "}");
    installed.install(bundle, installed.generation);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RetireGeneration20k)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
