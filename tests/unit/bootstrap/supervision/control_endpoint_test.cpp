// The control endpoint's checks, each refusal with its status and text, run
// against a live loopback server and the supervisor's shared state.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "bootstrap/supervision/supervisor_state_internal.hpp"
#include "support.hpp"

namespace bootstrap::supervision {
namespace {

using supervision_test::Answer;
using test_support::TempDir;
namespace http = foundation::http;

// The same 64 characters serve as both the bearer token and the body's nonce.
const std::string kNonce(64, 'a');
const std::string kGeneration = std::string(32, 'a') + std::string(32, 'B');  // either letter case

// The defaults give a fully allowed state. Its project name matches the folder that cache() names,
// so update sources built from cache() resolve.
struct Setup {
  bool managed = true;
  bool established = true;
  bool takesUpdates = true;
  std::string updateProject = "quillmar-launcher-vuro";
};

class Endpoint {
 public:
  // Points the state's data folder and install root into the temp dir, then starts a loopback
  // server. The server hands each request to serveControl with this shared state, so tests can
  // inspect the state's queues after a post.
  explicit Endpoint(const Setup& setup = {}) : state_(Spec{}) {
    test_support::makeDirs(dir_ / "root/installer-requests");
    test_support::makeDirs(dir_ / "data");
    state_.spec.data = dir_ / "data";
    state_.spec.env["QUILLMAR_INSTALL_ROOT"] = dir_ / "root";
    state_.spec.updateProject = setup.updateProject;
    state_.nonce = kNonce;
    state_.managed = setup.managed;
    state_.established = setup.established;
    state_.takesUpdates = setup.takesUpdates;
    // The handler captures this, so it uses state_ for as long as the server runs.
    // listenLoopback's result is dereferenced directly, so it must succeed here.
    server_ = std::move(*http::Server::listenLoopback([this](http::Request& r) { return serveControl(state_, r); }));
  }
  // The server is closed in the destructor body, before any member is destroyed, so the handler
  // cannot reach a destroyed state_.
  ~Endpoint() { server_->close(); }

  // The default sends the correct bearer token; an empty authorization omits the header
  // altogether.
  Answer post(const std::string& target, const std::string& body,
              const std::string& authorization = "Bearer " + kNonce) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    return supervision_test::request(server_->address(), "POST", target, headers, body);
  }
  // Puts the nonce first and appends members verbatim, so body("") gives {"nonce":"…"} with no
  // trailing comma.
  std::string body(const std::string& members) const {
    return "{\"nonce\":\"" + kNonce + "\"" + (members.empty() ? "" : "," + members) + "}";
  }
  // extra is appended raw, so it must begin with a comma. The manifest digest is always 64 'c'
  // characters.
  std::string updateBody(const std::string& source, const std::string& extra = "") const {
    return body("\"source\":\"" + source + "\",\"manifestSHA256\":\"" + std::string(64, 'c') + "\"" + extra);
  }
  // This path matches only the default updateProject, which is why rows that change the project
  // expect identity or handoff refusals.
  std::string cache() const { return dir_ / "data/quillmar-launcher-vuro/generations"; }
  std::string requests() const { return dir_ / "root/installer-requests"; }
  SupervisorState& state() { return state_; }
  const TempDir& dir() const { return dir_; }
  const std::string address() const { return server_->address(); }

 private:
  TempDir dir_;
  SupervisorState state_;
  std::unique_ptr<http::Server> server_;
};

// A status of 0 marks a row that the loop skips.
struct Case {
  const char* name;
  Setup setup;
  std::string target;
  std::function<std::string(Endpoint&)> body;
  int status;
  std::string message;
  std::string authorization = "Bearer " + kNonce;
};

// Several rules come out of the rows. The query, path and method checks and the authorization
// check give 403 "refused", and the scheme word is case-sensitive. A bad nonce, undecodable JSON,
// over 4096 bytes, or an unexpected member give 400 "invalid". windowBackground is accepted only
// with window intents, and intents only for the default project. Route-specific checks follow,
// each with its own text.
TEST(ControlEndpoint, RefusalsInTheirOrder) {
  const std::string validSource = "/launcher-" + kGeneration;
  const std::string intents =
      ",\"windowIntents\":[{\"schema\":1,\"action\":\"launch-app\",\"requestId\":"
      "\"0123abcd-0123-4abc-8abc-0123456789ab\",\"target\":\"chess\"}]";
  const Case cases[] = {
      {"query", {}, "/ready?x=1", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403, "refused"},
      {"empty query", {}, "/ready?", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403, "refused"},
      {"unknown path", {}, "/readyz", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403, "refused"},
      {"owner without window control", {}, "/owner", [](Endpoint& e) { return e.body(""); }, 403, "refused"},
      {"lowercase bearer", {}, "/ready", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403,
       "refused", "bearer " + kNonce},
      {"missing authorization", {}, "/ready", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403,
       "refused", ""},
      {"wrong token", {}, "/ready", [](Endpoint& e) { return e.body("\"rendererReady\":true"); }, 403, "refused",
       "Bearer " + std::string(64, 'b')},
      {"wrong body nonce", {}, "/ready",
       [](Endpoint&) { return "{\"nonce\":\"" + std::string(64, 'b') + "\",\"rendererReady\":true}"; }, 400,
       "invalid"},
      {"undecodable body", {}, "/ready", [](Endpoint&) { return std::string("{\"nonce\":"); }, 400, "invalid"},
      {"object longer than 4096 bytes", {}, "/ready",
       [](Endpoint& e) { return e.body("\"rendererReady\":true,\"pad\":\"" + std::string(4100, 'x') + "\""); },
       400, "invalid"},
      {"ready without rendererReady", {}, "/ready", [](Endpoint& e) { return e.body(""); }, 400, "invalid"},
      {"ready with removeProgram", {}, "/ready",
       [](Endpoint& e) { return e.body("\"rendererReady\":true,\"removeProgram\":true"); }, 400, "invalid"},
      {"background on ready", {}, "/ready",
       [](Endpoint& e) { return e.body("\"rendererReady\":true,\"windowBackground\":true"); }, 400,
       "invalid application handoff"},
      {"intents for another project", {.updateProject = "quillmar-launcher-kesra"}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource, intents); }, 400,
       "invalid application handoff"},
      {"background without intents", {}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource, ",\"windowBackground\":true"); }, 400,
       "invalid application handoff"},
      {"uninstall outside a managed launch", {.managed = false}, "/uninstall",
       [](Endpoint& e) { return e.body("\"removeProgram\":true"); }, 403, "not an established installation"},
      {"uninstall before readiness", {.established = false}, "/uninstall",
       [](Endpoint& e) { return e.body("\"removeProgram\":true"); }, 403, "not an established installation"},
      {"uninstall without removeProgram", {}, "/uninstall", [](Endpoint& e) { return e.body(""); }, 403,
       "not an established installation"},
      {"relocate when updates are not taken", {.takesUpdates = false}, "/relocate",
       [](Endpoint& e) { return e.body("\"ownerRequest\":\"" + e.requests() + "/" + std::string(32, 'd') + ".json\""); },
       403, "not an established owner relocation"},
      {"relocate for another project", {.updateProject = "quillmar-launcher"}, "/relocate",
       [](Endpoint& e) { return e.body("\"ownerRequest\":\"" + e.requests() + "/" + std::string(32, 'd') + ".json\""); },
       403, "not an established owner relocation"},
      {"relocate with a relative request", {}, "/relocate",
       [](Endpoint&) { return std::string(); }, 0, ""},  // replaced below
      {"relocate with an uppercase name", {}, "/relocate",
       [](Endpoint& e) { return e.body("\"ownerRequest\":\"" + e.requests() + "/" + std::string(32, 'D') + ".json\""); },
       403, "invalid owner operation"},
      {"relocate below the request directory", {}, "/relocate",
       [](Endpoint& e) {
         // The request file must sit directly in the request folder; one folder deeper is refused.
         return e.body("\"ownerRequest\":\"" + e.requests() + "/x/" + std::string(32, 'd') + ".json\"");
       },
       403, "invalid owner operation"},
      {"relocate through a link", {}, "/relocate",
       [](Endpoint& e) {
         ::rmdir(e.requests().c_str());
         (void)!::symlink("/tmp", e.requests().c_str());
         // Before building the body, the request folder is replaced with a link to /tmp, and the
         // endpoint reports the operation unavailable.
         return e.body("\"ownerRequest\":\"" + e.requests() + "/" + std::string(32, 'd') + ".json\"");
       },
       403, "owner operation unavailable"},
      {"update when updates are not taken", {.takesUpdates = false}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource); }, 403, "not an established update"},
      {"update with a relative source", {}, "/update",
       [&](Endpoint& e) { return e.updateBody("generations/launcher-" + kGeneration); }, 403,
       "not an established update"},
      {"update with a short manifest", {}, "/update",
       [&](Endpoint& e) {
         return e.body("\"source\":\"" + e.cache() + validSource + "\",\"manifestSHA256\":\"" + std::string(63, 'c') +
                       "\"");
       },
       403, "not an established update"},
      {"update before readiness", {.established = false}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource); }, 403, "not an established update"},
      {"update of an unknown project", {.updateProject = "quillmar-launcher-nowhere"}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource); }, 403, "invalid update identity"},
      {"update one level below the cache entry", {}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + validSource + "/quillmar-bundle.json"); }, 403,
       "invalid update cache"},
      {"update outside the cache", {}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.dir() / ("launcher-" + kGeneration)); }, 403,
       "invalid update cache"},
      {"update with a generation that is not hexadecimal", {}, "/update",
       [&](Endpoint& e) { return e.updateBody(e.cache() + "/launcher-" + std::string(64, 'g')); }, 403,
       "invalid generation"},
      {"update with a manifest that is not hexadecimal", {}, "/update",
       [&](Endpoint& e) {
         return e.body("\"source\":\"" + e.cache() + validSource + "\",\"manifestSHA256\":\"" + std::string(64, 'z') +
                       "\"");
       },
       403, "invalid manifest"},
      {"update through a linked cache", {}, "/update",
       [&](Endpoint& e) {
         // The parent is created first so that the link can stand in the place of the generations
         // folder.
         test_support::makeDirs(e.dir() / "data/quillmar-launcher-vuro");
         (void)!::symlink("/tmp", (e.dir() / "data/quillmar-launcher-vuro/generations").c_str());
         return e.updateBody(e.cache() + validSource);
       },
       403, "invalid cache path"},
  };
  // Rows with status 0 are handled after this loop.
  for (const Case& c : cases) {
    if (c.status == 0) continue;
    SCOPED_TRACE(c.name);
    // A fresh endpoint per case keeps state from one case out of the next, so the tryTake checks
    // see only this case.
    Endpoint endpoint(c.setup);
    Answer answer = endpoint.post(c.target, c.body(endpoint), c.authorization);
    EXPECT_EQ(answer.status, c.status);
    // Refusal texts are sent with a trailing newline.
    EXPECT_EQ(answer.body, c.message + "\n");
    // A refused request never consumes the single allowance, nor queues anything.
    EXPECT_FALSE(endpoint.state().requested);
    EXPECT_FALSE(endpoint.state().update.tryTake());
    EXPECT_FALSE(endpoint.state().removal.tryTake());
    EXPECT_FALSE(endpoint.state().ready.tryTake());
  }
  Endpoint endpoint;
  // A relative ownerRequest fails at the relocation step, before the request-name checks, so its
  // text differs from the uppercase-name row.
  Answer relative = endpoint.post("/relocate", endpoint.body("\"ownerRequest\":\"x/" + std::string(32, 'd') + ".json\""));
  EXPECT_EQ(relative.status, 403);
  EXPECT_EQ(relative.body, "not an established owner relocation\n");
}

// GET is refused even with valid authorization, with the same text as the other routing refusals.
TEST(ControlEndpoint, GetIsRefused) {
  Endpoint endpoint;
  Answer answer = supervision_test::request(endpoint.address(), "GET", "/ready",
                                            {"Authorization: Bearer " + kNonce}, "");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "refused\n");
}

// The first update answers 204 with an empty body and is queued with its source, digest, intents
// and background flag, and an empty OwnerRequest.
TEST(ControlEndpoint, OneRequestIsAcceptedPerRun) {
  Endpoint endpoint;
  const std::string source = endpoint.cache() + "/launcher-" + kGeneration;
  Answer first = endpoint.post("/update", endpoint.updateBody(source, ",\"windowBackground\":true,\"windowIntents\":"
                                                                      "[{\"schema\":1,\"action\":\"launch-app\","
                                                                      "\"requestId\":\"0123abcd-0123-4abc-8abc-"
                                                                      "0123456789ab\",\"target\":\"chess\"}]"));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  auto queued = endpoint.state().update.tryTake();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Source, source);
  EXPECT_EQ(queued->ManifestSHA256, std::string(64, 'c'));
  EXPECT_TRUE(queued->OwnerRequest.empty());
  ASSERT_EQ(queued->WindowIntents.size(), 1u);
  EXPECT_EQ(queued->WindowIntents[0].target, "chess");
  EXPECT_TRUE(queued->WindowBackground);

  // The queued update was already taken above, yet every later update, uninstall or relocation
  // still gets 409. The allowance is therefore spent per run, not per queued item.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/update", endpoint.updateBody(source)},
           {"/uninstall", endpoint.body("\"removeProgram\":true")},
           {"/relocate", endpoint.body("\"ownerRequest\":\"" + endpoint.requests() + "/" + std::string(32, 'd') +
                                       ".json\"")}}) {
    Answer again = endpoint.post(target, body);
    EXPECT_EQ(again.status, 409) << target;
    EXPECT_EQ(again.body, "already requested\n");
  }
  EXPECT_FALSE(endpoint.state().update.tryTake());
}

// Separate endpoints are used because each run accepts one request. A relocation goes through the
// update queue with OwnerRequest set and Source empty, while a removal sets requested and queues
// on removal.
TEST(ControlEndpoint, RelocationAndRemovalAreQueued) {
  Endpoint relocate;
  const std::string request = relocate.requests() + "/" + std::string(32, 'd') + ".json";
  EXPECT_EQ(relocate.post("/relocate", relocate.body("\"ownerRequest\":\"" + request + "\"")).status, 204);
  auto queued = relocate.state().update.tryTake();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->OwnerRequest, request);
  EXPECT_TRUE(queued->Source.empty());

  Endpoint remove;
  EXPECT_EQ(remove.post("/uninstall", remove.body("\"removeProgram\":true")).status, 204);
  EXPECT_TRUE(remove.state().removal.tryTake());
  EXPECT_TRUE(remove.state().requested);
}

// Readiness needs no managed, established or update state. Every report answers 204, but only one
// is queued.
TEST(ControlEndpoint, ReadinessReportsBeyondTheFirstAreDropped) {
  Endpoint endpoint({.managed = false, .established = false, .takesUpdates = false});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(endpoint.post("/ready", endpoint.body("\"rendererReady\":true")).status, 204);
  }
  EXPECT_TRUE(endpoint.state().ready.tryTake());
  EXPECT_FALSE(endpoint.state().ready.tryTake());
}

// Each chunk is a hex size line, the data, then CRLF, and a zero chunk ends the body. For example,
// the 97-byte ready body cut into pieces of 7 gives thirteen chunks sized 7 and one sized 6.
TEST(ControlEndpoint, ChunkedBodiesAreDecoded) {
  // An application whose HTTP client streams its body.
  auto chunked = [](const std::string& body, size_t piece) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
      std::string part = body.substr(at, piece);
      char size[16];
      // %zx prints the size in lowercase hex without leading zeros, the form chunk sizes take.
      std::snprintf(size, sizeof size, "%zx", part.size());
      out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  auto post = [](Endpoint& e, const std::string& target, const std::string& encoded) {
    return supervision_test::request(e.address(), "POST", target,
                                     {"Content-Type: application/json", "Authorization: Bearer " + kNonce,
                                      "Transfer-Encoding: chunked"},
                                     encoded);
  };
  Endpoint ready({.managed = false, .established = false, .takesUpdates = false});
  Answer answer = post(ready, "/ready", chunked(ready.body("\"rendererReady\":true"), 7));
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(ready.state().ready.tryTake());

  Endpoint update;
  const std::string source = update.cache() + "/launcher-" + kGeneration;
  EXPECT_EQ(post(update, "/update", chunked(update.updateBody(source), 100)).status, 204);
  auto queued = update.state().update.tryTake();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Source, source);

  const struct {
    const char* name;
    std::string encoded;
  } refused[] = {
      {"decoded body over 4,096 bytes",
       chunked(ready.body("\"rendererReady\":true,\"pad\":\"" + std::string(4100, 'x') + "\""), 1000)},
      {"malformed chunk", "zz\r\n" + ready.body("\"rendererReady\":true") + "\r\n0\r\n\r\n"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    Answer answer = post(ready, "/ready", row.encoded);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "invalid\n");
    // A refused chunked body queues nothing.
    EXPECT_FALSE(ready.state().ready.tryTake());
  }
}

// Eight threads post the same valid update at once. Exactly one 204, with every other status
// counted as refused, shows the single allowance is taken by one caller only.
TEST(ControlEndpoint, ConcurrentUpdatesAcceptExactlyOne) {
  Endpoint endpoint;
  const std::string body = endpoint.updateBody(endpoint.cache() + "/launcher-" + kGeneration);
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      int status = endpoint.post("/update", body).status;
      (status == 204 ? accepted : refused)++;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 7);
}

}  // namespace
}  // namespace bootstrap::supervision
