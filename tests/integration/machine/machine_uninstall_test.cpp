// The removal of the machine baseline by an account, with the real bootstrap,
// the real trash program and a set-user-id stand-in for the administrator
// prompt (the bundle is root's, so the account's removal asks for an
// administrator): "--machine-uninstall" waits for no running application, and
// the application's own removal request reaches the same removal. Player data
// stays exactly as it was.

#include <signal.h>

#include "machine_scene.hpp"

namespace {

using namespace machine_scene;
using qm::test::kRoot;
using qm::test::Outcome;
using qm::test::PrivateRootOptions;

constexpr char kOccupied[] = "shared programme lifetime is occupied";
constexpr char kFakes[] = "/tmp/qm-fakes";
// Root's trash, where the prompt's root run of the trash program puts the bundle.
constexpr char kRootTrash[] = "/private/var/root/.local/share/Trash/files";

PrivateRootOptions withPrompt() { return {.setUidFakes = {{"/usr/bin/pkexec", QM_FAKE_PROMPT}}}; }

// The prompt agrees: it runs the command as root.
void promptAgrees(PrivateRoot& root) {
  ASSERT_TRUE(root.makeDirectory(kFakes, kRoot, 01777));
  ASSERT_TRUE(root.writeFile(std::string(kFakes) + "/pkexec.mode", "run\n", kRoot, 0644));
}

std::string promptLog(PrivateRoot& root) { return root.readFile(std::string(kFakes) + "/pkexec.log").value_or(""); }

// The prompt's record of the one run that moves the bundle to the trash.
std::string trashedBy(const Account& account, const std::string& bundle) {
  return foundation::json::encode(foundation::json::Value::object({
             {"argv", foundation::json::Value::array({foundation::json::Value::string("/usr/bin/pkexec"),
                                                     foundation::json::Value::string("/usr/bin/gio"),
                                                     foundation::json::Value::string("trash"),
                                                     foundation::json::Value::string("--"),
                                                     foundation::json::Value::string(bundle)})},
             {"euid", foundation::json::Value::integer(0)},
             {"uid", foundation::json::Value::integer(account.id.uid)},
         })) +
         "\n";
}

// An account's player data: a save file it wrote in its data folder, made by
// a first launch.
struct PlayerData {
  std::string folder;
  std::string save;
};
PlayerData playerData(PrivateRoot& root, const test_support::MachineBaselineFixture& baseline, const Account& account) {
  behave(root, account, false);
  auto first = root.run(bareStart(baseline.nativeExecutable, account));
  EXPECT_TRUE(first) << first.error().text();
  PlayerData data{account.applications() + "/quillmar-vuro/Data", ""};
  data.save = data.folder + "/save-1.dat";
  EXPECT_TRUE(root.writeFile(data.save, std::string("level 7\n\0\xff", 10), account.id, 0600));
  return data;
}

std::string dataState(PrivateRoot& root, const PlayerData& data) {
  return describe(root, data.folder) + sha256(root, data.save);
}

TEST(MachineUninstall, WaitsForNoRunningApplicationAndKeepsPlayerData) {
  QM_START_PRIVATE_ROOT(root, withPrompt());
  auto baseline = layBaseline(root);
  promptAgrees(root);
  const PlayerData alices = playerData(root, baseline, alice);
  const PlayerData bobs = playerData(root, baseline, bob);
  const std::string aliceBefore = dataState(root, alices);
  const std::string bobBefore = dataState(root, bobs);

  // Bob plays: alice's removal is refused before anyone is asked.
  behave(root, bob, true);
  auto playing = root.start(bareStart(baseline.nativeExecutable, bob));
  ASSERT_TRUE(playing) << playing.error().text();
  ASSERT_TRUE(waitForEvent(root, *playing, "ready"));
  const auto uninstall = [&] { return root.run(bareStart(baseline.nativeExecutable, alice, {"--machine-uninstall"})); };
  auto refused = uninstall();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->exitedWith(1)) << refused->output << refused->errors;
  EXPECT_NE(refused->output.find(kOccupied), std::string::npos) << refused->output << refused->errors;
  EXPECT_EQ(promptLog(root), "");
  EXPECT_TRUE(root.status(baseline.bundleDirectory));
  ASSERT_TRUE(root.stop(*playing, SIGTERM, 5000ms));

  // Once bob's application has ended, the bundle goes to the trash.
  Outcome removed;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    removed = *uninstall();
    if (removed.exitedWith(0)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(removed.exitedWith(0)) << removed.output << removed.errors;
  EXPECT_EQ(promptLog(root), trashedBy(alice, baseline.bundleDirectory));
  EXPECT_FALSE(root.status(baseline.bundleDirectory));
  EXPECT_TRUE(root.status(std::string(kRootTrash) + "/Quillmar Systems.app/Contents/Resources/Program"));
  EXPECT_EQ(dataState(root, alices), aliceBefore);
  EXPECT_EQ(dataState(root, bobs), bobBefore);
}

TEST(MachineUninstall, TheApplicationsRemovalRequestReachesTheSameRemoval) {
  QM_START_PRIVATE_ROOT(root, withPrompt());
  auto baseline = layBaseline(root);
  promptAgrees(root);
  const PlayerData data = playerData(root, baseline, alice);
  const std::string before = dataState(root, data);

  // The application asks for its removal, then ends. It asks a moment after
  // its readiness report: the supervisor accepts removal requests only once
  // it has committed that readiness.
  ASSERT_TRUE(root.writeFile(alice.behaviour(),
                             R"({"log":")" + alice.log() +
                                 R"(","readyAfterMs":20,"exitAfterRequests":true,)"
                                 R"("requests":[{"path":"/uninstall","delayMs":500,"body":{"removeProgram":true}}]})",
                             alice.id, 0600));
  auto ran = root.run(bareStart(baseline.nativeExecutable, alice));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->exitedWith(0)) << ran->output << ran->errors;
  std::vector<foundation::json::Value> asked;
  for (const auto& posted : logEntries(root, alice, "posted")) {
    if (posted.find("path") != nullptr && posted.find("path")->text() == "/uninstall") asked.push_back(posted);
  }
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_NE(asked[0].find("status"), nullptr) << foundation::json::encode(asked[0]);
  EXPECT_EQ(asked[0].find("status")->asInt64().value_or(0), 204) << foundation::json::encode(asked[0]);
  EXPECT_EQ(promptLog(root), trashedBy(alice, baseline.bundleDirectory));
  EXPECT_FALSE(root.status(baseline.bundleDirectory));
  EXPECT_EQ(dataState(root, data), before);
}

// A trash program that fails keeps the bundle and says why.
TEST(MachineUninstall, AFailingTrashKeepsTheBundle) {
  QM_START_PRIVATE_ROOT(root, withPrompt());
  auto baseline = layBaseline(root);
  ASSERT_TRUE(root.makeDirectory(kFakes, kRoot, 01777));
  ASSERT_TRUE(root.writeFile(std::string(kFakes) + "/pkexec.mode", "exit 1 gio: trash is full\n", kRoot, 0644));
  auto ran = root.run(bareStart(baseline.nativeExecutable, alice, {"--machine-uninstall"}));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->exitedWith(1)) << ran->output << ran->errors;
  EXPECT_NE(ran->output.find("native Mac removal: gio: trash is full: exit status 1"), std::string::npos)
      << ran->output << ran->errors;
  EXPECT_TRUE(root.status(baseline.machineRoot + "/machine-installation.json"));
}

}  // namespace
