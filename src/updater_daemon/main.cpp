// quillmar-updater: started by the service manager as root with the listening
// updater socket; serves one connection at a time until accept fails.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "updater_daemon/updater.hpp"
#include "updater_daemon/updater_internal.hpp"

namespace {

// Exit status for every start-up failure; nothing is written anywhere.
constexpr int kStartFailure = 2;

updater_daemon::Enrollments enrollments;

}  // namespace

int main() {
  if (geteuid() != 0) return kStartFailure;
  if (!updater_daemon::load_enrollments(&enrollments)) return kStartFailure;
  int listener = -1;
  if (quillmar_updater_claim_launchd_socket(&listener) != 0) return kStartFailure;
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fcntl(connection, F_SETFD, FD_CLOEXEC) == 0) updater_daemon::serve(connection, &enrollments);
    close(connection);
  }
  close(listener);
  return 0;
}
