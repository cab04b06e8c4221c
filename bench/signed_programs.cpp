// The root of trust's reads, in process:
//   - machineRecord of a baseline whose descriptor lists 20,000 members and
//     whose icon is 16 MiB, beside what it cannot avoid: reading and decoding
//     the same descriptor and hashing the same profile and icon;
//   - verifyProgramSource of a signed runtime: QM_BENCH_RUNTIME names its
//     folder (with its "quillmar-manifest.json") and QM_BENCH_INSTALLER_KEY
//     the public key file (bench/signed-programs-compare.sh makes both for a
//     20,000-file, 1 GiB runtime and times sha256sum and openssl beside it).
// The baseline's record must be root's: run as root. QM_BENCH_DIR names the
// working folder (default /tmp/qm-signed-programs-bench).

#include "bootstrap/signed_programs/signed_programs.hpp"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/time/rfc3339.hpp"

namespace {

namespace bundles = bootstrap::bundles;
namespace machine = bootstrap::machine;
namespace programs = bootstrap::signed_programs;
namespace paths = foundation::paths;

constexpr size_t kMembers = 20'000;
constexpr size_t kIconBytes = 16 * 1024 * 1024;
constexpr const char* kProfile = "Contents/Resources/bootstrap/application-identity.json";
constexpr const char* kIcon = "Contents/Resources/bootstrap/icon.icns";

std::string workDirectory() {
  const char* given = std::getenv("QM_BENCH_DIR");
  return given != nullptr && *given != '\0' ? given : "/tmp/qm-signed-programs-bench";
}

void makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) return;
  }
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  makeDirectories(paths::dir(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

struct Baseline {
  machine::MachineLocations locations;
  std::string root;
  std::string generation;
};

// A baseline at the standard place below the work folder. Only what
// machineRecord reads is written: the record, the descriptor, the profile
// and the icon (the other 19,998 members are only listed). A baseline left by
// an earlier run is used as it is, so that a run of one iteration measures
// the read and not the set-up.
const Baseline& baseline() {
  static const Baseline made = [] {
    Baseline b;
    const std::string work = workDirectory();
    b.locations = {work + "/Applications", work + "/opt/quillmar-studios"};
    b.root = b.locations.mainMachineRoot();
    machine::MachineBaseline earlier;
    if (bootstrap::records::readJSON(b.root + "/machine-installation.json", earlier)) {
      b.generation = earlier.generation;
      return b;
    }
    std::string icon = "icns";
    icon.resize(kIconBytes, 'q');
    for (size_t i = 4; i < icon.size(); i += 4096) icon[i] = static_cast<char>(i * 7);
    const std::string iconDigest = foundation::crypto::sha256Hex(icon);
    const std::string profile =
        R"({"schema":1,"project":"vuro","revision":1,"names":{"product":"Quillmar Systems","publisher":"Quillmar Studios"},"assets":{"macIcon":{"bytes":)" +
        std::to_string(icon.size()) + R"(,"sha256":")" + iconDigest + R"("}}})";

    bundles::ApplicationIdentity identity;
    identity.identitySchema = 1;
    identity.project = "vuro";
    identity.target = "darwin-x64";
    identity.identityRevision = 1;
    identity.profileSHA256 = foundation::crypto::sha256Hex(profile);
    identity.nativeBinding = {"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
    bundles::Bundle bundle;
    bundle.schema = 1;
    bundle.target = "darwin-amd64";
    bundle.version = "1.0.0";
    bundle.entry = "Contents/MacOS/Quillmar";
    bundle.identity = identity;
    bundle.files.push_back({bundle.entry, std::string(64, 'e'), 1000, 0755, ""});
    bundle.files.push_back({kProfile, identity.profileSHA256, static_cast<int64_t>(profile.size()), 0644, ""});
    bundle.files.push_back({kIcon, iconDigest, static_cast<int64_t>(icon.size()), 0644, ""});
    for (size_t i = bundle.files.size(); i < kMembers; ++i) {
      bundle.files.push_back({"Contents/Resources/app/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i),
                              foundation::crypto::sha256Hex(std::to_string(i)), static_cast<int64_t>(i), 0644, ""});
    }
    const std::string descriptor = foundation::json::encode(bundle);
    b.generation = foundation::crypto::sha256Hex(descriptor);
    const std::string generation = b.root + "/generations/" + b.generation;
    writeFile(generation + "/quillmar-bundle.json", descriptor, 0644);
    writeFile(generation + "/" + kProfile, profile, 0644);
    writeFile(generation + "/" + kIcon, icon, 0644);

    machine::MachineBaseline record;
    record.uninstallFenceProtocol = 1;
    record.ownerUsageProtocol = 1;
    record.schema = 1;
    record.target = "darwin-amd64";
    record.generation = b.generation;
    record.bootstrapSHA256 = std::string(64, 'b');
    record.identity = identity;
    writeFile(b.root + "/machine-installation.json", foundation::json::encode(record) + "\n", 0644);
    return b;
  }();
  return made;
}

void BM_MachineRecord(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the baseline record must be root's: run as root");
    return;
  }
  const Baseline& b = baseline();
  for (auto _ : state) {
    auto admitted = machine::machineRecord(b.locations, b.root);
    if (!admitted) state.SkipWithError(admitted.error().text().c_str());
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_MachineRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under machineRecord: the same descriptor read and decoded, the
// same profile and icon hashed.
void BM_DescriptorDecodeAndDigests(benchmark::State& state) {
  const Baseline& b = baseline();
  const std::string generation = b.root + "/generations/" + b.generation;
  for (auto _ : state) {
    bundles::Bundle bundle;
    auto read = bootstrap::records::readJSON(generation + "/quillmar-bundle.json", bundle);
    auto profile = bootstrap::records::digest(generation + "/" + kProfile);
    auto icon = bootstrap::records::digest(generation + "/" + kIcon);
    if (!read || !profile || !icon) state.SkipWithError("cannot read the baseline");
    benchmark::DoNotOptimize(bundle);
    benchmark::DoNotOptimize(icon);
  }
}
BENCHMARK(BM_DescriptorDecodeAndDigests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyProgramSource(benchmark::State& state) {
  const char* folder = std::getenv("QM_BENCH_RUNTIME");
  const char* keyFile = std::getenv("QM_BENCH_INSTALLER_KEY");
  if (folder == nullptr || keyFile == nullptr) {
    state.SkipWithError("QM_BENCH_RUNTIME and QM_BENCH_INSTALLER_KEY name the runtime and its key");
    return;
  }
  programs::ProgramSourceRecord record;
  auto read = bootstrap::records::readJSON(paths::join(folder, programs::kSourceRecordName), record);
  std::ifstream keyStream(keyFile);
  const std::string pem((std::istreambuf_iterator<char>(keyStream)), std::istreambuf_iterator<char>());
  auto block = foundation::crypto::pem::decode(pem);
  auto key = block
                 ? foundation::crypto::parsePkixPublicKey(block->block.bytes)
                 : foundation::Result<foundation::crypto::PkixPublicKey>(std::unexpected(foundation::Error("no key")));
  if (!read || !key || !key->ed25519) {
    state.SkipWithError("cannot read the runtime's source record or key");
    return;
  }
  size_t files = 0;
  for (auto _ : state) {
    auto admitted = programs::verifyProgramSource(record.envelope, folder, *key->ed25519, "darwin-x64",
                                                  foundation::time::currentInstant());
    if (!admitted) state.SkipWithError(admitted.error().text().c_str());
    files = admitted ? admitted->manifest.files.size() : 0;
    benchmark::DoNotOptimize(admitted);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_VerifyProgramSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
