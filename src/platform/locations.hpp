#pragma once
// Every location compiled into the programs. Release programs have no flag or
// environment variable that moves any of these: a root program must not be
// steerable by its caller's environment. Operations take locations as values,
// so tests pass their own; only each main() passes these.

#include <string_view>

namespace platform::locations {

inline constexpr std::string_view kApplications = "/Applications";
inline constexpr std::string_view kPublisherName = "Quillmar Studios";
inline constexpr std::string_view kPublisherDirectory = "/Applications/Quillmar Studios";
inline constexpr std::string_view kSystemsProgramDirectory = "/Applications/Quillmar Studios/Quillmar Systems";
inline constexpr std::string_view kLifecycleFence = "/Applications/Quillmar Studios/program-lifecycle.lock";
inline constexpr std::string_view kMainNativeName = "Quillmar Systems";
inline constexpr std::string_view kMainMachineRoot =
    "/Applications/Quillmar Studios/Quillmar Systems.app/Contents/Resources/Program";
inline constexpr std::string_view kHistoricalVuroMachineRoot =
    "/Applications/Quillmar Studios/Vuro.app/Contents/Resources/Program";
inline constexpr std::string_view kLinuxMachineRootBase = "/opt/quillmar-studios";

inline constexpr std::string_view kUpdaterSocket = "/private/var/run/quillmar-updater/control.sock";
inline constexpr std::string_view kUpdaterSocketName = "Updater";
inline constexpr std::string_view kUpdaterEnrollment =
    "/Library/Application Support/Quillmar Studios/Updater/allowed-uids";
inline constexpr std::string_view kUpdaterJobs = "/Library/Application Support/Quillmar Studios/Updater/jobs";
inline constexpr std::string_view kBrokerProgram =
    "/Library/PrivilegedHelperTools/com.quillmar.systems.updater-worker";

}  // namespace platform::locations
