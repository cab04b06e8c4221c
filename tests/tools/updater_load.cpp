// qm-updater-load: the load test of quillmar-updater (run by bench/updater-load.sh).
//
//   qm-updater-load [REQUESTS]
//
// In a private root it starts the daemon through the test socket activator
// with a trivial broker (the probe broker answering one line without
// recording), then sends REQUESTS (default 10000) requests one after another
// from an enrolled account, each over its own connection. It reports the
// request rate and the daemon's open descriptors and memory before and after;
// exit status 1 when a request went unanswered or the descriptors or memory
// did not stay the same, 0 otherwise (also when no private root can be made
// here, after saying so).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/private_root.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::kAlice;
using qm::test::kRoot;
using qm::test::PrivateRoot;

constexpr char kEnrollment[] = "/Library/Application Support/Quillmar Studios/Updater/allowed-uids";
constexpr char kBroker[] = "/Library/PrivilegedHelperTools/com.quillmar.systems.updater-worker";

// A later sample may differ by a few pages the kernel accounts lazily.
constexpr long kMemorySlackKiB = 64;

struct Sample {
  size_t descriptors = 0;
  long residentKiB = -1;
  long virtualKiB = -1;
};

long statusField(const std::string& status, const std::string& name) {
  size_t at = status.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

bool sample(PrivateRoot& root, pid_t daemon, Sample& out) {
  std::string proc = "/proc/" + std::to_string(daemon);
  auto descriptors = root.list(proc + "/fd");
  auto status = root.readFile(proc + "/status");
  if (!descriptors || !status) return false;
  out.descriptors = descriptors->size();
  out.residentKiB = statusField(*status, "VmRSS");
  out.virtualKiB = statusField(*status, "VmSize");
  return true;
}

struct Run {
  long requests = 0;
  long replies = 0;
  long long milliseconds = 0;
};

// `requests` requests through the daemon, or with `baseline` set, as many bare
// starts of that program.
bool load(PrivateRoot& root, long requests, Run& run, const std::string& baseline = "") {
  std::vector<std::string> argv = {QM_UPDATER_CLIENT, "--repeat", std::to_string(requests)};
  if (!baseline.empty()) {
    argv.push_back("--spawn-baseline");
    argv.push_back(baseline);
  }
  auto ran = root.run({.argv = argv,
                       .as = kAlice,
                       .input = "{\"schema\":1,\"operation\":\"submit\"}\n",
                       .deadline = std::chrono::milliseconds(60000 + requests * 100)});
  if (!ran) {
    std::fprintf(stderr, "client: %s\n", ran.error().text().c_str());
    return false;
  }
  if (std::sscanf(ran->output.c_str(), "requests %ld replies %ld milliseconds %lld", &run.requests, &run.replies,
                  &run.milliseconds) != 3) {
    std::fprintf(stderr, "client said: %s%s\n", ran->output.c_str(), ran->errors.c_str());
    return false;
  }
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "updater load test: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  if (requests < 1) return fail("the request count must be positive");
  auto started = PrivateRoot::start();
  if (!started) {
    if (started.error().is(qm::test::kPrivateRootUnavailable)) {
      std::printf("updater load test skipped: %s\n", started.error().text().c_str());
      return 0;
    }
    return fail(started.error().text());
  }
  PrivateRoot& root = **started;
  if (!root.makeDirectory("/Library/Application Support/Quillmar Studios/Updater", kRoot, 0755) ||
      !root.writeFile(kEnrollment, "501\n", kRoot, 0644) || !root.copyFile(QM_PROBE_BROKER, kBroker, kRoot, 0755) ||
      !root.makeDirectory("/private/var/run/quillmar-updater", kRoot, 0755) ||
      !root.makeDirectory("/tmp/probe-broker", kRoot, 0755) ||
      !root.writeFile("/tmp/probe-broker/behaviour",
                      "quiet exit 0 hex:7b22736368656d61223a312c227374617465223a22436f6d706c657465227d0a\n", kRoot,
                      0644)) {
    return fail("cannot prepare the private root");
  }
  auto daemon = root.start({.argv = {QM_SOCKET_ACTIVATOR, "good", "--", QM_UPDATER_DAEMON}});
  if (!daemon) return fail(daemon.error().text());

  // A short warm-up: the first requests load the account database and
  // settle the daemon's memory.
  Run warmUp;
  if (!load(root, 100, warmUp) || warmUp.replies != warmUp.requests) return fail("warm-up requests went unanswered");
  Sample before;
  if (!sample(root, daemon->pid, before)) return fail("cannot observe the daemon");

  Run run;
  if (!load(root, requests, run)) return fail("load run failed");
  Sample after;
  if (!sample(root, daemon->pid, after)) return fail("cannot observe the daemon after the run");

  // The same number of bare broker starts: what the daemon adds on top.
  Run bare;
  if (!load(root, requests, bare, kBroker)) return fail("baseline run failed");

  double rate = run.milliseconds > 0 ? 1000.0 * static_cast<double>(run.requests) / static_cast<double>(run.milliseconds)
                                     : 0.0;
  std::printf("requests            %ld sequential, %ld answered\n", run.requests, run.replies);
  std::printf("elapsed             %lld ms\n", run.milliseconds);
  std::printf("rate                %.0f requests/s (%.3f ms per request)\n", rate,
              run.requests > 0 ? static_cast<double>(run.milliseconds) / static_cast<double>(run.requests) : 0.0);
  std::printf("bare broker starts  %lld ms for %ld (%.3f ms each); the daemon path costs %.2fx\n", bare.milliseconds,
              bare.requests, static_cast<double>(bare.milliseconds) / static_cast<double>(bare.requests),
              bare.milliseconds > 0 ? static_cast<double>(run.milliseconds) / static_cast<double>(bare.milliseconds)
                                    : 0.0);
  std::printf("daemon descriptors  %zu before, %zu after\n", before.descriptors, after.descriptors);
  std::printf("daemon resident     %ld KiB before, %ld KiB after\n", before.residentKiB, after.residentKiB);
  std::printf("daemon virtual      %ld KiB before, %ld KiB after\n", before.virtualKiB, after.virtualKiB);

  int status = 0;
  if (run.replies != run.requests) status = fail("requests went unanswered");
  if (after.descriptors != before.descriptors) status = fail("the daemon's descriptor count changed");
  if (after.residentKiB > before.residentKiB + kMemorySlackKiB || after.virtualKiB != before.virtualKiB) {
    status = fail("the daemon's memory grew");
  }
  if (status == 0) std::printf("stable              yes\n");
  return status;
}
