#include "bootstrap/launch/launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/retention/retention.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::launch {

using bundles::Bundle;
using foundation::Error;
using foundation::fail;
using foundation::failErrno;
using foundation::Result;
using installation::Installation;
using supervision::ManagedWindowRequest;
using foundation::json::Value;
namespace paths = foundation::paths;

namespace {

constexpr std::string_view kSystemsProject = "vuro";

void notice(std::string_view message) { records::emit("notice", {{"message", Value::string(std::string(message))}}); }

Status writeRecord(const std::string& root, const Installation& record) {
  return records::atomicJSONMode(paths::join(root, installation::kInstallationRecord), record, 0600);
}

Status writeUpdateResult(const std::string& root, const UpdateResult& result) {
  return records::atomicJSONMode(paths::join(root, kUpdateResultRecord), result, 0600);
}

// What a launch tries first: every request handed to a running application of
// this installation, or the first one that was not, with its error if any.
struct Handover {
  bool complete = false;
  std::optional<Error> error;
};

Handover handOverWindow(const std::string& root, const LaunchState& state,
                        const LaunchOptions& options) {
  const std::vector<ManagedWindowRequest> requests = supervision::windowHandOverRequests(state.windowIntents);
  auto record = supervision::readInstalledWindowRecordBound(root, true);
  if (!record) return Handover{false, record.error()};
  if (!*record) return Handover{false, std::nullopt};
  supervision::WindowDelivery delivery = supervision::deliverWindowRequests(**record, requests, options.windowClient);
  return Handover{delivery.delivered == requests.size(), delivery.failure};
}

// The candidate generation, proven to be what the record expects.
struct Candidate {
  std::string name;
  std::string directory;
  Bundle descriptor;
};

Result<Candidate> checkCandidate(const std::string& root, const Installation& record, const std::string& name) {
  Candidate candidate;
  candidate.name = name;
  auto directory = shared_launchers::installedOwnerGeneration(root, candidate.name, record);
  if (!directory) return std::unexpected(directory.error());
  candidate.directory = *directory;
  auto descriptorPath = records::safePath(candidate.directory, bundles::kDescriptorName, false);
  auto sum = descriptorPath ? records::digest(*descriptorPath) : Result<std::string>(std::unexpected(descriptorPath.error()));
  if (!sum || *sum != candidate.name) return fail("closed bundle record differs");
  if (auto read = records::readJSON(*descriptorPath, candidate.descriptor); !read) return std::unexpected(read.error());
  if (auto verified = bundles::verifyBundle(candidate.directory, candidate.descriptor); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto preserved = bundles::preserveApplicationIdentity(record.identity, candidate.descriptor.identity,
                                                            candidate.descriptor.target);
      !preserved) {
    return std::unexpected(preserved.error());
  }
  const auto& expected = record.pending.empty() ? record.identity : record.pendingIdentity;
  if (expected != candidate.descriptor.identity) return fail("installed identity record differs");
  return candidate;
}

Result<supervision::Spec> launchSpecification(const std::string& root, const Installation& record,
                                              const Candidate& candidate, const LaunchState& state) {
  const Bundle& descriptor = candidate.descriptor;
  const bool systems = descriptor.identity && descriptor.identity->project == kSystemsProject;
  if (!state.windowIntents.empty() && !systems) return fail("individual application entry requires Quillmar Systems");
  supervision::Spec spec;
  spec.entry = paths::join(candidate.directory, descriptor.entry);
  for (const bundles::File& file : descriptor.files) {
    if (!file.isLink() && file.path == descriptor.entry) spec.sha256 = file.sha256;
  }
  spec.args = state.launcherArguments;
  spec.cwd = candidate.directory;
  spec.data = record.data;
  spec.health = true;
  spec.timeoutSeconds = 60;
  spec.env = {{"QUILLMAR_INSTALL_ROOT", root}};
  spec.updateProject =
      descriptor.identity ? "quillmar-launcher-" + descriptor.identity->project : std::string("quillmar-launcher");
  if (systems) {
    spec.windowControl = true;
    spec.windowGeneration = candidate.name;
    spec.windowIntents = state.windowIntents;
    spec.windowBackground = state.windowBackground;
  }
  return spec;
}

// Holds the installation for the life of one run of the application.
class Run {
 public:
  Run(std::string root, LaunchState& state, const LaunchOptions& options)
      : root_(std::move(root)), state_(state), options_(options) {}

  // Sets restart when the application is to be started again at once.
  Status go(bool& restart) {
    // An application of this installation that runs already takes the requests.
    Handover handover = handOverWindow(root_, state_, options_);
    if (handover.complete) return {};
    // Own the installation: take its lock, retire a window record left by an
    // application that is gone, and recover an owner a crash left behind.
    auto lock = records::installationLock(root_);
    if (!lock) return std::unexpected(lock.error());
    lock_ = std::move(*lock);
    if (handover.error) {
      if (auto retired = supervision::retireClosedWindowRecord(root_); !retired) return retired;
    }
    if (auto recovered = supervision::recoverInstalledOwner(root_, options_.recovery); !recovered) return recovered;
    // The installation record names the generation to start: the pending one
    // if there is one, else the active one.
    if (auto read = records::readJSON(paths::join(root_, installation::kInstallationRecord), record_); !read) {
      return read;
    }
    if (record_.schema != 1 || record_.target != "darwin-amd64" || record_.active.size() != 64) {
      return fail("invalid installation");
    }
    const std::string name = record_.pending.empty() ? record_.active : record_.pending;
    if (name.size() != 64) return fail("invalid candidate");
    // Hold the shared owner programs in use, prove the candidate generation and
    // build what the supervisor starts.
    auto usage = shared_launchers::sharedOwnerUsageForInstallation(options_.host.machine, name, record_);
    if (!usage) return std::unexpected(usage.error());
    usage_ = std::move(*usage);
    auto candidate = checkCandidate(root_, record_, name);
    if (!candidate) return std::unexpected(candidate.error());
    candidate_ = std::move(*candidate);
    auto spec = launchSpecification(root_, record_, candidate_, state_);
    if (!spec) return std::unexpected(spec.error());
    // Run the application under supervision until it ends.
    supervision::UpdateRequest update;
    Status result = supervision::supervise([this] { return onReady(); }, nullptr, &update, *spec,
                                           options_.supervisor);
    if (cleanup_.joinable()) cleanup_.join();
    // How it ended decides what comes next: nothing, a relocation, an update,
    // a removal, or dropping a pending generation that did not start.
    if (result) return result;
    if (result.error().is(supervision::kGenerationRequested)) {
      state_.windowIntents = update.WindowIntents;
      state_.windowBackground = update.WindowBackground;
      if (!update.OwnerRequest.empty()) return relocate();
      return applyUpdate(update, restart);
    }
    if (result.error().is(supervision::kRemovalRequested)) return remove();
    if (result.error().is(supervision::kReadinessNotEstablished)) return dropFailedStart(result.error());
    return result;
  }

 private:
  // The readiness callback: commits the candidate, then starts the cleanup of
  // generations no longer needed beside the application.
  Status onReady() {
    Installation next = record_;
    next.interfaceReady = true;
    if (record_.shortcut) {
      if (options_.host.home.empty()) return fail("normal account home unavailable");
      if (auto created = app_wrapper::createShortcut(root_, candidate_.directory, candidate_.descriptor,
                                                     options_.host.home);
          !created) {
        return created;
      }
    }
    const bool activating = !next.pending.empty();
    if (activating) {
      next.previous = next.active;
      next.active = next.pending;
      next.pending.clear();
      next.identity = candidate_.descriptor.identity;
      next.pendingIdentity.reset();
    }
    if (auto written = writeRecord(root_, next); !written) return written;
    record_ = next;
    if (activating && !writeUpdateResult(root_, UpdateResult{record_.active, false, "", "activated", 1})) {
      notice("active generation committed; update receipt unavailable");
    }
    cleanup_ = std::jthread([root = root_, record = record_, executable = options_.host.executablePath] {
      if (!retention::collectAccountInstalledGenerations(root, nullptr, record, executable)) {
        notice("storage cleanup deferred; application and data preserved");
      }
    });
    return {};
  }

  // Relocation of the owner programs to the shared launcher programs.
  Status relocate() {
    Status relocated = fail("owner program relocation is not available in this build");
    notice("owner relocation not confirmed; original programs and data retained");
    return relocated;
  }

  // The requested generation becomes pending and is started at once.
  Status applyUpdate(const supervision::UpdateRequest& update, bool& restart) {
    Status installed = installation::installOwned({.bundle = update.Source,
                                                   .root = root_,
                                                   .data = record_.data,
                                                   .expectedManifest = update.ManifestSHA256,
                                                   .shortcut = record_.shortcut,
                                                   .lockHeld = true},
                                                  options_.host);
    if (installed) {
      release();
      restart = true;
      return {};
    }
    // The record goes back to what this launch holds, in case the
    // installation got as far as writing its own.
    Status restored = writeRecord(root_, record_);
    if (restored) {
      restored = writeUpdateResult(root_, UpdateResult{record_.active, true, update.ManifestSHA256, "copy-failed", 1});
    }
    if (!restored) return fail(Error::join(installed.error(), restored.error()));
    records::emit("update-failed", {{"dataPreserved", Value::boolean(true)}});
    return fail(Error::wrap(kUpdateNotApplied, installed.error()));
  }

  // The application asked for its own removal and has ended.
  Status remove() {
    if (!record_.machineRoot.empty()) {
      // The account's installation is derived from the machine baseline:
      // removing the program means removing the baseline, which the removal
      // lease only allows once this launch holds nothing.
      release();
      if (!options_.removeMachineBaseline) return fail("machine uninstall is not available here");
      return options_.removeMachineBaseline(record_.machineRoot);
    }
    return installation::uninstallClosed(root_, options_.host.home);
  }

  // A pending generation that did not start is dropped; the active one stays.
  Status dropFailedStart(const Error& supervisorResult) {
    if (record_.pending.empty()) return fail(supervisorResult);
    const std::string dropped = record_.pending;
    record_.pending.clear();
    record_.pendingIdentity.reset();
    if (auto written = writeRecord(root_, record_); !written) return written;
    if (auto forgotten = forgetDroppedTransaction(dropped); !forgotten) return forgotten;
    records::emit("update-failed", {{"active", Value::string(record_.active)},
                                    {"automaticRestart", Value::boolean(false)},
                                    {"dataPreserved", Value::boolean(true)},
                                    {"failed", Value::string(dropped)}});
    if (auto written = writeUpdateResult(root_, UpdateResult{record_.active, true, dropped, "start-failed", 1});
        !written) {
      return written;
    }
    return fail(Error::wrap(kNewVersionNotStarted, supervisorResult));
  }

  // The installation of the dropped generation left its transaction in phase
  // "copied", which would protect that generation from retention and refuse
  // every uninstall; with the record no longer naming it, the transaction goes
  // too. A crash before this leaves the old state, which the next failed start
  // or installation repairs.
  Status forgetDroppedTransaction(const std::string& dropped) {
    const std::string path = paths::join(root_, installation::kTransactionRecord);
    auto bytes = records::readRecordBytes(path);
    if (!bytes) return {};
    installation::CopiedTransaction transaction;
    if (!foundation::json::decode(*bytes, transaction) || transaction.schema != 1 ||
        transaction.phase != installation::kPhaseCopied || transaction.generation != dropped) {
      return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove " + path);
    return records::syncDir(root_);
  }

  // The lock and the usage lease go before the application starts again.
  void release() {
    usage_.release();
    lock_.release();
  }

  const std::string root_;
  LaunchState& state_;
  const LaunchOptions& options_;
  records::InstallationLock lock_;
  platform::HeldLocks usage_;
  Installation record_;
  Candidate candidate_;
  std::jthread cleanup_;
};

}  // namespace

LaunchOptions LaunchOptions::current() {
  LaunchOptions options;
  options.host = installation::InstallHost::current();
  options.removeMachineBaseline = [](const std::string& machineRoot) {
    return native_package::openMachineUninstaller(native_package::UninstallHost::current(), machineRoot);
  };
  return options;
}

Status launchInstalled(const std::string& root, LaunchState& state, const LaunchOptions& options) {
  auto absoluteRoot = foundation::files::absolute(root);
  if (!absoluteRoot) return std::unexpected(absoluteRoot.error());
  for (;;) {
    bool restart = false;
    Status result = Run(*absoluteRoot, state, options).go(restart);
    if (!restart) return result;
  }
}

}  // namespace bootstrap::launch
