// Taking the listening socket from the service manager.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "updater_daemon/linux/activation.hpp"
#include "updater_daemon/updater.hpp"
#include "updater_daemon/updater_internal.hpp"
#include "updater_daemon/updater_locations.hpp"

namespace {

// Accepts exactly one descriptor, and only if it is a local stream socket bound to the expected
// updater path and listening. It then sets close-on-exec so that spawned processes do not inherit
// it.
bool acceptable(const int* descriptors, std::size_t count) {
  if (count != 1) return false;
  int descriptor = descriptors[0];
  if (!updater_daemon::local_stream(descriptor) || !updater_daemon::expected_updater_path(descriptor) ||
      !updater_daemon::listening(descriptor)) {
    return false;
  }
  int flags = fcntl(descriptor, F_GETFD);
  return flags >= 0 && fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

extern "C" int quillmar_updater_claim_launchd_socket(int* listening_descriptor) {
  if (listening_descriptor == nullptr) return EINVAL;
  int* descriptors = nullptr;
  std::size_t count = 0;
  if (int error = updater_daemon::activate_socket(updater_daemon::locations::kSocketName, &descriptors, &count)) {
    return error;
  }
  // On refusal every received descriptor is closed and the array is freed, so nothing leaks. On
  // success the caller owns descriptors[0], and only the array is freed.
  if (!acceptable(descriptors, count)) {
    for (std::size_t i = 0; i < count; ++i) close(descriptors[i]);
    std::free(descriptors);
    return EINVAL;
  }
  *listening_descriptor = descriptors[0];
  std::free(descriptors);
  return 0;
}
