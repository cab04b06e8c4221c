// The account's private game namespace R/Kesra/library/<namespace>, the
// exact members of an installed generation, and the reader capability a game
// runtime must have before the ledger lets it read.

#include <algorithm>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using foundation::patterns::isUuidV4;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Lives in the journal folder; while it is absent, no namespace has been announced.
constexpr std::string_view kIntentName = "game-root-policy-intent.json";
constexpr std::string_view kCapabilityMember = "contracts/kesra-storage-capabilities.json";
// 32,768 bytes is 32 KiB for the capability file; the 33,554,432 below is 32 MiB for the admission
// record.
constexpr size_t kCapabilityLimit = 32'768;
constexpr size_t kAdmissionLimit = 33'554'432;

// The intent to create the private namespace, published before it is made.
struct PrivateFolderIntent {
  std::string access;
  std::string anchorSHA256;
  std::string namespaceId;
  std::string osPrincipal;
  std::string path;
  std::string principalInstallationId;
  int64_t schema = 0;
  std::string type;
  template <class V>
  void describe(V& v) {
    v("access", access);
    v("anchorSHA256", anchorSHA256);
    v("namespaceId", namespaceId);
    v("osPrincipal", osPrincipal);
    v("path", path);
    v("principalInstallationId", principalInstallationId);
    v("schema", schema);
    v("type", type);
  }
};

// Holds the admitted component's identity fields and a map from member path to digest, which
// supplies the capability file's expected digest.
struct AdmittedRuntimeRef {
  std::string app;
  std::string kind;
  std::string generation;
  std::string version;
  std::string sha256;
  std::map<std::string, std::string> files;
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("kind", kind);
    v("generation", generation);
    v("version", version);
    v("sha256", sha256);
    v("files", files);
  }
};

// What the runtime's copy program recorded when it admitted a game runtime.
struct RuntimeAdmission {
  int64_t schema = 0;
  std::string project;
  std::string target;
  std::string app;
  AdmittedRuntimeRef ref;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("target", target);
    v("app", app);
    v("ref", ref);
  }
};

// The storage capability file of a game runtime, exactly these members.
struct StorageCapabilities {
  int64_t schema = 0;
  std::string contract;
  std::string appId;
  std::string project;
  std::string target;
  std::vector<int64_t> storageAPIs;
  std::vector<int64_t> metadataSchemas;
  std::vector<int64_t> entryPairCounts;
  std::string managedReader;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("contract", contract);
    v("appId", appId);
    v("project", project);
    v("target", target);
    v("storageAPIs", storageAPIs);
    v("metadataSchemas", metadataSchemas);
    v("entryPairCounts", entryPairCounts);
    v("managedReader", managedReader);
  }
};

// Exactly the two values, in either order.
bool exactly(std::vector<int64_t> values, int64_t first, int64_t second) {
  std::sort(values.begin(), values.end());
  return values == std::vector<int64_t>{first, second};
}

}  // namespace

// Creates or confirms the account's private namespace and returns its path. The state root's owner
// must equal the scope principal, and an intent record is published before the folder is made. The
// folder is walked with creation at mode 0700, and access is granted only to a folder still empty.
// A repeat with the same scope replays the same intent and succeeds.
Result<std::string> KesraGameJournal::privateGenerationNamespace() const {
  if (!isUuidV4(scope.namespaceId) || !isUuidV4(scope.principalInstallationId)) {
    return fail("Kesra private namespace unavailable");
  }
  auto owner = kesraGameDirectoryPrincipal(scope.personalPaths.stateRoot);
  // A failed owner lookup and a different owner give the same error.
  if (!owner || *owner != scope.osPrincipal) return fail("Kesra private game account changed");

  const std::string space = namespaceFolder();
  if (auto clear = signed_programs::programNoLinks(space); !clear) return std::unexpected(clear.error());
  const std::string intentPath = paths::join(folder, kIntentName);
  auto intent = detail::linkFreeEntry(intentPath);
  if (!intent) return std::unexpected(intent.error());
  auto intentStatus = intent->folder.status(intent->name);
  // Only not-found may pass; any other status error stops here.
  if (!intentStatus && !intentStatus.error().notFound()) return std::unexpected(intentStatus.error());
  if (!intentStatus) {
    // A namespace folder nobody announced is not the ledger's.
    auto existing = detail::linkFreeEntry(space);
    // With no intent on record, an existing namespace folder fails, a missing one lets the run
    // continue, and any other lookup error propagates.
    if (existing) {
      auto status = existing->folder.status(existing->name);
      if (status) return fail("unknown Kesra game directory retained");
      if (!status.error().notFound()) return std::unexpected(status.error());
    } else if (!existing.error().notFound()) {
      return std::unexpected(existing.error());
    }
  }
  // Values follow the struct's member order. Publication is immutable, so a later run with any
  // field changed, such as another anchorSHA256, fails at the publish below before any folder is
  // made.
  PrivateFolderIntent record{"registered-native-account-read-execute",
                             anchorSHA256,
                             scope.namespaceId,
                             scope.osPrincipal,
                             space,
                             scope.principalInstallationId,
                             1,
                             "kesra-private-game-root-intent"};
  if (auto published = publish(intentPath, kesraGameRecordBytes(record), kAnchorLimit); !published) {
    return std::unexpected(published.error());
  }
  auto library = signed_programs::programMkdir(publisher, "Kesra/library");
  if (!library) return std::unexpected(library.error());
  auto made = library->walk(scope.namespaceId, {.create = true, .mode = 0700, .durable = true});
  if (!made) return std::unexpected(made.error());
  // The link check is repeated now that the namespace exists.
  if (auto clear = signed_programs::programNoLinks(space); !clear) return std::unexpected(clear.error());

  // If access does not verify, it is applied only when the folder is empty; a folder with content
  // keeps its files and the call fails.
  if (!detail::verifyPrivateAccess(*made, scope.osPrincipal)) {
    auto empty = detail::folderEmpty(*made);
    if (!empty || !*empty) return fail("Kesra private namespace access differs; files retained");
    if (auto granted = detail::applyPrivateAccess(*made, scope.osPrincipal); !granted) {
      return std::unexpected(granted.error());
    }
  }
  // The namespace is synced first, then the library, so the namespace's entry in the library is
  // durable too.
  if (auto synced = made->sync(); !synced) return std::unexpected(synced.error());
  if (auto synced = library->sync(); !synced) return std::unexpected(synced.error());
  return space;
}

// Runs the signed-program exact member check, then refuses the generation if either marker name
// exists in it; any status error other than not-found propagates.
Status exactKesraGameMembers(const std::string& folder, const std::vector<signed_programs::ProgramMember>& members,
                             bool allowMissing) {
  if (auto exact = signed_programs::programExactMembers(folder, members, allowMissing); !exact) return exact;
  auto generation = detail::linkFreeFolder(folder);
  if (!generation) return std::unexpected(generation.error());
  for (std::string_view marker : {"quillmar-manifest.json", "quillmar-manifest.json.copy"}) {
    auto status = generation->status(marker);
    if (status) return fail("unlisted Kesra generation marker retained");
    if (!status.error().notFound()) return std::unexpected(status.error());
  }
  return {};
}

// Follows the chain from lease to capability. It checks the runtime component's fields, then its
// admission record, read through readOwnerRecord. It then takes the capability digest that record
// lists. Last comes the installed capability file, whose hash must equal that digest and whose
// fields must match exactly.
Status KesraGameJournal::requireReaderCapability(const KesraGameComponents& components) const {
  auto runtime = components.find("runtime");
  // The generation must be 32 lowercase hex characters, and sha256 a digest, before either is used
  // in a path or comparison.
  if (runtime == components.end() || runtime->second.app != kAppId || runtime->second.kind != "runtime" ||
      !foundation::patterns::isLowerHex(runtime->second.generation, 32) || !isDigest(runtime->second.sha256)) {
    return fail("Kesra reader component unavailable");
  }
  const KesraGameLeaseComponent& component = runtime->second;
  auto bytes = readOwnerRecord(paths::join(publisher, "Quillmar Systems/component-admissions/kesra/runtime",
                                           component.generation + ".json"),
                               kAdmissionLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // The strict reader vets the bytes under the admission budget before json::decode reads them.
  if (auto parsed = strictjson::Parse(*bytes, strictjson::kRuntimeAdmissionBudget); !parsed) {
    return std::unexpected(parsed.error());
  }
  RuntimeAdmission admission;
  // Every admission field must equal the scope or the lease component; a differing version alone
  // is enough to fail.
  if (!json::decode(*bytes, admission) || admission.schema != 1 || admission.project != "vuro" ||
      admission.target != scope.target || admission.app != kAppId || admission.ref.app != kAppId ||
      admission.ref.kind != "runtime" || admission.ref.generation != component.generation ||
      admission.ref.version != component.version || admission.ref.sha256 != component.sha256) {
    return fail("Kesra installed reader admission differs");
  }
  auto listed = admission.ref.files.find(std::string(kCapabilityMember));
  if (listed == admission.ref.files.end() || !isDigest(listed->second)) {
    return fail("Kesra installed runtime has no external V2 reader capability");
  }
  auto entry = detail::linkFreeEntry(paths::join(publisher, "Kesra/components/runtime/versions/kesra",
                                                 component.generation, kCapabilityMember));
  if (!entry) return std::unexpected(entry.error());
  auto capability = detail::readIfPresent(*entry, kCapabilityLimit);
  if (!capability) return std::unexpected(capability.error());
  // A missing file and a digest mismatch fail alike; a file over kCapabilityLimit reads as limit +
  // 1 bytes and is hashed like any other.
  if (!*capability || kesraGameSHA(**capability) != listed->second) return fail("Kesra installed capability changed");
  StorageCapabilities stated;
  // APIs and metadata schemas must be exactly 1 and 2, and entry pair counts exactly 8 and 10,
  // each in any order.
  if (!decodeKesraGameRecord(**capability, stated) || stated.schema != 1 ||
      stated.contract != "kesra-systems-game-storage-capabilities-v1" || stated.appId != kAppId ||
      stated.project != kProject || stated.target != scope.target || !exactly(stated.storageAPIs, 1, 2) ||
      !exactly(stated.metadataSchemas, 1, 2) || !exactly(stated.entryPairCounts, 8, 10) ||
      stated.managedReader != "read-only") {
    return fail("Kesra installed reader capability differs");
  }
  return {};
}

}  // namespace bootstrap::game_ledger
