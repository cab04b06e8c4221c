#pragma once
// The machine baseline: the protected, root-owned copy of the application that
// the native installer package lays down once for the whole computer, its
// record "machine-installation.json", and the standard locations where such a
// copy may live.
//
// Every location is a value: operations take a MachineLocations, tests pass a
// temporary tree and each program's main() passes the compiled-in folders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::machine {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kMachineBaselineRecord = "machine-installation.json";
inline constexpr std::string_view kBaselineBootstrap = "quillmar-bootstrap";
inline constexpr std::string_view kBaselineGenerations = "generations";

// The folders every standard location is built from.
struct MachineLocations {
  std::string applications;   // "/Applications"
  std::string linuxPrograms;  // "/opt/quillmar-studios"

  // "/Applications/Quillmar Studios".
  std::string publisherDirectory() const;
  // The publisher directory joined with "Quillmar Systems": the shared
  // program folder of the privileged installer and the launcher programs.
  std::string systemsProgramDirectory() const;
  // The machine root of the native application called nativeName:
  // "<publisher>/<nativeName>.app/Contents/Resources/Program".
  std::string macMachineRoot(std::string_view nativeName) const;
  // The machine root of the main application, "Quillmar Systems.app".
  std::string mainMachineRoot() const;
  // Where the application lived before it was renamed: "Vuro.app".
  std::string historicalVuroMachineRoot() const;
};

// "machine-installation.json". Member order is part of the contract: the record
// is embedded in journals that are compared byte for byte.
struct MachineBaseline {
  int64_t uninstallFenceProtocol = 0;
  int64_t ownerUsageProtocol = 0;
  int64_t schema = 0;
  std::string target;
  std::string generation;
  std::string bootstrapSHA256;
  std::optional<bundles::ApplicationIdentity> identity;

  friend bool operator==(const MachineBaseline&, const MachineBaseline&) = default;
  template <class V>
  void describe(V& v) {
    v("uninstallFenceProtocol", uninstallFenceProtocol, foundation::json::omitEmpty);
    v("ownerUsageProtocol", ownerUsageProtocol, foundation::json::omitEmpty);
    v("schema", schema);
    v("target", target);
    v("generation", generation);
    v("bootstrapSHA256", bootstrapSHA256);
    v("identity", identity);
  }
};

// The identity binding that only the main application carries.
bool vuroBinding(const bundles::ApplicationIdentity& identity);

// The account's "Library/Application Support" folder, from its home folder.
Result<std::string> standardAccountBase(std::string_view home);

// Where the baseline of an application must live on a target.
Result<std::string> standardProgramRoot(const MachineLocations& locations, std::string_view target,
                                        std::string_view nativeName, std::string_view installId);

// True when root is the standard root, or the historical "Vuro.app" location
// for the main application on a Mac target.
bool recognizedMachineRoot(const MachineLocations& locations, std::string_view root, std::string_view standardRoot,
                           std::string_view target, const std::optional<bundles::ApplicationIdentity>& identity);

// True when an account bound to the historical location may follow the main
// application to its current one.
bool migratedMacMachineRoot(const MachineLocations& locations, std::string_view recordedRoot,
                            std::string_view currentRoot, std::string_view target,
                            const std::optional<bundles::ApplicationIdentity>& identity);

// Admits the baseline record of a machine root: protected, well formed, bound
// to its generation's identity and presentation, at a standard place reached
// without symbolic links. A missing record is the file system's not-found
// error (Error::notFound()), distinct from every refusal. The generation's
// files are not verified here.
Result<MachineBaseline> machineRecord(const MachineLocations& locations, const std::string& root);

}  // namespace bootstrap::machine
