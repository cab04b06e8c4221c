// The intent of a package operation and the journal that records it.

#include <sys/stat.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::native_package {

using foundation::fail;
namespace files = foundation::files;
namespace json = foundation::json;
namespace patterns = foundation::patterns;

namespace {

// A single message for every journal that exists but cannot be used: not a regular file, outside 1
// to 8,192 bytes, not strict JSON, or not a valid record.
constexpr std::string_view kJournalDiffers = "native package operation journal differs";

// One JSON object with nothing after it but white space, decoded with every
// unknown member refused.
template <class T>
bool decodeStrictObject(std::string_view bytes, T& out) {
  // parseComplete must accept the whole input. Refusing unknown members makes any extra field fail
  // the decode instead of being ignored.
  auto value = json::parseComplete(bytes);
  return value && value->isObject() && json::decodeValue(*value, out, {.refuseUnknownMembers = true});
}

}  // namespace

Result<PackageLifecycleIntent> decodePackageLifecycle(std::string_view bytes) {
  PackageLifecycleIntent intent;
  // The size is checked before parsing. readIntent reads at most kMaxIntentBytes + 1 bytes, so a
  // 2,049-byte input is refused here without being decoded.
  if (bytes.empty() || bytes.size() > kMaxIntentBytes || !decodeStrictObject(bytes, intent) ||
      !machine::validPackageLifecycleIntent(intent)) {
    return fail("native package operation intent unavailable");
  }
  return intent;
}

bool validPackageBaselineSnapshot(const PackageBaselineSnapshot& snapshot) {
  // With no baseline the snapshot must carry none, and with one it must carry it, so the flag and
  // the optional never disagree.
  if (!snapshot.hadBaseline) return !snapshot.baseline;
  if (!snapshot.baseline) return false;
  const machine::MachineBaseline& baseline = *snapshot.baseline;
  // Accepted only with schema 1, target "darwin-amd64", digest-shaped generation and bootstrap
  // hash, both protocols at 1, and an identity that has the historical binding and verifies for
  // that target.
  return baseline.schema == 1 && baseline.target == "darwin-amd64" && patterns::isDigest(baseline.generation) &&
         patterns::isDigest(baseline.bootstrapSHA256) && baseline.ownerUsageProtocol == 1 &&
         baseline.uninstallFenceProtocol == 1 && baseline.identity && baseline.identity->project == "vuro" &&
         machine::vuroBinding(*baseline.identity) &&
         bundles::verifyApplicationIdentity(baseline.identity, baseline.target).has_value();
}

bool validPackageLifecycleRecord(const PackageLifecycleRecord& record) {
  // A record without a snapshot is judged by its intent alone.
  return machine::validPackageLifecycleIntent(record.intent()) &&
         (!record.before || validPackageBaselineSnapshot(*record.before));
}

Result<std::optional<PackageJournal>> readPackageLifecycleRecord(const files::Folder& publisher) {
  auto file = publisher.openForReading(machine::kPackageOperationRecord);
  if (!file) {
    if (file.error().notFound()) return std::optional<PackageJournal>();
    if (file.error().is(files::kNotRegular)) return fail(std::string(kJournalDiffers));
    return std::unexpected(file.error());
  }
  const off_t size = file->status.st_size;
  // The size from the opened file's status is checked before any byte is read.
  if (size < 1 || static_cast<uint64_t>(size) > kMaxJournalBytes) return fail(std::string(kJournalDiffers));
  auto bytes = files::readBounded(file->fd.get(), kMaxJournalBytes, static_cast<size_t>(size),
                                  publisher.pathOf(machine::kPackageOperationRecord));
  if (!bytes) return std::unexpected(bytes.error());
  // The FileId comes from the same status as the size, so later identity comparisons refer to the
  // file these bytes were read from.
  PackageJournal journal{std::move(*bytes), files::FileId::of(file->status), {}};
  // The bounds are checked again on the bytes actually read, which may differ from the status
  // size.
  if (journal.bytes.empty() || journal.bytes.size() > kMaxJournalBytes ||
      !decodeStrictObject(journal.bytes, journal.record) || !validPackageLifecycleRecord(journal.record)) {
    return fail(std::string(kJournalDiffers));
  }
  return std::optional<PackageJournal>(std::move(journal));
}

}  // namespace bootstrap::native_package
