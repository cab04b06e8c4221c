/*
 * Looks up an account by uid with getpwuid_r, copying the name and home out of the scratch buffer
 * before it is freed.
 */
#include "platform/user_database.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::optional<Account> lookupAccount(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE doubles the buffer up to 1 MiB; beyond that, or for an unknown uid, the result is
    // empty.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    break;
  }
  return Account{entry.pw_uid, entry.pw_gid, entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : ""};
}

}  // namespace platform
