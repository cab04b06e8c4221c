#pragma once
// The window request record exchanged with the running application.

#include <cstdint>
#include <string>

#include "foundation/json/json.hpp"

namespace bootstrap::supervision {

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

}  // namespace bootstrap::supervision
