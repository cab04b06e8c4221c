// An update whose copy fails for lack of space, with the real program inside a
// private root whose installation lives on a small file system of its own.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/launch/launch.hpp"
#include "foundation/files/files.hpp"
#include "support/private_root.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Both programs come from the build tree: the bootstrap is what every run inside the private root
// executes, and the fake application's bytes become each bundle's entry.
const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";
// The installation root lies inside the small mount so both the first install and the update copy
// draw on its space, while the data folder, holding the update's source and the profile, stays
// outside it.
constexpr const char* kSmall = "/Users/alice/small";
constexpr const char* kRoot = "/Users/alice/small/root";
constexpr const char* kData = "/Users/alice/data";

// Reads a whole file as bytes; if the file cannot be opened the result is an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bundle on the host whose entry is the fake application; returns its generation.
std::string makeBundle(const std::string& directory, const std::string& behaviour, const std::string& version) {
  // The entry and behaviour.json sit side by side in the bundle; the launch later names
  // behaviour.json through --argument.
  test_support::makeDirs(directory + "/Contents/MacOS");
  test_support::writeFile(directory + "/Contents/MacOS/Quillmar", slurp(kFakeApp), 0755);
  test_support::writeFile(directory + "/behaviour.json", behaviour, 0644);
  bootstrap::bundles::DescribeOptions options;
  options.version = version;
  options.entry = "Contents/MacOS/Quillmar";
  // Errors use EXPECT rather than ASSERT because a fatal assertion cannot return a value; an empty
  // generation instead reaches the caller's ASSERT_FALSE checks.
  auto bundle = bootstrap::bundles::describeDirectory(directory, options);
  EXPECT_TRUE(bundle) << bundle.error().text();
  if (!bundle) return "";
  auto generation = bootstrap::bundles::writeDescriptor(directory, *bundle);
  EXPECT_TRUE(generation) << generation.error().text();
  return generation ? *generation : "";
}

// Copies a host tree into the private root, owned by the account, modes kept.
void copyTree(PrivateRoot& root, const std::string& from, const std::string& to) {
  // lstat does not follow links, so a link is never treated as a directory and goes down the
  // copyFile branch.
  struct stat status{};
  ASSERT_EQ(::lstat(from.c_str(), &status), 0) << from;
  if (S_ISDIR(status.st_mode)) {
    // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the type bits;
    // the directory is made before its children so each recursive call has a parent.
    ASSERT_TRUE(root.makeDirectory(to, kAlice, status.st_mode & 07777));
    auto names = foundation::files::listNames(from);
    ASSERT_TRUE(names) << names.error().text();
    for (const std::string& name : *names) copyTree(root, from + "/" + name, to + "/" + name);
    return;
  }
  auto copied = root.copyFile(from, to, kAlice, status.st_mode & 07777);
  ASSERT_TRUE(copied) << to << ": " << copied.error().text();
}

// Puts the bootstrap in front as argv[0] and runs it as the account with a bare PATH and a 60 s
// deadline; if the run itself fails, a default Outcome is returned after the failure is recorded.
Outcome runAsAlice(PrivateRoot& root, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kBootstrap);
  auto ran = root.run({.argv = arguments, .as = kAlice, .environment = {"PATH=/usr/bin:/bin"}, .deadline = 60000ms});
  EXPECT_TRUE(ran) << ran.error().text();
  return ran ? *ran : Outcome{};
}

TEST(LaunchUpdate, CopyFailingForLackOfSpaceKeepsTheActiveGeneration) {
  test_support::TempDir host;
  // b2 is built first because its generation must appear in b1's behaviour: 200 ms after starting,
  // b1's application requests /update with b2's cached copy as source and b2's generation as
  // expected manifest.
  const std::string next = makeBundle(host / "b2", R"({"log": "/tmp/app.log", "readyAfterMs": 0, "exitAfterMs": 300})",
                                      "2.0.0");
  const std::string cache = std::string(kData) + "/quillmar-launcher/generations/launcher-" + next;
  const std::string current =
      makeBundle(host / "b1",
                 R"({"log": "/tmp/app.log", "readyAfterMs": 0, "exitAfterMs": 900, "requests": [{"path": "/update", )"
                 R"("delayMs": 200, "body": {"source": ")" + cache + R"(", "manifestSHA256": ")" + next + R"("}}]})",
                 "1.0.0");
  ASSERT_FALSE(next.empty());
  ASSERT_FALSE(current.empty());
  // The host's temporary tree is visible read-only inside the root, which is enough for copyTree
  // to read both bundles.
  QM_START_PRIVATE_ROOT(root, PrivateRootOptions{.readOnly = {host.path()}});
  ASSERT_TRUE(root.makeDirectory(kData, kAlice, 0700));
  ASSERT_TRUE(root.makeDirectory(std::string(kData) + "/quillmar-launcher", kAlice, 0700));
  ASSERT_TRUE(root.makeDirectory(std::string(kData) + "/quillmar-launcher/generations", kAlice, 0700));
  copyTree(root, host / "b2", cache);
  copyTree(root, host / "b1", "/tmp/b1");
  // A known profile that the failed update must leave untouched, checked at the end.
  ASSERT_TRUE(root.writeFile(std::string(kData) + "/profile.txt", "level 7\n", kAlice, 0600));

  // 256 MiB: room for the first installation (its members plus the 64 MiB
  // margin) in every build type, then filled so that the update's margin
  // cannot be met.
  ASSERT_TRUE(root.makeDirectory(kSmall, kAlice, 0700));
  // The small tmpfs is mounted with size 256m, uid 501, gid 20 and mode 0700.
  auto mounted = root.run({.argv = {"/usr/bin/mount", "-t", "tmpfs", "-o", "size=256m,uid=501,gid=20,mode=0700",
                                    "tmpfs", kSmall}});
  ASSERT_TRUE(mounted && mounted->exitedWith(0)) << (mounted ? mounted->errors : mounted.error().text());
  // The first install must succeed inside the 256 MiB before the space is taken away.
  Outcome installed = runAsAlice(root, {"--install", "/tmp/b1", "--root", kRoot, "--data", kData,
                                        "--expected-manifest", current, "--no-shortcut"});
  ASSERT_TRUE(installed.exitedWith(0)) << installed.errors;
  // Leave 32 MiB free, whatever the build's programs weigh: the update needs
  // its members plus the 64 MiB margin.
  auto space = root.run({.argv = {"/usr/bin/stat", "-f", "--format=%a %S", kSmall}, .as = kAlice});
  ASSERT_TRUE(space && space->exitedWith(0)) << (space ? space->errors : space.error().text());
  long long blocks = 0, blockSize = 0;
  ASSERT_EQ(std::sscanf(space->output.c_str(), "%lld %lld", &blocks, &blockSize), 2) << space->output;
  // For example, with 180 MiB free the filler takes 148 MiB and leaves 32 MiB, already below the
  // 64 MiB margin alone; if no more than 32 MiB is free, nothing is filled.
  const long long fill = blocks * blockSize - (32LL << 20);
  if (fill > 0) {
    auto filled = root.run(
        {.argv = {"/usr/bin/fallocate", "-l", std::to_string(fill), std::string(kSmall) + "/filler"}, .as = kAlice});
    ASSERT_TRUE(filled && filled->exitedWith(0)) << (filled ? filled->errors : filled.error().text());
  }
  auto installationBefore = root.readFile(std::string(kRoot) + "/installation.json");
  ASSERT_TRUE(installationBefore);

  // The launch runs the installed b1, whose application asks for the update; copying b2 into the
  // small file system then fails.
  Outcome launched = runAsAlice(root, {"--launch", "--root", kRoot, "--argument", "--behaviour=behaviour.json"});
  EXPECT_TRUE(launched.exitedWith(1)) << launched.output << launched.errors;
  // The same message, the not-applied prefix followed by the reason, is looked for both as a JSON
  // event on standard output and as the final line of standard error.
  const std::string message = std::string(bootstrap::launch::kUpdateNotApplied) + "not enough free space";
  EXPECT_NE(launched.output.find("{\"dataPreserved\":true,\"event\":\"update-failed\"}\n"), std::string::npos)
      << launched.output;
  EXPECT_NE(launched.output.find("{\"event\":\"error\",\"message\":\"" + message + "\"}\n"), std::string::npos)
      << launched.output;
  EXPECT_EQ(launched.errors.substr(launched.errors.size() - message.size() - 1), message + "\n");
  // The result file names the generation still active, the one that failed and the phase that
  // failed, so the failure is recorded on disk as well as on the streams.
  auto result = root.readFile(std::string(kRoot) + "/launcher-update-result.json");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "{\"active\":\"" + current + "\",\"dataPreserved\":true,\"failed\":\"" + next +
                         "\",\"phase\":\"copy-failed\",\"schema\":1}\n");
  // The first start committed the generation; nothing made the update pending.
  auto installation = root.readFile(std::string(kRoot) + "/installation.json");
  ASSERT_TRUE(installation);
  // The active generation is still b1's, and no pending entry was written, so the next launch
  // starts b1 again.
  EXPECT_NE(installation->find("\"active\":\"" + current + "\""), std::string::npos) << *installation;
  EXPECT_EQ(installation->find("pending"), std::string::npos) << *installation;
  EXPECT_EQ(*root.readFile(std::string(kData) + "/profile.txt"), "level 7\n");
}

}  // namespace
}  // namespace qm::test
