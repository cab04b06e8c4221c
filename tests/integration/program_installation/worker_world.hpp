#pragma once
// A private root with a machine baseline whose bootstrap is the worker under
// test, runtimes that alice prepares, and what the worker leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/json.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"
#include "support/program_request.hpp"
#include "support/signed_source.hpp"

namespace program_installation_test {

using qm::test::kAlice;
using qm::test::kRoot;
using qm::test::Outcome;
using qm::test::PrivateRoot;

inline const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
inline const std::string kHarness = std::string(QM_BUILD_DIR) + "/tests/tools/qm-program-worker-harness";
inline const std::string kFakeCopyProgram = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-copy-program";

inline const std::string kPublisher = "/Applications/Quillmar Studios";
inline const std::string kSystems = kPublisher + "/Quillmar Systems";
inline const std::string kJobs = kSystems + "/installer-jobs";
inline const std::string kGenerations = kSystems + "/library-generations";
inline const std::string kFloor = kSystems + "/program-sequence-floor.json";
inline const std::string kControl = "/private/var/root/fake-copy-program.json";
inline const std::string kProbe = "/private/var/root/fake-copy-probe.json";
// What the worker runs with; only some of it reaches the copy program.
inline const std::vector<std::string> kWorkerEnvironment = {
    "HOME=/private/var/root", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "Tmp=/tmp", "QUILLMAR_SECRET=not passed",
};

inline std::string tokenOf(int n) {
  std::string token = "00000000000000000000000000000000";
  const std::string digits = std::to_string(n);
  return token.replace(token.size() - digits.size(), digits.size(), digits);
}

struct WorkerWorld {
  PrivateRoot& root;
  test_support::PrivateRootTree tree;
  test_support::MachineBaselineFixture baseline;
  // The worker: the baseline's own bootstrap (the real program, or the
  // harness with a short copy limit).
  std::string worker;
  bool harness = false;

  explicit WorkerWorld(PrivateRoot& privateRoot, bool withHarness = false) : root(privateRoot), tree(privateRoot) {
    harness = withHarness;
    // No publisher lock files: the worker's first run makes the Systems folder.
    auto laid = test_support::layMachineBaseline(
        tree, {.bootstrapProgram = harness ? kHarness : kBootstrap, .publisherLocks = false});
    if (!laid) {
      ADD_FAILURE() << laid.error().text();
      return;
    }
    baseline = *laid;
    worker = baseline.machineRoot + "/quillmar-bootstrap";
  }

  // A runtime alice prepared; `files` empty: the fake copy program.
  test_support::SignedRuntime runtime(const std::string& directory, test_support::SignedRuntimeOptions options = {}) {
    options.directory = directory;
    options.owner = kAlice;
    if (options.files == test_support::SignedRuntimeOptions{}.files) {
      auto files = test_support::fakeCopyRuntimeFiles(kFakeCopyProgram);
      if (!files) ADD_FAILURE() << files.error().text();
      if (files) options.files = *files;
    }
    auto laid = test_support::laySignedRuntime(tree, baseline.keys->installer, options);
    if (!laid) ADD_FAILURE() << laid.error().text();
    return laid ? *laid : test_support::SignedRuntime{};
  }

  // Writes the request where alice keeps it and returns its path.
  std::string request(const test_support::ProgramRequestOptions& options) {
    return requestText(options.token, test_support::programRequestText(options));
  }
  std::string requestText(const std::string& token, const std::string& text) {
    const std::string path = "/Users/alice/requests/" + token + ".json";
    EXPECT_TRUE(root.makeDirectory("/Users/alice/requests", kAlice, 0755));
    EXPECT_TRUE(root.writeFile(path, text, kAlice, 0644));
    return path;
  }

  void control(const test_support::FakeCopyControl& control) {
    EXPECT_TRUE(root.writeFile(kControl, test_support::fakeCopyControlText(control), kRoot, 0644));
  }

  qm::test::Command command(const std::string& requestPath, std::vector<std::string> extraEnvironment = {},
                            int64_t copyLimitMs = 60'000) const {
    std::vector<std::string> environment = kWorkerEnvironment;
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> argv = {worker, "--program-install-request", requestPath, "--root", baseline.machineRoot};
    if (harness) argv = {worker, std::to_string(copyLimitMs), requestPath, baseline.machineRoot};
    return {.argv = argv, .environment = environment, .deadline = std::chrono::milliseconds(120'000)};
  }

  Outcome run(const std::string& requestPath, std::vector<std::string> extraEnvironment = {},
              int64_t copyLimitMs = 60'000) {
    auto ran = root.run(command(requestPath, std::move(extraEnvironment), copyLimitMs));
    if (!ran) ADD_FAILURE() << ran.error().text();
    return ran ? *ran : Outcome{Outcome::End::timedOut, 0, "", ""};
  }

  std::optional<std::string> file(const std::string& path) {
    auto read = root.readFile(path);
    if (!read) return std::nullopt;
    return *read;
  }
  std::optional<std::string> receipt(const std::string& token) { return file(kJobs + "/" + token + ".json"); }
  std::optional<foundation::json::Value> receiptValue(const std::string& token) {
    auto text = receipt(token);
    if (!text) return std::nullopt;
    auto value = foundation::json::parse(*text);
    if (!value) return std::nullopt;
    return *value;
  }

  bool exists(const std::string& path) { return static_cast<bool>(root.status(path)); }

  // "inode mtime" of a path, read inside the root.
  std::string identity(const std::string& path) {
    auto ran = root.run({.argv = {"/usr/bin/stat", "-c", "%i %Y.%y", path}});
    return ran && ran->exitedWith(0) ? ran->output : std::string();
  }

  // Waits until the path exists, for at most `patience`.
  bool await(const std::string& path, std::chrono::milliseconds patience = std::chrono::milliseconds(20'000)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// The error the worker ended with (what it wrote on standard error).
inline std::string errorText(const Outcome& outcome) {
  std::string text = outcome.errors;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace program_installation_test
