/*
 * Starts a build program with its path as argv[0], only the given environment, both streams
 * captured and a 60-second limit, and reduces the outcome to a Ran.
 */
#include "support/run_program.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/process/process.hpp"

namespace test_support {

Ran runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
  namespace process = foundation::process;
  process::RunOptions options;
  options.spawn.program = program;
  options.spawn.arguments = {program};
  options.spawn.arguments.insert(options.spawn.arguments.end(), arguments.begin(), arguments.end());
  options.spawn.environment = environment;
  options.captureOutput = true;
  options.captureError = true;
  options.timeLimit = std::chrono::seconds(60);
  auto result = process::run(options);
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  // A run that cannot happen is a non-fatal test failure and gives a default Ran: code -1, signal
  // 0, empty outputs.
  if (!result) return {};
  return Ran{result->status.exited ? result->status.code : -1, result->status.signal, result->output,
             result->errorOutput};
}

}  // namespace test_support
