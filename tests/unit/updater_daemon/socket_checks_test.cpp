/*
 * Checks the daemon's socket predicates local_stream, expected_updater_path and listening against
 * descriptors whose kind and binding the test sets up itself, with boundSocket making the bound
 * local sockets.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "updater_daemon/updater_internal.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace updater_daemon {
namespace {

// Binds a new local socket to `name`, either as a path or, with `abstract`, as an abstract name
// whose leading zero byte is the zeroed sun_path. The length carries no terminator, so an abstract
// "ab" gives the path offset plus 3. Returns -1 when binding fails.
int boundSocket(int type, const std::string& name, bool abstract) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + offset + name.size());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketChecks, LocalStream) {
  int stream[2];
  int datagram[2];
  int pipe_ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram), 0);
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(local_stream(stream[0]));
  EXPECT_FALSE(local_stream(datagram[0]));
  EXPECT_FALSE(local_stream(pipe_ends[0]));
  EXPECT_FALSE(local_stream(tcp));
  EXPECT_FALSE(local_stream(-1));
  for (int fd : {stream[0], stream[1], datagram[0], datagram[1], pipe_ends[0], pipe_ends[1], tcp}) close(fd);
}

TEST(SocketChecks, ExpectedPathRefusesEverythingButTheFixedPath) {
  char pattern[] = "/tmp/qm-socket-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::string fixed(locations::kSocketPath);
  int elsewhere = boundSocket(SOCK_STREAM, dir + "/control.sock", false);
  // The fixed path's very bytes, but as an abstract name.
  int abstract = boundSocket(SOCK_STREAM, fixed, true);
  int unbound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(elsewhere, 0);
  ASSERT_GE(abstract, 0);
  // Only the fixed path bound in the file system passes, so a socket bound elsewhere, the same
  // bytes as an abstract name, an unbound socket and -1 are each refused.
  EXPECT_FALSE(expected_updater_path(elsewhere));
  EXPECT_FALSE(expected_updater_path(abstract));
  EXPECT_FALSE(expected_updater_path(unbound));
  EXPECT_FALSE(expected_updater_path(-1));
  EXPECT_FALSE(listening(elsewhere));
  ASSERT_EQ(listen(elsewhere, 4), 0);
  EXPECT_TRUE(listening(elsewhere));
  EXPECT_FALSE(listening(unbound));
  for (int fd : {elsewhere, abstract, unbound}) close(fd);
  // Closing a path-bound socket leaves its file behind, and that file has to be unlinked before
  // the directory can be removed.
  unlink((dir + "/control.sock").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace updater_daemon
