#pragma once
// What the bootstrap's tests share about its event lines and its process
// groups: a capture of the event lines written in the test's own process, and
// the probe that says a process group is gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.hpp"

namespace test_support {

// Captures the event lines of this process for the life of the object.
class EventLog {
 public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // Every line as a JSON value (a null value for a line that does not parse).
  std::vector<foundation::json::Value> events() const;
  std::vector<std::string> names() const;
  // The first or last event of that name, or a null value.
  foundation::json::Value first(std::string_view name) const;
  foundation::json::Value last(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Waits until an event of that name has been written, for at most
  // `patience`; false if none came.
  bool waitFor(std::string_view name, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
};

// A member as text: a string as it is, anything else as its JSON; "" when absent.
std::string text(const foundation::json::Value& value, std::string_view member);

// True when no process (zombies included) is left in the group.
bool groupGone(int64_t group);

}  // namespace test_support
