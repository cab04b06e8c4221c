// Component work: the runtime's own copy program, run as root on an
// operation file that names the request and the signed indexes it may trust.

#include <signal.h>

#include <algorithm>
#include <array>
#include <map>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/program_installation/worker_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/process/process.hpp"

namespace bootstrap::program_installation::detail {

namespace files = foundation::files;
namespace json = foundation::json;
using foundation::Error;
using foundation::fail;
using json::Value;
using signed_programs::ProgramMember;

namespace {

// One signed index handed to the copy program.
struct ProgramProof {
  std::string path;  // the copy in the proof folder
  std::string sha256;
  int64_t sequence = 0;  // of the manifest the index belongs to
  std::string scope;     // "migration" for a migration index
  // Maps each field to its JSON name; scope is left out when empty, so only indexes marked
  // migration carry it.
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("sha256", sha256);
    v("sequence", sequence);
    v("scope", scope, json::omitEmpty);
  }
};

// "operation.json".
struct CopyOperation {
  int64_t schema = 1;
  std::string kind;
  std::string project = "vuro";
  std::string target;
  std::string token;
  std::string publisher;
  json::Raw plan;
  std::vector<ProgramProof> authorities;
  // Left out of the JSON when empty.
  std::string accountStateRoot;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("kind", kind);
    v("project", project);
    v("target", target);
    v("token", token);
    v("publisher", publisher);
    v("plan", plan);
    v("authorities", authorities);
    v("accountStateRoot", accountStateRoot, json::omitEmpty);
  }
};

// Only the plan's operation member is read; gatherProofs uses it to tell a migration apart.
struct ComponentsPlan {
  std::string operation;
  template <class V>
  void describe(V& v) {
    v("operation", operation);
  }
};

// Removes everything in a folder of the worker's own, never through a link.
Status emptyFolder(const files::Folder& folder) {
  // Depth first: each subfolder is emptied by recursion before its removeFolder call, and the
  // first failure stops the walk, leaving the remaining entries in place.
  auto names = folder.list();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto status = folder.status(name);
    if (!status) return std::unexpected(status.error());
    if (S_ISDIR(status->st_mode)) {
      auto inner = folder.walk(name);
      if (!inner) return std::unexpected(inner.error());
      if (auto emptied = emptyFolder(*inner); !emptied) return emptied;
      if (auto removed = folder.removeFolder(name); !removed) return removed;
    } else if (auto removed = folder.removeFile(name); !removed) {
      return removed;
    }
  }
  return {};
}

// For example, token t gives the prefix followed by t; ProofFolder::remove gets the token back by
// stripping the prefix's length.
std::string proofFolderName(const std::string& token) { return std::string(kProofFolderPrefix) + token; }

// The proof folder exists while the copy program's inputs are prepared and it
// runs; whatever happens, it is gone when the work ends.
class ProofFolder {
 public:
  static Result<ProofFolder> create(const files::Folder& jobs, const std::string& token) {
    const std::string name = proofFolderName(token);
    if (auto made = jobs.makeFolder(name, 0755); !made) return std::unexpected(made.error());
    auto folder = jobs.walk(name);
    if (!folder) return std::unexpected(folder.error());
    return ProofFolder(jobs, name, std::move(*folder));
  }
  // The moved-from object's folder_ becomes empty, so only the new object's remove() or destructor
  // deletes the folder.
  ProofFolder(ProofFolder&& other) noexcept
      : jobs_(other.jobs_), name_(std::move(other.name_)), folder_(std::exchange(other.folder_, std::nullopt)) {}
  ProofFolder& operator=(ProofFolder&&) = delete;
  // Errors are dropped here; a caller that needs them calls remove() first, which turns this call
  // into a no-op.
  ~ProofFolder() { (void)remove(); }
  const files::Folder& folder() const { return *folder_; }
  // folder_ is reset before deletion, so a later call or the destructor does nothing even when
  // this deletion failed; the jobs folder is synced after a successful removal.
  Status remove() {
    if (!folder_) return {};
    folder_.reset();
    if (auto emptied = removeProofFolder(jobs_, name_.substr(kProofFolderPrefix.size())); !emptied) return emptied;
    return jobs_.sync();
  }

 private:
  ProofFolder(files::Folder jobs, std::string name, files::Folder folder)
      : jobs_(std::move(jobs)), name_(std::move(name)), folder_(std::move(folder)) {}
  files::Folder jobs_;
  std::string name_;
  std::optional<files::Folder> folder_;
};

// Copies the signed indexes of every source into the proof folder and
// describes them. A source that no longer verifies ends the run with
// INSTALLER_AUTHORITY_INVALID.
Result<std::vector<ProgramProof>> gatherProofs(Run& run, const files::Folder& proofs) {
  // The migrate flag can be set only for a components request whose plan operation is "migrate".
  const auto& request = run.request;
  bool migrate = false;
  if (request.kind == "components") {
    ComponentsPlan plan;
    if (auto decoded = json::decode(request.plan.text, plan); !decoded) return std::unexpected(decoded.error());
    migrate = plan.operation == "migrate";
  }
  // Source 0 is always the runtime, followed by the authorities in request order; s becomes part
  // of every copied file name.
  std::vector<const signed_programs::ProgramSource*> sources = {&request.runtime};
  for (const auto& authority : request.authorities) sources.push_back(&authority);

  std::vector<ProgramProof> proofsGiven;
  for (size_t s = 0; s < sources.size(); ++s) {
    // Each source is checked against the run's key, the request's target and the host's current
    // time.
    auto admitted = signed_programs::verifyProgramSource(sources[s]->envelope, sources[s]->source, run.key,
                                                         request.target, run.host.now());
    if (!admitted) {
      // An error receipt is written before returning; if writing it also fails, both errors are
      // joined.
      if (auto written = run.receipts.writeError(kAuthorityInvalid); !written) {
        return std::unexpected(Error::join(admitted.error(), written.error()));
      }
      return std::unexpected(admitted.error());
    }
    // Only the runtime source, s == 0, is asked for its members with migration on.
    auto indexes = signed_programs::programCatalogueMembers(migrate && s == 0, admitted->manifest);
    if (!indexes) return std::unexpected(indexes.error());
    auto source = signed_programs::programFolder(sources[s]->source);
    if (!source) return std::unexpected(source.error());
    files::FolderTree sourceTree(*source);
    for (size_t i = 0; i < indexes->size(); ++i) {
      const ProgramMember& index = (*indexes)[i];
      // For example, the second member of the first authority becomes index-1-1.json, so copies
      // from different sources never share a name.
      const std::string name = "index-" + std::to_string(s) + "-" + std::to_string(i) + ".json";
      auto from = sourceTree.entry(index.path);
      if (!from) return std::unexpected(from.error());
      // The copy is described by the signed sha256 and size of the index, under its new name with
      // mode 0644.
      const bundles::File member{name, index.sha256, index.size, 0644, ""};
      if (auto copied = bundles::copyVerified(*from, {proofs, name}, member, {.privatePartial = true}); !copied) {
        return std::unexpected(copied.error());
      }
      // The member at position 1 of a source's list gets the scope "migration"; every other member
      // is written without a scope.
      proofsGiven.push_back({proofs.pathOf(name), index.sha256, admitted->manifest.sequence,
                             i == 1 ? std::string("migration") : std::string()});
    }
  }
  return proofsGiven;
}

// Objects with their members sorted by name, a repeated name kept once with
// its last value, as the result is read.
Value normalized(const Value& value) {
  // For example, {b:1,a:2,b:3} becomes {a:2,b:3}: std::map orders the names and insert_or_assign
  // keeps the later value. Arrays keep their order with each item normalized, and scalars are
  // returned as they are.
  if (value.isArray()) {
    std::vector<Value> items;
    for (const Value& item : value.items()) items.push_back(normalized(item));
    return Value::array(std::move(items));
  }
  if (!value.isObject()) return value;
  std::map<std::string, Value> members;
  for (const auto& [name, member] : value.members()) members.insert_or_assign(name, normalized(member));
  return Value::object(std::vector<Value::Member>(members.begin(), members.end()));
}

}  // namespace

// Keeps only variables whose name, upper-cased in ASCII, is in kPassed. The variable itself passes
// unchanged, so Path=/bin stays Path=/bin. An entry without '=' is dropped.
std::vector<std::string> copyProgramEnvironment(const std::vector<std::string>& environment) {
  static constexpr std::array<std::string_view, 11> kPassed = {
      "TMP",     "PATH",       "TEMP",         "HOME",         "LANG",        "LC_ALL",
      "WINDIR",  "COMSPEC",    "SYSTEMROOT",   "PROGRAMFILES", "PROGRAMW6432",
  };
  std::vector<std::string> passed;
  for (const std::string& variable : environment) {
    const size_t equals = variable.find('=');
    if (equals == std::string::npos) continue;
    std::string name = variable.substr(0, equals);
    // Subtracting 32 turns an ASCII lower-case letter into upper case; any other byte is left as
    // it is.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (std::ranges::find(kPassed, name) != kPassed.end()) passed.push_back(variable);
  }
  return passed;
}

Status removeProofFolder(const files::Folder& jobs, const std::string& token) {
  const std::string name = proofFolderName(token);
  auto folder = jobs.walk(name);
  if (!folder) {
    // A folder that is not there counts as already removed, so a token with no proof folder
    // succeeds.
    if (folder.error().notFound()) return {};
    return std::unexpected(folder.error());
  }
  if (auto emptied = emptyFolder(*folder); !emptied) return emptied;
  return jobs.removeFolder(name);
}

// The order is fixed: create the proof folder, gather proofs, write the operation file, run the
// program, remove the folder, then judge the output.
Result<Value> runCopyProgram(Run& run, const files::Folder& generation) {
  const auto& request = run.request;
  auto proof = ProofFolder::create(run.jobs, request.token);
  if (!proof) return std::unexpected(proof.error());
  auto proofs = gatherProofs(run, proof->folder());
  if (!proofs) return std::unexpected(proofs.error());

  CopyOperation operation;
  operation.kind = request.kind;
  operation.target = request.target;
  operation.token = request.token;
  operation.publisher = run.host.locations.publisherDirectory();
  operation.plan = request.plan;
  operation.authorities = std::move(*proofs);
  operation.accountStateRoot = request.accountStateRoot;
  const std::string operationName(kOperationName);
  // Written completely, with a final newline, before the program starts, which then reads it by
  // path.
  if (auto written = proof->folder().writeAtomically(operationName, json::encode(operation) + "\n", 0644); !written) {
    return std::unexpected(written.error());
  }

  // The runtime manifest's entry is resolved under the generation folder through safePath.
  auto entry = records::safePath(generation.path(), run.runtime.manifest.entry, false);
  if (!entry) return std::unexpected(entry.error());
  const std::string operationPath = proof->folder().pathOf(operationName);
  foundation::process::RunOptions options;
  options.spawn.program = *entry;
  // The entry's own path is also its first argument.
  options.spawn.arguments = {*entry, "--managed-program-copy", "--installer-operation", operationPath};
  // Only the variables from kPassed reach the copy program.
  options.spawn.environment = copyProgramEnvironment(run.host.environment);
  options.spawn.workingDirectory = generation.path();
  // A copy program never outlives the worker that holds the installer lock
  // for it, even when the worker itself is killed.
  options.spawn.parentDeathSignal = SIGKILL;
  options.captureOutput = true;
  options.captureLimit = signed_programs::kMaxProgramOutput;
  // Output is capped at the program output limit; reaching the cap counts as a failure below.
  options.stopAtCaptureLimit = true;
  options.timeLimit = run.host.copyTimeLimit;
  foundation::faults::reach("program-copy-starting");
  auto ran = foundation::process::run(std::move(options));
  // The proof folder is removed before the outcome is judged; if that removal fails, its error
  // replaces the run's outcome.
  if (auto removed = proof->remove(); !removed) return std::unexpected(removed.error());

  // A failed spawn, a timeout, truncated output or a non-success status all count as failure.
  const bool failed = !ran || ran->timedOut || ran->outputTruncated || !ran->status.success();
  if (failed) {
    // With no run result, the code is derived from an empty view.
    const std::string code = programWorkerFailureCode(ran ? std::string_view(ran->output) : std::string_view());
    Error error("program copy worker failed: " + code);
    if (auto written = run.receipts.writeError(code); !written) return std::unexpected(Error::join(error, written.error()));
    return std::unexpected(std::move(error));
  }
  auto result = json::parse(ran->output);
  // The output must parse as a JSON object that validProgramWorkerResult accepts for this
  // request's kind and token.
  if (!result || !result->isObject() || !validProgramWorkerResult(request.kind, request.token, *result)) {
    Error error("program copy receipt differs");
    if (auto written = run.receipts.writeError(kReceiptInvalid); !written) {
      return std::unexpected(Error::join(error, written.error()));
    }
    return std::unexpected(std::move(error));
  }
  // Returned normalized, so member order and repeated names in the program's output do not reach
  // the caller.
  return normalized(*result);
}

}  // namespace bootstrap::program_installation::detail
