/*
 * Publishes, reads, checks and retires the window owner record, and delivers window requests to
 * the supervisor that the record names. publishInstalledWindow writes the record with mode 0600
 * and returns a clean-up. readInstalledWindowRecordBound accepts a record only if it matches the
 * installation record. deliverWindowRequests and forwardInstalledWindow post requests with the
 * record's nonce as bearer token, expecting 202 for "launch-app" and 204 for "restore".
 * newIndividualWindowRequest builds a "launch-app" request with a random version-4 id.
 */
#include "bootstrap/supervision/supervision.hpp"

#include <unistd.h>

#include <array>

#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/window_control_internal.hpp"
#include "foundation/crypto/random.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::supervision {

using foundation::fail;
namespace json = foundation::json;
namespace patterns = foundation::patterns;

namespace {

// A record that cannot be read and one that fails accepted both report this message; only a
// missing file counts as no record.
constexpr std::string_view kUnknownRecord = "unknown window owner record retained";

Result<std::string> recordPath(const std::string& root) {
  return records::safePath(root, kWindowOwnerFile, false);
}

// Only these two reach an application from outside its supervisor.
bool individualWindowIntent(const ManagedWindowRequest& request) {
  return (request.action == "restore" || request.action == "launch-app") && validManagedWindowRequest(request);
}

bool accepted(const ManagedWindowRecord& record, const std::string& root, bool requireCurrent) {
  installation::Installation installation;
  if (!records::readJSON(foundation::paths::join(root, installation::kInstallationRecord), installation)) {
    return false;
  }
  // When the record's generation equals the installation's non-empty pending generation, the
  // pending identity is checked; otherwise the installed identity is.
  const bool pendingBound = !installation.pending.empty() && installation.pending == record.generation;
  const std::optional<bundles::ApplicationIdentity>& identity = pendingBound ? installation.pendingIdentity : installation.identity;
  if (record.schema != 1 || record.root != foundation::paths::clean(root) || record.data != installation.data ||
      !identity || identity->project != "vuro" || !isManagedOwnerURL(record.url) ||
      !patterns::isDigest(record.nonce) || !patterns::isDigest(record.generation)) {
    return false;
  }
  // Suppose the record has generation G and the installation has active A and pending G: the
  // record is current. With pending empty and active A, it is current only if G equals A.
  return !requireCurrent || record.generation == installation.active || pendingBound;
}

}  // namespace

Result<std::function<void()>> publishInstalledWindow(const std::string& root, const std::string& data,
                                                     const std::string& generation, const std::string& url,
                                                     const std::string& nonce) {
  // The root is stored cleaned, which matches accepted's comparison against the cleaned root when
  // the record is read back.
  if (!foundation::paths::isAbsolute(root) || !foundation::paths::isAbsolute(data) ||
      !patterns::isDigest(generation) || !patterns::isDigest(nonce) || !isManagedOwnerURL(url)) {
    return fail("invalid installed window binding");
  }
  ManagedWindowRecord record{1, foundation::paths::clean(root), data, generation, url, nonce};
  auto path = recordPath(root);
  if (!path) return std::unexpected(path.error());
  if (auto written = records::atomicJSONMode(*path, record, 0600); !written) return std::unexpected(written.error());
  return std::function<void()>([path = *path, record] {
    // Another supervisor may have published since: only our own record goes.
    ManagedWindowRecord current;
    // Comparing the whole record, nonce included, leaves a record that a later supervisor
    // published in place.
    if (records::readJSON(path, current) && current == record) ::unlink(path.c_str());
  });
}

Result<std::optional<ManagedWindowRecord>> readInstalledWindowRecordBound(const std::string& root,
                                                                          bool requireCurrent) {
  auto path = recordPath(root);
  if (!path) return std::unexpected(path.error());
  ManagedWindowRecord record;
  if (auto read = records::readJSON(*path, record); !read) {
    if (read.error().notFound()) return std::optional<ManagedWindowRecord>();
    return fail(std::string(kUnknownRecord));
  }
  if (!accepted(record, root, requireCurrent)) return fail(std::string(kUnknownRecord));
  return std::optional<ManagedWindowRecord>(record);
}

Status retireClosedWindowRecord(const std::string& root) {
  // requireCurrent is false here, so a record bound to a generation that is no longer current can
  // still be retired.
  auto record = readInstalledWindowRecordBound(root, false);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  auto path = recordPath(root);
  if (!path) return std::unexpected(path.error());
  ManagedWindowRecord again;
  // The record is read again and compared with the checked one, so a record replaced in the
  // meantime is retained.
  if (!records::readJSON(*path, again) || again != **record) return fail("window owner changed; retained");
  // ENOENT counts as success because the file is already gone.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return foundation::failErrno("remove " + *path);
  return {};
}

std::vector<ManagedWindowRequest> windowHandOverRequests(const std::vector<ManagedWindowRequest>& intents) {
  if (!intents.empty()) return intents;
  return {ManagedWindowRequest{1, "restore", "", "", ""}};
}

WindowDelivery deliverWindowRequests(const ManagedWindowRecord& record,
                                     const std::vector<ManagedWindowRequest>& requests,
                                     foundation::http::ClientLimits limits) {
  WindowDelivery delivery;
  // Requests are sent in order and delivery stops at the first invalid request, failed post or
  // unexpected status. With three requests and the second refused, delivered is 1 and failure is
  // set.
  for (const ManagedWindowRequest& request : requests) {
    if (!individualWindowIntent(request)) {
      delivery.failure = foundation::Error("invalid individual window intent");
      break;
    }
    auto status = foundation::http::post(
        record.url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + record.nonce}},
        json::encode(request), limits);
    if (!status) {
      delivery.failure = foundation::Error("running Systems window delivery unavailable");
      break;
    }
    if (*status != (request.action == "launch-app" ? 202 : 204)) {
      delivery.failure = foundation::Error("running Systems did not accept this window request");
      break;
    }
    ++delivery.delivered;
  }
  return delivery;
}

Result<bool> forwardInstalledWindow(const std::string& root, const ManagedWindowRequest& request,
                                    foundation::http::ClientLimits limits) {
  // The request is validated before the record is read, so an invalid request fails even when no
  // supervisor runs.
  if (!individualWindowIntent(request)) return fail("invalid individual window intent");
  auto record = readInstalledWindowRecordBound(root, true);
  if (!record) return std::unexpected(record.error());
  if (!*record) return false;
  WindowDelivery delivery = deliverWindowRequests(**record, {request}, limits);
  if (delivery.failure) return std::unexpected(*delivery.failure);
  return true;
}

Result<ManagedWindowRequest> newIndividualWindowRequest(const std::string& target) {
  if (!patterns::isApplicationTarget(target)) return fail("unknown individual application target");
  std::array<uint8_t, 16> bytes{};
  if (auto drawn = foundation::crypto::randomBytes(bytes); !drawn) return std::unexpected(drawn.error());
  // Sets the version nibble to 4 and the top two variant bits of byte 8 to 10, as a version-4 UUID
  // requires.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = foundation::crypto::hex(bytes);
  // The 32 hex digits of the 16 bytes are grouped 8-4-4-4-12.
  std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                   "-" + hex.substr(20, 12);
  // The fields follow declaration order, so id becomes requestId and url stays empty.
  return ManagedWindowRequest{1, "launch-app", id, target, ""};
}

}  // namespace bootstrap::supervision
