// qm-ledger-lay: lays a game ledger and a signed game generation of an
// existing folder, for the benchmark of the generation copy (run as root).
//
//   qm-ledger-lay WORK TREE
//
// WORK receives the publisher folder, the account's folders (account
// "nobody"), an installed application runtime whose trust file names a fresh
// game key, and "envelope.json", the generation's signed manifest: a
// "runtime" generation of every file of TREE, its entry the first executable.
// Prints: publisher principal operation runtime-folder role source.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "support/file_tree.hpp"
#include "support/ledger_fixture.hpp"
#include "support/signed_source.hpp"

namespace {

namespace json = foundation::json;
using json::Value;

int fail(const std::string& what) {
  std::fprintf(stderr, "qm-ledger-lay: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qm-ledger-lay WORK TREE");
  const std::string work = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const std::string tree = std::filesystem::absolute(argv[2]).lexically_normal().string();
  test_support::HostTree host;
  const qm::test::Identity nobody{65534, 65534};
  auto ledger = test_support::layLedger(host, {.publisher = work + "/Studios", .home = work + "/home", .account = nobody});
  if (!ledger) return fail(ledger.error().text());

  // The generation: every file of the tree, in path order.
  std::vector<Value> files;
  std::string entry;
  std::vector<std::filesystem::path> paths;
  for (const auto& item : std::filesystem::recursive_directory_iterator(tree)) {
    if (item.is_regular_file() && !item.is_symlink()) paths.push_back(item.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string relative = std::filesystem::relative(path, tree).string();
    auto bytes = test_support::readHostFile(path.string());
    if (!bytes) return fail(bytes.error().text());
    const bool executable = (std::filesystem::status(path).permissions() & std::filesystem::perms::owner_exec) !=
                            std::filesystem::perms::none;
    if (executable && entry.empty()) entry = relative;
    files.push_back(Value::object({{"path", Value::string(relative)},
                                   {"sha256", Value::string(foundation::crypto::sha256Hex(*bytes))},
                                   {"size", Value::integer(static_cast<int64_t>(bytes->size()))},
                                   {"executable", Value::boolean(executable)}}));
  }
  test_support::Ed25519Signer gameKey;
  test_support::GameGenerationOptions options;
  options.role = "runtime";
  options.entry = entry;
  Value manifest = test_support::withMember(test_support::gameManifest(options), "files", Value::array(files));
  const auto signed_ = test_support::signGeneration(gameKey, manifest);
  if (auto written = host.file(work + "/envelope.json", json::encode(signed_.envelope()), qm::test::kRoot, 0644);
      !written) {
    return fail(written.error().text());
  }

  // The installed application runtime that carries the trust file.
  auto runtime = test_support::layTrustedRuntime(host, work + "/runtime", gameKey);
  if (!runtime) return fail(runtime.error().text());
  std::printf("%s %s %s %s runtime %s\n", ledger->paths.publisher.c_str(), ledger->paths.principal.c_str(),
              std::string(test_support::kLedgerOperation).c_str(), runtime->directory.c_str(), tree.c_str());
  return 0;
}
