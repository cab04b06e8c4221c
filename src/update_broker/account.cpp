// The account a request comes from, as the daemon names it in the arguments.

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "foundation/paths/lexical.hpp"
#include "platform/locations.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {
namespace {

namespace paths = foundation::paths;
namespace locations = platform::locations;

// An unsigned decimal number of at most 32 bits, other than 0 and other than
// the all-ones value, which the system calls read as "leave the id as it is":
// a child given it would keep root's id.
std::optional<uint32_t> ordinaryId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  if (value == 0 || value >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

foundation::Result<Account> accountForArguments(const std::vector<std::string>& arguments, uid_t effectiveUser) {
  if (arguments.size() != 3 || effectiveUser != 0) return foundation::fail("launchd setup account required");
  auto uid = ordinaryId(arguments[0]);
  if (!uid) return foundation::fail("ordinary macOS account required");
  auto gid = ordinaryId(arguments[1]);
  if (!gid) return foundation::fail("ordinary macOS group required");
  const std::string& home = arguments[2];
  if (home.empty() || home.front() != '/' || paths::clean(home) != home || home == "/") {
    return foundation::fail("enrolled macOS home path invalid");
  }
  struct stat status;
  if (::lstat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != *uid) {
    return foundation::fail("enrolled macOS home identity differs");
  }
  Account account;
  account.uid = *uid;
  account.gid = *gid;
  const std::string applications = paths::join(home, locations::kAccountApplications);
  account.roots = {paths::join(applications, locations::kAccountDataRootName),
                   paths::join(applications, locations::kAccountLauncherRootName)};
  return account;
}

bool within(std::string_view path, std::string_view directory) {
  if (path.size() < directory.size() || path.substr(0, directory.size()) != directory) return false;
  return path.size() == directory.size() || path[directory.size()] == '/';
}

bool owns(const Account& account, std::string_view path) {
  for (const std::string& root : account.roots) {
    if (within(path, root)) return true;
  }
  return false;
}

}  // namespace update_broker
