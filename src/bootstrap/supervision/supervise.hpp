#pragma once
// The supervisor: runs one owned program from a launch specification, gives it
// a private loopback control endpoint with a fresh nonce, watches it until it
// ends or must be stopped, and tells its caller what happened.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/lines/line_reader.hpp"
#include "bootstrap/supervision/launch_spec.hpp"
#include "bootstrap/supervision/owned.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"

namespace bootstrap::supervision {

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

}  // namespace bootstrap::supervision
