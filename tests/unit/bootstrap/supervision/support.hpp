#pragma once
// Shared helpers of the supervision tests: the programs under test, captured
// event lines, the fake application's behaviour and log, and raw HTTP.

#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/json/json.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"

namespace supervision_test {

namespace json = foundation::json;

inline const std::string kBootstrap = std::string(QM_BUILD_DIR) + "/src/bootstrap/quillmar-bootstrap";
inline const std::string kFakeApp = std::string(QM_BUILD_DIR) + "/tests/tools/qm-fake-app";

using test_support::EventLog;
using test_support::groupGone;

// A launch specification that runs the fake application with the behaviour
// (a JSON object text) in dir; its log is dir/app.log.
bootstrap::supervision::Spec fakeAppSpec(const test_support::TempDir& dir, const std::string& behaviour);
std::vector<json::Value> readAppLog(const std::string& path);
// The first log entry with that "event" (and, when given, that "path").
json::Value logEntry(const std::vector<json::Value>& log, std::string_view event, std::string_view path = {});

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
// Sends raw request bytes to "127.0.0.1:<port>" and reads the whole answer.
Answer sendRaw(const std::string& address, const std::string& bytes);
// A request with the given method, target, headers ("Name: value" lines) and body;
// Content-Length is added unless a header line names a length or an encoding.
Answer request(const std::string& address, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers, const std::string& body);

}  // namespace supervision_test
