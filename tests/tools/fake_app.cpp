// qm-fake-app: a stand-in for the desktop application, for tests and the demo.
//
// It plays the application's side of the supervisor's contract from a small
// behaviour description, a JSON file named by the argument
// "--behaviour=<path>" (or the environment variable QM_FAKE_APP_BEHAVIOUR):
//
//   {
//     "log": "/tmp/x/app.log",     where to append what it saw, one JSON object a line
//     "readyAfterMs": 50,          POST "/ready" after this long; -1: never
//     "readyTimes": 1,             how many readiness reports to send
//     "exitAfterMs": -1,           exit by itself this long after start; -1: never
//     "exitStatus": 0,             the status of that exit
//     "ignoreTerm": false,         ignore SIGTERM (the group is then killed 5 s later)
//     "groupChild": false,         leave a child behind in the process group
//     "sessionChild": false,       leave a child behind in a new session (outside the group)
//     "window": {                  with window control ("QUILLMAR_NATIVE_OWNER_URL"):
//       "register": true,          serve a private "/window" endpoint and register it
//       "registerURL": "",         register this URL instead of the real one
//       "restoreStatus": 204,      the answer to a forwarded "restore"
//       "launchStatus": 202,       the answer to a forwarded "launch-app"
//       "exitAfterRestore": false  exit (status exitStatus) just after answering a "restore"
//     },
//     "requests": [                POSTs to the supervisor after readiness was reported
//       {"path": "/update", "delayMs": 0, "body": {"source": "...", "manifestSHA256": "..."}},
//       {"path": "/owner", "body": {"schema": 1, "action": "quit"}}
//     ],
//     "exitAfterRequests": false,  exit (status exitStatus) once the last request was answered,
//                                  as an application does after asking for its update
//     "kesra": {                   a game writer or reader of the account's game library:
//       "leaseFile": "...",        the lease table; the row is added under "token" with this
//       "token": "...",            process's real id and identity ("/bin/ps -o lstart=", LC_ALL=C)
//       "row": {...},              the rest of the row (app, state, components, writer members)
//       "commands": [              account commands run on cue, each once: when the file "cue"
//         {"cue": "...", "argv": ["/path/prog", "--flag"], "input": "...", "result": "..."}
//       ]                          appears, argv runs with the input on standard input, and
//     }                            {"status", "output", "errors"} is written to "result"
//   }
//
// Every body sent to the control endpoint gets the health nonce as "nonce"
// unless it names one; "/owner" requests go to the owner URL with the owner
// nonce as bearer token. The log records: "start" (the monotonic clock at
// entry in nanoseconds, pid, process group,
// session, arguments, working directory, the QUILLMAR_ environment),
// "child" (pid and kind of each child left behind), "ready-sending" (the
// monotonic clock just before each readiness report), "posted" (path and
// status, or error, and "at": the monotonic clock just before sending), "window" (each request to the private endpoint and the
// answer given) and "exit".

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/compare.hpp"
#include "foundation/files/files.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/json.hpp"
#include "foundation/process/process.hpp"

extern char** environ;

namespace {

namespace http = foundation::http;
namespace json = foundation::json;
using namespace std::chrono_literals;

struct WindowBehaviour {
  bool registerEndpoint = false;
  std::string registerURL;
  int64_t restoreStatus = 204;
  int64_t launchStatus = 202;
  bool exitAfterRestore = false;
  template <class V>
  void describe(V& v) {
    v("register", registerEndpoint);
    v("registerURL", registerURL);
    v("restoreStatus", restoreStatus);
    v("launchStatus", launchStatus);
    v("exitAfterRestore", exitAfterRestore);
  }
};

struct ScriptedRequest {
  std::string path;
  int64_t delayMs = 0;
  json::Value body;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("delayMs", delayMs);
    v("body", body);
  }
};

struct KesraCommand {
  std::string cue;
  std::vector<std::string> argv;
  std::string input;
  std::string result;
  template <class V>
  void describe(V& v) {
    v("cue", cue);
    v("argv", argv);
    v("input", input);
    v("result", result);
  }
};

struct KesraBehaviour {
  std::string leaseFile;
  std::string token;
  json::Value row;
  std::vector<KesraCommand> commands;
  template <class V>
  void describe(V& v) {
    v("leaseFile", leaseFile);
    v("token", token);
    v("row", row);
    v("commands", commands);
  }
};

struct Behaviour {
  std::string log;
  int64_t readyAfterMs = 0;
  int64_t readyTimes = 1;
  int64_t exitAfterMs = -1;
  int64_t exitStatus = 0;
  bool ignoreTerm = false;
  bool groupChild = false;
  bool sessionChild = false;
  WindowBehaviour window;
  std::vector<ScriptedRequest> requests;
  bool exitAfterRequests = false;
  KesraBehaviour kesra;
  template <class V>
  void describe(V& v) {
    v("kesra", kesra);
    v("log", log);
    v("readyAfterMs", readyAfterMs);
    v("readyTimes", readyTimes);
    v("exitAfterMs", exitAfterMs);
    v("exitStatus", exitStatus);
    v("ignoreTerm", ignoreTerm);
    v("groupChild", groupChild);
    v("sessionChild", sessionChild);
    v("window", window);
    v("requests", requests);
    v("exitAfterRequests", exitAfterRequests);
  }
};

int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::mutex logMutex;
int logFd = -1;

void logLine(std::vector<json::Value::Member> members) {
  std::string line = json::encode(json::Value::object(std::move(members))) + "\n";
  std::lock_guard lock(logMutex);
  if (logFd >= 0) (void)foundation::files::writeAll(logFd, line);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The file's bytes; nothing when it cannot be read.
std::string readAll(const std::string& path) {
  foundation::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  auto bytes = foundation::files::readBounded(fd.get(), size_t{1} << 30);
  return bytes ? std::move(*bytes) : std::string();
}

// The control endpoint's base address, from the readiness URL.
std::string baseURL() {
  std::string ready = env("QUILLMAR_HEALTH_URL");
  return ready.ends_with("/ready") ? ready.substr(0, ready.size() - 6) : ready;
}

// Adds the health nonce to an object body that does not name one.
std::string controlBody(const json::Value& body) {
  std::vector<json::Value::Member> members = body.isObject() ? body.members() : std::vector<json::Value::Member>{};
  if (!body.find("nonce")) members.emplace_back("nonce", json::Value::string(env("QUILLMAR_HEALTH_NONCE")));
  return json::encode(json::Value::object(std::move(members)));
}

void postAndLog(const std::string& path, const std::string& url, const std::string& bearer,
                const std::string& body) {
  const int64_t sentAt = monotonicNanoseconds();
  auto status = http::post(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}},
                           body, {3000ms, 3000ms});
  std::vector<json::Value::Member> members = {{"event", json::Value::string("posted")},
                                              {"path", json::Value::string(path)},
                                              {"at", json::Value::integer(sentAt)}};
  if (status) {
    members.emplace_back("status", json::Value::integer(*status));
  } else {
    members.emplace_back("error", json::Value::string(status.error().text()));
  }
  logLine(std::move(members));
}

void leaveChild(bool newSession) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (newSession) ::setsid();
    for (;;) ::pause();
  }
  logLine({{"event", json::Value::string("child")},
           {"pid", json::Value::integer(pid)},
           {"kind", json::Value::string(newSession ? "session" : "group")}});
}

// This process's start as "/bin/ps -o lstart=" prints it: the identity the
// game ledger compares.
std::string ownStart() {
  foundation::process::RunOptions options;
  options.spawn.program = "/bin/ps";
  options.spawn.arguments = {"/bin/ps", "-p", std::to_string(::getpid()), "-o", "lstart="};
  options.spawn.environment = {"LC_ALL=C"};
  options.captureOutput = true;
  options.timeLimit = std::chrono::seconds(10);
  auto ran = foundation::process::run(std::move(options));
  std::string start = ran ? ran->output : std::string();
  while (!start.empty() && (start.back() == '\n' || start.back() == ' ')) start.pop_back();
  while (!start.empty() && start.front() == ' ') start.erase(0, 1);
  return start;
}

// Adds this process's row to the lease table.
void writeKesraRow(const KesraBehaviour& kesra) {
  std::vector<json::Value::Member> row = kesra.row.isObject() ? kesra.row.members() : std::vector<json::Value::Member>{};
  const std::string start = ownStart();
  row.emplace_back("pid", json::Value::integer(::getpid()));
  row.emplace_back("identity", json::Value::object({{"os", json::Value::string("darwin")},
                                                    {"start", json::Value::string(start)}}));
  std::vector<json::Value::Member> table;
  if (auto existing = json::parse(readAll(kesra.leaseFile)); existing && existing->isObject()) {
    for (const auto& member : existing->members()) {
      if (member.first != kesra.token) table.push_back(member);
    }
  }
  table.emplace_back(kesra.token, json::Value::object(std::move(row)));
  auto written = foundation::files::atomicWrite(kesra.leaseFile, json::encode(json::Value::object(std::move(table))) + "\n",
                                                0600);
  logLine({{"event", json::Value::string("kesra-row")},
           {"start", json::Value::string(start)},
           {"written", json::Value::boolean(written.has_value())}});
}

// Runs each command once its cue file appears.
void runKesraCommands(const KesraBehaviour& kesra) {
  std::vector<bool> done(kesra.commands.size(), false);
  for (;;) {
    for (size_t i = 0; i < kesra.commands.size(); ++i) {
      const KesraCommand& command = kesra.commands[i];
      if (done[i] || command.argv.empty() || ::access(command.cue.c_str(), F_OK) != 0) continue;
      done[i] = true;
      foundation::process::RunOptions options;
      options.spawn.program = command.argv[0];
      options.spawn.arguments = command.argv;
      options.spawn.environment = {"LC_ALL=C"};
      options.inputBytes = command.input;
      options.captureOutput = true;
      options.captureError = true;
      options.timeLimit = std::chrono::seconds(60);
      auto ran = foundation::process::run(std::move(options));
      const json::Value result = json::Value::object(
          {{"status", json::Value::integer(ran ? (ran->status.exited ? ran->status.code : 128 + ran->status.signal) : -1)},
           {"output", json::Value::string(ran ? ran->output : std::string())},
           {"errors", json::Value::string(ran ? ran->errorOutput : ran.error().text())}});
      (void)foundation::files::atomicWrite(command.result, json::encode(result) + "\n", 0644);
      logLine({{"event", json::Value::string("kesra-command")}, {"cue", json::Value::string(command.cue)}});
    }
    std::this_thread::sleep_for(20ms);
  }
}

http::Response serveWindow(const Behaviour& behaviour, http::Request& request) {
  const std::string* authorization = request.header("Authorization");
  const bool authorized = authorization != nullptr &&
                          foundation::crypto::constantTimeEqual(*authorization,
                                                                "Bearer " + env("QUILLMAR_NATIVE_OWNER_NONCE"));
  auto body = request.readBody(4096);
  std::string action;
  json::Value parsed;
  if (body) {
    if (auto value = json::parse(*body)) {
      parsed = *value;
      if (const json::Value* member = value->find("action")) action = member->text();
    }
  }
  int status = 400;
  if (!authorized) {
    status = 403;
  } else if (action == "restore") {
    status = static_cast<int>(behaviour.window.restoreStatus);
  } else if (action == "launch-app") {
    status = static_cast<int>(behaviour.window.launchStatus);
  }
  logLine({{"event", json::Value::string("window")},
           {"path", json::Value::string(request.path)},
           {"authorized", json::Value::boolean(authorized)},
           {"request", parsed},
           {"answered", json::Value::integer(status)}});
  if (action == "restore" && authorized && behaviour.window.exitAfterRestore) {
    // Leave the server a moment to send the answer first.
    std::thread([status = behaviour.exitStatus] {
      std::this_thread::sleep_for(200ms);
      logLine({{"event", json::Value::string("exit")}, {"status", json::Value::integer(status)}});
      std::_Exit(static_cast<int>(status));
    }).detach();
  }
  return http::Response::empty(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Benchmarks time the way here: the monotonic clock at the first statement.
  const int64_t enteredAt = monotonicNanoseconds();
  std::string behaviourPath = env("QM_FAKE_APP_BEHAVIOUR");
  std::vector<json::Value> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    arguments.push_back(json::Value::string(argument));
    if (argument.starts_with("--behaviour=")) behaviourPath = argument.substr(12);
  }
  Behaviour behaviour;
  if (!behaviourPath.empty()) {
    if (auto decoded = json::decode(readAll(behaviourPath), behaviour); !decoded) {
      std::fprintf(stderr, "qm-fake-app: behaviour: %s\n", decoded.error().text().c_str());
      return 70;
    }
  }
  if (!behaviour.log.empty()) logFd = ::open(behaviour.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (behaviour.ignoreTerm) ::signal(SIGTERM, SIG_IGN);

  std::vector<json::Value::Member> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("QUILLMAR_") && !text.starts_with("QM_")) continue;
    size_t equals = text.find('=');
    environment.emplace_back(std::string(text.substr(0, equals)),
                             json::Value::string(std::string(text.substr(equals + 1))));
  }
  char cwd[4096] = {};
  (void)!::getcwd(cwd, sizeof cwd);
  logLine({{"event", json::Value::string("start")},
           {"enteredAt", json::Value::integer(enteredAt)},
           {"pid", json::Value::integer(::getpid())},
           {"group", json::Value::integer(::getpgrp())},
           {"session", json::Value::integer(::getsid(0))},
           {"args", json::Value::array(arguments)},
           {"cwd", json::Value::string(cwd)},
           {"env", json::Value::object(std::move(environment))}});

  // Children first: fork before any thread exists.
  if (behaviour.groupChild) leaveChild(false);
  if (behaviour.sessionChild) leaveChild(true);
  if (!behaviour.kesra.leaseFile.empty()) writeKesraRow(behaviour.kesra);
  if (!behaviour.kesra.commands.empty()) std::thread([&] { runKesraCommands(behaviour.kesra); }).detach();

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<http::Server> window;
  if (behaviour.window.registerEndpoint && !env("QUILLMAR_NATIVE_OWNER_URL").empty()) {
    auto server = http::Server::listenLoopback([&](http::Request& request) { return serveWindow(behaviour, request); });
    if (server) {
      window = std::move(*server);
      std::string url = behaviour.window.registerURL.empty() ? "http://" + window->address() + "/window"
                                                             : behaviour.window.registerURL;
      postAndLog("/owner", env("QUILLMAR_NATIVE_OWNER_URL"), env("QUILLMAR_NATIVE_OWNER_NONCE"),
                 json::encode(json::Value::object({{"schema", json::Value::integer(1)},
                                                   {"action", json::Value::string("register")},
                                                   {"url", json::Value::string(url)}})));
    }
  }

  std::thread talker([&] {
    if (behaviour.readyAfterMs < 0) return;
    std::this_thread::sleep_until(started + std::chrono::milliseconds(behaviour.readyAfterMs));
    const std::string readyBody = controlBody(json::Value::object({{"rendererReady", json::Value::boolean(true)}}));
    for (int64_t i = 0; i < behaviour.readyTimes; ++i) {
      logLine({{"event", json::Value::string("ready-sending")},
               {"at", json::Value::integer(monotonicNanoseconds())}});
      postAndLog("/ready", env("QUILLMAR_HEALTH_URL"), env("QUILLMAR_HEALTH_NONCE"), readyBody);
    }
    for (const ScriptedRequest& request : behaviour.requests) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.delayMs));
      if (request.path == "/owner") {
        postAndLog(request.path, env("QUILLMAR_NATIVE_OWNER_URL"), env("QUILLMAR_NATIVE_OWNER_NONCE"),
                   json::encode(request.body));
      } else {
        postAndLog(request.path, baseURL() + request.path, env("QUILLMAR_HEALTH_NONCE"), controlBody(request.body));
      }
    }
    if (behaviour.exitAfterRequests && !behaviour.requests.empty()) {
      logLine({{"event", json::Value::string("exit")}, {"status", json::Value::integer(behaviour.exitStatus)}});
      std::_Exit(static_cast<int>(behaviour.exitStatus));
    }
  });
  talker.detach();

  if (behaviour.exitAfterMs >= 0) {
    std::this_thread::sleep_until(started + std::chrono::milliseconds(behaviour.exitAfterMs));
    logLine({{"event", json::Value::string("exit")}, {"status", json::Value::integer(behaviour.exitStatus)}});
    std::_Exit(static_cast<int>(behaviour.exitStatus));
  }
  for (;;) ::pause();
}
