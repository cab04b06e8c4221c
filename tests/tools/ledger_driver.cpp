// qm-ledger-driver: a test-only program, never installed, that calls the game
// ledger's entry points the way the root-run installation worker does, with
// the real process observer, inside a private root.
//
//   qm-ledger-driver close-scope <publisher>
//       stdin {"result": <copy program result>, "request": <installation request>}
//       prints the result as closeKesraGameLedgerScope left it
//   qm-ledger-driver verify <folder> <principal>
//       checks the folder's private access for the principal
//   qm-ledger-driver open <publisher> <principal>
//       prints the anchor's digest
//   qm-ledger-driver stage <publisher> <principal>
//       stdin {"intent": "...", "before": "...", "after": "...", "placements": {...}}
//   qm-ledger-driver admit <publisher> <principal> <operation> <reservation> <token>
//   qm-ledger-driver live <publisher> <principal> <operation> <reservation> <token>
//       admits the reservation, then checks it live again
//   qm-ledger-driver capability <publisher> <principal>
//       stdin: the lease row's components
//   qm-ledger-driver namespace <publisher> <principal>
//       makes the private namespace and prints its path
//   qm-ledger-driver generation <publisher> <principal> <operation> <runtime> <role> <source>
//       stdin {"payload": "...", "signature": "..."}; the game key comes from the
//       trust file of the installed application runtime <runtime>; admits the
//       generation for the writer and copies it, printing the receipt digest
//   qm-ledger-driver lock <publisher> <principal> <operation> <reservation>
//       takes the personal state lock, prints "locked", holds it until standard
//       input ends, then releases it
//
// Success prints "ok" and what the step answers; a refusal prints
// "refused: <message>" and exits with status 1.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"

namespace {

namespace gl = bootstrap::game_ledger;
namespace json = foundation::json;

int refused(const foundation::Error& error) {
  std::printf("refused: %s\n", error.text().c_str());
  return 1;
}

int ok(const std::string& answer = {}) {
  std::printf("ok%s%s\n", answer.empty() ? "" : " ", answer.c_str());
  return 0;
}

std::string input() {
  auto bytes = foundation::files::readBounded(0, 64 << 20);
  return bytes ? *bytes : std::string();
}

struct CloseInput {
  json::Value result;
  bootstrap::signed_programs::ProgramInstallRequest request;
  template <class V>
  void describe(V& v) {
    v("result", result);
    v("request", request);
  }
};

struct StageInput {
  std::string intent;
  std::string before;
  std::string after;
  std::map<std::string, std::map<std::string, std::string>> placements;
  template <class V>
  void describe(V& v) {
    v("intent", intent);
    v("before", before);
    v("after", after);
    v("placements", placements);
  }
};

foundation::Result<foundation::crypto::Ed25519PublicKey> gameKey(const std::string& runtime) {
  bootstrap::signed_programs::ProgramSourceRecord record;
  auto text = bootstrap::signed_programs::programRead(foundation::paths::join(runtime, "quillmar-manifest.json"),
                                                      8 << 20);
  if (!text) return std::unexpected(text.error());
  if (auto decoded = json::decode(*text, record); !decoded) return std::unexpected(decoded.error());
  auto payload = foundation::base64::decode(record.envelope.payload);
  if (!payload) return std::unexpected(payload.error());
  bootstrap::signed_programs::ProgramManifest manifest;
  if (auto decoded = json::decode(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()),
                                  manifest);
      !decoded) {
    return std::unexpected(decoded.error());
  }
  return gl::readKesraGameTrust(runtime, manifest);
}

int run(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "close-scope" && args.size() == 2) {
    CloseInput given;
    if (auto decoded = json::decode(input(), given); !decoded) return refused(decoded.error());
    if (auto closed = gl::closeKesraGameLedgerScope(args[1], given.result, given.request); !closed) {
      return refused(closed.error());
    }
    return ok(json::encode(given.result));
  }
  if (mode == "verify" && args.size() == 3) {
    auto verified = gl::verifyKesraGamePrivateAccess(args[1], args[2]);
    return verified ? ok() : refused(verified.error());
  }
  if (args.size() < 3) return 2;
  auto journal = gl::openKesraGameJournal(args[1], args[2]);
  if (mode == "open") return journal ? ok(journal->anchorSHA256) : refused(journal.error());
  if (!journal) return refused(journal.error());

  if (mode == "stage" && args.size() == 3) {
    StageInput given;
    if (auto decoded = json::decode(input(), given); !decoded) return refused(decoded.error());
    bootstrap::game_ledger::strictjson::PlacementTable placements;
    for (const auto& [key, entry] : given.placements) {
      auto member = [&](const char* name) {
        auto found = entry.find(name);
        return found == entry.end() ? std::string() : found->second;
      };
      placements[key] = {member("kind"), member("namespaceId"), member("generationReceiptSHA256")};
    }
    auto record = journal->stage(given.intent, given.before, placements, given.after);
    return record ? ok(json::encode(*record)) : refused(record.error());
  }
  if ((mode == "admit" || mode == "live") && args.size() == 6) {
    auto handle = journal->admitReservationWithObserver(args[3], args[4], args[5], gl::observeKesraGameProcess);
    if (!handle) return refused(handle.error());
    if (mode == "live") {
      if (auto live = handle->requireLive(); !live) return refused(live.error());
    }
    return ok(json::encode(handle->row));
  }
  if (mode == "capability" && args.size() == 3) {
    gl::KesraGameComponents components;
    if (auto decoded = json::decode(input(), components); !decoded) return refused(decoded.error());
    auto capable = journal->requireReaderCapability(components);
    return capable ? ok() : refused(capable.error());
  }
  if (mode == "namespace" && args.size() == 3) {
    auto space = journal->privateGenerationNamespace();
    return space ? ok(*space) : refused(space.error());
  }
  if (mode == "generation" && args.size() == 7) {
    bootstrap::signed_programs::ProgramEnvelope envelope;
    if (auto decoded = json::decode(input(), envelope); !decoded) return refused(decoded.error());
    auto key = gameKey(args[4]);
    if (!key) return refused(key.error());
    auto admitted = journal->admitWriterGeneration(args[6], envelope.payload, envelope.signature, args[5], *key,
                                                   foundation::time::currentInstant());
    if (!admitted) return refused(admitted.error());
    auto receipt = journal->copyGeneration(args[3], *admitted);
    return receipt ? ok(*receipt) : refused(receipt.error());
  }
  if (mode == "lock" && args.size() == 5) {
    auto release = journal->lockPersonalState(args[3], args[4]);
    if (!release) return refused(release.error());
    std::printf("locked\n");
    std::fflush(stdout);
    (void)input();
    auto released = (*release)();
    return released ? ok() : refused(released.error());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  const int status = run(std::vector<std::string>(argv + 1, argv + argc));
  if (status == 2) std::fputs("usage: see the comment at the top of tests/tools/ledger_driver.cpp\n", stderr);
  return status;
}
