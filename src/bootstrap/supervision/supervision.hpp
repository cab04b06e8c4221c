#pragma once
// The supervision of the owned program: its launch specification, the group
// that runs it under a sentinel copy of the bootstrap (so that the whole group
// can be stopped and its end confirmed before any file is replaced or removed),
// the supervisor with its private control endpoint, and the window owner record
// through which a second invocation finds the running supervisor. This is the
// folder's one public header.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/records/records.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/json.hpp"
#include "foundation/lines/line_reader.hpp"
#include "foundation/sync/one_slot.hpp"

namespace bootstrap::supervision {

// The window request record exchanged with the running application.
struct ManagedWindowRequest {
  int64_t schema = 0;
  std::string action;     // "quit", "restore", "register", "uninstall" or "launch-app"
  std::string requestId;  // "launch-app": lowercase version-4 UUID
  std::string target;     // "launch-app": individual application identifier
  std::string url;        // "register": the application's private window endpoint

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("action", action);
    v("requestId", requestId, foundation::json::omitEmpty);
    v("target", target, foundation::json::omitEmpty);
    v("url", url, foundation::json::omitEmpty);
  }
  bool operator==(const ManagedWindowRequest&) const = default;
};

// The launch specification of one supervised program, and the guard
// specification that carries it to the group sentinel.
struct Spec {
  std::string entry;             // absolute path of the program
  std::string sha256;            // its SHA-256, 64 lowercase hexadecimal digits
  std::vector<std::string> args; // at most 64
  std::string cwd;               // absolute working directory
  std::string data;              // absolute player data directory
  bool health = false;           // readiness must be reported in time
  int64_t timeoutSeconds = 0;    // 1 to 180, else 60
  std::map<std::string, std::string> env;
  std::string updateProject;
  bool windowControl = false;
  std::string windowGeneration;
  std::vector<ManagedWindowRequest> windowIntents;
  bool windowBackground = false;

  template <class V>
  void describe(V& v) {
    using foundation::json::omitEmpty;
    v("entry", entry);
    v("sha256", sha256);
    v("args", args);
    v("cwd", cwd);
    v("data", data);
    v("health", health);
    v("timeoutSeconds", timeoutSeconds);
    v("env", env);
    v("updateProject", updateProject, omitEmpty);
    v("windowControl", windowControl, omitEmpty);
    v("windowGeneration", windowGeneration, omitEmpty);
    v("windowIntents", windowIntents, omitEmpty);
    v("windowBackground", windowBackground, omitEmpty);
  }
};

struct GuardSpec {
  Spec spec;
  std::vector<std::string> env;  // the application's complete environment, "NAME=value"

  template <class V>
  void describe(V& v) {
    v("spec", spec);
    v("env", env);
  }
};

// The owned program: the application runs inside a process group led by a
// sentinel copy of the bootstrap ("--group-guard"), so that the whole group can
// be stopped and its end confirmed before any file is replaced or removed.
using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kOwnershipKind = "mac-retained-group-v2";
inline constexpr std::string_view kActiveOwnerFile = "active-owner.json";

// The binding of a running application to its group ("active-owner.json", and
// the "started" and "ready" events). Members in name order. The nonce is the
// endpoint's only credential, so the record carries its SHA-256 fingerprint.
struct BindingRecord {
  bool detachedDescendantsCovered = false;
  int64_t group = 0;
  bool groupLeaderRetained = false;
  std::string kind;
  std::string nonce;

  template <class V>
  void describe(V& v) {
    v("detachedDescendantsCovered", detachedDescendantsCovered);
    v("group", group);
    v("groupLeaderRetained", groupLeaderRetained);
    v("kind", kind);
    v("nonce", nonce);
  }
  records::EventFields eventFields() const;
  foundation::json::Value value() const;
};

struct Empty {};

class Owned {
 public:
  virtual ~Owned() = default;
  virtual BindingRecord binding() const = 0;
  // Delivers one Empty when the sentinel has ended.
  virtual foundation::sync::OneSlot<Empty>& done() = 0;
  // Stops the group and confirms its end; runs once, later calls return the
  // same result.
  virtual Status stop() = 0;
};

struct GroupTimings {
  std::chrono::milliseconds sentinelEnd{8000};     // the sentinel must end this soon after its input closes
  std::chrono::milliseconds closureLimit{8000};    // then the group must be gone within this
  std::chrono::milliseconds pollInterval{25};
};

// Starts the sentinel (the bootstrap at bootstrapPath with "--group-guard"),
// handing it the application's environment and launch specification. The done
// queue is attached to the given notifier so a watcher can wait on it with its
// other queues.
Result<std::unique_ptr<Owned>> startOwned(const std::string& bootstrapPath, std::vector<std::string> environment,
                                          const std::string& nonce, const Spec& spec,
                                          std::shared_ptr<foundation::sync::Notifier> notifier = nullptr,
                                          GroupTimings timings = {});

// The body of the "--group-guard" mode. It ends only by its own group kill,
// unless it fails before the application starts.
Status runGroupGuard(foundation::lines::LineReader& reader, const GuardSpec& guard);

// Returns 0 while the group exists, else the errno of the signal-0 probe.
using GroupProbe = std::function<int()>;
GroupProbe signalZeroProbe(pid_t group);
Status observeGroupClosure(const GroupProbe& probe, std::chrono::milliseconds limit,
                           std::chrono::milliseconds interval);

// Deals with what an earlier run left: the temporaries of its interrupted
// record writes, and an "active-owner.json" (waits for the recorded group to
// be gone, then removes the record); then recovers the Mac wrapper. Called
// with the installation lock held.
Status recoverInstalledOwner(const std::string& root, GroupTimings timings = {});

// The supervisor: runs one owned program from a launch specification, gives it
// a private loopback control endpoint with a fresh nonce, watches it until it
// ends or must be stopped, and tells its caller what happened.
// The three results callers recognise by identity.
inline constexpr foundation::ErrorIdentity kGenerationRequested{"owned interface requested a verified generation"};
inline constexpr foundation::ErrorIdentity kRemovalRequested{"owned interface requested program removal"};
inline constexpr foundation::ErrorIdentity kReadinessNotEstablished{
    "readiness was not established after confirmed native stop"};
foundation::Error generationRequested();
foundation::Error removalRequested();
foundation::Error readinessNotEstablished();

// What the running program asked for, handed to the caller of supervise.
// Exactly one of OwnerRequest (a relocation) and Source (an update) is set.
struct UpdateRequest {
  std::string OwnerRequest;    // absolute path of an owner operation request file
  std::string Source;          // absolute path of a downloaded generation
  std::string ManifestSHA256;  // descriptor digest of that generation
  std::vector<ManagedWindowRequest> WindowIntents;
  bool WindowBackground = false;
};

// Called once, at the first accepted readiness report; an error stops the
// program and becomes the result.
using ReadinessCallback = std::function<Status()>;

struct SupervisorTimings {
  std::chrono::milliseconds readinessSecond{1000};  // one unit of timeoutSeconds
  std::chrono::milliseconds drain{5000};            // before a transition stop
  foundation::http::ServerLimits endpoint{};        // 3-second read and write limits
  foundation::http::ClientLimits windowClient{};    // 3-second calls to the program
  GroupTimings group{};
};

struct SupervisorOptions {
  std::string bootstrapPath;  // the sentinel's program; empty: this executable
  // The supervisor's own environment as the program's starts from it;
  // nullopt: this process's environment.
  std::optional<std::vector<std::string>> environment;
  bool watchSignals = true;  // SIGINT and SIGTERM stop the program
  SupervisorTimings timings{};
};

Status supervise(const ReadinessCallback& ready, foundation::lines::LineReader* input, UpdateRequest* update,
                 const Spec& spec, const SupervisorOptions& options = {});

// Gives the program the drain time to end by itself, reports whether it did
// ("transition-drain"), then stops the group.
Status stopForTransition(Owned& owned, std::chrono::milliseconds drain = std::chrono::milliseconds(5000));

// The window owner record "window-owner.json", through which a second
// invocation of the bootstrap on the same installation finds its running
// supervisor, and the client side of individual application requests.
inline constexpr std::string_view kWindowOwnerFile = "window-owner.json";

struct ManagedWindowRecord {
  int64_t schema = 0;
  std::string root;
  std::string data;
  std::string generation;
  std::string url;
  std::string nonce;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("root", root);
    v("data", data);
    v("generation", generation);
    v("url", url);
    v("nonce", nonce);
  }
  bool operator==(const ManagedWindowRecord&) const = default;
};

// Writes the record (0600) and returns its clean-up, which removes the file
// only while it still holds exactly what was published.
Result<std::function<void()>> publishInstalledWindow(const std::string& root, const std::string& data,
                                                     const std::string& generation, const std::string& url,
                                                     const std::string& nonce);

// The record of a running supervisor of this installation, checked against
// "installation.json"; nullopt when there is none. With requireCurrent its
// generation must be the installation's active or pending one.
Result<std::optional<ManagedWindowRecord>> readInstalledWindowRecordBound(const std::string& root,
                                                                          bool requireCurrent);

// Clears the record left by an application that is no longer reachable.
Status retireClosedWindowRecord(const std::string& root);

// The requests a start hands to an application that already runs: the
// launch's window intents, or a single "restore" when it has none.
std::vector<ManagedWindowRequest> windowHandOverRequests(const std::vector<ManagedWindowRequest>& intents);

// How far a hand-over got: the requests delivered, and why the next one was not.
struct WindowDelivery {
  size_t delivered = 0;
  std::optional<foundation::Error> failure;
};
// Hands the "restore" and "launch-app" requests in order to the running
// supervisor that `record` names; stops at the first one not accepted.
WindowDelivery deliverWindowRequests(const ManagedWindowRecord& record,
                                     const std::vector<ManagedWindowRequest>& requests,
                                     foundation::http::ClientLimits limits);

// Hands one "restore" or "launch-app" to the running supervisor of this
// installation: true when it accepted, false without error when none runs.
Result<bool> forwardInstalledWindow(const std::string& root, const ManagedWindowRequest& request,
                                    foundation::http::ClientLimits limits = {std::chrono::milliseconds(3500),
                                                                             std::chrono::milliseconds(3500)});

// A "launch-app" request for --open-app with a fresh version-4 request id.
Result<ManagedWindowRequest> newIndividualWindowRequest(const std::string& target);

}  // namespace bootstrap::supervision
