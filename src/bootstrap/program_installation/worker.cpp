// installMachinePrograms: one privileged installation, from the request file
// to the receipt.

#include <optional>
#include <set>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/program_installation/worker_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"
#include "platform/locations.hpp"

extern char** environ;

namespace bootstrap::program_installation {

namespace files = foundation::files;
namespace json = foundation::json;
namespace paths = foundation::paths;
using foundation::Error;
using foundation::fail;
using json::Value;
using signed_programs::ProgramInstallRequest;

namespace {

// "program-sequence-floor.json": the highest runtime sequence installed.
struct SequenceFloor {
  int64_t schema = 0;
  std::string project;
  int64_t sequence = 0;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("sequence", sequence);
  }
};

// What the worker reads of an existing receipt.
struct ReceiptHead {
  std::string state;
  std::string requestSHA256;
  template <class V>
  void describe(V& v) {
    v("state", state);
    v("requestSHA256", requestSHA256);
  }
};

struct ProjectRecord {
  std::string role;
  std::string hash;
  std::string generation;
  signed_programs::ProgramEnvelope envelope;
  template <class V>
  void describe(V& v) {
    v("role", role);
    v("hash", hash);
    v("generation", generation);
    v("envelope", envelope);
  }
};

// The migration plan of a "project" request.
struct ProjectPlan {
  int64_t schema = 0;
  std::string project;
  std::string token;
  std::string publisher;
  std::string source;
  std::vector<ProjectRecord> records;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("token", token);
    v("publisher", publisher);
    v("source", source);
    v("records", records);
  }
};

std::string receiptName(const std::string& token) { return token + ".json"; }

// The receipt of the token, if there is one. Read before any work, so that a
// token written for other bytes is never worked on or overwritten.
Result<std::optional<ReceiptHead>> existingReceipt(const files::Folder& systems, const std::string& token) {
  auto jobs = systems.walk(kJobsFolderName);
  if (!jobs) {
    if (jobs.error().notFound()) return std::nullopt;
    return std::unexpected(jobs.error());
  }
  const std::string name = receiptName(token);
  if (auto status = jobs->status(name); !status) {
    if (status.error().notFound()) return std::nullopt;
    return std::unexpected(status.error());
  }
  ReceiptHead head;
  if (auto read = records::readJSON(jobs->pathOf(name), head); !read) return std::unexpected(read.error());
  return head;
}

bool finalState(const ReceiptHead& receipt, std::string_view kind) {
  return receipt.state == "Copied" || (receipt.state == "Maintained" && kind == "component-retention") ||
         (receipt.state == "Activated" && kind == "kesra-games");
}

// A missing floor is an empty one; a floor of another schema or project, or
// above the runtime's sequence, refuses the runtime.
Status checkSequenceFloor(const files::Folder& systems, int64_t sequence) {
  const std::string name(kSequenceFloorName);
  SequenceFloor floor;
  if (auto status = systems.status(name); !status) {
    if (status.error().notFound()) return {};
    return std::unexpected(status.error());
  }
  if (auto read = records::readJSON(systems.pathOf(name), floor); !read) return read;
  if (floor.schema == 0 || (floor.schema == 1 && floor.project == "vuro" && sequence >= floor.sequence)) return {};
  return fail("older installer runtime refused");
}

Status writeSequenceFloor(const files::Folder& systems, int64_t sequence) {
  const SequenceFloor floor{1, "vuro", sequence};
  auto written = systems.writeAtomically(kSequenceFloorName, json::encode(floor) + "\n", 0644);
  foundation::faults::reach("program-floor-written");
  return written;
}

// "project": up to three runtime generations, each from the one source that
// the plan names for it.
Status installProject(detail::Run& run) {
  const ProgramInstallRequest& request = run.request;
  ProjectPlan plan;
  if (!json::decode(request.plan.text, plan) || plan.schema != 1 || plan.project != "vuro" ||
      plan.token != request.token || paths::clean(plan.publisher) != run.host.locations.publisherDirectory() ||
      !paths::isAbsolute(plan.source) || plan.records.empty() || plan.records.size() > 3) {
    return fail("project migration plan differs");
  }
  std::vector<const signed_programs::ProgramSource*> sources = {&request.runtime};
  for (const auto& authority : request.authorities) sources.push_back(&authority);
  if (sources.size() != plan.records.size()) return fail("project migration sources differ");

  // Each source is verified once, when a record first looks at it.
  std::vector<std::optional<signed_programs::AdmittedProgram>> admitted(sources.size());
  std::set<std::string> generations;
  for (const ProjectRecord& record : plan.records) {
    if (record.role != "runtime" || record.generation != std::string(signed_programs::kRuntimeGenerationPrefix) + record.hash ||
        !generations.insert(record.generation).second) {
      return fail("unsupported project migration generation");
    }
    std::optional<size_t> chosen;
    for (size_t s = 0; s < sources.size() && !chosen; ++s) {
      if (!admitted[s]) {
        auto verified = signed_programs::verifyProgramSource(sources[s]->envelope, sources[s]->source, run.key,
                                                             request.target, run.host.now());
        if (!verified) return std::unexpected(verified.error());
        admitted[s] = std::move(*verified);
      }
      if (admitted[s]->hash == record.hash && sources[s]->envelope == record.envelope &&
          paths::clean(sources[s]->source) == paths::join(plan.source, record.generation)) {
        chosen = s;
      }
    }
    if (!chosen) return fail("project generation not admitted");
    auto installed = installProgramRuntime(sources[*chosen]->envelope, sources[*chosen]->source,
                                           admitted[*chosen]->hash, admitted[*chosen]->manifest, run.systems, run.key);
    if (!installed) return std::unexpected(installed.error());
  }
  if (auto floor = writeSequenceFloor(run.systems, run.runtime.manifest.sequence); !floor) return floor;
  Value result = Value::object({
      {"project", Value::string("vuro")},
      {"sourceRemoved", Value::boolean(false)},
      {"state", Value::string("Copied")},
      {"token", Value::string(request.token)},
  });
  return run.receipts.write("Copied", {{"sourceRemoved", Value::boolean(false)}, {"result", std::move(result)}});
}

// "components" and "component-retention": the runtime, then its copy program.
Status installComponents(detail::Run& run) {
  const ProgramInstallRequest& request = run.request;
  auto generation = installProgramRuntime(request.runtime.envelope, request.runtime.source, run.runtime.hash,
                                          run.runtime.manifest, run.systems, run.key);
  if (!generation) return std::unexpected(generation.error());
  auto result = detail::runCopyProgram(run, *generation);
  if (!result) return std::unexpected(result.error());
  if (request.kind == "components") {
    // A "kesra" copy for an account has prepared its game namespace: the
    // ledger's scope is fixed now (its anchor written), and the anchor's
    // digest goes into the receipt's result. Other copies pass untouched.
    if (auto closed = game_ledger::closeKesraGameLedgerScope(run.host.locations.publisherDirectory(), *result, request);
        !closed) {
      return closed;
    }
  }
  if (auto floor = writeSequenceFloor(run.systems, run.runtime.manifest.sequence); !floor) return floor;
  const std::string state = request.kind == "component-retention" ? "Maintained" : "Copied";
  return run.receipts.write(state, {{"sourceRemoved", Value::boolean(false)}, {"result", std::move(*result)}});
}

// Everything after the "Working" receipt. A failure that has not written an
// "Error" receipt of its own gets one with PROGRAM_INSTALL_COPY_FAILED.
Status workAfterWorkingReceipt(detail::Run& run) {
  Status worked = run.request.kind == "project" ? installProject(run) : installComponents(run);
  if (worked || run.receipts.errorWritten()) return worked;
  if (auto written = run.receipts.writeError(kCopyFailed); !written) {
    return fail(Error::join(worked.error(), written.error()));
  }
  return worked;
}

}  // namespace

Result<WorkerHost> WorkerHost::current() {
  auto executable = platform::ownExecutablePath();
  if (!executable) return std::unexpected(executable.error());
  WorkerHost host;
  host.locations = {std::string(platform::locations::kApplications),
                    std::string(platform::locations::kLinuxMachineRootBase)};
  host.ownExecutable = *executable;
  host.now = [] { return foundation::time::currentInstant(); };
  for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
    host.environment.emplace_back(*variable);
  }
  return host;
}

Status installMachinePrograms(const WorkerHost& host, const std::string& root, const std::string& requestPath) {
  // The request, admitted against the program authority of the machine root.
  auto key = signed_programs::programAuthority(host.locations, root, host.ownExecutable);
  if (!key) return std::unexpected(key.error());
  auto bytes = signed_programs::programRead(requestPath, kMaxRequestBytes);
  if (!bytes) return std::unexpected(bytes.error());
  ProgramInstallRequest request;
  if (auto decoded = json::decode(*bytes, request); !decoded) return decoded;
  if (!signed_programs::wellFormedRequestHeader(request)) return fail("invalid program installer request");
  const std::string publisher = host.locations.publisherDirectory();
  if (request.kind == "component-retention") {
    if (auto valid = validateComponentRetentionRequest(publisher, request); !valid) return valid;
  }
  if (request.kind == "kesra-games" &&
      (!request.authorities.empty() || !request.ownerSources.empty() || !request.accountStateRoot.empty())) {
    return fail("Kesra game request must use the registered native account");
  }
  if (!request.accountStateRoot.empty() &&
      (request.kind != "components" || !signed_programs::programNoLinks(request.accountStateRoot))) {
    return fail("installed personal account context differs");
  }

  auto lock = lockPublisherPrograms(host.locations);
  if (!lock) return std::unexpected(lock.error());
  const files::Folder& systems = lock->systems();
  // The token belongs to the bytes its receipt was written for, whatever the
  // kind: another request under it is refused before any work, and its
  // receipt is left exactly as it is.
  const std::string requestSHA256 = foundation::crypto::sha256Hex(*bytes);
  auto receipt = existingReceipt(systems, request.token);
  if (!receipt) return std::unexpected(receipt.error());
  if (*receipt && (*receipt)->requestSHA256 != requestSHA256) {
    return fail("installer token belongs to another request");
  }
  if (request.kind == "owner" || request.kind == "owner-update") {
    return detail::installOwnerKind(root, *bytes, request);
  }
  if (request.kind == "kesra-games") {
    if (auto available = detail::kesraGamesAvailable(); !available) return available;
  }

  if (auto checked = signed_programs::programNoLinks(publisher); !checked) return checked;
  auto runtime = signed_programs::verifyProgramSource(request.runtime.envelope, request.runtime.source, *key,
                                                      request.target, host.now());
  if (!runtime) return std::unexpected(runtime.error());
  auto installation = records::installationLock(root);
  if (!installation) return std::unexpected(installation.error());
  if (auto floor = checkSequenceFloor(systems, runtime->manifest.sequence); !floor) return floor;
  auto jobs = signed_programs::programMkdir(systems.path(), kJobsFolderName);
  if (!jobs) return std::unexpected(jobs.error());
  // A proof folder of this token left by an interrupted run goes first.
  if (auto removed = detail::removeProofFolder(*jobs, request.token); !removed) return removed;
  if (*receipt && finalState(**receipt, request.kind)) return {};

  ReceiptWriter receipts(*jobs, request.token, requestSHA256);
  if (auto working = receipts.write("Working"); !working) return working;
  foundation::faults::reach("program-working-written");
  detail::Run run{host, request, *key, systems, *jobs, std::move(*runtime), receipts};
  return workAfterWorkingReceipt(run);
}

}  // namespace bootstrap::program_installation
