/*
 * Maps a run request onto the process library: builds the spawn options, runs the program, and
 * turns the result into captured output plus a status.
 */
#include "platform/system_program.hpp"

#include "foundation/process/process.hpp"

namespace platform {

namespace process = foundation::process;

SystemProgramRun runSystemProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                  const SystemProgramLimits& limits) {
  SystemProgramRun outcome;
  if (argv.empty()) {
    outcome.status = foundation::fail("empty argument vector");
    return outcome;
  }
  process::RunOptions options;
  options.spawn.program = argv.front();
  // The arguments get the whole vector, argv[0] included.
  options.spawn.arguments = argv;
  options.spawn.environment = environment;
  options.spawn.workingDirectory = "/";
  options.spawn.error = process::Stream::sameAsOutput();
  options.captureOutput = true;
  options.captureLimit = kSystemProgramOutputLimit;
  options.timeLimit = limits.run;
  options.killWait = limits.killWait;
  auto ran = process::run(std::move(options));
  if (!ran) {
    outcome.status = std::unexpected(ran.error());
    return outcome;
  }
  outcome.output = std::move(ran->output);
  // A timed-out run reports the limit even when an exit status exists; once the spawn succeeds,
  // the captured output is kept whether or not the run succeeded.
  if (ran->timedOut) {
    outcome.status = foundation::fail("time limit reached");
  } else if (!ran->status.success()) {
    outcome.status = foundation::fail(ran->status.describe());
  }
  return outcome;
}

}  // namespace platform
