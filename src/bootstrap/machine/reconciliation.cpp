// Core versions and the reconciliation of an account's machine installation
// with the baseline: an account follows a new baseline unless it already runs
// a newer core version of its own, and never moves backward.

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::machine {

using bundles::Bundle;
using foundation::fail;
using installation::Installation;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

constexpr std::string_view kUnknownVersion = "unknown stable core version";
constexpr uint64_t kVersionBound = uint64_t{1} << 53;
constexpr size_t kMaxVersionDigits = 16;

// One number of a core version: 1 to 16 digits, no leading zero unless it is
// "0", below 2^53.
std::optional<uint64_t> versionNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxVersionDigits || (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= kVersionBound) return std::nullopt;
  return value;
}

// The installation record of the account root; a missing one reads as empty.
Result<Installation> recordOrEmpty(const std::string& accountRoot) {
  Installation record;
  auto read = records::readJSON(paths::join(accountRoot, installation::kInstallationRecord), record);
  if (!read && !read.error().notFound()) return std::unexpected(read.error());
  if (!read) return Installation();
  return record;
}

}  // namespace

Result<CoreVersion> parseCoreVersion(std::string_view text) {
  CoreVersion version;
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return fail(std::string(kUnknownVersion));
    auto number = versionNumber(text.substr(start, last ? std::string_view::npos : dot - start));
    if (!number) return fail(std::string(kUnknownVersion));
    *parts[i] = *number;
    start = dot + 1;
  }
  return version;
}

Result<int> compareCoreVersions(std::string_view a, std::string_view b) {
  auto left = parseCoreVersion(a);
  if (!left) return std::unexpected(left.error());
  auto right = parseCoreVersion(b);
  if (!right) return std::unexpected(right.error());
  if (*left == *right) return 0;
  return *left > *right ? 1 : -1;
}

Result<std::string> cachedCoreVersion(const std::string& accountRoot, const std::string& generation,
                                      std::string_view target,
                                      const std::optional<bundles::ApplicationIdentity>& identity) {
  auto record = recordOrEmpty(accountRoot);
  if (!record) return std::unexpected(record.error());
  if (!foundation::patterns::isDigest(generation)) return fail("unknown cached core reference kept");
  auto directory = shared_launchers::installedOwnerGeneration(accountRoot, generation, *record);
  if (!directory) return std::unexpected(directory.error());
  // The descriptor is read once: the bytes hashed are the bytes decoded.
  auto bytes = records::readRecordBytes(paths::join(*directory, bundles::kDescriptorName));
  if (!bytes || foundation::crypto::sha256Hex(*bytes) != generation) {
    return fail("cached core inventory differs; kept");
  }
  Bundle bundle;
  if (auto decoded = foundation::json::decode(*bytes, bundle); !decoded) return std::unexpected(decoded.error());
  if (bundle.target != target || bundle.identity != identity) return fail("cached core identity differs; kept");
  if (auto verified = bundles::verifyBundle(*directory, bundle); !verified) return std::unexpected(verified.error());
  if (auto version = parseCoreVersion(bundle.version); !version) return std::unexpected(version.error());
  return bundle.version;
}

Installation withoutMissingPrevious(const std::string& accountRoot, const Installation& record) {
  if (record.previous.empty()) return record;
  auto directory = shared_launchers::installedOwnerGeneration(accountRoot, record.previous, record);
  if (!directory) return record;
  auto entry = files::entryAt(*directory);
  if (entry) {
    auto status = entry->folder.status(entry->name);
    if (status || !status.error().notFound()) return record;
  } else if (!entry.error().notFound()) {
    return record;
  }
  Installation cleared = record;
  cleared.previous.clear();
  return cleared;
}

Result<Installation> reconcileMachineBaseline(const std::string& accountRoot, const Installation& record,
                                              const MachineBaseline& baseline, const Bundle& bundle) {
  if (record.baseGeneration == baseline.generation) {
    // Nothing changed in the baseline since the account last followed it.
    if (record.active == baseline.generation && record.interfaceReady) {
      return withoutMissingPrevious(accountRoot, record);
    }
    return record;
  }
  if (bundle.schema != 1 || bundle.target != baseline.target || bundle.identity != baseline.identity) {
    return fail("baseline reconciliation identity differs");
  }
  if (auto version = parseCoreVersion(bundle.version); !version) return std::unexpected(version.error());

  Installation next = record;
  // An account that ran the old baseline follows the new one; an account that
  // runs a generation of its own moves only to a strictly newer core version.
  bool moves = record.active == record.baseGeneration;
  if (!moves) {
    auto running = cachedCoreVersion(accountRoot, record.active, record.target, record.identity);
    if (!running) return std::unexpected(running.error());
    auto order = compareCoreVersions(bundle.version, *running);
    if (!order) return std::unexpected(order.error());
    moves = *order > 0;
  }
  if (moves) {
    if (record.active != record.baseGeneration) next.previous = record.active;
    next.active = baseline.generation;
    next.identity = baseline.identity;
    next.interfaceReady = false;
  }
  if (!record.pending.empty()) {
    // A pending generation that the baseline already matches is not worth starting.
    auto pending = cachedCoreVersion(accountRoot, record.pending, record.target, record.pendingIdentity);
    if (!pending) return std::unexpected(pending.error());
    auto order = compareCoreVersions(bundle.version, *pending);
    if (!order) return std::unexpected(order.error());
    if (*order >= 0) {
      next.pending.clear();
      next.pendingIdentity.reset();
    }
  }
  next.baseGeneration = baseline.generation;
  return withoutMissingPrevious(accountRoot, next);
}

}  // namespace bootstrap::machine
