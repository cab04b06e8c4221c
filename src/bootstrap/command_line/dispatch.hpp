#pragma once
// The command front of quillmar-bootstrap: parses the command line, refuses
// combinations of modes that must run alone, fills in the default installation
// root and hands control to exactly one mode.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bootstrap/installation/installation.hpp"
#include "bootstrap/launch/launch.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/lines/line_reader.hpp"

namespace bootstrap::command_line {

using foundation::Result;
using foundation::Status;

inline constexpr size_t kMaxLauncherArguments = 32;

using InstallRequest = installation::InstallRequest;
using launch::LaunchState;
using foundation::lines::LineReader;

// The mode handlers. Tests replace them; productionHandlers() wires the real
// ones, and a mode not built yet fails clearly instead of pretending to work.
struct Handlers {
  // Kesra modes read their request from the input descriptor and return one
  // compact JSON object.
  std::function<Result<std::string>(const std::string& root, int input)> kesraPersonalStateCommit;
  std::function<Result<std::string>(const std::string& root, int input)> kesraPersonalLibraryCleanup;
  std::function<Result<std::string>(const std::string& root, int input)> kesraWriterCancel;
  std::function<Result<std::string>(const std::string& root, int input)> kesraStorageRead;
  std::function<Status(const std::string& root, const std::string& phase, int input)> machinePackagePhase;
  std::function<Status(LineReader& reader, const supervision::GuardSpec& guard)> groupGuard;
  std::function<Status(LineReader& reader, const supervision::Spec& spec)> supervise;
  std::function<Status(const std::string& root, const std::string& request)> ownerBind;
  std::function<Status(const std::string& root, const std::string& request)> programAuthorize;
  std::function<Status(const std::string& root, const std::string& request)> programInstall;
  std::function<Status(const std::string& root)> machineUninstall;
  std::function<Status(const std::string& root)> recoverOwner;  // called with the installation lock held
  std::function<Status(const InstallRequest& request)> install;
  std::function<Status(const std::string& root)> uninstall;
  // True when the request was handed to an already running application.
  std::function<Result<bool>(const std::string& root, const LaunchState& state)> forwardManagedMachineWindow;
  std::function<Status(const std::string& root, const LaunchState& state)> launch;
  std::function<Result<supervision::ManagedWindowRequest>(const std::string& value)> newIndividualWindowRequest;
  std::function<Result<std::string>()> executablePath;
  std::function<std::string(const std::string& executablePath)> defaultInstallationRoot;
};

Handlers productionHandlers();

struct Console {
  int input = 0;
  std::function<void(std::string_view)> writeOut;
  std::function<void(std::string_view)> writeError;
};
Console processConsole();

// Runs one invocation; returns the process exit status.
int dispatch(std::span<const std::string> arguments, const Handlers& handlers, const Console& console);

}  // namespace bootstrap::command_line
