// Checks of what an account or a copy program hands the worker: the
// retention plan, a copy program's result object and its failure output.

#include <algorithm>

#include "bootstrap/program_installation/program_installation.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::program_installation {

namespace json = foundation::json;
using foundation::fail;

namespace {

constexpr size_t kMaxFailureOutput = 1024;
constexpr size_t kMaxRemovedEntries = 32'768;

struct RetentionPlan {
  int64_t schema = 0;
  std::string project;
  std::string operation;
  std::string token;
  std::string publisher;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("operation", operation);
    v("token", token);
    v("publisher", publisher);
  }
};

// The members of a copy program's result that the worker checks; the rest
// are the copy program's own.
struct WorkerResult {
  std::string project;
  std::string token;
  std::string state;
  bool sourceRemoved = false;
  bool profilesChanged = false;
  bool freeSpaceReleasedNotInferred = false;
  // [name, role, 32-digit identifier] of each generation retired.
  std::vector<std::vector<std::string>> removed;
  template <class V>
  void describe(V& v) {
    v("project", project);
    v("token", token);
    v("state", state);
    v("sourceRemoved", sourceRemoved);
    v("profilesChanged", profilesChanged);
    v("freeSpaceReleasedNotInferred", freeSpaceReleasedNotInferred);
    v("removed", removed);
  }
};

bool validRemovedEntry(const std::vector<std::string>& entry) {
  return entry.size() == 3 && !entry[0].empty() && (entry[1] == "runtime" || entry[1] == "content") &&
         foundation::patterns::isHex32(entry[2]);
}

}  // namespace

Status validateComponentRetentionRequest(std::string_view publisherDirectory,
                                         const signed_programs::ProgramInstallRequest& request) {
  auto differs = [] { return fail("component maintenance request differs"); };
  // Exactly one value, and no member the plan does not define.
  auto value = json::parseComplete(request.plan.text);
  if (!value || !value->isObject()) return differs();
  RetentionPlan plan;
  if (!json::decodeValue(*value, plan, {.refuseUnknownMembers = true})) return differs();
  if (request.kind != "component-retention" || !request.authorities.empty() || !request.ownerSources.empty()) {
    return differs();
  }
  if (plan.schema != 1 || plan.project != "vuro" || plan.operation != "retire" || plan.token != request.token ||
      !signed_programs::sameOwnerPath(plan.publisher, publisherDirectory)) {
    return differs();
  }
  return {};
}

bool validProgramWorkerResult(std::string_view kind, std::string_view token, const json::Value& result) {
  WorkerResult fields;
  if (!result.isObject() || !json::decodeValue(result, fields)) return false;
  if (fields.project != "vuro" || fields.token != token) return false;
  if (kind != "component-retention") return fields.state == "Copied" && !fields.sourceRemoved;
  return fields.state == "Maintained" && !fields.profilesChanged && fields.freeSpaceReleasedNotInferred &&
         fields.removed.size() <= kMaxRemovedEntries && std::ranges::all_of(fields.removed, validRemovedEntry);
}

std::string programWorkerFailureCode(std::string_view output) {
  const std::string unrecognised(kCopyFailed);
  if (output.size() > kMaxFailureOutput) return unrecognised;
  auto value = json::parse(output);
  if (!value || !value->isObject()) return unrecognised;
  // Members by name as a map holds them: a repeated name counts once, with
  // its last value.
  const json::Value* state = nullptr;
  const json::Value* code = nullptr;
  std::vector<std::string_view> names;
  for (const auto& [name, member] : value->members()) {
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    if (name == "state") state = &member;
    if (name == "code") code = &member;
  }
  if (names.size() != 2 || state == nullptr || code == nullptr || !state->isString() || !code->isString() ||
      state->text() != "Error") {
    return unrecognised;
  }
  if (std::ranges::find(kCopyProgramFailureCodes, code->text()) == kCopyProgramFailureCodes.end()) {
    return unrecognised;
  }
  return code->text();
}

}  // namespace bootstrap::program_installation
