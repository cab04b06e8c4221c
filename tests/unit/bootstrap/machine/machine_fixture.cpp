/*
 * Supports the machine tests. A MachineTree works out Applications, publisher, systems-program and
 * account-home paths inside one temporary directory. It also hands out baseline options, hosts and
 * per-account application places rooted there. historicalJournal encodes one fixed historical Mac
 * transition record, in a chosen phase, as a single JSON line.
 */
#include "machine_fixture.hpp"

#include "foundation/json/json.hpp"

namespace machine_test {

using namespace bootstrap::machine;

// Only the Applications location is carried over and every other option keeps its default, so a
// baseline laid from these options lands inside this tree.
test_support::MachineBaselineOptions MachineTree::options() const {
  test_support::MachineBaselineOptions options;
  options.applications = locations.applications;
  return options;
}

MachineHost MachineTree::host(const std::string& executable) const { return MachineHost{locations, home, executable}; }

std::string MachineTree::accountPlace(const std::string& name) const {
  return home + "/Library/Application Support/Quillmar/Applications/" + name;
}

// Every field is fixed except the phase, and the text ends with a newline. Two calls with the same
// phase therefore give the same bytes, which tests compare with the file after a check.
std::string historicalJournal(const std::string& phase) {
  const std::string generation(64, 'a');
  HistoricalMacGateRecord gate;
  gate.schema = 1;
  gate.intent = {1, "darwin-amd64", "install", std::string(64, 'b'), std::string(64, 'c')};
  gate.rootName = "Vuro.app";
  gate.before.schema = 1;
  gate.before.target = "darwin-amd64";
  gate.before.generation = generation;
  gate.before.bootstrapSHA256 = std::string(64, 'd');
  bootstrap::bundles::ApplicationIdentity identity;
  identity.identitySchema = 1;
  identity.project = "vuro";
  identity.target = "darwin-x64";
  identity.identityRevision = 1;
  identity.profileSHA256 = std::string(64, 'e');
  identity.nativeBinding = {"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
  gate.before.identity = identity;
  gate.envelope.schema = 1;
  gate.envelope.programme.schema = 1;
  gate.envelope.programme.target = "darwin-amd64";
  gate.envelope.programme.generation = generation;
  gate.envelope.programme.baselineSHA256 = std::string(64, 'f');
  gate.envelope.programme.bootstrapSHA256 = std::string(64, 'd');
  gate.envelope.programme.descriptor = foundation::json::Bytes(std::vector<uint8_t>{'{', '}'});
  gate.envelope.programme.memberCount = 5;
  gate.envelope.programme.memberBytes = 1024;
  gate.envelope.wrapperSHA256 = {{"Contents/Info.plist", std::string(64, '1')},
                                 {"Contents/MacOS/Quillmar", std::string(64, '2')},
                                 {"Contents/Resources/icon.icns", std::string(64, '3')}};
  gate.phase = phase;
  return foundation::json::encode(gate) + "\n";
}

}  // namespace machine_test
