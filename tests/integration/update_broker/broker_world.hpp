#pragma once
// The update broker's world inside a private root, for its tests and its
// benchmark: the machine baseline (laid as the native package does, with a
// stand-in worker or the real quillmar-bootstrap as its bootstrap), the
// Systems program directory with its receipt folder, the jobs folder, and the
// installation roots of alice and bob; request files (plain ones, or signed
// runtimes and their requests for the real worker), frames and receipt lines,
// and what an installation left.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/crypto/sha256.hpp"
#include "support/file_tree.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"
#include "support/program_request.hpp"
#include "support/signed_source.hpp"
#include "update_broker/broker_internal.hpp"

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
// What the real worker installs, and where root tells the fake copy program
// signed into the runtimes what to do (its HOME is the broker's "/var/root",
// a link to "/private/var/root").
inline const std::string kGenerations = kSystems + "/library-generations";
inline const std::string kFloor = kSystems + "/program-sequence-floor.json";
inline const std::string kCopyControl = "/private/var/root/" + std::string(test_support::kFakeCopyControlName);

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

// Why the host's `program` cannot be the broker's worker, or nothing: the
// broker admits a worker of at most 32 MiB, and a sanitized build's bootstrap
// is larger even without its debug information. The cases that put the real
// bootstrap behind the broker skip on such a build; the unsanitized build
// runs them.
inline std::optional<std::string> overWorkerBound(const std::string& program) {
  struct stat status{};
  if (::stat(program.c_str(), &status) != 0) return std::nullopt;  // the laying reports it
  if (static_cast<size_t>(status.st_size) <= update_broker::kMaximumWorker) return std::nullopt;
  return program + " is " + std::to_string(status.st_size) +
         " bytes, over the broker's bound for its worker (a sanitized build)";
}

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
// bootstrap and the jobs folder; returns the baseline (its keys sign runtimes
// for the real worker). The stand-in worker also needs the Systems program
// directory with its receipt folder; the real one makes them itself (and
// keeps away from a Systems folder without its marker).
inline test_support::MachineBaselineFixture layMachine(PrivateRoot& root, const std::string& worker,
                                                       bool receiptFolder = true) {
  test_support::PrivateRootTree tree(root);
  auto baseline = test_support::layMachineBaseline(tree, {.bootstrapProgram = worker});
  if (!baseline) {
    ADD_FAILURE() << baseline.error().text();
    return {};
  }
  EXPECT_EQ(baseline->machineRoot, kMachineRoot);
  if (receiptFolder) {
    EXPECT_TRUE(root.makeDirectory(kReceipts, kRoot, 0755));
  }
  EXPECT_TRUE(root.makeDirectory(kJobs, kRoot, 0700));
  return *baseline;
}

inline std::vector<std::string> jobFiles(PrivateRoot& root) {
  auto names = root.list(kJobs);
  EXPECT_TRUE(names) << names.error().text();
  return names ? *names : std::vector<std::string>{"?"};
}

// ---- the real worker

// A runtime the person prepared in their first root, signed, and the
// "components" request for it, named after its token. The runtime's copy
// program is the fake copy program (told by the root's control file what to do).
struct SignedRequest {
  std::string token;
  test_support::SignedRuntime runtime;
  Placed placed;
};

inline void allowCopies(PrivateRoot& root) {
  ASSERT_TRUE(root.writeFile(
      kCopyControl, test_support::fakeCopyControlText({.output = std::string(test_support::kCopiedResult)}), kRoot,
      0644));
}

// `signer` null: the baseline's installer key.
inline SignedRequest placeSignedRequest(PrivateRoot& root, const test_support::MachineBaselineFixture& baseline,
                                        const Person& person, int number, int64_t sequence,
                                        const test_support::Ed25519Signer* signer = nullptr) {
  SignedRequest request{.token = token(number)};
  test_support::PrivateRootTree tree(root);
  auto files = test_support::fakeCopyRuntimeFiles(QM_FAKE_COPY_PROGRAM);
  if (!files) {
    ADD_FAILURE() << files.error().text();
    return request;
  }
  auto runtime = test_support::laySignedRuntime(
      tree, signer ? *signer : baseline.keys->installer,
      {.directory = person.root() + "/runtime-" + std::to_string(number), .owner = person.id, .files = *files,
       .sequence = sequence});
  if (!runtime) {
    ADD_FAILURE() << runtime.error().text();
    return request;
  }
  request.runtime = *runtime;
  const std::string text = test_support::programRequestText(
      {.kind = "components", .token = request.token, .runtime = request.runtime, .plan = test_support::componentsPlan()});
  const std::string path = person.root() + "/" + request.token + ".json";
  EXPECT_TRUE(root.writeFile(path, text, person.id, 0600));
  request.placed = {path, text, foundation::crypto::sha256Hex(text)};
  return request;
}

inline std::string floorText(int64_t sequence) {
  return R"({"schema":1,"project":"vuro","sequence":)" + std::to_string(sequence) + "}\n";
}

// What a finished installation of the request leaves: its "Copied" receipt
// for the request's bytes, the runtime generation as signed and copied by
// root, the account's request file as it was, the floor at `floor`, and no
// job file.
inline void expectInstalled(PrivateRoot& root, const SignedRequest& request, int64_t floor) {
  EXPECT_EQ(root.readFile(kReceipts + "/" + request.token + ".json").value_or("(none)"),
            test_support::copiedReceiptText(request.token, request.placed.bytes));
  const std::string generation = kGenerations + "/" + request.runtime.generation;
  EXPECT_EQ(root.readFile(generation + "/quillmar-manifest.json").value_or("(none)"), request.runtime.recordText);
  for (const std::string& member : {std::string("bin/quillmar-runtime"), std::string(test_support::kInstallerIndexPath)}) {
    auto installed = root.status(generation + "/" + member);
    ASSERT_TRUE(installed) << member;
    EXPECT_EQ(installed->uid, 0u) << member;
    EXPECT_EQ(root.readFile(generation + "/" + member).value_or("(none)"),
              root.readFile(request.runtime.directory + "/" + member).value_or("(source missing)"))
        << member;
  }
  EXPECT_EQ(root.readFile(request.placed.path).value_or("(none)"), request.placed.bytes);
  EXPECT_EQ(root.readFile(kFloor).value_or("(none)"), floorText(floor));
  EXPECT_EQ(jobFiles(root), std::vector<std::string>{});
}

// What a rejected request leaves: no installed generation of its runtime (a
// generation is installed once its source record is in place; the members a
// failed copy proved stay for the next run to continue from), no "Copied"
// receipt, the floor as it was (`floor` empty: none), and no job file.
inline void expectNothingInstalled(PrivateRoot& root, const SignedRequest& request,
                                   const std::optional<std::string>& floor) {
  EXPECT_FALSE(root.status(kGenerations + "/" + request.runtime.generation + "/quillmar-manifest.json"));
  const std::string receipt = root.readFile(kReceipts + "/" + request.token + ".json").value_or("");
  EXPECT_EQ(receipt.find("\"Copied\""), std::string::npos) << receipt;
  auto floorNow = root.readFile(kFloor);
  EXPECT_EQ(floorNow ? std::optional<std::string>(*floorNow) : std::nullopt, floor);
  EXPECT_EQ(jobFiles(root), std::vector<std::string>{});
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

}  // namespace qm::test::broker
