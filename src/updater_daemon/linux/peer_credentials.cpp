/*
 * The peer's user and group ids come from a SO_PEERCRED query on the socket. The returned length
 * must equal the full ucred structure before the ids are stored.
 */
#include "updater_daemon/linux/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace updater_daemon {

int peer_ids(int descriptor, uid_t* uid, gid_t* gid) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return errno;
  if (length != sizeof credentials) return EINVAL;
  *uid = credentials.uid;
  *gid = credentials.gid;
  return 0;
}

}  // namespace updater_daemon
