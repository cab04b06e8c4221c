#pragma once
// Socket activation: the service manager starts the daemon with its listening
// sockets already open. On this system the manager speaks the LISTEN_PID /
// LISTEN_FDS / LISTEN_FDNAMES protocol (descriptors from 3 on, names separated
// by colons), read here by our own code.

#include <cstddef>

namespace updater_daemon {

// Hands over the descriptors named `name`, in a malloc'd array the caller
// frees, with the same results as the macOS activation call:
//   0       the array (at least one descriptor) and its count;
//   ESRCH   the process was not started by socket activation (no LISTEN_PID,
//           or one naming another process), or the descriptors were already
//           handed over (the variables are gone by then);
//   ENOENT  no descriptor carries the name;
//   EINVAL  malformed variables (a count that is not plain decimal, a name
//           list whose length differs from the count);
//   EBADF   a promised descriptor is not open;
//   ENOMEM.
// Every descriptor the manager passed is marked close-on-exec; the ones under
// other names are closed, since nothing in this process will use them. The
// LISTEN_* variables are removed once read.
int activate_socket(const char* name, int** descriptors, std::size_t* count);

}  // namespace updater_daemon
