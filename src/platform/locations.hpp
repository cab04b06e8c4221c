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
// The broker reads an account's request file through this program, run as
// the account, so that it never reads what the account could not.
inline constexpr std::string_view kUpdaterFileReader = "/usr/bin/head";
// Below an account's home: the folder of its installations, and the names of
// the two installation roots from which the broker takes request files and
// paths.
inline constexpr std::string_view kAccountApplications = "Library/Application Support/Quillmar/Applications";
inline constexpr std::string_view kAccountDataRootName = "quillmar-vuro";
inline constexpr std::string_view kAccountLauncherRootName = "quillmar-vuro-launcher";
// In a machine root: the machine baseline record and the bootstrap it names.
inline constexpr std::string_view kMachineRecordName = "machine-installation.json";
inline constexpr std::string_view kMachineBootstrapName = "quillmar-bootstrap";

}  // namespace platform::locations
