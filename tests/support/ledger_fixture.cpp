/*
 * Builds the records and folder trees of a game-ledger fixture and writes them through a FileTree.
 * ledgerPaths derives every path from the options. The record builders compose the account
 * registry, namespace and anchor lines, a writer row, a first-write intent and signed game
 * manifests, chaining SHA-256 digests so one record pins another's exact bytes. The lay functions
 * create folders parent-first with owner and mode, then write the records. The built values are
 * returned so tests can compare them with what the code under test reads or writes.
 */
#include "support/ledger_fixture.hpp"

#include <chrono>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/process/process.hpp"

namespace test_support {

namespace json = foundation::json;
using foundation::Result;
using foundation::Status;
using json::Value;
using qm::test::kRoot;

namespace {

// Wraps text as a JSON string Value.
Value text(std::string_view value) { return Value::string(std::string(value)); }

// Lower-case hex SHA-256, used for every digest member below.
std::string sha(std::string_view bytes) { return foundation::crypto::sha256Hex(bytes); }

}  // namespace

// Works on a copy of the members: the first member with that name is replaced in its position;
// otherwise the member is appended at the end. The input object is left unchanged.
Value withMember(const Value& object, const std::string& name, Value value) {
  std::vector<Value::Member> members = object.members();
  for (auto& member : members) {
    if (member.first == name) {
      member.second = std::move(value);
      return Value::object(std::move(members));
    }
  }
  members.emplace_back(name, std::move(value));
  return Value::object(std::move(members));
}

// One JSON document per line, newline-terminated; digests of such text include the newline.
std::string encodeLine(const Value& value) { return json::encode(value) + "\n"; }

// All paths derive from three inputs; for example publisher "/P", home "/Users/a" and uid 501 give
// systems "/P/Quillmar Systems", accountRoot "/Users/a/Library/Application Support/quillmar-vuro"
// and osPrincipal "uid:501".
LedgerPaths ledgerPaths(const LedgerOptions& options) {
  LedgerPaths paths;
  paths.publisher = options.publisher;
  paths.systems = options.publisher + "/Quillmar Systems";
  paths.journal = paths.systems + "/kesra-writer-namespaces/" + options.principal;
  paths.accountRoot = options.home + "/Library/Application Support/quillmar-vuro";
  paths.stateRoot = paths.accountRoot + "/kesra-state";
  paths.profileDir = paths.stateRoot + "/profiles/kesra";
  paths.metadataRoot = paths.profileDir + "/userData/library/game-orchard";
  paths.leaseFile = paths.accountRoot + "/process-leases.json";
  paths.principal = options.principal;
  paths.namespaceId = options.namespaceId;
  paths.osPrincipal = "uid:" + std::to_string(options.account.uid);
  return paths;
}

// The identity whose digest namespaceRecord stores; only principal and osPrincipal vary.
Value nativeAccount(const LedgerPaths& paths) {
  return Value::object({{"schema", Value::integer(1)},
                        {"target", text("darwin-x64")},
                        {"principalInstallationId", text(paths.principal)},
                        {"osPrincipal", text(paths.osPrincipal)},
                        {"installationId", text("quillmar-vuro-launcher")},
                        {"applicationId", text("com.quillmar.vuro")}});
}

// The top-level metadataRoot is the account root, while gameProfile's metadataRoot is the deeper
// game-orchard path.
Value registeredAccount(const LedgerPaths& paths, const Value& native) {
  const Value profile = Value::object({{"schema", Value::integer(1)},
                                       {"contract", text("kesra-native-personal-paths-v1")},
                                       {"stateRoot", text(paths.stateRoot)},
                                       {"profileDir", text(paths.profileDir)},
                                       {"metadataRoot", text(paths.metadataRoot)},
                                       {"leaseFile", text(paths.leaseFile)}});
  return Value::object({{"metadataRoot", text(paths.accountRoot)},
                        {"apps", Value::array({text("vuro"), text("kesra")})},
                        {"nativeAccount", native},
                        {"gameProfile", profile}});
}

Value accountRegistry(std::vector<Value> accounts) {
  return Value::object({{"schema", Value::integer(1)},
                        {"project", text("vuro")},
                        {"target", text("darwin-x64")},
                        {"writerProtocol", Value::integer(1)},
                        {"complete", Value::boolean(true)},
                        {"accounts", Value::array(std::move(accounts))}});
}

// Only the native identity's digest is taken from fixed text: namespaceText is the exact line
// written, and anchorRecord hashes it.
std::string namespaceRecord(const LedgerPaths& paths, const Value& native) {
  // The native identity's digest covers its members in name order.
  const Value* schema = native.find("schema");
  // Keys are spelled in a fixed alphabetical order whatever order native holds them in; a missing
  // schema is encoded as 0.
  const std::string identity =
      "{\"applicationId\":" + json::encode(*native.find("applicationId")) +
      ",\"installationId\":" + json::encode(*native.find("installationId")) +
      ",\"osPrincipal\":" + json::encode(*native.find("osPrincipal")) +
      ",\"principalInstallationId\":" + json::encode(*native.find("principalInstallationId")) +
      ",\"schema\":" + json::encode(schema ? *schema : Value::integer(0)) +
      ",\"target\":" + json::encode(*native.find("target")) + "}";
  // metadataRootSHA256 hashes the account-root path string itself, not any file content.
  return encodeLine(Value::object({{"schema", Value::integer(1)},
                                   {"type", text("kesra-native-storage-namespace")},
                                   {"appId", text("kesra")},
                                   {"project", text("game-orchard")},
                                   {"target", text("darwin-x64")},
                                   {"namespaceId", text(paths.namespaceId)},
                                   {"principalInstallationId", text(paths.principal)},
                                   {"nativeAccountSHA256", text(sha(identity))},
                                   {"metadataRootSHA256", text(sha(paths.accountRoot))}}));
}

// Written as raw text so its member order and bytes are exact; namespaceSHA256 covers
// namespaceText including its newline, so the argument must be the very bytes laid in the
// namespace file.
std::string anchorRecord(const LedgerPaths& paths, std::string_view namespaceText) {
  return "{\"osPrincipal\":\"" + paths.osPrincipal +
         "\",\"schema\":1,\"type\":\"kesra-game-ledger-anchor\",\"appId\":\"kesra\",\"project\":\"game-orchard\","
         "\"target\":\"darwin-x64\",\"namespaceId\":\"" +
         paths.namespaceId + "\",\"principalInstallationId\":\"" + paths.principal + "\",\"namespaceSHA256\":\"" +
         sha(namespaceText) +
         "\",\"personalPaths\":{\"schema\":1,\"contract\":\"kesra-native-personal-paths-v1\",\"stateRoot\":\"" +
         paths.stateRoot + "\",\"profileDir\":\"" + paths.profileDir + "\",\"metadataRoot\":\"" +
         paths.metadataRoot + "\",\"leaseFile\":\"" + paths.leaseFile + "\"}}\n";
}

// The namespace text must exist before the anchor text, which hashes it.
Result<LaidLedger> layLedger(FileTree& tree, const LedgerOptions& options) {
  LaidLedger laid;
  laid.paths = ledgerPaths(options);
  laid.account = options.account;
  const LedgerPaths& paths = laid.paths;
  laid.nativeAccount = nativeAccount(paths);
  laid.registry = accountRegistry({registeredAccount(paths, laid.nativeAccount)});
  laid.namespaceText = namespaceRecord(paths, laid.nativeAccount);
  laid.anchorText = anchorRecord(paths, laid.namespaceText);

  const Identity account = options.account;
  // Folders are listed parents first: the publisher chain is root-owned at 0755, and the account's
  // home chain belongs to the account, mostly at 0700.
  const struct {
    std::string path;
    Identity owner;
    mode_t mode;
  } folders[] = {
      {paths.publisher, kRoot, 0755},
      {paths.systems, kRoot, 0755},
      {paths.systems + "/kesra-writer-namespaces", kRoot, 0755},
      {paths.journal, kRoot, 0755},
      {options.home, account, 0755},
      {options.home + "/Library", account, 0700},
      {options.home + "/Library/Application Support", account, 0700},
      {paths.accountRoot, account, 0700},
      {paths.stateRoot, account, 0700},
      {paths.stateRoot + "/profiles", account, 0700},
      {paths.profileDir, account, 0700},
      {paths.profileDir + "/userData", account, 0700},
      {paths.profileDir + "/userData/library", account, 0700},
      {paths.metadataRoot, account, 0700},
  };
  for (const auto& folder : folders) {
    if (auto made = tree.directory(folder.path, folder.owner, folder.mode); !made) return std::unexpected(made.error());
  }
  // The registry and namespace records belong to root and can be read by all; the lease file
  // starts as an empty object owned by the account at 0600.
  const struct {
    std::string path;
    std::string bytes;
    Identity owner;
    mode_t mode;
  } records[] = {
      {paths.registryFile(), encodeLine(laid.registry), kRoot, 0644},
      {paths.namespaceFile(), laid.namespaceText, kRoot, 0644},
      {paths.leaseFile, "{}\n", account, 0600},
  };
  for (const auto& record : records) {
    if (auto written = tree.file(record.path, record.bytes, record.owner, record.mode); !written) {
      return std::unexpected(written.error());
    }
  }
  // The anchor is written only when options.anchor is set; its text is returned in laid either
  // way.
  if (options.anchor) {
    if (auto written = tree.file(paths.anchorFile(), laid.anchorText, kRoot, 0644); !written) {
      return std::unexpected(written.error());
    }
  }
  return laid;
}

// Builds a writer row as an object. The content component's version is fixed at "2.0.0", while the
// runtime's comes from runtimeVersion.
Value WriterRow::value() const {
  auto component = [](std::string_view kind, std::string_view generation, std::string_view digest,
                      std::string_view version) {
    return Value::object({{"app", text("kesra")},
                          {"kind", text(kind)},
                          {"generation", text(generation)},
                          {"sha256", text(digest)},
                          {"version", text(version)}});
  };
  std::vector<Value::Member> members = {
      {"app", text("kesra")},
      {"state", text(state)},
      {"pid", Value::integer(pid)},
      {"identity", Value::object({{"os", text("darwin")}, {"start", text(start)}})},
      {"components",
       Value::object({{"content", component("content", contentGeneration, contentSHA256, "2.0.0")},
                      {"runtime", component("runtime", runtimeGeneration, runtimeSHA256, runtimeVersion)}})},
  };
  // A writerProtocol of 0 omits the member entirely, so a row can be built without it.
  if (writerProtocol != 0) members.emplace_back("writerProtocol", Value::integer(writerProtocol));
  members.emplace_back("writerReservationId", text(reservation));
  members.emplace_back("writerOperationId", text(operation));
  return Value::object(std::move(members));
}

// Runs ps with LC_ALL=C and an empty header ("lstart="), so the output is just the start time of
// the process in the C locale; a run over 10 seconds or a failed exit status becomes an error.
Result<std::string> processStart(int64_t pid) {
  foundation::process::RunOptions options;
  options.spawn.program = "/bin/ps";
  options.spawn.arguments = {"/bin/ps", "-p", std::to_string(pid), "-o", "lstart="};
  options.spawn.environment = {"LC_ALL=C"};
  options.captureOutput = true;
  options.timeLimit = std::chrono::seconds(10);
  auto ran = foundation::process::run(std::move(options));
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return foundation::fail("ps found no process " + std::to_string(pid));
  // Trailing newlines and spaces and leading spaces are trimmed, leaving only the date text.
  std::string start = ran->output;
  while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.pop_back();
  while (!start.empty() && start.front() == ' ') start.erase(0, 1);
  return start;
}

// The before document is a v1 library state with one active content record, for the fixed bytes
// "content generation one".
FirstWrite firstWrite(std::string_view principal, std::string_view namespaceId, std::string_view operation,
                      std::string_view reservation) {
  FirstWrite write;
  write.hash = sha("content generation one");
  const std::string record = "{\"generation\":\"content-" + write.hash + "\",\"hash\":\"" + write.hash +
                             "\",\"manifest\":{\"role\":\"content\",\"sequence\":1,\"version\":\"1.0.0\"},"
                             "\"role\":\"content\",\"schema\":1,\"sequence\":1,\"version\":\"1.0.0\"}";
  write.before = "{\"active\":{\"content\":" + record + "},\"schema\":1}";
  // after wraps the before text verbatim as libraryState at revision 1 and schema 2, with one
  // legacy-v1 placement keyed by the content hash.
  write.after = "{\"contract\":\"kesra-systems-game-metadata-v2\",\"libraryState\":" + write.before +
                ",\"placements\":{\"content:" + write.hash +
                "\":{\"kind\":\"legacy-v1\"}},\"revision\":1,\"schema\":2}";
  // The intent binds the digests of before and after to the given ids, with keys in alphabetical
  // order and beforeRevision null.
  write.intent = "{\"afterRevision\":1,\"afterSHA256\":\"" + sha(write.after) +
                 "\",\"appId\":\"kesra\",\"beforeFormat\":\"v1\",\"beforeRevision\":null,\"beforeSHA256\":\"" +
                 sha(write.before) + "\",\"managedReceipts\":{},\"namespaceId\":\"" + std::string(namespaceId) +
                 "\",\"operationId\":\"" + std::string(operation) + "\",\"principalInstallationId\":\"" +
                 std::string(principal) + "\",\"project\":\"game-orchard\",\"reservationId\":\"" +
                 std::string(reservation) + "\",\"schema\":1,\"target\":\"darwin-x64\",\"type\":\"kesra-writer-intent\"}";
  return write;
}

// One manifest entry per file, holding the digest and byte length of its bytes; for example 5
// bytes give size 5.
Value gameManifest(const GameGenerationOptions& options) {
  std::vector<Value> files;
  for (const ProgramFile& file : options.files) {
    files.push_back(Value::object({{"path", text(file.path)},
                                   {"sha256", text(sha(file.bytes))},
                                   {"size", Value::integer(static_cast<int64_t>(file.bytes.size()))},
                                   {"executable", Value::boolean(file.executable)}}));
  }
  Value manifest = Value::object({{"schema", Value::integer(1)},
                                  {"project", text("game-orchard")},
                                  {"role", text(options.role)},
                                  {"target", text("darwin-x64")},
                                  {"sequence", Value::integer(options.sequence)},
                                  {"version", text(options.version)},
                                  {"expires", text(options.expires)},
                                  {"entry", text(options.entry)},
                                  {"host", text(options.host)},
                                  {"files", Value::array(std::move(files))}});
  // Extra members are merged last: a name already in the manifest is replaced in place, and any
  // other name is appended.
  for (const auto& [name, value] : options.extra) manifest = withMember(manifest, name, value);
  return manifest;
}

// The envelope part comes from signManifest; the name joins role and envelope hash, for example
// role "content" and hash "ab…" give "content-ab…". A manifest with no role gives "-ab…".
SignedGameGeneration signGeneration(const Ed25519Signer& signer, const Value& manifest) {
  SignedGameGeneration made;
  static_cast<SignedEnvelope&>(made) = signManifest(signer, manifest);
  made.manifest = manifest;
  const Value* role = manifest.find("role");
  made.name = (role ? role->text() : std::string()) + "-" + made.hash;
  made.generation = made.name;
  return made;
}

Result<SignedGameGeneration> laySignedGeneration(FileTree& tree, const Ed25519Signer& signer,
                                                 const GameGenerationOptions& options) {
  SignedGameGeneration made = signGeneration(signer, gameManifest(options));
  made.directory = options.directory;
  if (auto folder = tree.directory(options.directory, options.owner, 0755); !folder) {
    return std::unexpected(folder.error());
  }
  // With writeFiles off, only the directory is laid; the manifest and signature still describe
  // files that are absent.
  if (!options.writeFiles) return made;
  for (const ProgramFile& file : options.files) {
    const std::string path = options.directory + "/" + file.path;
    // Walks the file's folders from deepest to shallowest until "."; for "a/b/c.txt" it lays
    // directory/a/b and then directory/a, each with the generation's owner and mode 0755.
    for (std::string folder = foundation::paths::dir(file.path); folder != ".";
         folder = foundation::paths::dir(folder)) {
      if (auto folderMade = tree.directory(options.directory + "/" + folder, options.owner, 0755); !folderMade) {
        return std::unexpected(folderMade.error());
      }
    }
    // Executable files get 0755 and the others 0644, matching the executable flag recorded in the
    // manifest.
    if (auto written = tree.file(path, file.bytes, options.owner, file.executable ? 0755 : 0644); !written) {
      return std::unexpected(written.error());
    }
  }
  return made;
}

// Enables trust for darwin-x64 with the game key's public key in PEM form.
std::string trustFile(const Ed25519Signer& gameKey) {
  return encodeLine(Value::object(
      {{"schema", Value::integer(1)},
       {"enabled", Value::boolean(true)},
       {"targets", Value::object({{"darwin-x64", Value::object({{"trust", Value::object({{"publicKey",
                                                                                          text(gameKey.publicKeyPem())}})}})}})}}));
}

Result<SignedRuntime> layTrustedRuntime(FileTree& tree, const std::string& directory, const Ed25519Signer& gameKey) {
  // A function-local static, so every runtime laid in the process is signed by the same installer
  // key.
  static const Ed25519Signer installer;
  SignedRuntimeOptions runtime{.directory = directory, .owner = kRoot};
  // The trust file goes inside the runtime as a non-executable file, so its digest becomes part of
  // the signed runtime.
  runtime.files.push_back({"app/src/kesra-private/config/library-download.json", trustFile(gameKey), false});
  return laySignedRuntime(tree, installer, runtime);
}

// Fixed bytes; layReaderCapability records their digest in the admission, so the file written must
// be exactly this text.
std::string capabilityFile() {
  return "{\"schema\":1,\"contract\":\"kesra-systems-game-storage-capabilities-v1\",\"appId\":\"kesra\","
         "\"project\":\"game-orchard\",\"target\":\"darwin-x64\",\"storageAPIs\":[2,1],\"metadataSchemas\":[1,2],"
         "\"entryPairCounts\":[8,10],\"managedReader\":\"read-only\"}\n";
}

Status layReaderCapability(FileTree& tree, const LedgerPaths& paths, const WriterRow& row,
                           const std::string& capability) {
  // The admission sits under the systems tree, while the capability sits in the runtime's version
  // folder under the publisher; both are keyed by the row's runtime generation.
  const std::string admissions = paths.systems + "/component-admissions/kesra/runtime";
  const std::string versions = paths.publisher + "/Kesra/components/runtime/versions/kesra/" + row.runtimeGeneration;
  // Listed parents first, all root-owned at 0755.
  for (const std::string& folder :
       {paths.systems + "/component-admissions", paths.systems + "/component-admissions/kesra", admissions,
        paths.publisher + "/Kesra", paths.publisher + "/Kesra/components", paths.publisher + "/Kesra/components/runtime",
        paths.publisher + "/Kesra/components/runtime/versions", paths.publisher + "/Kesra/components/runtime/versions/kesra",
        versions, versions + "/contracts"}) {
    if (auto made = tree.directory(folder, kRoot, 0755); !made) return made;
  }
  // The admission refers to the row's runtime generation, version and digest, and pins the
  // capability file by the SHA-256 of the capability text passed in.
  const Value admission = Value::object(
      {{"schema", Value::integer(1)},
       {"project", text("vuro")},
       {"target", text("darwin-x64")},
       {"app", text("kesra")},
       {"ref", Value::object({{"app", text("kesra")},
                              {"kind", text("runtime")},
                              {"generation", text(row.runtimeGeneration)},
                              {"version", text(row.runtimeVersion)},
                              {"sha256", text(row.runtimeSHA256)},
                              {"files", Value::object({{"contracts/kesra-storage-capabilities.json",
                                                        text(sha(capability))}})}})}});
  if (auto written = tree.file(admissions + "/" + row.runtimeGeneration + ".json", encodeLine(admission), kRoot, 0644);
      !written) {
    return written;
  }
  // The capability is written last, at the path the admission's files entry names under
  // versions/<generation>.
  return tree.file(versions + "/contracts/kesra-storage-capabilities.json", capability, kRoot, 0644);
}

}  // namespace test_support
