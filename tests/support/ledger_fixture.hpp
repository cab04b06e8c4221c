#pragma once
// A game ledger laid down for tests, on a temporary tree or in a private root.
//
// As root: the publisher folder R with the component account registry, the
// journal folder F with the namespace record (and, when asked, the anchor), the
// trust file inside an installed application runtime, and the game runtime's
// admission and capability file. As the account: its metadata root A with the
// lease table, and its state root S with the profile folders down to M.
//
//   test_support::HostTree tree;
//   auto ledger = test_support::layLedger(tree, {.publisher = dir / "Studios", .home = dir / "home"});
//   auto journal = bootstrap::game_ledger::openKesraGameJournal(ledger->paths.publisher, ledger->paths.principal);
//
// Every record is built as a JSON value first so a test can change one member
// and lay it again.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "support/file_tree.hpp"
#include "support/signed_source.hpp"
#include "support/signing_keys.hpp"

namespace test_support {

inline constexpr std::string_view kLedgerPrincipal = "7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
inline constexpr std::string_view kLedgerNamespace = "3d4c5b6a-7e8f-4091-a2b3-c4d5e6f70819";
inline constexpr std::string_view kLedgerOperation = "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d";
inline constexpr std::string_view kLedgerReservation = "6f5e4d3c-2b1a-4098-b7a6-5f4e3d2c1b0a";
inline constexpr std::string_view kLedgerToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The game runtime a writer runs: a 32-digit generation.
inline constexpr std::string_view kRuntimeGeneration = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct LedgerOptions {
  std::string publisher = "/Applications/Quillmar Studios";  // R
  std::string home = "/Users/alice";
  Identity account = qm::test::kAlice;
  std::string principal = std::string(kLedgerPrincipal);
  std::string namespaceId = std::string(kLedgerNamespace);
  // Write "ledger-anchor.json" as the scope computed from the records above.
  bool anchor = true;
};

// Where everything lies.
struct LedgerPaths {
  std::string publisher;    // R
  std::string systems;      // R/Quillmar Systems
  std::string journal;      // F
  std::string accountRoot;  // A
  std::string stateRoot;    // S
  std::string profileDir;
  std::string metadataRoot;  // M
  std::string leaseFile;
  std::string principal;
  std::string namespaceId;
  std::string osPrincipal;
  std::string registryFile() const { return systems + "/component-account-registry.json"; }
  std::string namespaceFile() const { return journal + "/namespace.json"; }
  std::string anchorFile() const { return journal + "/ledger-anchor.json"; }
};

struct LaidLedger {
  LedgerPaths paths;
  Identity account;
  foundation::json::Value registry;   // as laid
  foundation::json::Value nativeAccount;
  std::string namespaceText;
  std::string anchorText;  // what a correct anchor holds
};

LedgerPaths ledgerPaths(const LedgerOptions& options);
// The account's registry entry and the whole registry.
foundation::json::Value registeredAccount(const LedgerPaths& paths, const foundation::json::Value& nativeAccount);
foundation::json::Value accountRegistry(std::vector<foundation::json::Value> accounts);
foundation::json::Value nativeAccount(const LedgerPaths& paths);
// The namespace record bound to the native account.
std::string namespaceRecord(const LedgerPaths& paths, const foundation::json::Value& nativeAccount);
// The anchor that the scope of these paths must be.
std::string anchorRecord(const LedgerPaths& paths, std::string_view namespaceText);

foundation::Result<LaidLedger> layLedger(FileTree& tree, const LedgerOptions& options);

// One member of a JSON object replaced (or added at the end).
foundation::json::Value withMember(const foundation::json::Value& object, const std::string& name,
                                   foundation::json::Value value);
std::string encodeLine(const foundation::json::Value& value);

// ---- writers

// A writer's row of the lease table for a process.
struct WriterRow {
  int64_t pid = 0;
  std::string start;  // the process's start as "ps -o lstart=" prints it
  std::string state = "Running";
  int64_t writerProtocol = 2;
  std::string operation = std::string(kLedgerOperation);
  std::string reservation = std::string(kLedgerReservation);
  std::string runtimeGeneration = std::string(kRuntimeGeneration);
  std::string runtimeSHA256 = std::string(64, 'a');
  std::string runtimeVersion = "1.0.0";
  std::string contentGeneration = "00112233445566778899aabbccddeeff";
  std::string contentSHA256 = std::string(64, 'b');
  foundation::json::Value value() const;
};
// The start of a live process as "/bin/ps -o lstart=" prints it (LC_ALL=C).
foundation::Result<std::string> processStart(int64_t pid);

// ---- the write

// A consistent first write over a legacy library: a version 1 state with one
// content generation, the version 2 image that keeps it as a legacy
// placement, and the intent binding both.
struct FirstWrite {
  std::string before;
  std::string after;
  std::string intent;
  std::string hash;  // the content generation's manifest digest
};
FirstWrite firstWrite(std::string_view principal, std::string_view namespaceId, std::string_view operation,
                      std::string_view reservation);

// ---- game generations

// A signed game generation as the writer's download folder holds it.
struct GameGenerationOptions {
  std::string directory;  // the source folder; made with its missing parents
  Identity owner = qm::test::kAlice;
  std::string role = "content";
  int64_t sequence = 1;
  std::string version = "1.0.0";
  std::string expires = "2099-01-01T00:00:00Z";
  std::string entry;
  std::string host;
  std::vector<ProgramFile> files = {{"levels/one.pak", "level one\n", false}, {"levels/two.pak", "level two\n", false}};
  // Manifest members set after the rest (replacing one of the same name).
  std::vector<foundation::json::Value::Member> extra;
  bool writeFiles = true;
};

struct SignedGameGeneration : SignedEnvelope {
  std::string directory;
  foundation::json::Value manifest;
  std::string name;  // <role>-<hash>
};

foundation::json::Value gameManifest(const GameGenerationOptions& options);
foundation::Result<SignedGameGeneration> laySignedGeneration(FileTree& tree, const Ed25519Signer& signer,
                                                             const GameGenerationOptions& options);
// Signs a manifest as a game generation (the name is <role>-<hash>).
SignedGameGeneration signGeneration(const Ed25519Signer& signer, const foundation::json::Value& manifest);

// The trust file that names the game key, as the application runtime carries it.
std::string trustFile(const Ed25519Signer& gameKey);

// An installed desktop application runtime (project "vuro") in `directory`
// whose trust file names `gameKey`, signed with a key of its own: what
// readKesraGameTrust reads, with the manifest in its source record.
foundation::Result<SignedRuntime> layTrustedRuntime(FileTree& tree, const std::string& directory,
                                                   const Ed25519Signer& gameKey);

// The runtime's admission by the copy program and the capability file it
// ships, for the runtime a writer row names; `capability` replaces the file
// (the admission lists its digest).
std::string capabilityFile();
foundation::Status layReaderCapability(FileTree& tree, const LedgerPaths& paths, const WriterRow& row,
                                       const std::string& capability = capabilityFile());

}  // namespace test_support
