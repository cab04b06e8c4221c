// What the daemon accepts as its listening socket and as a client connection.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "updater_daemon/updater_internal.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace updater_daemon {

bool local_stream(int descriptor) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != 4 || type != SOCK_STREAM) {
    return false;
  }
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  socklen_t address_length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &address_length) != 0) return false;
  return address_length > 1 && address.sun_family == AF_UNIX;
}

bool expected_updater_path(int descriptor) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  socklen_t address_length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &address_length) != 0) return false;
  if (address_length > sizeof address || address.sun_family != AF_UNIX) return false;
  constexpr socklen_t kPathOffset = offsetof(struct sockaddr_un, sun_path);
  if (address_length <= kPathOffset) return false;  // unnamed
  // An abstract name starts with a zero byte and lives outside the file
  // system: no file mode protects it, so it is never the updater socket.
  if (address.sun_path[0] == '\0') return false;
  // The kernel reports the bound name with or without its terminating zero.
  std::size_t reported = address_length - kPathOffset;
  std::size_t path_length = strnlen(address.sun_path, reported);
  if (reported != path_length && reported != path_length + 1) return false;
  return path_length == locations::kSocketPathLength &&
         std::memcmp(address.sun_path, locations::kSocketPath, locations::kSocketPathLength) == 0;
}

bool listening(int descriptor) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  return getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && length == 4 &&
         accepting != 0;
}

}  // namespace updater_daemon
