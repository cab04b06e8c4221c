#pragma once
// What the private-root tests of the machine baseline share: the test
// accounts with their folders, the baseline laid with the real bootstrap and
// the fake application, the fake application's behaviour, bare starts of the
// native executable and what they leave behind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"

namespace machine_scene {

using namespace std::chrono_literals;
using qm::test::Identity;
using qm::test::Job;
using qm::test::PrivateRoot;

inline constexpr const char* kPublisher = "/Applications/Quillmar Studios";

struct Account {
  const char* name;
  Identity id;
  std::string home() const { return std::string("/Users/") + name; }
  std::string applications() const { return home() + "/Library/Application Support/Quillmar/Applications"; }
  std::string behaviour() const { return home() + "/behaviour.json"; }
  std::string log() const { return home() + "/app.log"; }
};
inline const Account alice{"alice", qm::test::kAlice};
inline const Account bob{"bob", qm::test::kBob};
inline const Account carol{"carol", qm::test::kCarol};

// The baseline with the real bootstrap and the fake application as its entry.
inline test_support::MachineBaselineFixture layBaseline(PrivateRoot& root,
                                                        test_support::MachineBaselineOptions options = {}) {
  test_support::PrivateRootTree tree(root);
  options.bootstrapProgram = QM_BOOTSTRAP;
  options.entryProgram = QM_FAKE_APP;
  auto laid = test_support::layMachineBaseline(tree, options);
  EXPECT_TRUE(laid) << laid.error().text();
  return laid ? *laid : test_support::MachineBaselineFixture{};
}

// The fake application's behaviour for an account: ready at once and
// registering its window endpoint, or ending at once without readiness.
inline void behave(PrivateRoot& root, const Account& account, bool staysRunning) {
  const std::string behaviour =
      staysRunning ? R"({"log":")" + account.log() + R"(","readyAfterMs":20,"window":{"register":true}})"
                   : R"({"log":")" + account.log() + R"(","readyAfterMs":-1,"exitAfterMs":0})";
  ASSERT_TRUE(root.writeFile(account.behaviour(), behaviour, account.id, 0600));
}

inline qm::test::Command bareStart(const std::string& program, const Account& account,
                                   std::vector<std::string> arguments = {},
                                   std::vector<std::string> environment = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  environment.push_back("QM_FAKE_APP_BEHAVIOUR=" + account.behaviour());
  return {.argv = argv, .as = account.id, .environment = environment, .directory = account.home()};
}

// Waits for an event line in a background job's output.
inline bool waitForEvent(PrivateRoot& root, const Job& job, const std::string& event, size_t count = 1) {
  const std::string needle = "\"event\":\"" + event + "\"";
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    auto output = root.readFile(job.outputPath());
    size_t found = 0;
    for (size_t at = output ? output->find(needle) : std::string::npos; at != std::string::npos;
         at = output->find(needle, at + 1)) {
      ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The entries of the fake application's log with the given event.
inline std::vector<foundation::json::Value> logEntries(PrivateRoot& root, const Account& account,
                                                       const std::string& event) {
  std::vector<foundation::json::Value> entries;
  auto log = root.readFile(account.log());
  if (!log) return entries;
  size_t start = 0;
  for (size_t end = log->find('\n'); end != std::string::npos; start = end + 1, end = log->find('\n', start)) {
    auto line = foundation::json::parse(log->substr(start, end - start));
    const foundation::json::Value* what = line ? line->find("event") : nullptr;
    if (what != nullptr && what->text() == event) entries.push_back(*line);
  }
  return entries;
}

// Names and statuses of a folder's entries, for "nothing here changed".
inline std::string describe(PrivateRoot& root, const std::string& folder) {
  std::string out;
  auto names = root.list(folder);
  if (!names) return "missing";
  for (const std::string& name : *names) {
    auto status = root.status(folder + "/" + name);
    out += name + " " + (status ? status->type + " " + std::to_string(status->mode) + " " +
                                      std::to_string(status->uid) + " " + std::to_string(status->size)
                                : "?") +
           "\n";
  }
  return out;
}

inline std::string sha256(PrivateRoot& root, const std::string& path) {
  auto bytes = root.readFile(path);
  return bytes ? foundation::crypto::sha256Hex(*bytes) : "unreadable";
}

}  // namespace machine_scene
