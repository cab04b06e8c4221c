// A second launch from a machine baseline whose generation holds 20,000 files
// (1 GiB): the resolution of the account's machine installation alone, and
// the whole launch until the application reports ready. Run as root (the
// baseline's record must be root's), in a folder of its own that stands in
// for "/Applications" and the account's home.
//
//   bench_machine_launch prepare DIR   lays the baseline and makes the first launch's resolution
//   bench_machine_launch resolve DIR   one second resolution (what every launch does first)
//   bench_machine_launch launch DIR    the resolution and the launch to "ready", phase by phase
//   bench_machine_launch members DIR   prints the baseline generation's folder, for sha256sum beside it
//
// Where the time of "resolve" goes, printed on standard error: admitting the
// record (it decodes the descriptor and checks the presentation), the read
// lease, the account's record, and proving the baseline generation (its
// descriptor's digest and every member's bytes, in parallel). "launch" adds
// the launch's own proof of the candidate generation and the start.
//
// bench/machine-launch-compare.sh runs it beside sha256sum of every member.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/launch/launch.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/json/json.hpp"
#include "support/machine_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace machine = bootstrap::machine;

const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";
// A bundle holds at most 20,000 files: the fixture's own five members (entry,
// profile, icon, bootstrap, program authority) and the bulk.
constexpr int kFiles = static_cast<int>(bootstrap::bundles::kMaxBundleFiles) - 5;
constexpr size_t kBytes = size_t{1} << 30;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Places {
  std::string dir;
  machine::MachineLocations locations;
  std::string home;
  std::string machineRoot;
  machine::MachineHost host() const { return {locations, home, machineRoot + "/quillmar-bootstrap"}; }
};

Places places(const std::string& dir) {
  Places p{dir, {dir + "/Applications", dir + "/opt"}, dir + "/home", ""};
  p.machineRoot = p.locations.mainMachineRoot();
  return p;
}

int fail(const std::string& what, const foundation::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.text().c_str());
  return 1;
}

int prepare(const Places& p) {
  test_support::HostTree tree;
  test_support::MachineBaselineOptions options;
  options.applications = p.locations.applications;
  options.bootstrapProgram = kBootstrap;
  options.entryProgram = kFakeApp;
  options.extraFiles = test_support::bulkGenerationFiles(kFiles, kBytes);
  auto laid = test_support::layMachineBaseline(tree, options);
  if (!laid) return fail("lay baseline", laid.error());
  if (auto made = tree.directory(p.home, qm::test::kRoot, 0755); !made) return fail("home", made.error());
  auto first = machine::resolveMachineLaunch(p.machineRoot, p.host());
  if (!first) return fail("first resolution", first.error());
  std::printf("%s\n", laid->generationDirectory.c_str());
  return 0;
}

int resolve(const Places& p) {
  const auto start = Clock::now();
  auto resolved = machine::resolveMachineLaunch(p.machineRoot, p.host());
  if (!resolved) return fail("resolution", resolved.error());
  std::fprintf(stderr, "resolution %.3f s\n", since(start));
  return 0;
}

// Times of the phases from the event lines: the resolution, the candidate's
// proof until the sentinel started ("started"), the start until "ready".
int launch(const Places& p) {
  const std::string behaviour = p.dir + "/behaviour.json";
  FILE* file = std::fopen(behaviour.c_str(), "w");
  if (file == nullptr) return 1;
  std::fputs(R"({"readyAfterMs":0,"exitAfterMs":400})", file);
  std::fclose(file);
  ::setenv("QM_FAKE_APP_BEHAVIOUR", behaviour.c_str(), 1);

  std::mutex mutex;
  double started = 0;
  double ready = 0;
  const auto start = Clock::now();
  bootstrap::records::setEventSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    if (line.find("\"event\":\"started\"") != std::string_view::npos && started == 0) started = since(start);
    if (line.find("\"event\":\"ready\"") != std::string_view::npos && ready == 0) ready = since(start);
  });
  auto resolved = machine::resolveMachineLaunch(p.machineRoot, p.host());
  if (!resolved) return fail("resolution", resolved.error());
  const double resolution = since(start);
  bootstrap::launch::LaunchOptions options;
  options.host = {p.machineRoot + "/quillmar-bootstrap", p.home, p.locations};
  options.supervisor.bootstrapPath = kBootstrap;
  bootstrap::launch::LaunchState state;
  auto launched = bootstrap::launch::launchInstalled(*resolved, state, options);
  bootstrap::records::setEventSink(nullptr);
  if (ready == 0) return fail("launch", launched ? foundation::Error("no readiness") : launched.error());
  std::fprintf(stderr, "resolution %.3f s, candidate proven and started %.3f s, ready %.3f s (total to ready %.3f s)\n",
               resolution, started - resolution, ready - started, ready);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_machine_launch prepare|resolve|launch|members DIR\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const Places p = places(argv[2]);
  if (mode == "prepare") return prepare(p);
  if (mode == "resolve") return resolve(p);
  if (mode == "launch") return launch(p);
  if (mode == "members") {
    auto record = machine::machineRecord(p.locations, p.machineRoot);
    if (!record) return fail("baseline", record.error());
    std::printf("%s/generations/%s\n", p.machineRoot.c_str(), record->generation.c_str());
    return 0;
  }
  return 2;
}
