#pragma once
// Every location compiled into quillmar-updater. The daemon runs as root on
// behalf of ordinary accounts, so nothing here can be moved by a flag or an
// environment variable: a root program must not be steerable by its caller.

#include <cstddef>

namespace updater_daemon::locations {

// Name under which the service manager hands over the listening socket.
inline constexpr char kSocketName[] = "Updater";

// Path the listening socket must be bound to, exactly.
inline constexpr char kSocketPath[] = "/private/var/run/quillmar-updater/control.sock";
inline constexpr std::size_t kSocketPathLength = sizeof(kSocketPath) - 1;
static_assert(kSocketPathLength == 46);

// One enrolled user id per line; read once at start.
inline constexpr char kEnrollmentPath[] = "/Library/Application Support/Quillmar Studios/Updater/allowed-uids";

// The privileged broker, started once per admitted request.
inline constexpr char kBrokerPath[] = "/Library/PrivilegedHelperTools/com.quillmar.systems.updater-worker";

// The broker's whole environment, exactly these three strings in this order.
inline constexpr char kBrokerPathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr char kBrokerHomeVariable[] = "HOME=/var/root";
inline constexpr char kBrokerLangVariable[] = "LANG=C";

// Where the broker's standard error goes (opened write-only).
inline constexpr char kBrokerStandardError[] = "/dev/null";

}  // namespace updater_daemon::locations
