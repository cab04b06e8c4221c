// qm-program-install-setup: a machine and a "project" request for the
// program installation worker, made from a folder of files, for the
// benchmark and for runs by hand.
//
//   qm-program-install-setup prepare APPLICATIONS TREE REQUEST [BOOTSTRAP]
//     lays a machine baseline in APPLICATIONS ("/Applications" inside a private
//     root) whose bootstrap is BOOTSTRAP (default: this program), signs every
//     file of TREE as an installer runtime with the baseline's installer key
//     (the first file in path order is its entry), moves TREE into the
//     "project" folder beside REQUEST under its generation name, and writes
//     the "project" request REQUEST (token 0123456789abcdef0123456789abcdef).
//   qm-program-install-setup run APPLICATIONS REQUEST
//     runs the worker in this process on REQUEST for the machine laid in
//     APPLICATIONS (this program must be that machine's bootstrap).
//
// Both need root: the baseline must be root's.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootstrap/program_installation/program_installation.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"
#include "support/machine_baseline.hpp"
#include "support/program_request.hpp"
#include "support/signed_source.hpp"

namespace {

using foundation::json::Value;
namespace paths = foundation::paths;

int fail(const std::string& what) {
  std::fprintf(stderr, "qm-program-install-setup: %s\n", what.c_str());
  return 1;
}

bootstrap::machine::MachineLocations locationsOf(const std::string& applications) {
  return {paths::clean(applications), "/opt/quillmar-studios"};
}

// Every regular file below folder, relative, in path order.
void listFiles(const std::string& folder, const std::string& relative, std::vector<std::string>& out) {
  auto names = foundation::files::listNames(relative.empty() ? folder : folder + "/" + relative);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat status{};
    if (::lstat((folder + "/" + path).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      listFiles(folder, path, out);
    } else if (S_ISREG(status.st_mode)) {
      out.push_back(path);
    }
  }
}

int prepare(const std::string& applications, const std::string& tree, const std::string& request,
            std::string bootstrap) {
  if (bootstrap.empty()) {
    auto self = platform::ownExecutablePath();
    if (!self) return fail(self.error().text());
    bootstrap = *self;
  }
  const auto locations = locationsOf(applications);
  test_support::HostTree host;
  auto baseline = test_support::layMachineBaseline(host, {.applications = locations.applications,
                                                          .bootstrapProgram = bootstrap});
  if (!baseline) return fail(baseline.error().text());

  std::vector<std::string> members;
  listFiles(tree, "", members);
  if (members.empty()) return fail("no files in " + tree);
  std::vector<Value> files;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string path = tree + "/" + members[i];
    auto entry = foundation::files::entryAt(path);
    if (!entry) return fail(entry.error().text());
    auto file = entry->folder.openForReading(entry->name);
    if (!file) return fail(file.error().text());
    auto sum = foundation::crypto::sha256Descriptor(file->fd.get());
    if (!sum) return fail(sum.error().text());
    if (i == 0 && ::chmod(path.c_str(), 0755) != 0) return fail("chmod " + path);
    files.push_back(Value::object({{"path", Value::string(members[i])},
                                   {"sha256", Value::string(foundation::crypto::hex(*sum))},
                                   {"size", Value::integer(file->status.st_size)},
                                   {"executable", Value::boolean(i == 0)}}));
  }
  const Value manifest = test_support::withMember(test_support::runtimeManifest({.entry = members[0]}), "files",
                                                  Value::array(std::move(files)));
  test_support::SignedRuntime runtime;
  static_cast<test_support::SignedEnvelope&>(runtime) = test_support::signManifest(baseline->keys->installer, manifest);
  runtime.manifest = manifest;
  runtime.recordText = test_support::sourceRecordText(runtime);
  if (auto written = host.file(tree + "/quillmar-manifest.json", runtime.recordText, qm::test::kRoot, 0644);
      !written) {
    return fail(written.error().text());
  }
  const std::string sources = paths::join(paths::dir(request), "project");
  if (auto made = host.directory(sources, qm::test::kRoot, 0755); !made) return fail(made.error().text());
  runtime.directory = sources + "/" + runtime.generation;
  if (::rename(tree.c_str(), runtime.directory.c_str()) != 0) return fail("rename " + tree);

  const std::string token(test_support::kRequestToken);
  const std::string text = test_support::programRequestText(
      {.kind = "project",
       .token = token,
       .runtime = runtime,
       .plan = test_support::projectPlan(token, locations.publisherDirectory(), sources, {runtime})});
  if (auto written = host.file(request, text, qm::test::kRoot, 0644); !written) return fail(written.error().text());
  std::printf("machine root: %s\nruntime: %s\n", baseline->machineRoot.c_str(), runtime.directory.c_str());
  return 0;
}

int run(const std::string& applications, const std::string& request) {
  auto host = bootstrap::program_installation::WorkerHost::current();
  if (!host) return fail(host.error().text());
  host->locations = locationsOf(applications);
  auto done =
      bootstrap::program_installation::installMachinePrograms(*host, host->locations.mainMachineRoot(), request);
  if (!done) return fail(done.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && (argc == 5 || argc == 6)) return prepare(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  if (mode == "run" && argc == 4) return run(argv[2], argv[3]);
  std::fputs(
      "usage: qm-program-install-setup prepare APPLICATIONS TREE REQUEST [BOOTSTRAP]\n"
      "       qm-program-install-setup run APPLICATIONS REQUEST\n",
      stderr);
  return 2;
}
