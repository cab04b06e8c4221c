// Root-only path chains, and the machine baseline with the bootstrap it names.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/files/files.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {
namespace {

namespace files = foundation::files;
namespace json = foundation::json;

// The members of the machine baseline record the broker relies on; the
// record has more.
struct MachineRecord {
  struct Identity {
    std::string project;
    template <class V>
    void describe(V& v) {
      v("project", project);
    }
  };
  int64_t schema = 0;
  std::string target;
  std::string bootstrapSHA256;
  Identity identity;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("bootstrapSHA256", bootstrapSHA256);
    v("identity", identity);
  }
};

// Opens a file of a root-only chain for reading: never through a link at the
// file, never waiting on a special file, and proved a regular file before
// anything is read.
foundation::Result<files::OpenFile> openForReading(const std::string& path) {
  auto entry = files::entryAt(path);
  if (!entry) return std::unexpected(entry.error());
  return entry->folder.openForReading(entry->name);
}

// The digest the machine record names for the bootstrap.
foundation::Result<std::string> machineBootstrapDigest(const std::string& recordPath) {
  auto record = openForReading(recordPath);
  if (!record || record->status.st_size > static_cast<off_t>(kMaximumMachineRecord)) {
    return foundation::fail("macOS updater machine baseline unavailable");
  }
  auto bytes = files::readBounded(record->fd.get(), kMaximumMachineRecord,
                                  static_cast<size_t>(record->status.st_size), recordPath);
  MachineRecord fields;
  if (!bytes || bytes->size() > kMaximumMachineRecord || !json::decode(*bytes, fields) || fields.schema != 1 ||
      fields.target != "darwin-amd64" || fields.identity.project != "vuro" ||
      !foundation::patterns::isDigest(fields.bootstrapSHA256)) {
    return foundation::fail("macOS updater machine identity differs");
  }
  return fields.bootstrapSHA256;
}

// The digest of the whole worker, which must be a regular file of 1 byte to
// 32 MiB and stay within that while it is read.
foundation::Result<std::string> workerDigest(const std::string& path) {
  auto worker = openForReading(path);
  if (!worker && worker.error().is(files::kNotRegular)) {
    return foundation::fail("fixed macOS worker is not a bounded file");
  }
  if (!worker) return std::unexpected(worker.error());
  if (worker->status.st_size < 1 || worker->status.st_size > static_cast<off_t>(kMaximumWorker)) {
    return foundation::fail("fixed macOS worker is not a bounded file");
  }
  foundation::crypto::Sha256 hash;
  size_t total = 0;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t got = ::read(worker->fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return foundation::failErrno("read " + path);
    if (got == 0) break;
    total += static_cast<size_t>(got);
    if (total > kMaximumWorker) return foundation::fail("fixed macOS worker is not a bounded file");
    hash.update(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
  return foundation::crypto::hex(hash.finish());
}

}  // namespace

foundation::Status protectedPath(std::string_view path) {
  if (!foundation::paths::isAbsolute(path)) return foundation::fail("protected macOS updater path differs");
  std::string current(path);
  for (;;) {
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
      return foundation::fail("protected macOS updater path differs");
    }
    const bool groupMayWrite = (status.st_mode & S_IWGRP) != 0;
    if (status.st_uid != 0 || (status.st_mode & S_IWOTH) != 0 ||
        (groupMayWrite && status.st_gid != 0 && status.st_gid != kAdministratorsGroup)) {
      return foundation::fail("protected macOS updater path ownership differs");
    }
    if (current == "/") return {};
    current = foundation::paths::dir(current);
  }
}

foundation::Result<std::string> protectedWorker(const Locations& locations) {
  if (auto chain = protectedPath(locations.machineRecord); !chain) return std::unexpected(chain.error());
  auto expected = machineBootstrapDigest(locations.machineRecord);
  if (!expected) return std::unexpected(expected.error());
  if (auto chain = protectedPath(locations.fixedWorker); !chain) return std::unexpected(chain.error());
  auto actual = workerDigest(locations.fixedWorker);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != *expected) return foundation::fail("fixed macOS worker bytes differ");
  return locations.fixedWorker;
}

}  // namespace update_broker
