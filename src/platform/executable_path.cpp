/*
 * Turns the kernel's record of the path the program was executed by into an absolute path,
 * resolving a relative one against the working directory captured once. rememberStartDirectory
 * must run before anything changes that directory; call_once makes ownExecutablePath reuse that
 * first capture rather than read the directory again later.
 */
#include "platform/executable_path.hpp"

#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "foundation/paths/lexical.hpp"

namespace platform {
namespace {

std::once_flag gStartOnce;
std::string gStartDirectory;

void captureStartDirectory() {
  char buffer[PATH_MAX];
  // When getcwd fails the start directory stays empty, so every relative start path is then
  // refused.
  if (::getcwd(buffer, sizeof buffer) != nullptr) gStartDirectory = buffer;
}

}  // namespace

void rememberStartDirectory() { std::call_once(gStartOnce, captureStartDirectory); }

foundation::Result<std::string> absoluteStartPath(std::string_view started, std::string_view startDirectory) {
  if (started.empty()) return foundation::fail("cannot find executable path");
  if (foundation::paths::isAbsolute(started)) return foundation::paths::clean(started);
  if (started.starts_with("./")) started.remove_prefix(2);
  if (startDirectory.empty() || !foundation::paths::isAbsolute(startDirectory)) {
    return foundation::fail("cannot find executable path");
  }
  return foundation::paths::join(startDirectory, started);
}

foundation::Result<std::string> ownExecutablePath() {
  rememberStartDirectory();
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr) return foundation::fail("cannot find executable path");
  return absoluteStartPath(started, gStartDirectory);
}

}  // namespace platform
