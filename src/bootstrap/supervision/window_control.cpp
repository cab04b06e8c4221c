/*
 * Validates window requests and loopback URLs, and runs the supervisor's "/owner" endpoint. serve
 * checks the request's shape and bearer nonce before it reads a small JSON body, then handles a
 * registration, a quit or uninstall through the hooks, or a window request. When
 * queueBeforeRegistration is set, queueIfWaiting holds "restore" and "launch-app" requests that
 * arrive before registration. The first registration starts a thread running deliverWaiting, which
 * forwards the held requests to the registered endpoint through forward. mutex_ guards all mutable
 * state; close marks the object closed, drops held work and joins that thread, and the destructor
 * calls close.
 */
#include "bootstrap/supervision/window_control_internal.hpp"

#include <charconv>
#include <set>

#include "foundation/crypto/compare.hpp"
#include "foundation/json/json.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::supervision {

using foundation::fail;
namespace http = foundation::http;
namespace json = foundation::json;
namespace patterns = foundation::patterns;

// Each action admits exactly the fields it uses and no others. For example, "quit" with a url is
// refused, "register" needs a url and nothing else, and "launch-app" needs an application target
// and a version-4 UUID but no url. Any other action, or a schema other than 1, is refused.
bool validManagedWindowRequest(const ManagedWindowRequest& request) {
  if (request.schema != 1) return false;
  const std::string& action = request.action;
  if (action == "quit" || action == "restore" || action == "uninstall") {
    return request.url.empty() && request.target.empty() && request.requestId.empty();
  }
  if (action == "register") return !request.url.empty() && request.target.empty() && request.requestId.empty();
  if (action == "launch-app") {
    return request.url.empty() && patterns::isApplicationTarget(request.target) &&
           patterns::isUuidV4(request.requestId);
  }
  return false;
}

// A list of 17 intents fails the limit of 16, and an empty list fails when background is set. A
// repeated requestId fails because the set insert reports it was already there.
bool validWindowTransitionIntents(const std::vector<ManagedWindowRequest>& intents, bool background) {
  if (intents.size() > kMaxHeldWindowRequests || (background && intents.empty())) return false;
  std::set<std::string> ids;
  for (const ManagedWindowRequest& intent : intents) {
    if (intent.action != "launch-app" || !validManagedWindowRequest(intent)) return false;
    if (!ids.insert(intent.requestId).second) return false;
  }
  return true;
}

namespace {

enum class UrlFault { none, endpoint, port };

bool isHttpScheme(std::string_view scheme) {
  if (scheme.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // OR-ing 0x20 lowers the ASCII letter case, so "HTTP" and "Http" pass as well as "http".
    if ((scheme[i] | 0x20) != "http"[i]) return false;
  }
  return true;
}

// The loopback URL rules shared by the owner URL and the private endpoint.
UrlFault checkLoopbackURL(std::string_view url, std::string_view path, std::string* normalised) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || !isHttpScheme(url.substr(0, schemeEnd))) {
    return UrlFault::endpoint;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return UrlFault::endpoint;
  size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1") return UrlFault::endpoint;
  // No query, fragment or encoded form: the path is exactly the one named.
  if (tail != path) return UrlFault::endpoint;
  if (colon == std::string_view::npos) return UrlFault::port;
  std::string_view portText = authority.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must be written canonically: "080" parses as 80 but differs from "80", "+80" fails
  // from_chars, "0" is below 1 and "65536" is above 65535.
  if (portText.empty() || error != std::errc() || ptr != portText.data() + portText.size() || port < 1 ||
      port > 65535 || portText != std::to_string(port)) {
    return UrlFault::port;
  }
  // The normalised form always has a lowercase scheme, even though isHttpScheme accepted any case.
  if (normalised) *normalised = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  return UrlFault::none;
}

http::Response noStore(int status) { return http::Response::empty(status).with("Cache-Control", "no-store"); }

}  // namespace

bool isManagedOwnerURL(std::string_view url) {
  std::string normalised;
  return checkLoopbackURL(url, "/owner", &normalised) == UrlFault::none && normalised == url;
}

Result<std::string> managedWindowEndpoint(std::string_view url) {
  std::string normalised;
  switch (checkLoopbackURL(url, "/window", &normalised)) {
    case UrlFault::none: return normalised;
    case UrlFault::port: return fail("invalid private window port");
    case UrlFault::endpoint: break;
  }
  return fail("invalid private window endpoint");
}

ManagedWindowControl::ManagedWindowControl(std::string nonce, WindowControlHooks hooks)
    : nonce_(std::move(nonce)), hooks_(std::move(hooks)) {}

// close joins the delivery thread, which captures this, before any member is destroyed.
ManagedWindowControl::~ManagedWindowControl() { close(); }

http::Response ManagedWindowControl::serve(http::Request& request) {
  // Shape and authentication, all before the body is read.
  const std::string* authorization = request.header("Authorization");
  const std::string* contentType = request.header("Content-Type");
  // Every check runs before the body is read. The whole Authorization header is compared in
  // constant time, any Origin header is refused, and the length runs from 2 bytes (the smallest
  // object, "{}") up to 1024.
  const bool shaped =
      request.method == "POST" && request.path == "/owner" && !request.hasQuery && authorization != nullptr &&
      foundation::crypto::constantTimeEqual(*authorization, "Bearer " + nonce_) && !request.hasHeader("Origin") &&
      contentType != nullptr && *contentType == "application/json" && !request.hasTransferEncoding() &&
      request.contentLength && *request.contentLength >= 2 && *request.contentLength <= 1024;
  if (!shaped) return http::Response::text(403, "refused");

  // One JSON object, nothing unknown in it, nothing after it.
  ManagedWindowRequest action;
  auto body = request.readBody(1025);
  if (!body) return http::Response::text(400, "invalid window action");
  auto value = json::parseComplete(*body);
  // refuseUnknownMembers turns an extra field into a 400 instead of silently ignoring it.
  if (!value || !value->isObject() || !json::decodeValue(*value, action, {.refuseUnknownMembers = true}) ||
      !validManagedWindowRequest(action)) {
    return http::Response::text(400, "invalid window action");
  }

  // Nothing is taken once supervision has ended.
  {
    std::lock_guard lock(mutex_);
    // This check only stops early; the branches below test closed_ again under the lock, because
    // close may run between the two checks.
    if (closed_) return http::Response::text(409, "window owner closed");
  }

  // Registration of the application's private endpoint.
  if (action.action == "register") {
    auto endpoint = managedWindowEndpoint(action.url);
    if (!endpoint) return http::Response::text(400, "invalid window endpoint");
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // Registering the same normalised endpoint again returns 204 with no further effect; a
      // different endpoint, or a close in the meantime, gets 409.
      if ((!endpoint_.empty() && endpoint_ != *endpoint) || closed_) {
        return http::Response::text(409, "window already registered or closed");
      }
      first = endpoint_.empty();
      endpoint_ = *endpoint;
      if (first) {
        // The hook runs while mutex_ is held, so it must not call methods of this object that lock
        // it, because std::mutex is not recursive.
        if (hooks_.registered) hooks_.registered();
        // Started under the lock so that close() always sees the task it must wait for.
        delivery_ = std::thread([this] { deliverWaiting(); });
      }
    }
    return noStore(204);
  }

  // Requests of the application to its supervisor.
  if (action.action == "quit" || action.action == "uninstall") {
    // Quit and uninstall are honoured only after registration, and only when the hook exists and
    // returns true; otherwise the answer is 409.
    bool registered;
    {
      std::lock_guard lock(mutex_);
      registered = !endpoint_.empty();
    }
    auto& callback = action.action == "quit" ? hooks_.quit : hooks_.uninstall;
    if (registered && callback && callback()) return http::Response::empty(202);
    return http::Response::text(409, "window action unavailable");
  }

  // Window requests from other processes.
  WindowOffer offer = queueIfWaiting(action);
  if (offer.handled) return noStore(offer.status);
  auto status = forward(action);
  if (!status) return http::Response::text(503, "window not available");
  return noStore(*status);
}

// Holding happens only while no endpoint is registered and the hooks allow it. Repeated restores
// collapse into one flag. A launch-app whose requestId was already held gets 202 again for the
// same target and 409 for a different target, and a 17th distinct request gets 409.
WindowOffer ManagedWindowControl::queueIfWaiting(const ManagedWindowRequest& request) {
  std::lock_guard lock(mutex_);
  if (closed_) return {true, 409};
  if (!endpoint_.empty() || !hooks_.queueBeforeRegistration) return {false, 0};
  if (request.action == "restore") {
    restorePending_ = true;
    return {true, 204};
  }
  if (request.action != "launch-app") return {true, 409};
  if (auto seen = history_.find(request.requestId); seen != history_.end()) {
    return {true, seen->second == request.target ? 202 : 409};
  }
  if (pending_.size() >= kMaxHeldWindowRequests) return {true, 409};
  history_[request.requestId] = request.target;
  pending_.push_back(request);
  return {true, 202};
}

// Takes the held work under the lock and forwards it outside the lock, so serve is not blocked
// behind network calls. The history is cleared because nothing is held after registration. Each
// failed forward, including every one that follows a concurrent close, calls deliveryFailed, and
// delivery continues with the next request.
void ManagedWindowControl::deliverWaiting() {
  std::vector<ManagedWindowRequest> held;
  bool restore;
  {
    std::lock_guard lock(mutex_);
    held.swap(pending_);
    history_.clear();
    restore = std::exchange(restorePending_, false);
  }
  if (restore) held.insert(held.begin(), ManagedWindowRequest{1, "restore", "", "", ""});
  for (const ManagedWindowRequest& request : held) {
    if (!forward(request) && hooks_.deliveryFailed) hooks_.deliveryFailed();
  }
}

// Copies the endpoint under the lock so the lock is not held during the HTTP post. A transport
// failure fails, as does any status other than 202 for "launch-app" or 204 for "restore".
Result<int> ManagedWindowControl::forward(const ManagedWindowRequest& request) {
  if ((request.action != "restore" && request.action != "launch-app") || !validManagedWindowRequest(request)) {
    return fail("invalid window action");
  }
  std::string endpoint;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || endpoint_.empty()) return fail("window not registered");
    endpoint = endpoint_;
  }
  auto status = http::post(endpoint,
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + nonce_}},
                           json::encode(request), hooks_.client);
  if (!status) return fail("private window delivery not confirmed");
  const int expected = request.action == "launch-app" ? 202 : 204;
  if (*status != expected) return fail("private window action not accepted");
  return *status;
}

// The thread is swapped out under the lock but joined outside it, because its forward calls take
// mutex_ and joining while holding the lock would deadlock. A second close finds no thread to
// join.
void ManagedWindowControl::close() {
  std::thread delivery;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    endpoint_.clear();
    pending_.clear();
    history_.clear();
    restorePending_ = false;
    delivery.swap(delivery_);
  }
  if (delivery.joinable()) delivery.join();
}

}  // namespace bootstrap::supervision
