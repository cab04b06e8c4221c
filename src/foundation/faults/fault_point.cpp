#include "foundation/faults/fault_point.hpp"

#if defined(QM_FAULT_POINTS)
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace foundation::faults {

void reach(const char* name) {
  const char* chosen = std::getenv("QM_FAULT_POINT");
  if (chosen != nullptr && std::strcmp(chosen, name) == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace foundation::faults
#endif
