#pragma once
// Shortened waits (see foundation/faults/fault_point.hpp): the tests of what
// happens when a grace period or a deadline runs out set the variable that
// names the wait, so that they need not sit through seconds. Test builds only;
// elsewhere the programs wait the standard time and the tests with them.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

#if defined(QM_FAULT_POINTS)
inline constexpr bool kShortenedWaits = true;
#else
inline constexpr bool kShortenedWaits = false;
#endif

// The wait a program makes when its variable holds `shortened`.
inline std::chrono::milliseconds waitInForce(std::chrono::milliseconds shortened,
                                             std::chrono::milliseconds standard) {
  return kShortenedWaits ? shortened : standard;
}

// "NAME=<milliseconds>", for the environment of a program a test starts.
inline std::string shortenedWaitSetting(const char* variable, std::chrono::milliseconds shortened) {
  return std::string(variable) + "=" + std::to_string(shortened.count());
}

// Sets the variable for the length of a scope, in this process and in the
// programs it starts with its own environment.
class ShortenedWait {
 public:
  ShortenedWait(const char* variable, std::chrono::milliseconds shortened, std::chrono::milliseconds standard)
      : variable_(variable), limit_(waitInForce(shortened, standard)) {
    if (const char* old = ::getenv(variable)) old_ = old;
    ::setenv(variable, std::to_string(shortened.count()).c_str(), 1);
  }
  ~ShortenedWait() {
    if (old_) {
      ::setenv(variable_, old_->c_str(), 1);
    } else {
      ::unsetenv(variable_);
    }
  }
  ShortenedWait(const ShortenedWait&) = delete;
  ShortenedWait& operator=(const ShortenedWait&) = delete;
  // The wait the program makes.
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  const char* variable_;
  std::chrono::milliseconds limit_;
  std::optional<std::string> old_;
};

}  // namespace test_support
