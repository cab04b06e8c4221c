#pragma once
// The broker's steps, for its own files and its unit tests.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"
#include "update_broker/broker.hpp"
#include "update_protocol/protocol.hpp"

namespace update_broker {

// The largest request file: 64 MiB.
inline constexpr size_t kMaximumRequestFile = 64u << 20;
// The largest machine baseline record and fixed worker.
inline constexpr size_t kMaximumMachineRecord = 1u << 20;
inline constexpr size_t kMaximumWorker = 32u << 20;
// Besides root's, the one group that may write to a folder of a root-only
// chain: the administrators ("admin").
inline constexpr gid_t kAdministratorsGroup = 80;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  // The home joined with the account's applications folder and each of its
  // two installation roots.
  std::vector<std::string> roots;
};

// From the three arguments user id, group id and home; the broker must run
// as root (`effectiveUser` 0).
foundation::Result<Account> accountForArguments(const std::vector<std::string>& arguments, uid_t effectiveUser);

// `path` equals `directory` or lies below it (lexically).
bool within(std::string_view path, std::string_view directory);
// `path` lies within one of the account's roots.
bool owns(const Account& account, std::string_view path);

// Reads the request file as the account and checks its digest, identity, kind
// and paths; its bytes.
foundation::Result<std::string> readRequestFile(const Account& account, const update_protocol::Request& request,
                                                const Settings& settings);

// Every absolute path of the request file (every string that begins with
// "/", under whatever key, also under repeated keys) lies in the account's
// roots, or under a key that begins with "source" in the machine root or the
// Systems program directory, or under any other key in the publisher
// directory. False also when the bytes are not one JSON value.
bool validPaths(const Account& account, std::string_view requestBytes, const Locations& locations);

// The path and each folder above it up to "/" exist, are no links, belong to
// root, are not writable by others, and are writable by their group only when
// the group is root's or the administrators'.
foundation::Status protectedPath(std::string_view path);

// Checks the machine baseline record and that the fixed worker's bytes are
// the ones it names; the worker's path.
foundation::Result<std::string> protectedWorker(const Locations& locations);

// The whole submission: the state word and, for a refusal, its reason.
struct Submission {
  std::string_view state;
  std::optional<foundation::Error> reason;
};
Submission submit(const Account& account, const update_protocol::Request& request, const Settings& settings);

}  // namespace update_broker
