#pragma once
// The state the supervisor shares with its control endpoint (internal to
// supervision): read-only facts, two atomic flags and one-slot queues that
// share one notifier so the watch loop can wait on all of them at once.

#include <atomic>
#include <memory>
#include <string>

#include "bootstrap/supervision/supervision.hpp"
#include "bootstrap/supervision/window_control_internal.hpp"
#include "foundation/http/http.hpp"
#include "foundation/sync/one_slot.hpp"

namespace bootstrap::supervision {

struct SupervisorState {
  explicit SupervisorState(Spec specification)
      : spec(std::move(specification)),
        notifier(std::make_shared<foundation::sync::Notifier>()),
        stop(notifier),
        removal(notifier),
        ready(notifier),
        update(notifier),
        signal(notifier) {}

  Spec spec;
  std::string nonce;
  bool managed = false;       // a readiness callback and a non-empty QUILLMAR_INSTALL_ROOT
  bool takesUpdates = false;  // the caller hands over update requests
  std::atomic<bool> established{false};
  std::atomic<bool> requested{false};
  std::shared_ptr<foundation::sync::Notifier> notifier;
  foundation::sync::OneSlot<Empty> stop;
  foundation::sync::OneSlot<Empty> removal;
  foundation::sync::OneSlot<Empty> ready;
  foundation::sync::OneSlot<UpdateRequest> update;
  foundation::sync::OneSlot<int> signal;
  std::unique_ptr<ManagedWindowControl> window;

  // Sets "requested" once; false when a request was already accepted.
  bool claimRequest() {
    bool expected = false;
    return requested.compare_exchange_strong(expected, true);
  }
};

// Answers one request to the control endpoint.
foundation::http::Response serveControl(SupervisorState& state, foundation::http::Request& request);

}  // namespace bootstrap::supervision
