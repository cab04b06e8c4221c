#pragma once
// The broker's test fixture: a private root with the broker's world
// (broker_world.hpp) and stand-ins, and helpers to place request files, run
// the broker and read what the stand-ins recorded.

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_world.hpp"
#include "support/probe_record.hpp"

namespace qm::test::broker {

class BrokerTest : public ::testing::Test {
 public:
  // Tests that need fakes over system programs override this.
  virtual PrivateRootOptions rootOptions() const { return {}; }
  // The host file laid as the machine's bootstrap, the worker the broker runs.
  virtual std::string workerProgram() const { return QM_FAKE_WORKER; }

  void SetUp() override {
    auto started = PrivateRoot::start(rootOptions());
    if (!started && started.error().is(kPrivateRootUnavailable)) {
      GTEST_SKIP() << "no private root here: " << started.error().text();
    }
    ASSERT_TRUE(started) << started.error().text();
    root_ = std::move(*started);
    if (auto tooLarge = overWorkerBound(workerProgram())) GTEST_SKIP() << *tooLarge;
    baseline_ = layMachine(root(), workerProgram(), workerProgram() == QM_FAKE_WORKER);
    ASSERT_FALSE(HasFailure());
    layAccount(root(), kAlicePerson);
    layAccount(root(), kBobPerson);
    ASSERT_TRUE(root().makeDirectory(kWorkerRecords, kRoot, 0755));
    setWorker("receipt");
  }

  PrivateRoot& root() { return *root_; }

  void setWorker(const std::string& behaviour) {
    ASSERT_TRUE(root().writeFile(kWorkerRecords + "/behaviour", behaviour + "\n", kRoot, 0644));
  }

  // Writes a request file as `owner` (mode 0600) at `path`.
  Placed place(const std::string& path, const std::string& bytes, Identity owner = kAlice, mode_t mode = 0600) {
    EXPECT_TRUE(root().writeFile(path, bytes, owner, mode));
    return {path, bytes, foundation::crypto::sha256Hex(bytes)};
  }
  // A valid request of the person, in their first root, named after its token.
  Placed placeRequest(const Person& person = kAlicePerson, int number = 1, const std::string& kind = "project",
                      const std::string& extra = "") {
    return place(person.root() + "/" + token(number) + ".json", requestText(person, token(number), kind, extra),
                 person.id);
  }

  // Runs the broker program itself (`harness` false) or the harness with its
  // limits and reasons, as root unless said otherwise.
  Outcome runBroker(const std::string& frame, const std::vector<std::string>& arguments, Identity as = kRoot,
                    bool harness = true, std::vector<std::string> limits = {}) {
    Command command{.argv = {harness ? QM_BROKER_HARNESS : QM_UPDATE_BROKER}, .as = as, .input = frame,
                    .deadline = 60s};
    if (harness) command.argv.insert(command.argv.end(), limits.begin(), limits.end());
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    auto ran = root().run(command);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : Outcome{.end = Outcome::End::timedOut};
  }
  Outcome submit(const Placed& request, const Person& person = kAlicePerson) {
    return runBroker(request.frame(), person.arguments());
  }

  // Records of the stand-in programs, oldest first by process id.
  std::vector<ProbeRecord> records(const std::string& directory) { return readRecords(root(), directory); }
  std::vector<ProbeRecord> workerRuns() { return records(kWorkerRecords); }

  void clearRecords(const std::string& directory) {
    auto names = root().list(directory);
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      if (name.rfind("record-", 0) == 0) {
        ASSERT_TRUE(root().remove(directory + "/" + name));
      }
    }
  }

  std::vector<std::string> jobFiles() { return broker::jobFiles(root()); }

  std::unique_ptr<PrivateRoot> root_;
  test_support::MachineBaselineFixture baseline_;
};

// The value of a record's extra line "<key> <value>", or "" when absent.
inline std::string recordLine(const ProbeRecord& record, const std::string& key) {
  for (const std::string& line : record.other) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace qm::test::broker
