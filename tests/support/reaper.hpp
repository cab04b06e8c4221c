#pragma once
// Makes the test process the subreaper of everything it starts and reaps
// orphans in the background, so that killed grandchildren do not linger as
// zombies (which still count as members of their process group).

#include <atomic>
#include <thread>

namespace test_support {

class OrphanReaper {
 public:
  OrphanReaper();
  ~OrphanReaper();

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace test_support
