// The ledger's scope: the anchor that binds a journal folder to one account of
// the component account registry, its namespace record and its personal
// paths, written once after a component installation and proved again by
// every request that opens the journal.

#include <unistd.h>

#include <set>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/time/rfc3339.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using foundation::patterns::isUuidV4;
namespace paths = foundation::paths;

namespace {

// The journal folder of a principal is the publisher folder, then kSystemsFolder,
// kNamespacesFolder and the principal. The registry sits directly in kSystemsFolder, so one
// registry serves every principal of a publisher.
constexpr std::string_view kSystemsFolder = "Quillmar Systems";
constexpr std::string_view kRegistryName = "component-account-registry.json";
constexpr std::string_view kNamespacesFolder = "kesra-writer-namespaces";
constexpr std::string_view kAnchorName = "ledger-anchor.json";
constexpr std::string_view kNamespaceName = "namespace.json";
constexpr std::string_view kNamespaceType = "kesra-native-storage-namespace";
constexpr std::string_view kNativeInstallationId = "quillmar-vuro-launcher";
constexpr std::string_view kNativeApplicationId = "com.quillmar.vuro";

// The native identity of an account, members in name order: its compact
// encoding is what the namespace record's digest covers.
struct NativeAccount {
  std::string applicationId;
  std::string installationId;
  std::string osPrincipal;
  std::string principalInstallationId;
  int64_t schema = 0;
  std::string target;
  template <class V>
  void describe(V& v) {
    // Keep these visits in name order. The namespace record's nativeAccountSHA256 is compared with
    // the digest of this struct's encoding, so renaming, adding or reordering an entry breaks
    // every existing namespace record.
    v("applicationId", applicationId);
    v("installationId", installationId);
    v("osPrincipal", osPrincipal);
    v("principalInstallationId", principalInstallationId);
    v("schema", schema);
    v("target", target);
  }
};

// One account of the registry. The scope picks the single entry whose metadataRoot names the
// caller's account root, and that entry must list kAppId in apps and carry a gameProfile. The
// other entries only take part in the duplicate-principal check.
struct RegisteredAccount {
  std::string metadataRoot;  // A
  std::vector<std::string> apps;
  NativeAccount nativeAccount;
  std::optional<KesraGameProfile> gameProfile;
  template <class V>
  void describe(V& v) {
    v("metadataRoot", metadataRoot);
    v("apps", apps);
    v("nativeAccount", nativeAccount);
    v("gameProfile", gameProfile);
  }
};

// "component-account-registry.json", written by the runtime's copy program.
struct AccountRegistry {
  // The scope accepts only schema 1, writerProtocol 1, complete set to true, the caller's target,
  // the fixed project, and between 1 and 4096 accounts.
  int64_t schema = 0;
  std::string project;
  std::string target;
  int64_t writerProtocol = 0;
  bool complete = false;
  std::vector<RegisteredAccount> accounts;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("target", target);
    v("writerProtocol", writerProtocol);
    v("complete", complete);
    v("accounts", accounts);
  }
};

// "namespace.json", written by the runtime's copy program.
struct NamespaceRecord {
  // Besides identity fields that must repeat the caller's, the record carries two digests.
  // nativeAccountSHA256 must equal the digest of the chosen account's encoded native identity, and
  // metadataRootSHA256 must equal sharedOwnerAccountID of the account root.
  int64_t schema = 0;
  std::string type;
  std::string appId;
  std::string project;
  std::string target;
  std::string namespaceId;
  std::string principalInstallationId;
  std::string nativeAccountSHA256;
  std::string metadataRootSHA256;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("type", type);
    v("appId", appId);
    v("project", project);
    v("target", target);
    v("namespaceId", namespaceId);
    v("principalInstallationId", principalInstallationId);
    v("nativeAccountSHA256", nativeAccountSHA256);
    v("metadataRootSHA256", metadataRootSHA256);
  }
};

// Both callers check the principal with isUuidV4 first, so it is one plain path component.
std::string journalFolderOf(const std::string& publisher, std::string_view principal) {
  return paths::join(publisher, kSystemsFolder, kNamespacesFolder, principal);
}

std::string registryPathOf(const std::string& publisher) {
  return paths::join(publisher, kSystemsFolder, kRegistryName);
}

bool contains(const std::vector<std::string>& list, std::string_view wanted) {
  for (const std::string& item : list) {
    if (item == wanted) return true;
  }
  return false;
}

// The account's personal paths as the registry must give them.
Status checkProfile(const std::optional<KesraGameProfile>& profile, const std::string& accountRoot,
                    const std::string& stateRoot) {
  using signed_programs::sameOwnerPath;
  // Every expected path follows from the two roots: profileDir lies under stateRoot, metadataRoot
  // lies under profileDir, and leaseFile is accountRoot/process-leases.json. openKesraGameJournal
  // relies on that last rule when it takes the account root back as the folder of leaseFile.
  const std::string profileDir = paths::join(stateRoot, "profiles/kesra");
  // A missing profile fails with the same message as a wrong schema, a wrong contract or any one
  // of the four paths.
  if (!profile || profile->schema != 1 || profile->contract != kProfileContract ||
      !sameOwnerPath(profile->stateRoot, stateRoot) || !sameOwnerPath(profile->profileDir, profileDir) ||
      !sameOwnerPath(profile->metadataRoot, paths::join(profileDir, "userData/library/game-orchard")) ||
      !sameOwnerPath(profile->leaseFile, paths::join(accountRoot, "process-leases.json"))) {
    return fail("Kesra personal paths differ from installed owner");
  }
  return {};
}

// Each path is checked with programNoLinks in the given order, and the first failure ends the
// walk. Only the refusal with that exact error text is renamed to a scope message; any other error
// passes through unchanged.
Status noLinkedPersonalPath(const std::vector<std::string>& all) {
  for (const std::string& path : all) {
    auto clear = signed_programs::programNoLinks(path);
    if (!clear) {
      if (clear.error().text() == "linked installer directory refused") {
        return fail("Kesra personal scope contains a linked path");
      }
      return clear;
    }
  }
  return {};
}

}  // namespace

// Rebuilds the ledger scope from the raw registry and namespace bytes plus the caller's roots,
// target and identifiers. It runs when the anchor is first written and again at every journal
// opening, where its result must equal the stored anchor field for field.
Result<KesraGameLedgerScope> kesraGameScopeFromRegistry(std::string_view registryBytes,
                                                        std::string_view namespaceBytes,
                                                        const std::string& accountRoot, const std::string& stateRoot,
                                                        std::string_view target, std::string_view namespaceId,
                                                        std::string_view principal) {
  // Size and identifier checks come before any decoding. Empty or oversized records, and
  // identifiers that are not version 4 UUIDs, never reach the decoder.
  if (registryBytes.empty() || registryBytes.size() > kRegistryLimit || namespaceBytes.empty() ||
      namespaceBytes.size() > kNamespaceLimit || !isUuidV4(namespaceId) || !isUuidV4(principal)) {
    return fail("Kesra registered scope unavailable");
  }
  AccountRegistry registry;
  if (!decodeKesraGameRecord(registryBytes, registry) || registry.schema != 1 || registry.project != "vuro" ||
      registry.target != target || registry.writerProtocol != 1 || !registry.complete ||
      registry.accounts.empty() || registry.accounts.size() > 4096) {
    return fail("Kesra account registry differs");
  }
  NamespaceRecord space;
  // Besides repeating the caller's namespace, principal and target, the record's
  // metadataRootSHA256 ties it to this account root. The same record read with another account
  // root fails here.
  if (!decodeKesraGameRecord(namespaceBytes, space) || space.schema != 1 || space.type != kNamespaceType ||
      space.appId != kAppId || space.project != kProject || space.target != target ||
      space.namespaceId != namespaceId || space.principalInstallationId != principal ||
      !isDigest(space.nativeAccountSHA256) ||
      space.metadataRootSHA256 != signed_programs::sharedOwnerAccountID(accountRoot)) {
    return fail("Kesra namespace differs from registered component state");
  }

  // The whole list is walked for principals registered twice before any
  // account is looked at, so a duplicate fails wherever it stands.
  std::set<std::string_view> principals;
  for (const RegisteredAccount& account : registry.accounts) {
    const std::string& registered = account.nativeAccount.principalInstallationId;
    // Accounts without a native principal are skipped, so several such entries are not taken for
    // duplicates.
    if (!registered.empty() && !principals.insert(registered).second) {
      return fail("Kesra native principal is registered twice");
    }
  }
  const RegisteredAccount* ours = nullptr;
  // Exactly one entry may name the account root. A second match fails, a match without a game
  // profile fails, and no match at all fails as well.
  for (const RegisteredAccount& account : registry.accounts) {
    if (!signed_programs::sameOwnerPath(account.metadataRoot, accountRoot)) continue;
    if (ours != nullptr || !account.gameProfile) return fail("Kesra personal registration is incomplete");
    ours = &account;
  }
  if (ours == nullptr) return fail("Kesra personal registration is incomplete");
  if (!contains(ours->apps, kAppId)) return fail("Kesra account does not own this installation");
  const NativeAccount& native = ours->nativeAccount;
  if (native.schema != 1 || native.target != target || native.principalInstallationId != principal ||
      native.osPrincipal.empty() || native.installationId != kNativeInstallationId ||
      native.applicationId != kNativeApplicationId) {
    return fail("Kesra OS installation identity differs");
  }
  // The digest covers the whole encoded native identity. A changed field in the registry entry
  // therefore breaks the binding, including fields not checked above.
  if (kesraGameSHA(json::encode(native)) != space.nativeAccountSHA256) {
    return fail("Kesra namespace account binding differs");
  }
  if (auto profile = checkProfile(ours->gameProfile, accountRoot, stateRoot); !profile) {
    return std::unexpected(profile.error());
  }
  const KesraGameProfile& profile = *ours->gameProfile;
  // This runs after checkProfile, so the link check walks paths already known to be the expected
  // ones: both roots, then profileDir, metadataRoot and leaseFile.
  if (auto linked = noLinkedPersonalPath(
          {accountRoot, stateRoot, profile.profileDir, profile.metadataRoot, profile.leaseFile});
      !linked) {
    return std::unexpected(linked.error());
  }
  // Ownership is read from the file system at every call. A state root handed to another OS
  // account makes the first anchoring fail, and every later opening too.
  auto owner = kesraGameDirectoryPrincipal(stateRoot);
  if (!owner || *owner != native.osPrincipal) {
    return fail("Kesra registered OS account no longer owns the personal state");
  }

  KesraGameLedgerScope scope;
  scope.osPrincipal = native.osPrincipal;
  scope.schema = 1;
  scope.type = kAnchorType;
  scope.appId = kAppId;
  scope.project = kProject;
  scope.target = target;
  scope.namespaceId = namespaceId;
  scope.principalInstallationId = principal;
  // This digest covers the namespace bytes as read. Any byte change in that record, even one that
  // decodes to the same fields, gives a different scope, and openKesraGameJournal then refuses the
  // stored anchor.
  scope.namespaceSHA256 = kesraGameSHA(namespaceBytes);
  scope.personalPaths = profile;
  return scope;
}

// Writes the anchor once and returns the digest of the anchor bytes on disk. A second call with an
// equal scope returns the same digest. A call with a different scope fails and keeps the stored
// anchor.
Result<std::string> persistKesraGameLedgerAnchor(const std::string& journalFolder, const KesraGameLedgerScope& scope) {
  auto entry = detail::linkFreeEntry(paths::join(journalFolder, kAnchorName));
  if (!entry) return std::unexpected(entry.error());
  auto existing = detail::readIfPresent(*entry, kAnchorLimit);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    // Linked into place, never over an anchor another run wrote meanwhile.
    auto published = detail::publishNew(entry->folder, entry->name, kesraGameRecordBytes(scope), 0644, entry->folder);
    if (!published) return std::unexpected(published.error());
    // The anchor is read back so the comparison and the digest use the file as it stands on disk,
    // whichever run wrote it.
    existing = detail::readIfPresent(*entry, kAnchorLimit);
    if (!existing) return std::unexpected(existing.error());
  } else if (auto cleared = detail::removeStalePublication(entry->folder, entry->name, entry->folder); !cleared) {
    return std::unexpected(cleared.error());
  }
  KesraGameLedgerScope stored;
  // This also fails when the anchor vanished before the re-read. The returned digest is taken over
  // the stored bytes, just as openKesraGameJournal hashes them.
  if (!*existing || (*existing)->size() > kAnchorLimit || !decodeKesraGameRecord(**existing, stored) ||
      stored != scope) {
    return fail("Existing Kesra ledger scope differs; retained");
  }
  return kesraGameSHA(**existing);
}

namespace {

// What the components request's plan says about the copy.
struct ComponentsPlan {
  // Only these two members are used: app decides whether the request concerns this ledger, and
  // source is passed as the account root when the scope is derived.
  std::string app;
  std::string source;
  template <class V>
  void describe(V& v) {
    v("app", app);
    v("source", source);
  }
};

// Only an explicit JSON false counts. A missing member, null or any non-boolean is not false, so
// the checks that use it fail.
bool isFalse(const json::Value* value) { return value != nullptr && value->isBool() && !value->asBool(); }

// A missing or non-string member becomes the empty string, which then fails the state comparisons
// and the UUID checks.
std::string textOf(const json::Value* value) { return value != nullptr && value->isString() ? value->text() : ""; }

// The result with "ledgerAnchorSHA256" set in its (last) "gameStorage".
json::Value withAnchorDigest(const json::Value& result, const std::string& digest) {
  // Walks the members from the end, so only the last gameStorage member is changed. Every
  // ledgerAnchorSHA256 inside it is replaced, or one is appended when none exists. A result
  // without gameStorage is rebuilt unchanged.
  std::vector<json::Value::Member> members = result.members();
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->first != "gameStorage") continue;
    std::vector<json::Value::Member> storage = member->second.members();
    bool replaced = false;
    for (auto& inner : storage) {
      if (inner.first == "ledgerAnchorSHA256") inner.second = json::Value::string(digest), replaced = true;
    }
    if (!replaced) storage.emplace_back("ledgerAnchorSHA256", json::Value::string(digest));
    member->second = json::Value::object(std::move(storage));
    break;
  }
  return json::Value::object(std::move(members));
}

}  // namespace

// Runs after a component installation. It succeeds with nothing done when the plan names another
// app, no account state root is given, or the account still needs adoption. Otherwise it proves
// the scope, writes the anchor and puts the anchor's digest into result.
Status closeKesraGameLedgerScope(const std::string& publisher, json::Value& result,
                                 const signed_programs::ProgramInstallRequest& request) {
  ComponentsPlan plan;
  // An unreadable plan fails even for other apps, since the app is only known after decoding.
  if (request.plan.text.empty() || !json::decode(request.plan.text, plan)) {
    return fail("Kesra copy context unavailable");
  }
  if (plan.app != kAppId || request.accountStateRoot.empty()) return {};

  const json::Value* storage = result.isObject() ? result.find("gameStorage") : nullptr;
  if (storage == nullptr || !storage->isObject() || !isFalse(storage->find("activated"))) {
    return fail("Kesra namespace preparation unconfirmed");
  }
  const std::string state = textOf(storage->find("state"));
  // An account that still needs adoption gets no anchor yet, and result is left as it is.
  if (state == "RequiresAccountAdoption") return {};
  const json::Value* profile = result.find("gameProfile");
  if (state != "NamespacePrepared" || profile == nullptr || !profile->isObject() ||
      textOf(profile->find("state")) != "ProfileBound" || !isFalse(profile->find("profilesChanged"))) {
    return fail("Kesra personal context unconfirmed");
  }
  const std::string namespaceId = textOf(storage->find("namespaceId"));
  const std::string principal = textOf(storage->find("principalInstallationId"));
  if (!isUuidV4(namespaceId) || !isUuidV4(principal)) return fail("Kesra namespace identity unavailable");

  const std::string folder = journalFolderOf(publisher, principal);
  auto registry = signed_programs::readProtectedOwnerBytes(registryPathOf(publisher), kRegistryLimit);
  if (!registry) return std::unexpected(registry.error());
  auto space = signed_programs::readProtectedOwnerBytes(paths::join(folder, kNamespaceName), kNamespaceLimit);
  if (!space) return std::unexpected(space.error());
  auto scope = kesraGameScopeFromRegistry(*registry, *space, plan.source, request.accountStateRoot, request.target,
                                          namespaceId, principal);
  if (!scope) return std::unexpected(scope.error());
  auto digest = persistKesraGameLedgerAnchor(folder, *scope);
  if (!digest) return std::unexpected(digest.error());
  // result is replaced only after the anchor is on disk, so every earlier failure leaves it
  // untouched.
  result = withAnchorDigest(result, *digest);
  return {};
}

// Builds a journal from the stored anchor and proves it against the current registry and namespace
// record. A caller-supplied reader replaces the protected reader for all three reads. anchorSHA256
// is set only after the proof succeeds, and stage requires it.
Result<KesraGameJournal> openKesraGameJournal(const std::string& publisher, std::string_view principal,
                                              KesraGameRecordReader reader) {
  if (!isUuidV4(principal)) return fail("Kesra journal principal unavailable");
  KesraGameJournal journal;
  journal.publisher = publisher;
  journal.folder = journalFolderOf(publisher, principal);
  journal.readRecord = reader ? std::move(reader) : KesraGameRecordReader(signed_programs::readProtectedOwnerBytes);
  journal.observe = observeKesraGameProcess;
  journal.now = foundation::time::currentInstant;

  auto anchor = journal.readOwnerRecord(paths::join(journal.folder, kAnchorName), kAnchorLimit);
  if (!anchor) return std::unexpected(anchor.error());
  KesraGameLedgerScope& scope = journal.scope;
  // The anchor must name the requested principal and the ledger's own target, so anchors written
  // for other targets do not open.
  if (!decodeKesraGameRecord(*anchor, scope) || scope.schema != 1 || scope.type != kAnchorType ||
      scope.appId != kAppId || scope.project != kProject || scope.target != kLedgerTarget ||
      scope.principalInstallationId != principal || scope.osPrincipal.empty() || !isUuidV4(scope.namespaceId)) {
    return fail("Kesra protected journal scope differs");
  }
  auto registry = journal.readOwnerRecord(registryPathOf(publisher), kRegistryLimit);
  if (!registry) return std::unexpected(registry.error());
  auto space = journal.readOwnerRecord(paths::join(journal.folder, kNamespaceName), kNamespaceLimit);
  if (!space) return std::unexpected(space.error());
  auto computed = kesraGameScopeFromRegistry(*registry, *space, paths::dir(scope.personalPaths.leaseFile),
                                             scope.personalPaths.stateRoot, scope.target, scope.namespaceId,
                                             principal);
  if (!computed) return std::unexpected(computed.error());
  // A change since anchoring to the registry entry, the namespace bytes or the state root's owner
  // shows up here as an unequal scope.
  if (*computed != scope) return fail("Kesra native scope registration changed");
  journal.anchorSHA256 = kesraGameSHA(*anchor);
  return journal;
}

}  // namespace bootstrap::game_ledger
