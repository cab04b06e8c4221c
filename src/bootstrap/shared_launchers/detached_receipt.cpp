#include "bootstrap/shared_launchers/detached_receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/machine/bootstrap_upgrade.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::shared_launchers {

using foundation::fail;
using foundation::failErrno;
using installation::Installation;
namespace paths = foundation::paths;

namespace {

constexpr size_t kRecordLimit = 65'536;
constexpr size_t kReceiptLimit = 131'072;
constexpr std::string_view kMigrationRecord = "owner-program-migration.json";
constexpr std::string_view kUpdateRecord = "owner-program-update.json";

bool samePath(std::string_view a, std::string_view b) { return paths::clean(a) == paths::clean(b); }

// A whole regular file of 1 to limit bytes, refused when it is swapped,
// resized or modified while it is read. (The same rules as the protected
// program reader.)
Result<std::string> boundedRead(const std::string& path, size_t limit) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(before.st_mode) || before.st_size < 1 || static_cast<size_t>(before.st_size) > limit) {
    return fail("invalid installer record");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    ::close(fd);
    return fail("installer record changed");
  }
  std::string bytes(limit + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto error = failErrno("read " + path);
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  struct stat after{};
  const bool statted = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!statted || filled > limit || filled != static_cast<size_t>(before.st_size) || after.st_dev != opened.st_dev ||
      after.st_ino != opened.st_ino || after.st_size != opened.st_size ||
      after.st_mtim.tv_sec != opened.st_mtim.tv_sec || after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec) {
    return fail("installer record changed");
  }
  bytes.resize(filled);
  return bytes;
}

// The exact bytes of the first JSON value of the input, when nothing but
// whitespace follows it.
std::optional<std::string> soleValue(std::string_view bytes) {
  foundation::json::Tokenizer tokens(bytes);
  auto first = tokens.next();
  if (!first || !*first) return std::nullopt;
  auto value = foundation::json::captureValue(tokens, **first);
  if (!value || !tokens.onlyWhitespaceRemains()) return std::nullopt;
  return std::string(*value);
}

std::string compactDigest(const Installation& record) {
  return foundation::crypto::sha256Hex(foundation::json::encode(record));
}

// The receipt read back belongs to the account of `record`.
bool sameAccount(const Installation& embedded, const Installation& record) {
  return samePath(embedded.data, record.data) &&
         machine::compatibleMachineAccountIdentity(embedded.identity, record.identity, record.target).has_value();
}

bool exists(const std::string& path, foundation::Status& failure) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno != ENOENT) failure = failErrno("lstat " + path);
  return false;
}

}  // namespace

bool sameInstallationForDetach(const Installation& a, const Installation& b) {
  return foundation::json::encode(a) == foundation::json::encode(b);
}

Result<DetachedOwnerReceipt> prepareDetachedOwnerReceipt(const std::string& directory, const Installation& record) {
  DetachedOwnerReceipt receipt;
  receipt.schema = 1;
  receipt.kind = kDetachedKind;
  receipt.stateRoot = paths::clean(directory);
  if (!paths::isAbsolute(directory)) return fail("absolute owner state location required");
  for (std::string_view name : {kMigrationRecord, kUpdateRecord}) {
    foundation::Status failure;
    if (exists(paths::join(directory, name), failure)) return fail("owner operation must finish before explicit uninstall");
    if (!failure) return std::unexpected(failure.error());
  }

  auto bytes = boundedRead(paths::join(directory, installation::kInstallationRecord), kRecordLimit);
  if (!bytes) return std::unexpected(bytes.error());
  Installation onDisk;
  auto value = soleValue(*bytes);
  if (!value || !foundation::json::decode(*value, onDisk) || !sameInstallationForDetach(onDisk, record)) {
    return fail("owner state changed before explicit uninstall");
  }
  receipt.installation.text = *value;
  receipt.stateSHA256 = compactDigest(record);

  {
    foundation::Status failure;
    if (exists(paths::join(directory, kDetachedReceipt), failure) || !failure) {
      auto earlier = readDetachedOwnerReceipt(directory);
      if (!earlier || !sameAccount(earlier->installation, record)) {
        return fail("previous owner removal evidence retained");
      }
    }
  }
  receipt.metadata[std::string(installation::kInstallationRecord)] = foundation::crypto::sha256Hex(*bytes);

  auto transaction = boundedRead(paths::join(directory, installation::kTransactionRecord), kRecordLimit);
  if (!transaction) {
    if (transaction.error().notFound()) return receipt;
    return std::unexpected(transaction.error());
  }
  installation::CopiedTransaction copied;
  const bool decoded = foundation::json::decode(*transaction, copied).has_value();
  const std::string& generation = copied.generation;
  const bool referenced = generation == record.active || generation == record.previous ||
                          generation == record.pending || generation == record.baseGeneration;
  if (!decoded || copied.schema != 1 || copied.phase != installation::kPhaseCopied ||
      !foundation::patterns::isDigest(generation) || !referenced) {
    return fail("unknown owner transaction retained");
  }
  receipt.metadata[std::string(installation::kTransactionRecord)] = foundation::crypto::sha256Hex(*transaction);
  return receipt;
}

Result<DetachedOwnerEvidence> readDetachedOwnerReceipt(const std::string& directory) {
  DetachedOwnerEvidence evidence;
  auto bytes = boundedRead(paths::join(directory, kDetachedReceipt), kReceiptLimit);
  if (!bytes) return std::unexpected(bytes.error());
  evidence.bytes = std::move(*bytes);
  DetachedOwnerReceipt& receipt = evidence.receipt;
  if (!foundation::json::decode(evidence.bytes, receipt) || receipt.schema != 1 || receipt.kind != kDetachedKind ||
      !samePath(receipt.stateRoot, directory) || receipt.metadata.empty() || receipt.metadata.size() > 2) {
    return fail("owner detach evidence differs");
  }
  for (const auto& [name, sum] : receipt.metadata) {
    if ((name != installation::kInstallationRecord && name != installation::kTransactionRecord) ||
        !foundation::patterns::isDigest(sum)) {
      return fail("unknown detached owner metadata retained");
    }
  }
  Installation& embedded = evidence.installation;
  if (receipt.installation.text.empty() || !foundation::json::decode(receipt.installation.text, embedded) ||
      embedded.schema != 1 || embedded.target != "darwin-amd64" || !paths::isAbsolute(embedded.data) ||
      !bundles::verifyApplicationIdentity(embedded.identity, embedded.target)) {
    return fail("detached owner binding differs");
  }
  auto recorded = receipt.metadata.find(std::string(installation::kInstallationRecord));
  if (compactDigest(embedded) != receipt.stateSHA256 || recorded == receipt.metadata.end()) {
    return fail("detached owner state evidence differs");
  }
  return evidence;
}

Status finishDetachedOwnerMetadata(const std::string& directory, const DetachedOwnerReceipt& receipt) {
  for (std::string_view name :
       {installation::kInstallationRecord, installation::kTransactionRecord, kMigrationRecord, kUpdateRecord}) {
    if (receipt.metadata.contains(std::string(name))) continue;
    foundation::Status failure;
    if (exists(paths::join(directory, name), failure) || !failure) {
      return fail("new owner operation appeared after uninstall; retained");
    }
  }
  for (const auto& [name, recorded] : receipt.metadata) {
    const std::string path = paths::join(directory, name);
    foundation::Status failure;
    if (!exists(path, failure)) {
      if (!failure) return fail("owner metadata changed after uninstall; retained");
      continue;  // an earlier finish removed it
    }
    auto sum = records::digest(path);
    if (!sum || *sum != recorded) return fail("owner metadata changed after uninstall; retained");
  }
  for (std::string_view name : {installation::kTransactionRecord, installation::kInstallationRecord}) {
    if (!receipt.metadata.contains(std::string(name))) continue;
    const std::string path = paths::join(directory, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove " + path);
  }
  return records::syncDir(directory);
}

Status clearDetachedOwnerReceipt(const std::string& directory, const Installation& record) {
  const std::string path = paths::join(directory, kDetachedReceipt);
  foundation::Status failure;
  if (!exists(path, failure) && failure) return {};
  auto evidence = readDetachedOwnerReceipt(directory);
  if (!evidence || evidence->installation.target != record.target || !sameAccount(evidence->installation, record)) {
    return fail("previous owner removal evidence retained");
  }
  if (::unlink(path.c_str()) != 0) return failErrno("remove " + path);
  return {};
}

}  // namespace bootstrap::shared_launchers
