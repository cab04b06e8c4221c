#pragma once
// The window owner record "window-owner.json", through which a second
// invocation of the bootstrap on the same installation finds its running
// supervisor, and the client side of individual application requests.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/supervision/window_request.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"

namespace bootstrap::supervision {

using foundation::Result;
using foundation::Status;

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
