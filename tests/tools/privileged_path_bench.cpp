// qm-privileged-path-bench: replays of one finished privileged request, for
// the benchmark of the privileged path (bench/privileged-path.sh).
//
//   qm-privileged-path-bench MODE REPLAYS
//
// In a fresh private root it lays the machine baseline with the built
// quillmar-bootstrap as its bootstrap, the broker at its fixed path, alice's
// enrollment and installation roots, a signed runtime with a "components"
// request in her first root, and starts quillmar-updater by socket
// activation. It finishes the request once through the whole path, then
// replays it REPLAYS times, one after another, by MODE:
//
//   path    alice's client -> quillmar-updater -> broker -> worker, each over
//           its own connection (the worker answers from the receipt)
//   worker  the worker run directly as root, with the broker's arguments and
//           environment, on a job file holding the same bytes
//   digest  sha256sum of every file of the baseline generation and of the
//           bootstrap: the verification every run of the worker repeats
//   none    nothing: the set-up alone
//
// The set-up is the same in every mode, so that timing the whole process of
// two modes compares their replays. It prints the replays' elapsed time and
// rate; exit status 1 when a replay failed or was not answered "Complete".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/update_broker/broker_world.hpp"

namespace {

using namespace qm::test;
using namespace qm::test::broker;

const std::string kBrokerPath = "/Library/PrivilegedHelperTools/com.quillmar.systems.updater-worker";
const std::string kEnrollment = kUpdater + "/allowed-uids";
const std::string kBenchJob = kJobs + "/request-1.json";
// What the broker gives the worker.
const std::vector<std::string> kWorkerEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/root",
                                                     "LANG=C"};

int fail(const std::string& what) {
  std::fprintf(stderr, "qm-privileged-path-bench: %s\n", what.c_str());
  return 1;
}

// Every regular file below `folder` (inside the root), in listing order.
bool filesBelow(PrivateRoot& root, const std::string& folder, std::vector<std::string>& out) {
  auto names = root.list(folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    auto status = root.status(path);
    if (!status) return false;
    if (status->type == "directory") {
      if (!filesBelow(root, path, out)) return false;
    } else if (status->type == "file") {
      out.push_back(path);
    }
  }
  return true;
}

// `count` runs of a command in a shell loop, as root with `environment`;
// "$@" are the arguments after the script.
Command loop(const std::string& command, long count, std::vector<std::string> arguments,
             std::vector<std::string> environment) {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "i=0; while [ $i -lt " + std::to_string(count) + " ]; do " + command +
                                       " || exit 1; i=$((i + 1)); done",
                                   "sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return {.argv = argv, .environment = std::move(environment), .deadline = std::chrono::minutes(30)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long replays = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (argc != 3 || replays < 1 || (mode != "path" && mode != "worker" && mode != "digest" && mode != "none")) {
    std::fputs("usage: qm-privileged-path-bench path|worker|digest|none REPLAYS\n", stderr);
    return 2;
  }
  auto started = PrivateRoot::start();
  if (!started) return fail(started.error().text());
  PrivateRoot& root = **started;

  // The machine, the broker behind the daemon, and alice's signed request.
  const test_support::MachineBaselineFixture baseline = layMachine(root, QM_BOOTSTRAP, false);
  layAccount(root, kAlicePerson);
  allowCopies(root);
  const SignedRequest request = placeSignedRequest(root, baseline, kAlicePerson, 1, 5);
  if (::testing::Test::HasFailure() || !root.copyFile(QM_UPDATE_BROKER, kBrokerPath, kRoot, 0755) ||
      !root.writeFile(kEnrollment, "501\n", kRoot, 0644) ||
      !root.makeDirectory("/private/var/run/quillmar-updater", kRoot, 0755) ||
      !root.writeFile(kBenchJob, request.placed.bytes, kRoot, 0600)) {
    return fail("cannot prepare the private root");
  }
  std::vector<std::string> verified = {kFixedWorker};
  if (!filesBelow(root, baseline.generationDirectory, verified)) return fail("cannot list the baseline generation");
  auto daemon = root.start({.argv = {QM_SOCKET_ACTIVATOR, "good", "--", QM_UPDATER_DAEMON}});
  if (!daemon) return fail(daemon.error().text());
  const Command client{.argv = {QM_UPDATER_CLIENT}, .as = kAlice, .input = request.placed.frame(),
                       .deadline = std::chrono::seconds(60)};
  auto finished = root.run(client);
  if (!finished || finished->output != receiptFor("Complete", request.placed.digest)) {
    return fail("the first request was not completed: " + (finished ? finished->output + finished->errors : ""));
  }

  Command replay;
  if (mode == "path") {
    replay = client;
    replay.argv.insert(replay.argv.end(), {"--repeat", std::to_string(replays)});
    replay.deadline = std::chrono::minutes(30);
  } else if (mode == "worker") {
    replay = loop("\"$1\" --program-install-request \"$2\" --root \"$3\" </dev/null >/dev/null 2>&1", replays,
                  {kFixedWorker, kBenchJob, kMachineRoot}, kWorkerEnvironment);
  } else if (mode == "digest") {
    replay = loop("sha256sum \"$@\" >/dev/null", replays, verified, {"PATH=/usr/bin:/bin", "LANG=C"});
  } else {
    std::printf("set-up only\n");
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  auto ran = root.run(replay);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ran) return fail(ran.error().text());
  if (!ran->exitedWith(0)) return fail(mode + " replays failed: " + ran->output + ran->errors);
  std::printf("%s: %ld replays in %.3f s, %.1f per second (%.2f ms each)\n", mode.c_str(), replays, seconds,
              static_cast<double>(replays) / seconds, 1000.0 * seconds / static_cast<double>(replays));
  return 0;
}
