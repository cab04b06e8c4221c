#pragma once
// Requests for the program installation worker as an account prepares them,
// and the fake copy program (tests/tools/fake_copy_program.cpp) signed into a
// runtime as its entry.
//
//   auto runtime = test_support::laySignedRuntime(tree, keys.installer,
//       {.directory = "/Users/alice/runtime", .files = *test_support::fakeCopyRuntimeFiles(QM_FAKE_COPY_PROGRAM)});
//   std::string request = test_support::programRequestText({.kind = "components", .runtime = *runtime,
//                                                          .plan = test_support::componentsPlan()});
//   tree.file("/var/root/fake-copy-program.json",
//             test_support::fakeCopyControlText({.output = test_support::kCopiedResult}), kRoot, 0644);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"
#include "support/file_tree.hpp"
#include "support/signed_source.hpp"

namespace test_support {

inline constexpr std::string_view kRequestToken = "0123456789abcdef0123456789abcdef";

struct ProgramRequestOptions {
  std::string kind = "components";
  std::string token = std::string(kRequestToken);
  SignedRuntime runtime;
  std::vector<SignedRuntime> authorities;
  foundation::json::Value plan;  // written as given; null leaves "plan" out
  std::string accountStateRoot;
};

// The request object (members in the request's order) and its file text.
foundation::json::Value programRequest(const ProgramRequestOptions& options);
std::string programRequestText(const ProgramRequestOptions& options);

// A "components" plan: {"operation": operation}.
foundation::json::Value componentsPlan(std::string_view operation = "install");
// The "component-retention" plan for the token and publisher folder.
foundation::json::Value retentionPlan(std::string_view token, std::string_view publisher);
// The "project" plan installing each runtime, which must lie in sourceFolder
// under its generation name (layProjectRuntime).
foundation::json::Value projectPlan(std::string_view token, std::string_view publisher, std::string_view sourceFolder,
                                    const std::vector<SignedRuntime>& runtimes);

// A signed runtime laid in sourceFolder/<its generation name>, as a "project"
// plan expects it.
foundation::Result<SignedRuntime> layProjectRuntime(FileTree& tree, const Ed25519Signer& signer,
                                                    const std::string& sourceFolder, SignedRuntimeOptions options);

// The worker's final receipt of a run whose copy ended "Copied" (the copy
// program's result, or a "project" installation's own), for the request file's bytes.
std::string copiedReceiptText(std::string_view token, std::string_view requestText);

// ---- the fake copy program

inline constexpr std::string_view kFakeCopyControlName = "fake-copy-program.json";
inline constexpr std::string_view kInstallerIndexPath = "packaging/vuro/managed-library.json";
inline constexpr std::string_view kMigrationIndexPath = "packaging/vuro/migration-library.json";
// Results the fake prints for a request ("{token}" is the request's token).
inline constexpr std::string_view kCopiedResult =
    R"({"state":"Copied","project":"vuro","token":"{token}","sourceRemoved":false})";
inline constexpr std::string_view kMaintainedResult =
    R"({"state":"Maintained","project":"vuro","token":"{token}","sourceRemoved":false,"profilesChanged":false,)"
    R"("freeSpaceReleasedNotInferred":true,"removed":[["content-a","content","00112233445566778899aabbccddeeff"]]})";

// A runtime's files with the fake as entry "bin/quillmar-runtime", an
// installer index and, when asked, a migration index; `indexText` tells the
// runtimes apart.
foundation::Result<std::vector<ProgramFile>> fakeCopyRuntimeFiles(const std::string& fakeProgram,
                                                                  std::string_view indexText = "{\"index\":1}\n",
                                                                  bool migrationIndex = false);

// What the fake does; see tests/tools/fake_copy_program.cpp.
struct FakeCopyControl {
  std::string probe;
  int64_t sleepMs = 0;
  int64_t flood = 0;
  std::string output;
  int exit = 0;
};
std::string fakeCopyControlText(const FakeCopyControl& control);

}  // namespace test_support
