#pragma once
// Spawning the broker so that only its three standard descriptors reach it and
// it starts with a clean signal state (the macOS spawn flag that closes every
// descriptor not named in the file actions).

#include <spawn.h>

namespace updater_daemon {

// Empty signal mask and every signal at its default disposition in the child:
// the daemon ignores SIGPIPE, and the broker must not inherit that.
int spawn_reset_signals(posix_spawnattr_t* attributes);
// Closes every descriptor from 3 up in the child; added after the file actions
// that place descriptors 0, 1 and 2.
int spawn_close_other_descriptors(posix_spawn_file_actions_t* actions);

}  // namespace updater_daemon
