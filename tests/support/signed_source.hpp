#pragma once
// Signed program sources for tests: a folder of program files as an account
// prepares it, the program manifest that lists them, the envelope signed with
// a per-run key, and the source record "quillmar-manifest.json" beside them.
//
//   test_support::HostTree tree;
//   auto source = test_support::laySignedRuntime(tree, baseline->keys->installer,
//                                                {.directory = dir / "runtime"});
//   // source->payload, source->signature, source->hash, source->generation

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "support/file_tree.hpp"
#include "support/signing_keys.hpp"

namespace test_support {

struct ProgramFile {
  std::string path;  // relative, "/" separated
  std::string bytes;
  bool executable = false;
  // When set, the member is this host file (in a private root, one of the
  // build tree: the fake copy program, say) and `bytes` is not used.
  std::string hostSource;
  friend bool operator==(const ProgramFile&, const ProgramFile&) = default;
};

struct SignedRuntimeOptions {
  std::string directory;  // the source folder; created with its missing parents
  Identity owner = qm::test::kAlice;
  std::vector<ProgramFile> files = {
      {"bin/quillmar-runtime", "#!/bin/sh\nexit 0\n", true},
      {"lib/runtime.js", "console.log('runtime')\n", false},
  };
  std::string entry = "bin/quillmar-runtime";
  std::string role = "runtime";
  std::string target = "darwin-x64";
  int64_t sequence = 1;
  std::string version = "1.0.0";
  std::string expires = "2099-01-01T00:00:00Z";
  // Writes "quillmar-manifest.json" for this envelope into the folder.
  bool sourceRecord = true;
};

// An envelope and what it is made of.
struct SignedEnvelope {
  std::string manifestText;  // the payload's bytes
  std::string payload;       // base64
  std::string signature;     // base64
  std::string hash;          // SHA-256 of the payload's bytes
  std::string generation;    // "runtime-" + hash
  // {"payload":...,"signature":...}
  foundation::json::Value envelope() const;
};

struct SignedRuntime : SignedEnvelope {
  std::string directory;
  foundation::json::Value manifest;  // the manifest as a JSON object
  std::string recordText;            // "quillmar-manifest.json" (empty without one)
};

// The program manifest object of the options (member order as published).
foundation::json::Value runtimeManifest(const SignedRuntimeOptions& options);
// Signs the manifest's compact encoding.
SignedEnvelope signManifest(const Ed25519Signer& signer, const foundation::json::Value& manifest);
// The source record for an envelope.
std::string sourceRecordText(const SignedEnvelope& envelope);

// Writes the files, signs their manifest with `signer` and writes the source record.
foundation::Result<SignedRuntime> laySignedRuntime(FileTree& tree, const Ed25519Signer& signer,
                                                   const SignedRuntimeOptions& options);

}  // namespace test_support
