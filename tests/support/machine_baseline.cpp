/*
 * Builds a root-owned machine baseline through a FileTree: the publisher folder with optional lock
 * files, the bundle's native executable, and a content-addressed generation whose descriptor lists
 * each member's digest, size and mode. layMachineBaseline and moveBaseline both go through
 * layBundleGeneration, which gathers members with generationMembers, sorts and describes them in
 * descriptorObject, names the folder by the descriptor's SHA-256, and then lays members and
 * descriptor with layMembers. The record machine-installation.json is written last, from
 * baselineRecordObject, so it names a generation already on disk. The per-run keys sit in a
 * shared_ptr, so copies of a fixture keep using the same keys.
 */
#include "support/machine_baseline.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/crypto/sha256.hpp"

namespace test_support {

using foundation::Result;
using foundation::Status;
using foundation::json::Value;
using qm::test::kRoot;

namespace {

constexpr const char* kEntry = "Contents/MacOS/Quillmar";
constexpr const char* kProfile = "Contents/Resources/bootstrap/application-identity.json";
constexpr const char* kIcon = "Contents/Resources/bootstrap/icon.icns";
constexpr const char* kBootstrapMember = "Contents/Resources/bootstrap/quillmar-bootstrap";
constexpr const char* kAuthority = "Contents/Resources/program-installer-authority.json";
constexpr const char* kScript = "#!/bin/sh\nexit 0\n";

// One file of a generation. The descriptor digests and measures bytes; when hostSource is set, the
// file is copied from that host file instead, and programBytes has already read its contents into
// bytes so that digest and laid file agree.
struct Member {
  std::string path;
  std::string bytes;
  uint32_t mode;
  std::string hostSource;  // when set, laid by copying this file (which holds bytes)
};

// Lays one root-owned file, copying hostSource when given and writing bytes otherwise; used for
// the two bootstrap copies outside the generation.
Status place(FileTree& tree, const std::string& path, const std::string& bytes, const std::string& hostSource,
             uint32_t mode) {
  if (!hostSource.empty()) return tree.copy(hostSource, path, kRoot, mode);
  return tree.file(path, bytes, kRoot, mode);
}

// Cuts at the last slash, so "a/b/c" gives "a/b"; a path without a slash comes back whole, because
// rfind gives npos and substr then takes everything.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Sorts the caller's vector in place by path, so the files array and the later laying order are
// both sorted, and the same options always give the same descriptor text. The mode goes out as a
// plain integer, so 0755 encodes as 493.
Value descriptorObject(const MachineBaselineOptions& options, std::vector<Member>& members,
                       const std::string& profileSHA256) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.path < b.path; });
  std::vector<Value> files;
  for (const Member& member : members) {
    files.push_back(Value::object({
        {"path", Value::string(member.path)},
        {"sha256", Value::string(foundation::crypto::sha256Hex(member.bytes))},
        {"size", Value::integer(static_cast<int64_t>(member.bytes.size()))},
        {"mode", Value::integer(member.mode)},
    }));
  }
  return Value::object({
      {"schema", Value::integer(1)},
      {"target", Value::string("darwin-amd64")},
      {"version", Value::string(options.version)},
      {"entry", Value::string(kEntry)},
      {"files", Value::array(std::move(files))},
      {"identity", identityObject(options, profileSHA256)},
  });
}

// An empty host path gives the built-in two-line shell script; otherwise the host file is read, so
// its bytes can be digested before the file itself is copied.
Result<std::string> programBytes(const std::string& hostPath) {
  if (hostPath.empty()) return std::string(kScript);
  return readHostFile(hostPath);
}

}  // namespace

// Binds the identity to the profile through profileSHA256; the descriptor and the baseline record
// both embed this object with the digest of profileText, so any change to a profile option changes
// both.
Value identityObject(const MachineBaselineOptions& options, const std::string& profileSHA256) {
  return Value::object({
      {"identitySchema", Value::integer(1)},
      {"project", Value::string(options.project)},
      {"target", Value::string("darwin-x64")},
      {"identityRevision", Value::integer(options.revision)},
      {"profileSHA256", Value::string(profileSHA256)},
      {"nativeBinding", Value::object({
                            {"installId", Value::string(options.installId)},
                            {"dataId", Value::string(options.dataId)},
                            {"applicationId", Value::string(options.applicationId)},
                        })},
  });
}

// The profile records the icon's length and SHA-256, so it matches only the icon member laid from
// the same options.icon. It has no trailing line feed, and its digest is taken over exactly this
// text.
std::string profileText(const MachineBaselineOptions& options) {
  return foundation::json::encode(Value::object({
      {"schema", Value::integer(1)},
      {"project", Value::string(options.project)},
      {"revision", Value::integer(options.revision)},
      {"names",
       Value::object({{"product", Value::string(options.product)}, {"publisher", Value::string("Quillmar Studios")}})},
      {"assets", Value::object({{"macIcon", Value::object({
                                                {"bytes", Value::integer(static_cast<int64_t>(options.icon.size()))},
                                                {"sha256", Value::string(foundation::crypto::sha256Hex(options.icon))},
                                            })}})},
  }));
}

// Puts the installer key at the top level and the launcher key under launcher, both as PEM text,
// and ends in one line feed, like encodeRecord.
std::string authorityText(const std::string& installerKeyPem, const std::string& launcherKeyPem) {
  return foundation::json::encode(Value::object({
             {"schema", Value::integer(1)},
             {"project", Value::string("vuro")},
             {"target", Value::string("darwin-x64")},
             {"publicKey", Value::string(installerKeyPem)},
             {"launcher", Value::object({{"project", Value::string("quillmar-launcher-vuro")},
                                         {"publicKey", Value::string(launcherKeyPem)}})},
         })) +
         "\n";
}

// Changes only the bundle folder and the identity names; version, files, protocols and every other
// option pass through from the argument.
MachineBaselineOptions kesraApplication(MachineBaselineOptions options) {
  options.bundleFolder = "Kesra.app";
  options.product = "Kesra";
  options.project = "kesra";
  options.installId = "kesra-launcher";
  options.dataId = "kesra";
  options.applicationId = "com.quillmar.kesra";
  return options;
}

std::string encodeRecord(const Value& record) { return foundation::json::encode(record) + "\n"; }

// Keeps member order. The first member with this name is replaced where it stands, later members
// with the same name are dropped, and an absent name is appended. With std::nullopt, every member
// with that name is removed. Example: {a:1,b:2,a:3} with a=9 gives {a:9,b:2}.
Value withMember(const Value& object, const std::string& name, std::optional<Value> value) {
  std::vector<Value::Member> members;
  bool replaced = false;
  for (const auto& member : object.members()) {
    if (member.first != name) {
      members.push_back(member);
    } else if (value && !replaced) {
      members.emplace_back(name, *value);
      replaced = true;
    }
  }
  if (value && !replaced) members.emplace_back(name, *value);
  return Value::object(std::move(members));
}

namespace {

// The members of one generation made from the options, with the fixture's keys.
std::vector<Member> generationMembers(const MachineBaselineOptions& options, const BaselineKeys& keys,
                                      const std::string& bootstrap, const std::string& entry) {
  // The entry and bootstrap members carry their host path, so they are copied rather than written.
  // When options.authorityText is set, it replaces the file built from the per-run public keys.
  std::vector<Member> members = {
      {kEntry, entry, 0755, options.entryProgram},
      {kProfile, profileText(options), 0644, ""},
      {kIcon, options.icon, 0644, ""},
      {kBootstrapMember, bootstrap, 0755, options.bootstrapProgram},
      {kAuthority,
       options.authorityText.value_or(authorityText(keys.installer.publicKeyPem(), keys.launcher.publicKeyPem())),
       0644, ""},
  };
  for (const GenerationFile& extra : options.extraFiles) members.push_back({extra.path, extra.bytes, extra.mode, ""});
  return members;
}

// Lays the generation folder, then for each member the folders between it and the member, then the
// member itself. The descriptor is written last and is not among the members, so it does not list
// itself.
Status layMembers(FileTree& tree, const std::string& directory, const std::vector<Member>& members,
                  const std::string& descriptorText, Identity owner, mode_t folderMode) {
  if (auto status = tree.directory(directory, owner, folderMode); !status) return status;
  for (const Member& member : members) {
    const std::string path = directory + "/" + member.path;
    std::vector<std::string> parents;
    // Walks up from the member's folder toward the generation folder. For
    // "G/Contents/MacOS/Quillmar" it collects "G/Contents/MacOS" and then "G/Contents", and stops
    // at "G" because that path is not longer than the directory.
    for (std::string parent = parentOf(path); parent.size() > directory.size(); parent = parentOf(parent)) {
      parents.push_back(parent);
    }
    // Lays the collected folders shallowest first, because each one needs its parent; folders
    // shared by several members are requested again for each member.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      if (auto status = tree.directory(*it, owner, folderMode); !status) return status;
    }
    if (member.hostSource.empty()) {
      if (auto status = tree.file(path, member.bytes, owner, member.mode); !status) return status;
    } else if (auto status = tree.copy(member.hostSource, path, owner, member.mode); !status) {
      return status;
    }
  }
  return tree.file(directory + "/quillmar-bundle.json", descriptorText, owner, 0644);
}

}  // namespace

// Reads both programs first, so a failed read ends the call before anything is laid. The
// generation name is the SHA-256 of the descriptor text, so the folder is named by its full
// contents. bootstrapSHA256 is the digest of the bootstrap member, which moveBaseline compares.
Result<LaidGeneration> layBundleGeneration(FileTree& tree, const std::string& generations,
                                           const MachineBaselineOptions& options, const BaselineKeys& keys,
                                           Identity owner, mode_t folderMode) {
  auto bootstrap = programBytes(options.bootstrapProgram);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto entry = programBytes(options.entryProgram);
  if (!entry) return std::unexpected(entry.error());
  std::vector<Member> members = generationMembers(options, keys, *bootstrap, *entry);
  LaidGeneration laid;
  laid.descriptorText = foundation::json::encode(
      descriptorObject(options, members, foundation::crypto::sha256Hex(profileText(options))));
  laid.generation = foundation::crypto::sha256Hex(laid.descriptorText);
  laid.directory = generations + "/" + laid.generation;
  laid.bootstrapSHA256 = foundation::crypto::sha256Hex(*bootstrap);
  if (auto status = tree.directory(generations, owner, folderMode); !status) return std::unexpected(status.error());
  if (auto status = layMembers(tree, laid.directory, members, laid.descriptorText, owner, folderMode); !status) {
    return std::unexpected(status.error());
  }
  return laid;
}

// Splits bytes evenly and gives the remainder to the first file, so 10 bytes over 3 files gives 4,
// 3 and 3. Each file is filled eight bytes at a time from a xorshift state that carries over
// between files, and any tail shorter than eight bytes stays zero. File 250 lies at
// "Contents/Resources/app/2/250.bin".
std::vector<GenerationFile> bulkGenerationFiles(int count, size_t bytes, uint64_t seed) {
  std::vector<GenerationFile> files;
  // The state is the seed times a fixed multiplier. A seed of 0 gives state 0, which the shifts
  // keep at 0, so every file is then all zero bytes.
  uint64_t state = 0x9e3779b97f4a7c15ull * seed;
  const size_t each = bytes / count;
  for (int i = 0; i < count; ++i) {
    std::string content(each + (i == 0 ? bytes % count : 0), '\0');
    for (size_t at = 0; at + 8 <= content.size(); at += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(content.data() + at, &state, 8);
    }
    files.push_back({"Contents/Resources/app/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin",
                     std::move(content), 0644});
  }
  return files;
}

// A protocol of 0 leaves its member out; a nonzero one is placed before schema, in the order added
// here. The identity is rebuilt with the digest of profileText, so it matches the descriptor of a
// generation laid from the same options.
Value baselineRecordObject(const MachineBaselineOptions& options, const std::string& generation,
                           const std::string& bootstrapSHA256) {
  std::vector<Value::Member> record;
  if (options.uninstallFenceProtocol != 0) {
    record.emplace_back("uninstallFenceProtocol", Value::integer(options.uninstallFenceProtocol));
  }
  if (options.ownerUsageProtocol != 0) {
    record.emplace_back("ownerUsageProtocol", Value::integer(options.ownerUsageProtocol));
  }
  record.emplace_back("schema", Value::integer(1));
  record.emplace_back("target", Value::string("darwin-amd64"));
  record.emplace_back("generation", Value::string(generation));
  record.emplace_back("bootstrapSHA256", Value::string(bootstrapSHA256));
  record.emplace_back("identity", identityObject(options, foundation::crypto::sha256Hex(profileText(options))));
  return Value::object(std::move(record));
}

// Lays, in order, the publisher folder, the empty lifecycle lock, the Systems folder, its project
// marker and the owner-usage lock, all root-owned; the first failure stops the rest.
Status layPublisherLocks(FileTree& tree, const std::string& publisherDirectory) {
  if (auto status = tree.directory(publisherDirectory, kRoot, 0755); !status) return status;
  if (auto status = tree.file(publisherDirectory + "/program-lifecycle.lock", "", kRoot, 0644); !status) return status;
  const std::string systems = publisherDirectory + "/Quillmar Systems";
  if (auto status = tree.directory(systems, kRoot, 0755); !status) return status;
  // The package's first phase marks the Systems folder as the project's
  // before it makes the lifetime file there.
  if (auto status = tree.file(systems + "/quillmar-project-location.json",
                              R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})" "\n", kRoot, 0644);
      !status) {
    return status;
  }
  return tree.file(systems + "/owner-usage.lock", "quillmar-shared-owner-lifetime-v1\n", kRoot, 0644);
}

// Derives every path from options.applications before laying anything. It reads the bootstrap
// once, so the native executable, the generation's bootstrap member and the machine root's copy
// are the same program. The steps run in a lambda, so each failed Status returns early.
Result<MachineBaselineFixture> layMachineBaseline(FileTree& tree, const MachineBaselineOptions& options) {
  MachineBaselineFixture made;
  made.keys = std::make_shared<BaselineKeys>();
  made.publisherDirectory = options.applications + "/Quillmar Studios";
  made.bundleDirectory = made.publisherDirectory + "/" + options.bundleFolder;
  made.machineRoot = made.bundleDirectory + "/Contents/Resources/Program";
  made.nativeExecutable = made.bundleDirectory + "/Contents/MacOS/Quillmar";
  auto bootstrap = programBytes(options.bootstrapProgram);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  auto lay = [&]() -> Status {
    if (auto status = tree.directory(made.publisherDirectory, kRoot, 0755); !status) return status;
    if (options.publisherLocks) {
      if (auto status = layPublisherLocks(tree, made.publisherDirectory); !status) return status;
    }
    if (auto status = tree.directory(parentOf(made.nativeExecutable), kRoot, 0755); !status) return status;
    if (auto status = place(tree, made.nativeExecutable, *bootstrap, options.bootstrapProgram, 0755); !status) {
      return status;
    }
    for (const std::string& folder : {made.bundleDirectory + "/Contents/Resources", made.machineRoot}) {
      if (auto status = tree.directory(folder, kRoot, 0755); !status) return status;
    }
    auto generation = layBundleGeneration(tree, made.machineRoot + "/generations", options, *made.keys, kRoot, 0755);
    if (!generation) return std::unexpected(generation.error());
    made.generation = generation->generation;
    made.generationDirectory = generation->directory;
    made.descriptorText = generation->descriptorText;
    made.bootstrapSHA256 = generation->bootstrapSHA256;
    return place(tree, made.machineRoot + "/quillmar-bootstrap", *bootstrap, options.bootstrapProgram, 0755);
  };
  if (auto status = lay(); !status) return std::unexpected(status.error());
  // The record is built from the generation name and bootstrap digest just laid. It is kept in the
  // fixture as an object, so a test can alter it with withMember and lay it again.
  made.record = baselineRecordObject(options, made.generation, made.bootstrapSHA256);
  if (auto status = tree.file(made.machineRoot + "/machine-installation.json", encodeRecord(made.record), kRoot, 0644);
      !status) {
    return std::unexpected(status.error());
  }
  return made;
}

// Lays a new generation beside the current one with the fixture's own keys, then requires its
// bootstrap digest to equal the baseline's, because the native executable and the machine root's
// bootstrap are not laid again. If that check fails, the new folder stays on disk but the fixture
// is unchanged. On success, the fixture and the record file both name the new generation.
Status moveBaseline(FileTree& tree, MachineBaselineFixture& baseline, const MachineBaselineOptions& options) {
  auto generation =
      layBundleGeneration(tree, baseline.machineRoot + "/generations", options, *baseline.keys, kRoot, 0755);
  if (!generation) return std::unexpected(generation.error());
  if (generation->bootstrapSHA256 != baseline.bootstrapSHA256) {
    return foundation::fail("the baseline's bootstrap must stay the same program");
  }
  baseline.generation = generation->generation;
  baseline.generationDirectory = generation->directory;
  baseline.descriptorText = generation->descriptorText;
  baseline.record = baselineRecordObject(options, baseline.generation, baseline.bootstrapSHA256);
  return tree.file(baseline.machineRoot + "/machine-installation.json", encodeRecord(baseline.record), kRoot, 0644);
}

}  // namespace test_support
