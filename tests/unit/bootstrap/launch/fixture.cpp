/*
 * Builds what the launch tests share: bundle directories whose entry is the fake application, an
 * installation fixture driven through the real installation and launch code, and readers of the
 * application's log and of the event stream. makeAppBundle lays a bundle out, describes it and
 * writes its descriptor. It returns the generation that Installed::install later passes on as the
 * expected manifest. Installed keeps the root, data and log paths of one temporary directory
 * together with the LaunchOptions and LaunchState that launch() hands on, so a test edits options
 * or state before calling launch().
 */
#include "fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/process/process.hpp"

namespace launch_test {

using namespace std::chrono_literals;
using test_support::makeDirs;
using test_support::readFile;
using test_support::writeFile;
namespace paths = foundation::paths;

// Every file is written before describeDirectory runs, so the description and the generation it
// yields cover the entry, main.js, behaviour.json, the links and, with systems, the identity
// files. A failure only marks the test failed and returns a result whose generation is empty.
AppBundle makeAppBundle(const std::string& directory, const std::string& behaviour, const std::string& log,
                        const BundleOptions& options) {
  makeDirs(directory + "/Contents/MacOS");
  makeDirs(directory + "/Contents/Resources/app");
  writeFile(directory + "/" + kEntry, readFile(kFakeApp), 0755);
  writeFile(directory + "/Contents/Resources/app/main.js", options.extra, 0644);
  // The behaviour text is assumed to parse. Its members are kept and "log" is appended, so the
  // fake application writes to the fixture's log.
  json::Value described = *json::parse(behaviour);
  std::vector<json::Value::Member> members = described.members();
  members.emplace_back("log", json::Value::string(log));
  writeFile(directory + "/behaviour.json", json::encode(json::Value::object(std::move(members))), 0644);

  for (const auto& [path, target] : options.links) {
    makeDirs(paths::dir(directory + "/" + path));
    // A failing link marks the test failed, but the remaining links are still made.
    if (::symlink(target.c_str(), (directory + "/" + path).c_str()) != 0) ADD_FAILURE() << "symlink " << path;
  }
  bootstrap::bundles::DescribeOptions describe;
  describe.version = options.version;
  describe.entry = kEntry;
  if (options.systems) {
    const std::string icon = "icns-launch-test-icon";
    makeDirs(directory + "/Contents/Resources/bootstrap");
    writeFile(directory + "/Contents/Resources/bootstrap/icon.icns", icon, 0644);
    // The asset's byte count and sha256 are computed from the icon text written just above, so the
    // identity file agrees with icon.icns.
    writeFile(directory + "/Contents/Resources/bootstrap/application-identity.json",
              "{\"schema\":1,\"project\":\"vuro\",\"revision\":1,\"names\":{\"product\":\"Quillmar Systems\","
              "\"publisher\":\"Quillmar Studios\"},\"assets\":{\"macIcon\":{\"bytes\":" +
                  std::to_string(icon.size()) + ",\"sha256\":\"" + foundation::crypto::sha256Hex(icon) + "\"}}}",
              0644);
    bootstrap::bundles::ApplicationIdentity identity;
    identity.identitySchema = 1;
    identity.project = "vuro";
    identity.target = "darwin-x64";
    identity.identityRevision = 1;
    identity.nativeBinding = {"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
    describe.identity = identity;
  }
  AppBundle made;
  made.directory = directory;
  auto bundle = bootstrap::bundles::describeDirectory(directory, describe);
  if (!bundle) {
    ADD_FAILURE() << "describe " << directory << ": " << bundle.error().text();
    return made;
  }
  made.bundle = *bundle;
  auto generation = bootstrap::bundles::writeDescriptor(directory, made.bundle);
  if (!generation) {
    ADD_FAILURE() << "descriptor: " << generation.error().text();
    return made;
  }
  made.generation = *generation;
  return made;
}

// Only the folder below data depends on systems. The generation follows "generations/launcher-",
// so generation "g7" ends the path in "/generations/launcher-g7".
std::string updateCacheEntry(const std::string& data, const std::string& generation, bool systems) {
  return data + (systems ? "/quillmar-launcher-vuro" : "/quillmar-launcher") + "/generations/launcher-" + generation;
}

Installed::Installed(const test_support::TempDir& directory)
    : dir(directory), root(directory / "root"), data(directory / "data"), log(directory / "app.log") {
  // The host and the supervisor both run the built bootstrap program. Home is created now because
  // installOwned and uninstall receive it through options.host.
  options.host.executablePath = kBootstrap;
  options.host.home = directory / "home";
  options.supervisor.bootstrapPath = kBootstrap;
  options.supervisor.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.supervisor.watchSignals = false;
  options.supervisor.timings.readinessSecond = 100ms;  // 60 "seconds": 6 s, slack for sanitizer builds
  options.supervisor.timings.drain = 2000ms;
  options.supervisor.timings.group = {8000ms, 3000ms, 5ms};
  options.recovery = {8000ms, 3000ms, 5ms};
  state.launcherArguments = {kBehaviourArgument};
  makeDirs(options.host.home);
}

void Installed::install(const AppBundle& bundle) const {
  auto installed = bootstrap::installation::installOwned(
      {.bundle = bundle.directory, .root = root, .data = data, .expectedManifest = bundle.generation, .shortcut = false},
      options.host);
  ASSERT_TRUE(installed) << installed.error().text();
}

bootstrap::installation::Installation Installed::record() const {
  bootstrap::installation::Installation record;
  auto read = bootstrap::records::readJSON(root + "/installation.json", record);
  EXPECT_TRUE(read) << (read ? "" : read.error().text());
  return record;
}

void Installed::writeRecord(const bootstrap::installation::Installation& record) const {
  ASSERT_TRUE(bootstrap::records::atomicJSONMode(root + "/installation.json", record, 0600));
}

std::string Installed::generationDirectory(const std::string& generation) const {
  return root + "/generations/" + generation;
}

// Uses the current state and options, so changes a test makes to either take effect on the next
// call.
foundation::Status Installed::launch() { return bootstrap::launch::launchInstalled(root, state, options); }

// Only lines ended by a newline are read, so a line still being written is skipped. Lines that are
// not valid JSON are dropped as well.
std::vector<json::Value> Installed::appLog() const {
  std::vector<json::Value> out;
  if (!test_support::exists(log)) return out;
  std::string content = readFile(log);
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) break;
    if (auto value = json::parse(std::string_view(content).substr(at, end - at))) out.push_back(*value);
    at = end + 1;
  }
  return out;
}

Ran runBootstrap(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  return test_support::runProgram(kBootstrap, arguments, environment);
}

// Events without a "group" member are skipped, and asInt64 is assumed to succeed for any group
// that is present.
std::vector<int64_t> startedGroups(const EventLog& events) {
  std::vector<int64_t> out;
  for (const json::Value& event : events.events()) {
    if (text(event, "event") == "started" && event.find("group")) out.push_back(*event.find("group")->asInt64());
  }
  return out;
}

}  // namespace launch_test
