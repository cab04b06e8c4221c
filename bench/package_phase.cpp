// The native package's phases around an upgrade between two generations of
// 20,000 files (1 GiB each): "begin" proves the installed generation A before
// recording it, "finish" proves the new generation B once it is in place. Run
// as root (the baselines' records must be root's), in a folder of its own that
// stands in for "/Applications".
//
//   bench_package_phase prepare DIR   lays A in place and B staged beside it
//   bench_package_phase begin DIR     one "begin" of the upgrade to B (A in place, no journal)
//   bench_package_phase swap DIR      puts B in A's place, or A back (the package's own work)
//   bench_package_phase finish DIR    one "finish" of the upgrade (B in place)
//   bench_package_phase members DIR   prints both generations' folders, for sha256sum beside it
//
// bench/package-phase-compare.sh runs them beside sha256sum of both trees.

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "support/machine_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace machine = bootstrap::machine;
namespace native_package = bootstrap::native_package;

const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";
// A bundle holds at most 20,000 files: the fixture's own five members and the bulk.
constexpr int kFiles = static_cast<int>(bootstrap::bundles::kMaxBundleFiles) - 5;
constexpr size_t kBytes = size_t{1} << 30;

struct Places {
  std::string dir;
  machine::MachineLocations locations;
  std::string staged;  // where B waits: ".../staged/Quillmar Studios/Quillmar Systems.app"
  std::string aside;   // where A waits while B is in place
  std::string bundle() const { return locations.publisherDirectory() + "/Quillmar Systems.app"; }
};

Places places(const std::string& dir) {
  Places p{dir, {dir + "/Applications", dir + "/opt"}, dir + "/staged/Quillmar Studios/Quillmar Systems.app",
           dir + "/aside.app"};
  return p;
}

int fail(const std::string& what, const foundation::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.text().c_str());
  return 1;
}

foundation::Result<std::string> readText(const std::string& path) {
  auto bytes = test_support::readHostFile(path);
  if (!bytes) return bytes;
  while (!bytes->empty() && bytes->back() == '\n') bytes->pop_back();
  return bytes;
}

int prepare(const Places& p) {
  test_support::HostTree tree;
  struct Generation {
    std::string applications;
    std::string version;
    uint64_t seed;
    std::string name;
  };
  for (const Generation& g : {Generation{p.locations.applications, "1.0.0", 1, "a"},
                              Generation{p.dir + "/staged", "2.0.0", 2, "b"}}) {
    test_support::MachineBaselineOptions options;
    options.applications = g.applications;
    options.version = g.version;
    options.bootstrapProgram = kBootstrap;
    options.entryProgram = kFakeApp;
    options.extraFiles = test_support::bulkGenerationFiles(kFiles, kBytes, g.seed);
    auto laid = test_support::layMachineBaseline(tree, options);
    if (!laid) return fail("lay generation " + g.name, laid.error());
    if (auto written = tree.file(p.dir + "/" + g.name + ".generation", laid->generation + "\n", qm::test::kRoot, 0644);
        !written) {
      return fail("generation name", written.error());
    }
    std::printf("%s\n", laid->generationDirectory.c_str());
  }
  return 0;
}

// One phase of the upgrade to B, in this process, the way the package's
// script runs it.
int phase(const Places& p, const std::string& name) {
  auto b = readText(p.dir + "/b.generation");
  if (!b) return fail("generation of B", b.error());
  const std::string intent = R"({"schema":1,"target":"darwin-amd64","action":"install","operation":")" +
                             std::string(64, '1') + R"(","payloadSHA256":")" + *b + R"("})";
  const int input = ::memfd_create("intent", MFD_CLOEXEC);
  if (input < 0 || ::write(input, intent.data(), intent.size()) != static_cast<ssize_t>(intent.size()) ||
      ::lseek(input, 0, SEEK_SET) != 0) {
    return fail("intent", foundation::Error("memfd"));
  }
  const auto start = Clock::now();
  auto ran = native_package::machinePackagePhase({p.locations, 0}, p.locations.mainMachineRoot(), name, input);
  ::close(input);
  if (!ran) return fail(name, ran.error());
  std::fprintf(stderr, "%s %.3f s\n", name.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// The package's own work between the phases: B in A's place, or A back.
int swap(const Places& p) {
  const bool bInPlace = ::access(p.aside.c_str(), F_OK) == 0;
  const std::string& away = bInPlace ? p.staged : p.aside;
  const std::string& back = bInPlace ? p.aside : p.staged;
  if (std::rename(p.bundle().c_str(), away.c_str()) != 0 || std::rename(back.c_str(), p.bundle().c_str()) != 0) {
    std::perror("swap");
    return 1;
  }
  return 0;
}

int members(const Places& p) {
  for (const std::string name : {"a", "b"}) {
    auto generation = readText(p.dir + "/" + name + ".generation");
    if (!generation) return fail("generation", generation.error());
    const bool inPlace = (name == "a") == (::access(p.aside.c_str(), F_OK) != 0);
    const std::string bundle = inPlace ? p.bundle() : (name == "a" ? p.aside : p.staged);
    std::printf("%s/Contents/Resources/Program/generations/%s\n", bundle.c_str(), generation->c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_package_phase prepare|begin|swap|finish|members DIR\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const Places p = places(argv[2]);
  if (mode == "prepare") return prepare(p);
  if (mode == "begin" || mode == "finish") return phase(p, mode);
  if (mode == "swap") return swap(p);
  if (mode == "members") return members(p);
  return 2;
}
