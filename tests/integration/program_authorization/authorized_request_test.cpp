// --program-authorize-request in a private root: an account asks the
// administrator prompt (a set-user-id stand-in bound over "/usr/bin/pkexec"
// that records how it was started) to run the machine root's bootstrap as
// root, and with an agreeing prompt the real worker carries the request out
// to its receipt. Every refusal comes before the prompt is asked; every way
// the prompt or the worker does not finish is one message, returned within a
// bound.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../program_installation/worker_world.hpp"
#include "foundation/json/json.hpp"
#include "support/machine_baseline.hpp"
#include "support/private_root.hpp"
#include "support/program_request.hpp"

namespace {

using namespace std::chrono_literals;
using qm::test::kAlice;
using qm::test::kRoot;
using qm::test::Outcome;
using qm::test::PrivateRoot;

constexpr char kNotFinished[] = "OS installer authorization or copy did not finish";
constexpr char kFakes[] = "/tmp/qm-fakes";
constexpr char kPromptLog[] = "/tmp/qm-fakes/pkexec.log";
constexpr char kPromptMode[] = "/tmp/qm-fakes/pkexec.mode";

struct PromptStart {
  std::vector<std::string> argv;
  int64_t uid = -1;
  int64_t euid = -1;
};

// Every start the stand-in prompt recorded, in order.
std::vector<PromptStart> promptStarts(PrivateRoot& root) {
  std::vector<PromptStart> starts;
  auto log = root.readFile(kPromptLog);
  if (!log) return starts;
  size_t at = 0;
  for (size_t end; (end = log->find('\n', at)) != std::string::npos; at = end + 1) {
    auto line = foundation::json::parse(std::string_view(*log).substr(at, end - at));
    EXPECT_TRUE(line) << *log;
    if (!line) continue;
    PromptStart start;
    for (const auto& [name, value] : line->members()) {
      if (name == "argv") {
        for (const auto& item : value.items()) start.argv.push_back(item.text());
      } else if (name == "uid") {
        start.uid = value.asInt64().value_or(-1);
      } else if (name == "euid") {
        start.euid = value.asInt64().value_or(-1);
      }
    }
    starts.push_back(std::move(start));
  }
  return starts;
}

struct AuthorizationScene {
  PrivateRoot& root;
  test_support::MachineBaselineFixture baseline;
  std::string request;  // alice's request file

  foundation::Result<Outcome> ask(const std::string& program, std::vector<std::string> arguments,
                                  const std::string& directory = "/Users/alice") {
    arguments.insert(arguments.begin(), program);
    return root.run({.argv = std::move(arguments),
                     .as = kAlice,
                     .environment = {"PATH=/usr/bin:/bin", "HOME=/Users/alice"},
                     .directory = directory});
  }
  void setPrompt(const std::string& mode) { ASSERT_TRUE(root.writeFile(kPromptMode, mode + "\n", kRoot, 0644)); }
};

// Lays the baseline with `bootstrap` as its bootstrap, the stand-in prompt's
// folder and alice's request file.
foundation::Result<AuthorizationScene> layScene(PrivateRoot& root, const std::string& bootstrap,
                                                const test_support::MachineBaselineOptions& given,
                                                const std::string& requestName) {
  test_support::PrivateRootTree tree(root);
  test_support::MachineBaselineOptions options = given;
  options.bootstrapProgram = bootstrap;
  auto baseline = test_support::layMachineBaseline(tree, options);
  if (!baseline) return std::unexpected(baseline.error());
  if (auto made = root.makeDirectory(kFakes, kRoot, 01777); !made) return std::unexpected(made.error());
  const std::string request = "/Users/alice/" + requestName;
  if (auto written = root.writeFile(request, "{\"schema\":1}\n", kAlice, 0600); !written) {
    return std::unexpected(written.error());
  }
  return AuthorizationScene{root, std::move(*baseline), request};
}

void expectRefused(const foundation::Result<Outcome>& ran, const std::string& message) {
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->exitedWith(1)) << ran->output << ran->errors;
  EXPECT_EQ(ran->errors, message + "\n");
}

// The root and the request hold characters a shell or a script would read:
// both still arrive as one unchanged argument each, and the prompt starts
// the machine root's bootstrap, never the program that asked.
TEST(AuthorizedRequest, ThePromptRunsTheMachineRootsBootstrapWithExactArguments) {
  QM_START_PRIVATE_ROOT(root, {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}});
  const std::string product = "Quillmar's $Systems; `id` & co";
  auto scene = layScene(root, QM_BOOTSTRAP, {.bundleFolder = product + ".app", .product = product},
                        "it's \"a\" \\ $HOME `id`; rm -rf x\n\r  request.json");
  ASSERT_TRUE(scene) << scene.error().text();
  const std::string& machineRoot = scene->baseline.machineRoot;
  scene->setPrompt("exit 0");

  auto ran = scene->ask(scene->baseline.nativeExecutable, {"--program-authorize-request", scene->request});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->exitedWith(0)) << ran->output << ran->errors;
  auto starts = promptStarts(root);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{"/usr/bin/pkexec", machineRoot + "/quillmar-bootstrap",
                                                      "--program-install-request", scene->request, "--root",
                                                      machineRoot}));
  EXPECT_EQ(starts[0].uid, kAlice.uid);
  EXPECT_EQ(starts[0].euid, 0);
}

// The prompt agrees: the machine root's bootstrap, run as root, carries out
// alice's request with the real installation worker, and its receipt appears.
TEST(AuthorizedRequest, AnAgreedPromptCarriesTheRequestToItsReceipt) {
  QM_START_PRIVATE_ROOT(root, {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}});
  program_installation_test::WorkerWorld world(root);
  ASSERT_TRUE(root.makeDirectory(kFakes, kRoot, 01777));
  ASSERT_TRUE(root.writeFile(kPromptMode, "run\n", kRoot, 0644));
  auto runtime = world.runtime("/Users/alice/runtime");
  const std::string token = program_installation_test::tokenOf(3);
  const std::string text = test_support::programRequestText(
      {.kind = "components", .token = token, .runtime = runtime, .plan = test_support::componentsPlan()});
  const std::string request = world.requestText(token, text);
  world.control({.output = std::string(test_support::kCopiedResult)});

  auto ran = root.run({.argv = {world.baseline.nativeExecutable, "--program-authorize-request", request},
                       .as = kAlice,
                       .environment = {"PATH=/usr/bin:/bin", "HOME=/Users/alice"},
                       .directory = "/Users/alice",
                       .deadline = 120s});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->exitedWith(0)) << ran->output << ran->errors;
  auto starts = promptStarts(root);
  ASSERT_EQ(starts.size(), 1u);
  const std::string& machineRoot = world.baseline.machineRoot;
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{"/usr/bin/pkexec", machineRoot + "/quillmar-bootstrap",
                                                      "--program-install-request", request, "--root", machineRoot}));
  EXPECT_EQ(starts[0].uid, kAlice.uid);
  EXPECT_EQ(starts[0].euid, 0);
  EXPECT_EQ(world.receipt(token), test_support::copiedReceiptText(token, text));
}

// Each refusal before the prompt, in the order the checks run; the prompt is
// never asked.
TEST(AuthorizedRequest, RefusalsComeBeforeThePrompt) {
  QM_START_PRIVATE_ROOT(root, {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}});
  auto scene = layScene(root, QM_BOOTSTRAP, {}, "request.json");
  ASSERT_TRUE(scene) << scene.error().text();
  const std::string& machineRoot = scene->baseline.machineRoot;
  const std::string record = machineRoot + "/machine-installation.json";
  const std::string bootstrap = machineRoot + "/quillmar-bootstrap";
  scene->setPrompt("exit 0");

  // An account's program with other bytes is not the baseline's bootstrap.
  ASSERT_TRUE(root.makeDirectory("/Users/alice/bin", kAlice, 0700));
  ASSERT_TRUE(root.copyFile(QM_BOOTSTRAP_HARNESS, "/Users/alice/bin/quillmar-bootstrap", kAlice, 0700));
  expectRefused(scene->ask("/Users/alice/bin/quillmar-bootstrap",
                           {"--program-authorize-request", scene->request, "--root", machineRoot}),
                "fixed installed bootstrap required");

  // The record must be protected: group-writable is refused before it is read.
  ASSERT_TRUE(root.changeMode(record, 0664));
  expectRefused(scene->ask(bootstrap, {"--program-authorize-request", scene->request}),
                "unprotected OS baseline record refused");
  ASSERT_TRUE(root.changeMode(record, 0644));

  // The request must be a regular file at an absolute path.
  expectRefused(scene->ask(bootstrap, {"--program-authorize-request", "request.json", "--root", machineRoot}),
                "absolute installer request required");
  ASSERT_TRUE(root.symlink(scene->request, "/Users/alice/linked.json"));
  expectRefused(scene->ask(bootstrap, {"--program-authorize-request", "/Users/alice/linked.json"}),
                "invalid installer record");
  ASSERT_TRUE(root.makeDirectory("/Users/alice/folder.json", kAlice, 0700));
  expectRefused(scene->ask(bootstrap, {"--program-authorize-request", "/Users/alice/folder.json"}),
                "invalid installer record");

  // The machine root's bootstrap must still be the baseline's, even when the
  // program asking (the native executable) is.
  ASSERT_TRUE(root.writeFile(bootstrap, "#!/bin/sh\nexit 0\n", kRoot, 0755));
  expectRefused(scene->ask(scene->baseline.nativeExecutable, {"--program-authorize-request", scene->request}),
                "installed OS entry differs");

  EXPECT_TRUE(promptStarts(root).empty());
}

// A refused or failed prompt and a failed worker are the one message.
TEST(AuthorizedRequest, APromptOrWorkerThatDoesNotFinishIsOneMessage) {
  QM_START_PRIVATE_ROOT(root, {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}});
  auto scene = layScene(root, QM_BOOTSTRAP, {}, "request.json");
  ASSERT_TRUE(scene) << scene.error().text();
  const std::string bootstrap = scene->baseline.machineRoot + "/quillmar-bootstrap";
  // Dismissed by the administrator, no agent to ask, and a worker that
  // refuses the request (this one is no installation request at all).
  for (const char* mode : {"exit 126 Error executing command as another user: Not authorized",
                                  "exit 127 Error executing command as another user: No authentication agent found",
                                  "run"}) {
    SCOPED_TRACE(mode);
    scene->setPrompt(mode);
    expectRefused(scene->ask(bootstrap, {"--program-authorize-request", scene->request}), kNotFinished);
  }
  EXPECT_EQ(promptStarts(root).size(), 3u);
}

// A prompt that became root and hangs cannot be signalled by the account:
// the run still ends soon after its limit.
TEST(AuthorizedRequest, AHangingRootPromptEndsAtTheLimit) {
  QM_START_PRIVATE_ROOT(root, {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}});
  auto scene = layScene(root, QM_BOOTSTRAP_HARNESS, {}, "request.json");
  ASSERT_TRUE(scene) << scene.error().text();
  scene->setPrompt("hang");
  const auto started = std::chrono::steady_clock::now();
  auto ran = scene->ask(scene->baseline.machineRoot + "/quillmar-bootstrap",
                        {"--prompt-limit-ms", "200", "--prompt-kill-wait-ms", "300", "--program-authorize-request",
                         scene->request});
  const auto took = std::chrono::steady_clock::now() - started;
  expectRefused(ran, kNotFinished);
  EXPECT_LT(took, 10s);
  auto starts = promptStarts(root);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].euid, 0);
}

}  // namespace
