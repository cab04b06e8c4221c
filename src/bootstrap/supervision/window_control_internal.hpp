#pragma once
// Window control: the supervisor's "/owner" endpoint, through which the
// running application registers its private "/window" endpoint and asks to
// quit or to be removed, and through which other processes bring its window
// forward or ask it to open one individual application.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/supervision/supervision.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/http/http.hpp"

namespace bootstrap::supervision {

using foundation::Result;
using foundation::Status;

inline constexpr size_t kMaxHeldWindowRequests = 16;

bool validManagedWindowRequest(const ManagedWindowRequest& request);
// At most 16 requests, non-empty when background is set, each a valid
// "launch-app" with a request id of its own.
bool validWindowTransitionIntents(const std::vector<ManagedWindowRequest>& intents, bool background);

// "http://127.0.0.1:<port>/owner" exactly, the port canonical and 1 to 65535.
bool isManagedOwnerURL(std::string_view url);
// The same rules with the path "/window"; returns the normalised endpoint.
// "invalid private window endpoint" or "invalid private window port".
Result<std::string> managedWindowEndpoint(std::string_view url);

// What the supervisor lends the window control.
struct WindowControlHooks {
  std::function<bool()> quit;       // non-blocking hand-off to the stop queue
  std::function<bool()> uninstall;  // may be empty
  std::function<void()> registered;
  std::function<void()> deliveryFailed;
  bool queueBeforeRegistration = false;
  foundation::http::ClientLimits client{};  // for calls to the application
};

struct WindowOffer {
  bool handled = false;
  int status = 0;
};

class ManagedWindowControl {
 public:
  ManagedWindowControl(std::string nonce, WindowControlHooks hooks);
  ~ManagedWindowControl();
  ManagedWindowControl(const ManagedWindowControl&) = delete;
  ManagedWindowControl& operator=(const ManagedWindowControl&) = delete;

  // Answers one request to the path "/owner".
  foundation::http::Response serve(foundation::http::Request& request);
  // Holds a request that came before the application registered its window.
  WindowOffer queueIfWaiting(const ManagedWindowRequest& request);
  // Delivers what was held: a restore first, then the held requests in order.
  void deliverWaiting();
  // Sends one request to the registered endpoint; returns its accepted status.
  Result<int> forward(const ManagedWindowRequest& request);
  // End of supervision: held requests are dropped; waits for a delivery that
  // is under way.
  void close();

 private:
  std::string nonce_;
  WindowControlHooks hooks_;
  std::mutex mutex_;
  std::string endpoint_;
  bool closed_ = false;
  std::vector<ManagedWindowRequest> pending_;
  std::map<std::string, std::string> history_;
  bool restorePending_ = false;
  std::thread delivery_;
};

}  // namespace bootstrap::supervision
