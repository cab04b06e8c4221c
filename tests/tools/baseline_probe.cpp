// Reads the machine baseline at the compiled-in locations the way the
// root-run bootstrap does, and prints what it found: the baseline tests lay
// this program down as the baseline's own bootstrap inside a private root.
//
//   qm-baseline-probe authority <machine root>
//     prints the installer key (hexadecimal) of the program authority
//   qm-baseline-probe runtime <machine root> <source folder>
//     admits the folder's signed runtime under that key and prints its hash
//     and the generation its source record names
//   qm-baseline-probe removal-lease <machine root>
//     takes the removal lease of the baseline (as an uninstall would) and
//     prints "removal lease held" while holding it
//
// A refusal prints "refused: <message>" and exits with status 1.

#include <cstdio>
#include <string>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"

namespace {

namespace programs = bootstrap::signed_programs;

int refused(const foundation::Error& error) {
  std::printf("refused: %s\n", error.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "authority" || argc != 3) && (mode != "runtime" || argc != 4) &&
      (mode != "removal-lease" || argc != 3)) {
    std::fputs(
        "usage: qm-baseline-probe authority <machine root> | runtime <machine root> <source folder> | "
        "removal-lease <machine root>\n",
        stderr);
    return 2;
  }
  const auto locations = bootstrap::machine::MachineLocations::compiledIn();
  if (mode == "removal-lease") {
    auto baseline = bootstrap::machine::machineRecord(locations, argv[2]);
    if (!baseline) return refused(baseline.error());
    auto held = bootstrap::machine::requestMachineRemoval(
        locations, baseline->ownerUsageProtocol, baseline->uninstallFenceProtocol, [] {
          std::printf("removal lease held\n");
          return foundation::Status();
        });
    return held ? 0 : refused(held.error());
  }
  auto own = platform::ownExecutablePath();
  auto key = programs::programAuthority(locations, argv[2], own ? *own : std::string());
  if (!key) return refused(key.error());
  if (mode == "authority") {
    std::printf("%s\n", foundation::crypto::hex(*key).c_str());
    return 0;
  }
  const std::string source = argv[3];
  programs::ProgramSourceRecord record;
  if (auto read = bootstrap::records::readJSON(foundation::paths::join(source, programs::kSourceRecordName), record);
      !read) {
    return refused(read.error());
  }
  auto admitted =
      programs::verifyProgramSource(record.envelope, source, *key, "darwin-x64", foundation::time::currentInstant());
  if (!admitted) return refused(admitted.error());
  auto named = programs::programRuntimeSourceRecord(record.envelope, source, admitted->hash, admitted->manifest, *key);
  if (!named) return refused(named.error());
  std::printf("%s runtime-%s\n", admitted->hash.c_str(), named->generation.c_str());
  return 0;
}
