#pragma once
// Runs one system program the way the platform's own services are run: an
// exact argument vector (no shell, no search), a fixed environment, no
// standard input, standard output and error captured together as one text,
// and a time limit after which the program's process group is killed. The
// wait for a killed program is bounded too, also when it can no longer be
// signalled by its caller (a set-user-id program that became root).

#include <chrono>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"

namespace platform {

inline constexpr size_t kSystemProgramOutputLimit = 65'536;

struct SystemProgramLimits {
  std::chrono::milliseconds run{600'000};
  // After a kill at the limit, how long to wait for the program's end; a
  // program still there then is left behind and the run fails.
  std::chrono::milliseconds killWait{5'000};
};

struct SystemProgramRun {
  // What the program wrote to standard output and error, in order, at most
  // kSystemProgramOutputLimit bytes.
  std::string output;
  // Why the run did not succeed, when it did not: the program could not be
  // started, ended with a status other than 0 ("exit status 126"), was ended
  // by a signal, or outlived its limit.
  foundation::Status status;
};

// argv[0] is the program's absolute path.
SystemProgramRun runSystemProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                  const SystemProgramLimits& limits);

}  // namespace platform
