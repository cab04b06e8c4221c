/*
 * Captures event lines for a test by installing a sink into the bootstrap records while the object
 * lives; each line is appended under the mutex, then waiters are woken. The query methods parse
 * the whole list into JSON anew on each call. waitFor checks each new line as it arrives.
 */
#include "support/event_log.hpp"

#include <signal.h>

#include <cerrno>

#include "bootstrap/records/records.hpp"

namespace test_support {

namespace json = foundation::json;

EventLog::EventLog() {
  // The lambda captures this, so the destructor resets the sink to null before the members it
  // touches are destroyed.
  bootstrap::records::setEventSink([this](std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    // Notified after the lock scope closes, so a woken waitFor can take the mutex at once.
    written_.notify_all();
  });
}

EventLog::~EventLog() { bootstrap::records::setEventSink(nullptr); }

std::vector<json::Value> EventLog::events() const {
  std::lock_guard lock(mutex_);
  std::vector<json::Value> out;
  // A line that does not parse becomes a null Value rather than being skipped, so the result has
  // one entry per captured line.
  for (const std::string& line : lines_) out.push_back(json::parse(line).value_or(json::Value()));
  return out;
}

std::vector<std::string> EventLog::names() const {
  std::vector<std::string> out;
  for (const json::Value& event : events()) out.push_back(text(event, "event"));
  return out;
}

json::Value EventLog::first(std::string_view name) const {
  for (const json::Value& event : events()) {
    if (text(event, "event") == name) return event;
  }
  return json::Value();
}

json::Value EventLog::last(std::string_view name) const {
  json::Value found;
  for (const json::Value& event : events()) {
    if (text(event, "event") == name) found = event;
  }
  return found;
}

size_t EventLog::count(std::string_view name) const {
  size_t n = 0;
  for (const std::string& event : names()) n += event == name ? 1 : 0;
  return n;
}

bool EventLog::waitFor(std::string_view name, std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  size_t looked = 0;
  // looked survives across wakeups, so each check parses only lines added since the previous one;
  // wait_for returns the predicate's last result, false on timeout.
  return written_.wait_for(lock, patience, [&] {
    for (; looked < lines_.size(); ++looked) {
      auto event = json::parse(lines_[looked]);
      if (event && text(*event, "event") == name) return true;
    }
    return false;
  });
}

std::string text(const json::Value& value, std::string_view member) {
  const json::Value* found = value.find(member);
  return found ? (found->isString() ? found->text() : json::encode(*found)) : "";
}

// Signal 0 sends nothing but probes the negated id as a process group; only ESRCH counts as gone,
// so EPERM or group ids 0 and 1 give false.
bool groupGone(int64_t group) { return group > 1 && ::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH; }

}  // namespace test_support
