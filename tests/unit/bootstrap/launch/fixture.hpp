#pragma once
// Shared pieces of the launch, uninstall and retention tests: application
// bundles whose entry is the fake desktop application, installed with the real
// installation code, captured event lines, the real program, and snapshots of
// directory trees for "nothing here changed".

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/launch/launch.hpp"
#include "foundation/json/json.hpp"
#include "support/event_log.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace launch_test {

namespace json = foundation::json;

inline const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
inline const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";
inline constexpr const char* kEntry = "Contents/MacOS/Quillmar";
// The launcher argument that points every generation at its own behaviour file.
inline constexpr const char* kBehaviourArgument = "--behaviour=behaviour.json";

using test_support::EventLog;
using test_support::groupGone;
using test_support::text;

struct AppBundle {
  std::string directory;
  std::string generation;
  bootstrap::bundles::Bundle bundle;
};

struct BundleOptions {
  std::string version = "1.0.0";
  bool systems = false;           // an identity of the "vuro" project (window control on)
  std::string extra = "payload";  // content of Contents/Resources/app/main.js
  // Symbolic link members: {path, link text}; their folders are created.
  std::vector<std::pair<std::string, std::string>> links;
};

// A bundle in `directory` whose entry is the fake application and whose
// member "behaviour.json" is `behaviour` (a JSON object text) with "log" set.
AppBundle makeAppBundle(const std::string& directory, const std::string& behaviour, const std::string& log,
                        const BundleOptions& options = {});

// The update cache entry of a generation for the given update project.
std::string updateCacheEntry(const std::string& data, const std::string& generation, bool systems);

// An installation in dir/"root" with its data in dir/"data"; the launch's
// programs and limits are those of the test build.
struct Installed {
  const test_support::TempDir& dir;
  std::string root;
  std::string data;
  std::string log;  // the fake application's log
  bootstrap::launch::LaunchOptions options;
  bootstrap::launch::LaunchState state;

  explicit Installed(const test_support::TempDir& dir);
  // installOwned for the bundle, as --install would (no wrapper).
  void install(const AppBundle& bundle) const;
  bootstrap::installation::Installation record() const;
  void writeRecord(const bootstrap::installation::Installation& record) const;
  std::string generationDirectory(const std::string& generation) const;
  foundation::Status launch();
  std::vector<json::Value> appLog() const;
};

using test_support::snapshot;

using test_support::Ran;
// Runs the real program with the arguments and exactly the environment.
Ran runBootstrap(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

// The groups of every "started" event.
std::vector<int64_t> startedGroups(const EventLog& events);

}  // namespace launch_test
