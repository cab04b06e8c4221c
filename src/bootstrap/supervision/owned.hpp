#pragma once
// The owned program: the application runs inside a process group led by a
// sentinel copy of the bootstrap ("--group-guard"), so that the whole group can
// be stopped and its end confirmed before any file is replaced or removed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lines/line_reader.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/launch_spec.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/sync/one_slot.hpp"

namespace bootstrap::supervision {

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

}  // namespace bootstrap::supervision
