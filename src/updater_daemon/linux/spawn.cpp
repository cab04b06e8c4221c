/*
 * These helpers prepare a posix_spawn call. The attributes get an empty signal mask and every
 * signal at its default. The file actions close every descriptor from 3 upward in the child.
 */
#include "updater_daemon/linux/spawn.hpp"

#include <signal.h>

namespace updater_daemon {

int spawn_reset_signals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int error = posix_spawnattr_setsigmask(attributes, &none)) return error;
  if (int error = posix_spawnattr_setsigdefault(attributes, &all)) return error;
  return posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int spawn_close_other_descriptors(posix_spawn_file_actions_t* actions) {
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace updater_daemon
