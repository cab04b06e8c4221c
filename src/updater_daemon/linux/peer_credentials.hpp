#pragma once
// The peer's user and group ids of a connected local socket, as the kernel
// recorded them at connect time (the macOS getpeereid).

#include <sys/types.h>

namespace updater_daemon {

// 0 with the ids; otherwise the error number of the credential query. An
// unconnected socket yields (uid_t)-1, which callers refuse.
int peer_ids(int descriptor, uid_t* uid, gid_t* gid);

}  // namespace updater_daemon
