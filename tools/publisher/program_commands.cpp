// "program-manifest", "program-source" and "program-authority": the files a
// publisher makes for signed program sources and for the program authority
// of a machine baseline.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "commands.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/files/files.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/time/rfc3339.hpp"
#include "publisher_support.hpp"

namespace publisher {
namespace {

using foundation::Error;
using foundation::fail;
using foundation::Result;
using foundation::Status;
namespace programs = bootstrap::signed_programs;
namespace paths = foundation::paths;

// A public key file is a few hundred bytes.
constexpr size_t kMaxPublicKeyFileBytes = 65'536;

// Each usage text below is printed to standard error with exit status 2 when the arguments are
// refused.
constexpr const char* kManifestUsage =
    "usage: quillmar-publish program-manifest <folder> --entry <relative path> --version <version>\n"
    "                                         --sequence <n> --expires <RFC 3339 time>\n"
    "                                         [--role runtime] [--target darwin-x64]\n"
    "Prints the program manifest of every file below the folder (its quillmar-manifest.json left out).\n";
constexpr const char* kSourceUsage =
    "usage: quillmar-publish program-source <folder> --key <installer private key> --manifest <manifest file>\n"
    "Signs the runtime manifest, checks that it lists the folder's files exactly, writes the folder's\n"
    "quillmar-manifest.json and prints the runtime generation name.\n";
constexpr const char* kAuthorityUsage =
    "usage: quillmar-publish program-authority --installer-key <public key> --launcher-key <public key>\n"
    "Prints program-installer-authority.json for a machine baseline from two Ed25519 public keys (PEM).\n";

// Parses the command's flags, with one folder before or after them when
// `folder` is given. Returns false after printing the usage.
bool parse(foundation::flags::FlagSet& flags, std::span<const std::string> arguments, const char* usage,
           std::string* folder) {
  // Returns false when the flags fail to parse, when a positional is left that cannot be the
  // folder, or when a folder is wanted but none was named. Only the last case prints nothing here,
  // and each caller prints its usage on false.
  std::vector<std::string> rest(arguments.begin(), arguments.end());
  if (folder != nullptr && !rest.empty() && !rest.front().starts_with("-")) {
    *folder = rest.front();
    rest.erase(rest.begin());
  }
  if (auto parsed = flags.parse(rest); !parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().text().c_str(), usage);
    return false;
  }
  // A folder named both before and after the flags is refused: "x --entry e y" leaves "x" as the
  // folder and "y" as a stray positional.
  if (folder != nullptr && folder->empty() && flags.positional().size() == 1) {
    *folder = flags.positional().front();
  } else if (!flags.positional().empty()) {
    std::fputs(usage, stderr);
    return false;
  }
  return folder == nullptr || !folder->empty();
}

// Accepts 1 to 18 decimal digits with a value of at least 1, so "007" gives 7 while "0", "-3" and
// "+3" are refused. Eighteen digits stay below the int64_t maximum, so value * 10 + digit cannot
// overflow.
Result<int64_t> sequenceOf(const std::string& text) {
  int64_t value = 0;
  if (text.empty() || text.size() > 18) return fail("--sequence must be a whole number from 1");
  for (char c : text) {
    if (c < '0' || c > '9') return fail("--sequence must be a whole number from 1");
    value = value * 10 + (c - '0');
  }
  if (value < 1) return fail("--sequence must be a whole number from 1");
  return value;
}

// The members of a program folder: regular files only.
Result<std::vector<programs::ProgramMember>> programMembers(const std::string& folder) {
  // The source record's name is passed so that the listing leaves it out, as the usage states.
  auto files = bootstrap::bundles::describeFiles(folder, programs::kSourceRecordName);
  if (!files) return std::unexpected(files.error());
  std::vector<programs::ProgramMember> members;
  for (const auto& file : *files) {
    if (file.isLink()) return fail("program members must be regular files: " + file.path + " is a link");
    // Any of the three execute bits makes a member executable: 0744 does, 0644 does not.
    members.push_back({file.path, file.sha256, file.size, (file.mode & 0111) != 0});
  }
  if (members.empty() || members.size() > programs::kMaxRuntimeFiles) {
    return fail("a program folder holds 1 to 20000 files");
  }
  return members;
}

// An Ed25519 public key in a PEM file, as the program authority must hold it.
Result<std::string> publicKeyText(const std::string& path) {
  // Public keys are read without the private-key permission check. The returned text is the whole
  // file, unchanged, once its PEM block parses as an Ed25519 public key.
  auto text = readBounded(path, kMaxPublicKeyFileBytes, false);
  if (!text) return std::unexpected(text.error());
  auto block = foundation::crypto::pem::decode(*text);
  if (!block) return fail(path + ": no PEM block");
  auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  if (!key) return fail(Error::wrap(path + ": ", key.error()));
  if (!key->ed25519) return fail(path + ": not an Ed25519 public key");
  return *text;
}

// Appends the newline and writes the whole line to standard output; a failed write becomes status
// 1 through report.
int printLine(std::string_view command, std::string line) {
  line.push_back('\n');
  if (auto written = foundation::files::writeAll(STDOUT_FILENO, line); !written) {
    return report(command, written.error());
  }
  return 0;
}

}  // namespace

// Builds the manifest from the flags and the folder and prints it as one JSON line; nothing is
// written to disk.
int runProgramManifest(std::span<const std::string> arguments) {
  constexpr std::string_view kCommand = "program-manifest";
  foundation::flags::FlagSet flags;
  flags.text("entry", "relative path of the program to run");
  flags.text("version", "release version text");
  flags.text("sequence", "release sequence, from 1");
  flags.text("expires", "RFC 3339 time from which the manifest is refused");
  flags.text("role", "runtime (the default), or another role");
  flags.text("target", "platform name (default darwin-x64)");
  std::string folder;
  if (!parse(flags, arguments, kManifestUsage, &folder) || flags.value("entry").empty() ||
      flags.value("version").empty() || flags.value("sequence").empty() || flags.value("expires").empty()) {
    std::fputs(kManifestUsage, stderr);
    return 2;
  }
  programs::ProgramManifest manifest;
  // Schema and project are fixed; role and target fall back to "runtime" and "darwin-x64" when
  // their flags are empty.
  manifest.schema = 1;
  manifest.project = "vuro";
  manifest.role = flags.value("role").empty() ? "runtime" : flags.value("role");
  manifest.target = flags.value("target").empty() ? "darwin-x64" : flags.value("target");
  manifest.version = flags.value("version");
  manifest.expires = flags.value("expires");
  manifest.entry = flags.value("entry");
  // The sequence is checked before the expiry, so a command with both wrong reports only the
  // sequence.
  auto sequence = sequenceOf(flags.value("sequence"));
  if (!sequence) return report(kCommand, sequence.error());
  manifest.sequence = *sequence;
  // The expiry text is stored as given; parsing it only proves it is an RFC 3339 time with a zone.
  if (!foundation::time::parseRfc3339(manifest.expires)) {
    return report(kCommand, Error("--expires must be an RFC 3339 time with a zone"));
  }
  auto members = programMembers(folder);
  if (!members) return report(kCommand, members.error());
  manifest.files = std::move(*members);
  bool entry = false;
  // The entry must equal a member path exactly, and that member must have an execute bit; a
  // non-executable file at that path is refused.
  for (const auto& member : manifest.files) entry = entry || (member.path == manifest.entry && member.executable);
  if (!entry) return report(kCommand, Error("the entry must be an executable file of the folder"));
  return printLine(kCommand, foundation::json::encode(manifest));
}

// Signs the manifest file's exact bytes, not a re-encoding of the decoded manifest, so the
// record's payload is byte for byte what was signed.
int runProgramSource(std::span<const std::string> arguments) {
  constexpr std::string_view kCommand = "program-source";
  foundation::flags::FlagSet flags;
  flags.text("key", "the installer private key file (PEM, Ed25519)");
  flags.text("manifest", "the program manifest file");
  std::string folder;
  if (!parse(flags, arguments, kSourceUsage, &folder) || flags.value("key").empty() ||
      flags.value("manifest").empty()) {
    std::fputs(kSourceUsage, stderr);
    return 2;
  }
  auto bytes = readBounded(flags.value("manifest"), programs::kMaxPayloadBytes, false);
  if (!bytes) return report(kCommand, bytes.error());
  programs::ProgramManifest manifest;
  if (auto decoded = foundation::json::decode(*bytes, manifest); !decoded) {
    return report(kCommand, Error::wrap("manifest: ", decoded.error()));
  }
  // Only runtime manifests get a source record; other roles stop here before the folder is read.
  if (manifest.role != "runtime") return report(kCommand, Error("source records are made for runtime manifests"));
  // The folder must hold exactly what will be signed.
  auto members = programMembers(folder);
  if (!members) return report(kCommand, members.error());
  // Vector equality needs the same number of members in the same order, each equal to the
  // manifest's.
  if (*members != manifest.files) {
    return report(kCommand, Error("the folder's files differ from the manifest; make the manifest again"));
  }
  auto signature = signWithKeyFile(flags.value("key"), *bytes);
  if (!signature) return report(kCommand, signature.error());

  const auto* payload = reinterpret_cast<const uint8_t*>(bytes->data());
  programs::ProgramSourceRecord record;
  record.envelope.payload = foundation::base64::encode({payload, bytes->size()});
  record.envelope.signature = foundation::base64::encode(*signature);
  // The hash is taken over the raw payload bytes, and the generation is the runtime prefix
  // followed by that hash.
  record.hash = programs::envelopeHash({payload, bytes->size()});
  record.generation = std::string(programs::kRuntimeGenerationPrefix) + record.hash;
  // The record goes into the folder with mode 0644 under the name programMembers leaves out, so
  // writing it does not change the folder's members for a later run.
  if (auto written = bootstrap::records::atomicJSONMode(paths::join(folder, programs::kSourceRecordName), record, 0644);
      !written) {
    return report(kCommand, written.error());
  }
  return printLine(kCommand, record.generation);
}

// Takes no folder, so any positional argument is refused.
int runProgramAuthority(std::span<const std::string> arguments) {
  constexpr std::string_view kCommand = "program-authority";
  foundation::flags::FlagSet flags;
  flags.text("installer-key", "public key (PEM) that signs installer runtimes");
  flags.text("launcher-key", "public key (PEM) that signs launcher and owner programs");
  if (!parse(flags, arguments, kAuthorityUsage, nullptr) || flags.value("installer-key").empty() ||
      flags.value("launcher-key").empty()) {
    std::fputs(kAuthorityUsage, stderr);
    return 2;
  }
  // Both keys pass the Ed25519 check before they are compared. The comparison is of the decoded
  // block bytes, so the same key in two differently wrapped files is still caught.
  auto installer = publicKeyText(flags.value("installer-key"));
  if (!installer) return report(kCommand, installer.error());
  auto launcher = publicKeyText(flags.value("launcher-key"));
  if (!launcher) return report(kCommand, launcher.error());
  // One key for both would let a launcher signature install root-run runtimes.
  if (foundation::crypto::pem::decode(*installer)->block.bytes ==
      foundation::crypto::pem::decode(*launcher)->block.bytes) {
    return report(kCommand, Error("the installer and launcher keys must differ"));
  }
  // The record stores each key's PEM text as read, with the fixed launcher name paired with the
  // launcher key.
  programs::ProgramAuthorityRecord record;
  record.schema = 1;
  record.project = "vuro";
  record.target = "darwin-x64";
  record.publicKey = *installer;
  record.launcher = {"quillmar-launcher-vuro", *launcher};
  return printLine(kCommand, foundation::json::encode(record));
}

}  // namespace publisher
