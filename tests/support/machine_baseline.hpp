#pragma once
// A complete machine baseline, as the native installer package lays it down,
// built for tests with keys made fresh for each run:
//
//   <applications>/Quillmar Studios/                                 root 0755
//     Quillmar Systems.app/Contents/MacOS/Quillmar                   the bootstrap (native executable)
//     Quillmar Systems.app/Contents/Resources/Program/               the machine root
//       machine-installation.json                                    root 0644
//       quillmar-bootstrap                                           the bootstrap, 0755
//       generations/<generation>/                                    one exact vuro bundle:
//         quillmar-bundle.json
//         Contents/MacOS/Quillmar                                    entry
//         Contents/Resources/bootstrap/application-identity.json     profile
//         Contents/Resources/bootstrap/icon.icns
//         Contents/Resources/bootstrap/quillmar-bootstrap            the bootstrap again
//         Contents/Resources/program-installer-authority.json       installer and launcher keys
//
// It can be laid in a temporary tree (HostTree, with applications set inside
// it) or at the compiled-in locations of a private root (PrivateRootTree,
// applications "/Applications"). Every file is written by root.
//
//   test_support::TempDir dir;
//   test_support::HostTree tree;
//   auto baseline = test_support::layMachineBaseline(tree, {.applications = dir / "Applications"});

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "support/file_tree.hpp"
#include "support/signing_keys.hpp"

namespace test_support {

// One file of the baseline generation besides the standard ones.
struct GenerationFile {
  std::string path;  // relative, "/" separated
  std::string bytes;
  uint32_t mode = 0644;
};

struct MachineBaselineOptions {
  // The folder that holds the publisher directory ("/Applications" in a private root).
  std::string applications = "/Applications";
  // The application bundle's folder in the publisher directory.
  std::string bundleFolder = "Quillmar Systems.app";
  // The native name the identity profile gives.
  std::string product = "Quillmar Systems";
  std::string project = "vuro";
  std::string installId = "quillmar-vuro-launcher";
  std::string dataId = "quillmar-vuro";
  std::string applicationId = "com.quillmar.vuro";
  int64_t revision = 1;
  std::string version = "1.0.0";
  int64_t uninstallFenceProtocol = 1;
  int64_t ownerUsageProtocol = 1;
  // Host file laid as the baseline's bootstrap (the machine root's
  // "quillmar-bootstrap", the native executable and the generation's
  // bootstrap member): the built quillmar-bootstrap for tests that run it.
  // Empty: a small shell script.
  std::string bootstrapProgram;
  // Host file laid as the generation's entry; empty: a small shell script.
  std::string entryProgram;
  std::string icon = "icns fixture icon";  // must begin with "icns"
  // Replaces the program authority file made from the per-run keys.
  std::optional<std::string> authorityText;
  std::vector<GenerationFile> extraFiles;
  // Also lay the publisher's lock files as the package's first phase
  // prepares them: "program-lifecycle.lock" (empty) in the publisher
  // directory, and the project marker and "owner-usage.lock" in
  // "Quillmar Systems".
  bool publisherLocks = true;
};

// The options for another application of the publisher, "Kesra.app" (project
// "kesra"), which runs its own programs rather than the shared owner programs.
MachineBaselineOptions kesraApplication(MachineBaselineOptions options = {});

// The per-run keys of the program authority file.
struct BaselineKeys {
  Ed25519Signer installer;  // signs installer runtimes
  Ed25519Signer launcher;   // signs launcher and owner programs
};

struct MachineBaselineFixture {
  std::string publisherDirectory;
  std::string bundleDirectory;  // ".../Quillmar Systems.app"
  std::string machineRoot;
  std::string nativeExecutable;  // ".../Contents/MacOS/Quillmar"
  std::string generation;
  std::string generationDirectory;
  std::string bootstrapSHA256;
  std::string descriptorText;  // "quillmar-bundle.json" as written
  // The record as written, as a JSON object; encodeRecord() gives its bytes.
  foundation::json::Value record;
  std::shared_ptr<BaselineKeys> keys;
};

// Lays the whole baseline down (the bundle folder must not exist yet).
foundation::Result<MachineBaselineFixture> layMachineBaseline(FileTree& tree,
                                                              const MachineBaselineOptions& options = {});

// Moves the baseline to a new generation made from the options (the same
// keys; the bootstrap must stay the same program) and rewrites its record.
foundation::Status moveBaseline(FileTree& tree, MachineBaselineFixture& baseline,
                                const MachineBaselineOptions& options);

// One generation of the application made from the options, laid as
// "<generations>/<generation>" with every folder `owner`'s and folderMode:
// a baseline generation (root) or one an account holds itself.
struct LaidGeneration {
  std::string generation;
  std::string directory;
  std::string descriptorText;
  std::string bootstrapSHA256;  // of its bootstrap member
};
foundation::Result<LaidGeneration> layBundleGeneration(FileTree& tree, const std::string& generations,
                                                       const MachineBaselineOptions& options,
                                                       const BaselineKeys& keys, Identity owner,
                                                       mode_t folderMode);

// Pseudo-random files of `bytes` in all, `count` of them in folders of 100
// below "Contents/Resources/app", for benchmarks of large generations; the
// seed tells two generations apart.
std::vector<GenerationFile> bulkGenerationFiles(int count, size_t bytes, uint64_t seed = 1);

// The publisher's two lock files as root prepares them, after the Systems
// folder's project marker.
foundation::Status layPublisherLocks(FileTree& tree, const std::string& publisherDirectory);
// The record "machine-installation.json" for a generation.
foundation::json::Value baselineRecordObject(const MachineBaselineOptions& options, const std::string& generation,
                                             const std::string& bootstrapSHA256);

// The application identity object of the options, with the given profile digest.
foundation::json::Value identityObject(const MachineBaselineOptions& options, const std::string& profileSHA256);
// The identity profile "application-identity.json" of the options.
std::string profileText(const MachineBaselineOptions& options);
// The program authority file for two public keys (PEM).
std::string authorityText(const std::string& installerKeyPem, const std::string& launcherKeyPem);

// A record's bytes: compact JSON and one line feed.
std::string encodeRecord(const foundation::json::Value& record);
// A copy of an object with the member replaced (or appended when absent),
// or removed when value is std::nullopt.
foundation::json::Value withMember(const foundation::json::Value& object, const std::string& name,
                                   std::optional<foundation::json::Value> value);

}  // namespace test_support
