/*
 * Carries out the kill points, failed-call choices and shortened waits, all steered by environment
 * variables in test builds; other builds keep only the two testing stubs. The failed-call choice
 * is parsed lazily, at most once, from QM_FAULT_CALL by loaded(), or replaced by
 * testing::chooseFailedCall. It lives in one process-wide Choice guarded by a mutex. Each failCall
 * or failCallOn goes through decide, which counts matching calls and fails only the n-th by
 * setting errno. After that the choice stays inactive until a new one is chosen.
 */
#include "foundation/faults/fault_point.hpp"

#if defined(QM_FAULT_POINTS)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#endif

namespace foundation::faults {

#if defined(QM_FAULT_POINTS)

// The variable is read on every call, so a test may set it between points; SIGKILL cannot be
// caught, so no handler or destructor runs before the process ends.
void reach(const char* name) {
  const char* chosen = std::getenv("QM_FAULT_POINT");
  if (chosen != nullptr && std::strcmp(chosen, name) == 0) ::kill(::getpid(), SIGKILL);
}

namespace {

// One parsed choice: nth counts matching calls from 1, and error is the positive errno value to
// report.
struct FailedCall {
  std::string call;
  std::string namePrefix;  // empty: any entry
  long nth = 1;
  int error = 0;
};

// Process-wide state of the failed-call choice: matched counts calls that passed both the kind and
// the name-prefix checks, and failed stays true once the chosen call has failed, so no later call
// fails.
struct Choice {
  std::mutex mutex;
  std::optional<FailedCall> chosen;
  long matched = 0;
  bool failed = false;
  // Read without the mutex on every call, so that a test build without a
  // chosen call pays one atomic load.
  std::atomic<bool> active{false};
  std::once_flag fromEnvironment;
};

// A function-local static, built on first use and shared by every thread.
Choice& choice() {
  static Choice instance;
  return instance;
}

// Accepts one of the listed errno names or a positive decimal number with nothing after it: "28"
// gives 28, while "28x", "0" or "-5" give no value and the choice is refused.
std::optional<int> errorNamed(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EXDEV", EXDEV},   {"EACCES", EACCES},
      {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT}, {"EBUSY", EBUSY}};
  for (const auto& [name, value] : kNames) {
    if (text == name) return value;
  }
  int number = 0;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (problem != std::errc() || end != text.data() + text.size() || number <= 0) return std::nullopt;
  return number;
}

// "<call>[#<n>][@<name>]=<error>"; a choice that does not parse ends the
// test program at once, so that a mistyped choice cannot pass unnoticed.
FailedCall parse(std::string_view text) {
  auto refuse = [&] {
    std::fprintf(stderr, "invalid failed-call choice: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  };
  FailedCall parsed;
  // The last '=' splits off the error text, so for "write#3=ENOSPC" the selector is "write#3" and
  // the error is "ENOSPC".
  const size_t equals = text.rfind('=');
  if (equals == text.npos) refuse();
  auto error = errorNamed(text.substr(equals + 1));
  if (!error) refuse();
  parsed.error = *error;
  std::string_view selector = text.substr(0, equals);
  if (const size_t at = selector.find('@'); at != selector.npos) {
    parsed.namePrefix = selector.substr(at + 1);
    if (parsed.namePrefix.empty()) refuse();
    selector = selector.substr(0, at);
  }
  if (const size_t hash = selector.find('#'); hash != selector.npos) {
    const std::string_view count = selector.substr(hash + 1);
    auto [end, problem] = std::from_chars(count.data(), count.data() + count.size(), parsed.nth);
    if (problem != std::errc() || end != count.data() + count.size() || parsed.nth < 1) refuse();
    selector = selector.substr(0, hash);
  }
  // A choice with no call name, such as "=EIO" or "#2=EIO", is refused.
  if (selector.empty()) refuse();
  parsed.call = selector;
  return parsed;
}

// Count and failed flag start afresh even when the text is empty and no choice remains; active
// mirrors whether a choice is held, and decide re-checks everything under the mutex.
void choose(Choice& state, std::string_view text) {
  std::lock_guard lock(state.mutex);
  state.chosen.reset();
  if (!text.empty()) state.chosen = parse(text);
  state.matched = 0;
  state.failed = false;
  state.active.store(state.chosen.has_value());
}

// QM_FAULT_CALL is read at most once per process; unset or empty leaves no choice, and a later
// chooseFailedCall replaces whatever the environment chose.
Choice& loaded() {
  Choice& state = choice();
  std::call_once(state.fromEnvironment, [&] {
    const char* text = std::getenv("QM_FAULT_CALL");
    if (text != nullptr && *text != '\0') choose(state, text);
  });
  return state;
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; a name of only slashes reduces to "/"
// and is returned whole, as is a name with no slash.
std::string_view lastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == name.npos || name.size() == 1 ? name : name.substr(slash + 1);
}

// The name is looked up only once the kind of call matches: `describe`
// gives it.
template <typename Describe>
bool decide(const char* call, Describe describe) {
  Choice& state = loaded();
  // Fast path without the lock when nothing is chosen or the chosen call has already failed.
  if (!state.active.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state.mutex);
  if (!state.chosen || state.failed || state.chosen->call != call) return false;
  // describe runs only here, under the mutex and after the kind matched, so failCallOn pays for
  // its readlink only for calls of the chosen kind with a prefix set.
  if (!state.chosen->namePrefix.empty() && !lastElement(describe()).starts_with(state.chosen->namePrefix)) {
    return false;
  }
  // Only calls that passed the kind and prefix checks are counted: with nth 3 the first two return
  // false and the third fails.
  if (++state.matched != state.chosen->nth) return false;
  state.failed = true;
  // Clearing active sends every later call back through the fast path.
  state.active.store(false);
  // errno is set before returning true, so the caller can report it as the system call's own
  // error.
  errno = state.chosen->error;
  return true;
}

}  // namespace

bool failCall(const char* call, std::string_view name) {
  return decide(call, [&] { return name; });
}

// The entry name is the target of the descriptor's /proc/self/fd link; target outlives the lambda
// so the returned view stays valid. A failed readlink gives an empty name, which never matches a
// non-empty prefix.
bool failCallOn(const char* call, int fd) {
  std::string target;
  return decide(call, [&]() -> std::string_view {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char text[4096];
    const ssize_t got = ::readlink(link.c_str(), text, sizeof text);
    target.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
    return target;
  });
}

// Unset keeps the standard wait; a set value must be whole milliseconds from 1 to the standard, or
// the program aborts. With a standard of 5000 ms, "200" gives 200 ms, while "0", "6000" or an
// empty value abort.
std::chrono::milliseconds shortenedWait(const char* variable, std::chrono::milliseconds standard) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return standard;
  const std::string_view chosen(text);
  long long milliseconds = 0;
  auto [end, problem] = std::from_chars(chosen.data(), chosen.data() + chosen.size(), milliseconds);
  if (problem != std::errc() || end != chosen.data() + chosen.size() || milliseconds < 1 ||
      milliseconds > standard.count()) {
    std::fprintf(stderr, "invalid shortened wait: %s=%s\n", variable, text);
    std::abort();
  }
  return std::chrono::milliseconds(milliseconds);
}

namespace testing {

void chooseFailedCall(std::string_view text) { choose(loaded(), text); }

// Read under the mutex; true from the chosen failure until the next choice.
bool chosenCallFailed() {
  Choice& state = loaded();
  std::lock_guard lock(state.mutex);
  return state.failed;
}

}  // namespace testing

#else

namespace testing {
// Without fault points no call is ever chosen, so choosing does nothing and no failure is
// reported.
void chooseFailedCall(std::string_view) {}
bool chosenCallFailed() { return false; }
}  // namespace testing

#endif

}  // namespace foundation::faults
