#pragma once
// The publisher tool's commands; each takes the arguments after its name and
// returns the process exit status.

#include <span>
#include <string>

namespace publisher {

// "bundle": writes the bundle descriptor for a directory and prints its generation name.
int runBundle(std::span<const std::string> arguments);
// "keygen": makes an Ed25519 key pair in PEM files.
int runKeygen(std::span<const std::string> arguments);
// "sign": signs a manifest file into the payload and signature envelope.
int runSign(std::span<const std::string> arguments);
// "program-manifest": prints the program manifest of a folder.
int runProgramManifest(std::span<const std::string> arguments);
// "program-source": signs a runtime manifest and writes the folder's source record.
int runProgramSource(std::span<const std::string> arguments);
// "program-authority": prints the program authority file for two public keys.
int runProgramAuthority(std::span<const std::string> arguments);

}  // namespace publisher
