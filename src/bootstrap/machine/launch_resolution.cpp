// Launch resolution: which installation a launch from a machine root runs.
// Each account launching from the protected baseline runs its own machine
// installation ("MachineProgram" below its account base), created on the
// first launch, reconciled with the baseline on every launch and given its
// own copy of the bootstrap. The protected files are read under the read
// lease, so a removal or a package transition cannot change them half-way.

#include <unistd.h>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"
#include "platform/user_database.hpp"

namespace bootstrap::machine {

using bundles::Bundle;
using foundation::fail;
using installation::Installation;
using platform::HeldLocks;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

#if defined(QM_FAULT_POINTS)
std::function<void()>& beforeReadLease() {
  static std::function<void()> hook;
  return hook;
}
#endif

// The three places of one account for one application, below the account
// base's "Quillmar/Applications".
struct AccountPlaces {
  std::string applications;  // ".../Quillmar/Applications"
  std::string machine;       // "<installId>/MachineProgram": what the launch runs
  std::string data;          // "<dataId>/Data": the player data
  std::string legacy;        // "<installId>/Program": an earlier private installation
};

Result<AccountPlaces> accountPlaces(const std::string& home, const bundles::ApplicationIdentity& identity) {
  auto base = standardAccountBase(home);
  if (!base) return std::unexpected(base.error());
  if (base->empty() || base->front() != '/') return fail("normal account application-data directory unavailable");
  AccountPlaces places;
  places.applications = paths::join(*base, "Quillmar", "Applications");
  const std::string& install = identity.nativeBinding.installId;
  places.machine = paths::join(places.applications, install, kMachineAccountFolder);
  places.data = paths::join(places.applications, identity.nativeBinding.dataId, kAccountDataFolder);
  places.legacy = paths::join(places.applications, install, kLegacyAccountFolder);
  return places;
}

// The record's place: a missing file is "not found", which callers tell apart.
Result<bool> exists(const std::string& path) {
  auto entry = files::entryAt(path);
  if (!entry) {
    if (entry.error().notFound()) return false;
    return std::unexpected(entry.error());
  }
  auto status = entry->folder.status(entry->name);
  if (status) return true;
  if (status.error().notFound()) return false;
  return std::unexpected(status.error());
}

// An earlier private installation of the same application must use the same
// player data; it is read under its own lock and never changed.
Status checkLegacyInstallation(const std::string& legacy, const std::string& data, const MachineBaseline& baseline,
                               HeldLocks& held) {
  auto present = exists(paths::join(legacy, installation::kInstallationRecord));
  if (!present || !*present) return {};
  auto lock = records::installationLock(legacy);
  if (!lock) return std::unexpected(lock.error());
  held.add(std::move(*lock));
  if (auto recovered = supervision::recoverInstalledOwner(legacy); !recovered) return recovered;
  Installation record;
  if (auto read = records::readJSON(paths::join(legacy, installation::kInstallationRecord), record); !read) {
    return read;
  }
  if (auto compatible = compatibleMachineAccountIdentity(baseline.identity, record.identity, baseline.target);
      !compatible) {
    return compatible;
  }
  if (!paths::isAbsolute(record.data) || paths::clean(record.data) != paths::clean(data)) {
    return fail("legacy data binding needs review; data retained");
  }
  return {};
}

// The machine installation folder with its missing parents, each 0700, no
// link followed below the account's home.
Status makeAccountFolder(const std::string& home, const std::string& folder) {
  auto relative = paths::relative(paths::clean(home), folder);
  if (!relative) return fail("normal account application-data directory unavailable");
  auto top = files::Folder::open(paths::clean(home));
  if (!top) return std::unexpected(top.error());
  auto made = top->walk(*relative, {.create = true, .mode = 0700, .durable = true});
  if (!made) return std::unexpected(made.error());
  return {};
}

// The account's record as found, checked against this baseline, or a new one.
Result<Installation> accountRecord(const MachineHost& host, const std::string& root, const AccountPlaces& places,
                                   const MachineBaseline& baseline) {
  Installation record;
  auto read = records::readJSON(paths::join(places.machine, installation::kInstallationRecord), record);
  if (!read) {
    if (!read.error().notFound()) return std::unexpected(read.error());
    return shared_launchers::newMachineAccountInstallation(host, root, baseline, places.data);
  }
  if (record.schema != 1 || record.target != baseline.target || paths::clean(record.data) != paths::clean(places.data)) {
    return fail("machine account binding differs; preserved");
  }
  if (auto compatible = compatibleMachineAccountIdentity(baseline.identity, record.identity, baseline.target);
      !compatible) {
    return std::unexpected(compatible.error());
  }
  if (paths::clean(record.machineRoot) != paths::clean(root) &&
      !migratedMacMachineRoot(host.locations, record.machineRoot, root, baseline.target, baseline.identity)) {
    return fail("machine application location differs; preserved");
  }
  return record;
}

// The baseline generation's descriptor, proven to be the generation the
// record names, to describe the baseline's application and to match its files.
Result<Bundle> baselineBundle(const std::string& root, const MachineBaseline& baseline) {
  auto generation =
      records::safePath(root, std::string(kBaselineGenerations) + "/" + baseline.generation, false);
  if (!generation) return std::unexpected(generation.error());
  // Read once: the bytes hashed are the bytes decoded.
  auto bytes = records::readRecordBytes(paths::join(*generation, bundles::kDescriptorName));
  if (!bytes || foundation::crypto::sha256Hex(*bytes) != baseline.generation) {
    return fail("machine baseline manifest differs");
  }
  Bundle bundle;
  if (auto decoded = foundation::json::decode(*bytes, bundle); !decoded) return std::unexpected(decoded.error());
  if (bundle.identity != baseline.identity) return fail("machine baseline identity differs");
  if (auto verified = bundles::verifyBundle(*generation, bundle); !verified) return std::unexpected(verified.error());
  return bundle;
}

// The account's own copy of the bootstrap is made once, from the baseline's,
// and never replaced by a launch.
Status placeAccountBootstrap(const std::string& root, const std::string& account, const MachineBaseline& baseline) {
  const std::string copy = paths::join(account, installation::kPrivateBootstrap);
  auto present = exists(copy);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto source = files::entryAt(paths::join(root, kBaselineBootstrap));
  if (!source) return std::unexpected(source.error());
  auto status = source->folder.status(source->name);
  if (!status) return std::unexpected(status.error());
  return bundles::copyVerified(source->path(), copy,
                               bundles::File{"", baseline.bootstrapSHA256, status->st_size, 0700, ""});
}

}  // namespace

MachineHost MachineHost::current() {
  MachineHost host;
  host.locations = MachineLocations::compiledIn();
  if (auto account = platform::lookupAccount(::getuid()); account && paths::isAbsolute(account->home)) {
    host.home = paths::clean(account->home);
  }
  if (auto executable = platform::ownExecutablePath()) host.executablePath = *executable;
  return host;
}

Result<std::string> resolveMachineLaunch(const std::string& root, const MachineHost& host) {
  auto present = exists(paths::join(root, kMachineBaselineRecord));
  if (!present) return std::unexpected(present.error());
  if (!*present) return root;  // a private installation

  auto baseline = machineRecord(host.locations, root);
  if (!baseline) return std::unexpected(baseline.error());
#if defined(QM_FAULT_POINTS)
  if (beforeReadLease()) beforeReadLease()();
#endif
  // Every lock below is kept until the resolution returns, and let go in the
  // reverse order: installation locks, lifetime file, fence.
  auto lease = machineBaselineReadLease(host.locations, root, *baseline);
  if (!lease) return std::unexpected(lease.error());
  HeldLocks held = std::move(*lease);

  auto places = accountPlaces(host.home, *baseline->identity);
  if (!places) return std::unexpected(places.error());
  if (auto legacy = checkLegacyInstallation(places->legacy, places->data, *baseline, held); !legacy) {
    return std::unexpected(legacy.error());
  }
  if (auto made = makeAccountFolder(host.home, places->machine); !made) return std::unexpected(made.error());
  auto lock = records::installationLock(places->machine);
  if (!lock) return std::unexpected(lock.error());
  held.add(std::move(*lock));

  auto record = accountRecord(host, root, *places, *baseline);
  if (!record) return std::unexpected(record.error());
  auto bundle = baselineBundle(root, *baseline);
  if (!bundle) return std::unexpected(bundle.error());
  record->machineRoot = root;
  auto reconciled = reconcileMachineBaseline(places->machine, *record, *baseline, *bundle);
  if (!reconciled) return std::unexpected(reconciled.error());

  if (auto placed = placeAccountBootstrap(root, places->machine, *baseline); !placed) {
    return std::unexpected(placed.error());
  }
  foundation::faults::reach("machine-account-bootstrap-placed");
  if (auto cleared = shared_launchers::clearDetachedOwnerReceipt(places->machine, *reconciled); !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto written = records::atomicJSONMode(paths::join(places->machine, installation::kInstallationRecord),
                                             *reconciled, 0600);
      !written) {
    return std::unexpected(written.error());
  }
  foundation::faults::reach("machine-account-record-written");
  return places->machine;
}

namespace testing {
void setBeforeReadLease(std::function<void()> hook) {
#if defined(QM_FAULT_POINTS)
  beforeReadLease() = std::move(hook);
#else
  (void)hook;
#endif
}
}  // namespace testing

}  // namespace bootstrap::machine
