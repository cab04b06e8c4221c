#pragma once
// A private root laid out for the update broker: the machine baseline (laid
// as the native package does, with a stand-in worker as its bootstrap), the Systems
// program directory with its receipt folder, the jobs folder, and the
// installation roots of alice and bob; helpers to place request files, build
// frames and run the broker.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/crypto/sha256.hpp"
#include "support/file_tree.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"
#include "support/probe_record.hpp"

namespace qm::test::broker {

using namespace std::chrono_literals;

inline const std::string kPublisher = "/Applications/Quillmar Studios";
inline const std::string kSystems = kPublisher + "/Quillmar Systems";
inline const std::string kReceipts = kSystems + "/installer-jobs";
inline const std::string kMachineRoot = kPublisher + "/Quillmar Systems.app/Contents/Resources/Program";
inline const std::string kMachineRecord = kMachineRoot + "/machine-installation.json";
inline const std::string kFixedWorker = kMachineRoot + "/quillmar-bootstrap";
inline const std::string kUpdater = "/Library/Application Support/Quillmar Studios/Updater";
inline const std::string kJobs = kUpdater + "/jobs";
inline const std::string kWorkerRecords = "/tmp/fake-worker";
inline const std::string kReaderRecords = "/tmp/fake-reader";

struct Person {
  Identity id;
  std::string home;
  // The account's two installation roots.
  std::string root() const { return home + "/Library/Application Support/Quillmar/Applications/quillmar-vuro"; }
  std::string launcherRoot() const { return root() + "-launcher"; }
  std::vector<std::string> arguments() const {
    return {std::to_string(id.uid), std::to_string(id.gid), home};
  }
};
inline const Person kAlicePerson{kAlice, "/Users/alice"};
inline const Person kBobPerson{kBob, "/Users/bob"};

inline std::string hostFileDigest(const std::string& path) {
  auto bytes = test_support::readHostFile(path);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return foundation::crypto::sha256Hex(bytes.value_or(""));
}

inline std::string machineRecordText(const std::string& bootstrapDigest, const std::string& target = "darwin-amd64",
                                     const std::string& project = "vuro") {
  return "{\"schema\":1,\"target\":\"" + target + "\",\"generation\":\"" + std::string(64, '0') +
         "\",\"bootstrapSHA256\":\"" + bootstrapDigest +
         "\",\"identity\":{\"project\":\"" + project + "\",\"nativeBinding\":{}}}\n";
}

// A token of 32 lower-case hexadecimal digits, different for each number.
inline std::string token(int number) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", number);
  return text;
}

// A program installation request of `kind` whose paths lie in the person's
// root; `extra` is added as further members.
inline std::string requestText(const Person& person, const std::string& token, const std::string& kind = "project",
                               const std::string& extra = "") {
  const std::string source = person.root() + "/runtime-source";
  return "{\"schema\":1,\"kind\":\"" + kind + "\",\"project\":\"vuro\",\"target\":\"darwin-x64\",\"token\":\"" +
         token + "\",\"runtime\":{\"envelope\":{\"payload\":\"\",\"signature\":\"\"},\"source\":\"" + source +
         "\"},\"plan\":{\"schema\":1,\"project\":\"vuro\",\"token\":\"" + token + "\",\"publisher\":\"" + kPublisher +
         "\",\"source\":\"" + source + "\",\"records\":[]}" + extra + "}\n";
}

inline std::string frameFor(const std::string& requestFile, const std::string& digest) {
  return "{\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"" + requestFile + "\",\"sha256\":\"" + digest +
         "\"}\n";
}

inline std::string receiptFor(const std::string& state, const std::string& digest) {
  return "{\"schema\":1,\"state\":\"" + state + "\",\"sha256\":\"" + digest + "\"}\n";
}

// What one request file looks like to a test.
struct Placed {
  std::string path;
  std::string bytes;
  std::string digest;
  std::string frame() const { return frameFor(path, digest); }
};

// Lays the whole machine baseline with `worker` (a host file) as its
// bootstrap, the Systems program directory and the jobs folder.
inline void layMachine(PrivateRoot& root, const std::string& worker) {
  test_support::PrivateRootTree tree(root);
  auto baseline = test_support::layMachineBaseline(tree, {.bootstrapProgram = worker});
  ASSERT_TRUE(baseline) << baseline.error().text();
  ASSERT_EQ(baseline->machineRoot, kMachineRoot);
  ASSERT_TRUE(root.makeDirectory(kReceipts, kRoot, 0755));
  ASSERT_TRUE(root.makeDirectory(kJobs, kRoot, 0700));
}

// The person's folders down to both installation roots, all theirs.
inline void layAccount(PrivateRoot& root, const Person& person) {
  std::string path = person.home;
  for (const char* element : {"Library", "Application Support", "Quillmar", "Applications", "quillmar-vuro"}) {
    path += "/";
    path += element;
    ASSERT_TRUE(root.makeDirectory(path, person.id, 0700));
  }
  ASSERT_TRUE(root.makeDirectory(person.launcherRoot(), person.id, 0700));
}

class BrokerTest : public ::testing::Test {
 public:
  // Tests that need fakes over system programs override this.
  virtual PrivateRootOptions rootOptions() const { return {}; }

  void SetUp() override {
    auto started = PrivateRoot::start(rootOptions());
    if (!started && started.error().is(kPrivateRootUnavailable)) {
      GTEST_SKIP() << "no private root here: " << started.error().text();
    }
    ASSERT_TRUE(started) << started.error().text();
    root_ = std::move(*started);
    layMachine(root(), QM_FAKE_WORKER);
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

  std::vector<std::string> jobFiles() {
    auto names = root().list(kJobs);
    EXPECT_TRUE(names) << names.error().text();
    return names ? *names : std::vector<std::string>{"?"};
  }

  std::unique_ptr<PrivateRoot> root_;
};

// The value of a record's extra line "<key> <value>", or "" when absent.
inline std::string recordLine(const ProbeRecord& record, const std::string& key) {
  for (const std::string& line : record.other) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace qm::test::broker
