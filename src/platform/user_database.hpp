#pragma once
// The system user database (never the environment).

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

std::optional<Account> lookupAccount(uid_t uid);

}  // namespace platform
