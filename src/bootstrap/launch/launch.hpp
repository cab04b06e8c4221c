#pragma once
// Launching a per-user installation: hands window requests to an application
// of the installation that is already running, or else takes the installation
// for the application's whole life, starts the candidate generation (the
// pending one if there is one, else the active one) under the supervisor,
// commits it on the first readiness report, and carries out what the running
// application asked for when it ends: an update (installed as pending and
// started at once), its own removal, or a relocation of its owner programs.
// Failures of an update are told to the user in French and recorded for the
// application in "launcher-update-result.json".

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::launch {

using foundation::Status;

inline constexpr std::string_view kUpdateResultRecord = "launcher-update-result.json";
inline constexpr std::string_view kUpdateNotApplied =
    "La mise \u00e0 jour n\u2019a pas pu \u00eatre appliqu\u00e9e. Le programme actuel et vos donn\u00e9es sont "
    "conserv\u00e9s. R\u00e9essayez manuellement : ";
inline constexpr std::string_view kNewVersionNotStarted =
    "La nouvelle version n\u2019a pas d\u00e9marr\u00e9. Le programme actuel et vos donn\u00e9es sont "
    "conserv\u00e9s. R\u00e9essayez manuellement : ";

// "launcher-update-result.json", members in name order.
struct UpdateResult {
  std::string active;
  bool dataPreserved = false;
  std::string failed;
  std::string phase;  // "activated", "copy-failed" or "start-failed"
  int64_t schema = 0;
  template <class V>
  void describe(V& v) {
    using foundation::json::omitEmpty;
    v("active", active);
    v("dataPreserved", dataPreserved, omitEmpty);
    v("failed", failed, omitEmpty);
    v("phase", phase);
    v("schema", schema);
  }
};

// What the command line asks of a launch: the application's arguments, and the
// window requests it hands over (with the switch that keeps the window in the
// background).
struct LaunchState {
  std::vector<std::string> launcherArguments;
  std::vector<supervision::ManagedWindowRequest> windowIntents;
  bool windowBackground = false;
};

// What a launch takes from the machine it runs on, and its limits.
struct LaunchOptions {
  // The running program (placed as the installation's private copy when an
  // update needs one) and the account's home (for the Mac wrapper).
  installation::InstallHost host;
  // The sentinel program, the environment the application's starts from, and
  // the readiness, drain and group-stop limits.
  supervision::SupervisorOptions supervisor;
  // How long an owner left by an earlier run is waited for.
  supervision::GroupTimings recovery;
  // The removal of the machine baseline, when the application of an account
  // installation derived from it asks for its own removal.
  std::function<Status(const std::string& machineRoot)> removeMachineBaseline;
  // The hand-over of window requests to a running application.
  foundation::http::ClientLimits windowClient{std::chrono::milliseconds(3500), std::chrono::milliseconds(3500)};

  // This program, the account's home from the user database, the real limits.
  static LaunchOptions current();
};

// Launches the installation at `root`; the window intents and background
// switch of `state` are replaced by those an update hands over.
Status launchInstalled(const std::string& root, LaunchState& state, const LaunchOptions& options);

}  // namespace bootstrap::launch
