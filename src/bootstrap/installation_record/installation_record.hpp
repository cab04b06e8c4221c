#pragma once
// The records of a per-user installation root: "installation.json", which
// says which generation is active, and "installation-transaction.json", which
// tells how far the last installation got. Installation, launch, supervision,
// retention and the machine code all read them, so they sit in a folder of
// their own that needs nothing of those subsystems (only the bundle identity).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::installation {

inline constexpr std::string_view kInstallationRecord = "installation.json";
inline constexpr std::string_view kTransactionRecord = "installation-transaction.json";
inline constexpr std::string_view kPrivateBootstrap = "quillmar-bootstrap";
inline constexpr std::string_view kGenerationsDirectory = "generations";
inline constexpr std::string_view kPhaseCopying = "copying";
inline constexpr std::string_view kPhaseCopied = "copied";

// Every record that runs holding the installation lock write in the
// installation root. A run killed in the middle of writing one leaves its
// temporary beside it; the next run under the lock removes it.
inline constexpr std::array<std::string_view, 10> kLockedRootRecords = {
    kInstallationRecord,          kTransactionRecord,      "active-owner.json",
    "launcher-update-result.json", "window-owner.json",      "shortcut.json",
    "wrapper-refresh.json",        "retention-last.json",    "owner-account-detached.json",
    "owner-relocation-result.json"};

// "installation.json".
struct Installation {
  int64_t schema = 0;
  std::string target;
  std::string active;
  std::string previous;
  std::string pending;
  std::string data;
  bool qualified = false;
  bool interfaceReady = false;
  bool shortcut = false;
  std::string machineRoot;
  std::string baseGeneration;
  std::string ownerProgramRoot;
  std::optional<bundles::ApplicationIdentity> identity;
  std::optional<bundles::ApplicationIdentity> pendingIdentity;

  template <class V>
  void describe(V& v) {
    using foundation::json::omitEmpty;
    v("schema", schema);
    v("target", target);
    v("active", active);
    v("previous", previous, omitEmpty);
    v("pending", pending, omitEmpty);
    v("data", data);
    v("qualified", qualified);
    v("interfaceReady", interfaceReady);
    v("shortcut", shortcut);
    v("machineRoot", machineRoot, omitEmpty);
    v("baseGeneration", baseGeneration, omitEmpty);
    v("ownerProgramRoot", ownerProgramRoot, omitEmpty);
    v("identity", identity, omitEmpty);
    v("pendingIdentity", pendingIdentity, omitEmpty);
  }
};

// "installation-transaction.json" while the generation's files are copied
// (members in name order).
struct CopyingTransaction {
  std::string generation;
  std::string phase;
  std::string previous;  // the active generation before, empty when none
  int64_t schema = 0;
  template <class V>
  void describe(V& v) {
    v("generation", generation);
    v("phase", phase);
    v("previous", previous);
    v("schema", schema);
  }
};

// "installation-transaction.json" once the installation is recorded; also the
// form readers decode.
struct CopiedTransaction {
  std::string generation;
  std::string phase;
  int64_t schema = 0;
  template <class V>
  void describe(V& v) {
    v("generation", generation);
    v("phase", phase);
    v("schema", schema);
  }
};

}  // namespace bootstrap::installation
