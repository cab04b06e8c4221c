#pragma once
// A client that goes away while its reply is sent must not kill the daemon.
// There is no per-socket switch for that here, so every send carries
// MSG_NOSIGNAL, and SIGPIPE is also ignored process-wide.

#include <sys/socket.h>

namespace updater_daemon {

inline constexpr int kNoSignalSendFlag = MSG_NOSIGNAL;

}  // namespace updater_daemon
