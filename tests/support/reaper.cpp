#include "support/reaper.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>

namespace test_support {

OrphanReaper::OrphanReaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  thread_ = std::thread([this] {
    while (running_) {
      // Direct children reaped here make their own wait report "no child";
      // the code under test treats that as ended, which it is.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

OrphanReaper::~OrphanReaper() {
  running_ = false;
  thread_.join();
}

}  // namespace test_support
