// The supervisor's control endpoint: the program reports readiness and asks
// for an update, a relocation of its owner programs or its own removal. Every
// request that would stop the program is checked hard against the
// supervisor's state and the paths it may touch, and at most one is accepted.

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervisor_state_internal.hpp"
#include "foundation/crypto/compare.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::supervision {

namespace http = foundation::http;
namespace json = foundation::json;
namespace paths = foundation::paths;

namespace {

struct ControlBody {
  std::string nonce;
  bool rendererReady = false;
  bool removeProgram = false;
  std::string source;
  std::string manifestSHA256;
  std::string ownerRequest;
  std::vector<ManagedWindowRequest> windowIntents;
  bool windowBackground = false;

  template <class V>
  void describe(V& v) {
    v("nonce", nonce);
    v("rendererReady", rendererReady);
    v("removeProgram", removeProgram);
    v("source", source);
    v("manifestSHA256", manifestSHA256);
    v("ownerRequest", ownerRequest);
    v("windowIntents", windowIntents);
    v("windowBackground", windowBackground);
  }
};

constexpr size_t kMaxControlBody = 4096;
constexpr std::string_view kVuroUpdateProject = "quillmar-launcher-vuro";

// Accepts the bare base project or the base followed by "-" and a project that
// bundles::recognisedProject accepts. For example, "quillmar-launcher-vuro" passes when "vuro" is
// recognised, while "quillmar-launcher-" fails the length test.
bool recognisedUpdateProject(std::string_view project) {
  constexpr std::string_view base = "quillmar-launcher";
  if (project == base) return true;
  if (!project.starts_with(base) || project.size() <= base.size() + 1 || project[base.size()] != '-') return false;
  return bundles::recognisedProject(project.substr(base.size() + 1));
}

// Accepts a non-empty, even-length run of hexadecimal digits in either case, so an uppercase
// digest still passes.
bool isHexEitherCase(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

http::Response refuse(int status, std::string_view message) { return http::Response::text(status, message); }
http::Response accepted() { return http::Response::empty(204); }

// Yields an empty string when the launch environment lacks QUILLMAR_INSTALL_ROOT.
std::string installRoot(const Spec& spec) {
  auto entry = spec.env.find("QUILLMAR_INSTALL_ROOT");
  return entry == spec.env.end() ? std::string() : entry->second;
}

// A bare POST to /uninstall is refused: the body must also set removeProgram.
http::Response removal(SupervisorState& state, const ControlBody& body) {
  if (!state.managed || !state.established || !body.removeProgram) {
    return refuse(403, "not an established installation");
  }
  // The claim comes only after every check, so a refused request never uses up the single stopping
  // request that claimRequest allows across removal, relocation and update.
  if (!state.claimRequest()) return refuse(409, "already requested");
  state.removal.put(Empty{});
  return accepted();
}

// The owner request must name a file directly in installRoot/installer-requests. The 37 characters
// are 32 hexadecimal digits plus ".json". Because "/" is not a hexadecimal digit, a name inside a
// subfolder fails the isHex32 test.
http::Response relocation(SupervisorState& state, const ControlBody& body) {
  if (!state.managed || !state.established || !state.takesUpdates || state.spec.updateProject != kVuroUpdateProject ||
      !body.ownerRequest.starts_with("/") || body.removeProgram) {
    return refuse(403, "not an established owner relocation");
  }
  const std::string requestDirectory = paths::join(installRoot(state.spec), "installer-requests");
  auto name = paths::relative(requestDirectory, body.ownerRequest);
  if (!name || name->size() != 37 || !name->ends_with(".json") ||
      !foundation::patterns::isHex32(std::string_view(*name).substr(0, 32))) {
    return refuse(403, "invalid owner operation");
  }
  // The request carries the path from records::safePath rather than the body's own text.
  auto path = records::safePath(requestDirectory, *name, false);
  if (!path) return refuse(403, "owner operation unavailable");
  if (!state.claimRequest()) return refuse(409, "already requested");
  UpdateRequest request;
  request.OwnerRequest = *path;
  request.WindowIntents = body.windowIntents;
  request.WindowBackground = body.windowBackground;
  state.update.put(std::move(request));
  return accepted();
}

// The source must be data/<project>/generations/launcher-<64 hexadecimal digits>, which makes a
// name of 9 + 64 = 73 characters. The manifest digest must be 64 hexadecimal digits in either
// case.
http::Response update(SupervisorState& state, const ControlBody& body) {
  if (!state.managed || !state.established || !state.takesUpdates || body.removeProgram ||
      !body.source.starts_with("/") || body.manifestSHA256.size() != 64) {
    return refuse(403, "not an established update");
  }
  // An empty updateProject falls back to the base launcher project, which recognisedUpdateProject
  // always accepts.
  const std::string project = state.spec.updateProject.empty() ? "quillmar-launcher" : state.spec.updateProject;
  if (!recognisedUpdateProject(project)) return refuse(403, "invalid update identity");
  const std::string cache = paths::join(state.spec.data, project, "generations");
  auto name = paths::relative(cache, paths::clean(body.source));
  // Rejecting both separators keeps the name to one path element below the generations folder.
  if (!name || name->size() != 73 || !name->starts_with("launcher-") ||
      name->find_first_of("/\\") != std::string::npos) {
    return refuse(403, "invalid update cache");
  }
  if (!isHexEitherCase(std::string_view(*name).substr(9))) return refuse(403, "invalid generation");
  if (!isHexEitherCase(body.manifestSHA256)) return refuse(403, "invalid manifest");
  auto path = records::safePath(state.spec.data, project + "/generations/" + *name, false);
  if (!path) return refuse(403, "invalid cache path");
  if (!state.claimRequest()) return refuse(409, "already requested");
  UpdateRequest request;
  request.Source = *path;
  request.ManifestSHA256 = body.manifestSHA256;
  request.WindowIntents = body.windowIntents;
  request.WindowBackground = body.windowBackground;
  state.update.put(std::move(request));
  return accepted();
}

}  // namespace

// Checks run in a fixed order: the window owner path is handed on first, then the request shape,
// the bearer token and the body's own nonce, then the window handoff rules, and only then
// dispatch. Failures of shape and authorization give the same 403 "refused", so a caller cannot
// tell which check failed.
http::Response serveControl(SupervisorState& state, http::Request& request) {
  // The window owner endpoint answers for itself.
  if (state.window && request.path == "/owner") return state.window->serve(request);
  // Shape: a POST to one of the known paths, without a query.
  const std::string& path = request.path;
  if (request.method != "POST" || request.hasQuery ||
      (path != "/ready" && path != "/uninstall" && path != "/update" && path != "/relocate")) {
    return refuse(403, "refused");
  }
  // Authorization.
  const std::string* authorization = request.header("Authorization");
  // The header must equal exactly "Bearer " followed by the nonce, compared in constant time.
  if (authorization == nullptr || !foundation::crypto::constantTimeEqual(*authorization, "Bearer " + state.nonce)) {
    return refuse(403, "refused");
  }
  // The body: the first JSON value of at most 4,096 bytes.
  ControlBody body;
  auto bytes = request.readBody(kMaxControlBody);
  // The nonce must appear again in the body. A body that cannot be read or decoded is answered
  // with 400 rather than 403.
  if (!bytes || !json::decode(*bytes, body) || !foundation::crypto::constantTimeEqual(body.nonce, state.nonce)) {
    return refuse(400, "invalid");
  }
  // Window requests travel only with an update or relocation of this application.
  if (!body.windowIntents.empty() || body.windowBackground) {
    // Window intents or a background flag are allowed only for the vuro update project, only on
    // /update or /relocate, and only when validWindowTransitionIntents approves them.
    if (state.spec.updateProject != kVuroUpdateProject ||
        !validWindowTransitionIntents(body.windowIntents, body.windowBackground) ||
        (path != "/update" && path != "/relocate")) {
      return refuse(400, "invalid application handoff");
    }
  }
  // Requests that stop the program.
  if (path == "/uninstall") return removal(state, body);
  if (path == "/relocate") return relocation(state, body);
  if (path == "/update") return update(state, body);
  // Readiness: extra reports are dropped by the full queue.
  if (!body.rendererReady || body.removeProgram) return refuse(400, "invalid");
  // tryPut leaves a full queue untouched, so repeated readiness reports are still answered with
  // 204 and have no further effect.
  state.ready.tryPut(Empty{});
  return accepted();
}

}  // namespace bootstrap::supervision
